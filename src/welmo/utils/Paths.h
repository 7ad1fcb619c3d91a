#pragma once

#include <filesystem>
#include <string>

namespace welmo {

// The user's home folder: $HOME (or %USERPROFILE% on Windows), else the account's entry in the
// user database. Throws std::runtime_error when neither is known.
std::filesystem::path homeFolder();

// The extension of a file name without its dot, as written; empty when the name's last dot is its
// first or last character or there is none ("a.b.mkv" -> "mkv", "movie" -> "", ".vtt" -> "").
std::string fileExtension(const std::filesystem::path& file);

}  // namespace welmo
