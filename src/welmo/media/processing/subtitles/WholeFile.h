#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace welmo {

// The whole file as bytes. Throws std::system_error "Cannot open/read subtitle file \"FILE\"".
std::string readWholeFile(const std::filesystem::path& file);

// Writes `content` to a new file beside `file` and renames it over `file` once every byte is on
// the disk, so a failed write (a full disk, say) leaves an earlier `file` whole and no partial file
// behind. Throws std::system_error "Cannot write \"FILE\": <cause>" on failure.
void replaceFileContents(const std::filesystem::path& file, std::string_view content);

}  // namespace welmo
