/*
 * Turns the build's source and binary directory macros into paths.
 */
#pragma once

#include <filesystem>

namespace welmo::test {

inline std::filesystem::path sourceDir() { return WELMO_SOURCE_DIR; }
inline std::filesystem::path binaryDir() { return WELMO_BINARY_DIR; }

}  // namespace welmo::test
