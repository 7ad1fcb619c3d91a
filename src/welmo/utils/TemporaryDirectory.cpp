/*
 * Creates a unique folder with mkdtemp on construction and removes the whole tree on destruction.
 */
#include "welmo/utils/TemporaryDirectory.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace welmo {

TemporaryDirectory::TemporaryDirectory(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    // mkdtemp overwrites the six X characters in place, so the pattern must be writable and holds
    // the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "Cannot create a temporary folder in '" +
                                                                    std::filesystem::temp_directory_path().string() + "'");
    }
    _path = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    // A destructor must not throw, so a failed removal is ignored.
    std::error_code ec;
    std::filesystem::remove_all(_path, ec);
}

}  // namespace welmo
