/*
 * Finds the home folder from the environment first and the user database second, and extracts file
 * extensions by plain text search.
 */
#include "welmo/utils/Paths.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace welmo {

std::filesystem::path homeFolder() {
#ifdef _WIN32
    if (const char* profile = std::getenv("USERPROFILE"); profile != nullptr && *profile != '\0') {
        return profile;
    }
#endif
    // A variable that is set but empty counts as missing.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
#ifndef _WIN32
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system states no limit, so a fixed size is used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A return of 0 with a null result means that the user has no entry. The strings found lie in
    // the buffer, so the path must be built before it goes.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return found->pw_dir;
    }
#endif
    throw std::runtime_error("Cannot find the home folder");
}

std::string fileExtension(const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    const auto dot = name.rfind('.');
    // "movie." has its dot at 5 and a size of 6, so nothing follows the dot and the result is
    // empty.
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) {
        return {};
    }
    return name.substr(dot + 1);
}

}  // namespace welmo
