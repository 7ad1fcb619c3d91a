#pragma once

#include <filesystem>

namespace welmo {

// The user's home folder: $HOME (or %USERPROFILE% on Windows), else the account's entry in the
// user database. Throws std::runtime_error when neither is known.
std::filesystem::path homeFolder();

}  // namespace welmo
