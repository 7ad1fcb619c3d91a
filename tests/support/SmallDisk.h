#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace welmo::test {

// A tmpfs of a few KB mounted on a fresh folder for as long as the object lives (needs root),
// for writes that meet a full disk. A test checks `error()` before using it.
class SmallDisk {
public:
    explicit SmallDisk(std::size_t bytes = 64 * 1024);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Why the disk could not be made; empty when it is mounted.
    const std::string& error() const { return _error; }
    const std::filesystem::path& path() const { return _path; }
    std::filesystem::path operator/(const std::string& name) const { return _path / name; }

    // Takes all space that is left with the file "filler"; true once a write met ENOSPC.
    bool fill() const;

private:
    std::filesystem::path _path;
    std::size_t _bytes = 0;
    bool _mounted = false;
    std::string _error;
};

}  // namespace welmo::test
