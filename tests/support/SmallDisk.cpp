/*
 * Mounts a tmpfs of limited size on a fresh temporary folder and can use up its space, so that
 * writes there meet a full disk. A failed mkdtemp or mount is recorded as text, and `_path` and
 * `_mounted` tell the destructor how far construction got.
 */
#include "support/SmallDisk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace welmo::test {

SmallDisk::SmallDisk(std::size_t bytes) : _bytes(bytes) {
    std::string pattern = (std::filesystem::temp_directory_path() / "welmo-small-disk-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        _error = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    _path = pattern;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", _path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        _error = std::string("mount tmpfs (the test needs root): ") + std::strerror(errno);
        return;
    }
    _mounted = true;
}

SmallDisk::~SmallDisk() {
    // Unmounting comes first, since a folder cannot be removed while it is a mount point.
    // MNT_DETACH lets it succeed even with files still open there.
    if (_mounted) {
        ::umount2(_path.c_str(), MNT_DETACH);
    }
    if (!_path.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(_path, ignored);
    }
}

bool SmallDisk::fill() const {
    const std::filesystem::path filler = _path / "filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return errno == ENOSPC;
    }
    std::array<char, 4096> block{};
    block.fill('x');
    // More blocks than the disk holds: the loop ends at ENOSPC well before.
    const std::size_t limit = _bytes / block.size() + 16;
    bool full = false;
    // By default the limit is 65536 / 4096 + 16 = 32 blocks, twice the disk. An interrupted or
    // short write just uses up one turn.
    for (std::size_t i = 0; i < limit; ++i) {
        const ssize_t n = ::write(fd, block.data(), block.size());
        if (n < 0 && errno != EINTR) {
            full = errno == ENOSPC;
            break;
        }
    }
    ::close(fd);
    return full;
}

}  // namespace welmo::test
