#pragma once

#include <filesystem>
#include <string>

namespace welmo {

// A new, uniquely named folder inside the system temporary folder ("<prefix>XXXXXX"), removed with
// its contents when the object is destroyed.
class TemporaryDirectory {
public:
    explicit TemporaryDirectory(const std::string& prefix);
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return _path; }

private:
    std::filesystem::path _path;
};

}  // namespace welmo
