/*
 * Reads a file into memory in one go, and replaces a file by filling a new one beside it, syncing
 * that and renaming it over the target. Failed system calls end in std::system_error carrying the
 * error number.
 */
#include "welmo/media/processing/subtitles/WholeFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>

namespace welmo {

namespace {

[[noreturn]] void fail(const std::filesystem::path& file, int error) {
    throw std::system_error(error, std::generic_category(), "Cannot write \"" + file.string() + "\"");
}

// Creates a file of a fresh name beside `file`; the mode honours the umask like any new file.
int createPartialFile(const std::filesystem::path& file, std::filesystem::path& partial) {
    std::random_device random;
    constexpr int ATTEMPTS = 16;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        // The same folder as the target, because rename() cannot move a file to another file
        // system.
        partial = file;
        partial += ".partial-" + std::to_string(random());
        // O_EXCL makes open() fail with EEXIST when the name is taken, so another writer's partial
        // file is not overwritten. Only that error is worth another random name.
        const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            return fd;
        }
        if (errno != EEXIST) {
            fail(file, errno);
        }
    }
    fail(file, EEXIST);
}

}  // namespace

std::string readWholeFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::system_error(errno, std::generic_category(), "Cannot open subtitle file \"" + file.string() + "\"");
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw std::system_error(errno, std::generic_category(), "Cannot read subtitle file \"" + file.string() + "\"");
    }
    return bytes;
}

void replaceFileContents(const std::filesystem::path& file, std::string_view content) {
    std::filesystem::path partial;
    const int fd = createPartialFile(file, partial);
    int error = 0;
    std::size_t written = 0;
    while (written < content.size() && error == 0) {
        // write() may take fewer bytes than asked, so the next round goes on from `written`. EINTR
        // leaves `error` at 0 and the same bytes are tried again.
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            error = n == 0 ? EIO : errno;
        }
    }
    // With delayed allocation a full disk may show only here.
    if (error == 0 && ::fsync(fd) != 0) {
        error = errno;
    }
    // Runs after an earlier error too, so the descriptor is not leaked, but the first error is the
    // one kept.
    if (::close(fd) != 0 && error == 0 && errno != EINTR) {
        error = errno;
    }
    if (error == 0 && ::rename(partial.c_str(), file.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(partial.c_str());
        fail(file, error);
    }
}

}  // namespace welmo
