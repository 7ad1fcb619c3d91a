#pragma once

#include <filesystem>
#include <string>

namespace welmo {

// The whole file as bytes. Throws std::system_error "Cannot open/read subtitle file \"FILE\"".
std::string readWholeFile(const std::filesystem::path& file);

}  // namespace welmo
