/*
 * Puts new content in a part file and renames it over the target, which POSIX does atomically.
 * write() goes through all the steps and ends in commit(); a caller that fills the part by other
 * means calls commit() itself. Until a commit succeeds, the destructor unlinks the part.
 */
#include "welmo/utils/FileReplacement.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace welmo {

namespace {

[[noreturn]] void fail(const std::filesystem::path& file, int error) {
    throw std::system_error(error, std::generic_category(), "Cannot write \"" + file.string() + "\"");
}

// 0 or the errno of the first failure.
int writeAll(int fd, std::string_view content) {
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n > 0) {
            // A write may take fewer bytes than asked: if 4 of 10 go out, the next call offers the
            // remaining 6.
            written += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            // A return of 0 sets no errno, so EIO stands in.
            return n == 0 ? EIO : errno;
        }
    }
    return 0;
}

}  // namespace

FileReplacement::FileReplacement(std::filesystem::path file) : _file(std::move(file)), _part(_file) {
    // Appends without a separator, so the part shares the target's folder.
    _part += ".part";
}

FileReplacement::~FileReplacement() {
    if (!_committed) {
        ::unlink(_part.c_str());
    }
}

void FileReplacement::write(std::string_view content, int mode, Lasting lasting) {
    const int fd = ::open(_part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        fail(_file, errno);
    }
    int error = writeAll(fd, content);
    // With delayed allocation a full disk may show only here.
    if (error == 0 && lasting == Lasting::Crash && ::fsync(fd) != 0) {
        error = errno;
    }
    // Closes even after a failed write, and keeps the earlier error over its own.
    if (::close(fd) != 0 && error == 0 && errno != EINTR) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(_part.c_str());
        fail(_file, error);
    }
    commit();
}

void FileReplacement::commit() {
    if (::rename(_part.c_str(), _file.c_str()) != 0) {
        // Saved first, since unlink may overwrite errno.
        const int error = errno;
        ::unlink(_part.c_str());
        fail(_file, error);
    }
    _committed = true;
}

void replaceFileContents(const std::filesystem::path& file, std::string_view content, int mode,
                         FileReplacement::Lasting lasting) {
    FileReplacement(file).write(content, mode, lasting);
}

}  // namespace welmo
