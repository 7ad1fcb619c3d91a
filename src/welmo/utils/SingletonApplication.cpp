/*
 * Allows one instance per user by taking an exclusive flock on a per-user file and keeping its
 * descriptor open as long as the object lives. The constructor builds the path, opens or creates
 * the file and then tries the lock without waiting. A lock held elsewhere ends the process, while
 * other failures throw. The file is left on disk afterwards, since the lock and not the file's
 * existence marks a running instance.
 */
#include "welmo/utils/SingletonApplication.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace welmo {

SingletonApplication::SingletonApplication(const std::string& appName) {
    const std::string path = establishLockFilePath(appName);
    // O_NOFOLLOW: the folder is shared with other users, who could plant a link under our name.
    _fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (_fd < 0) {
        throw std::system_error(errno, std::generic_category(), "Cannot open the instance lock '" + path + "'");
    }
    int rc;
    // A signal can interrupt flock before it decides, so that case is tried again.
    do {
        rc = ::flock(_fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // The lock belongs to the open file, not to the process, so a second object for the same
        // application within one process ends up here too.
        if (errno == EWOULDBLOCK) {
            std::fputs(("Application " + appName + " already running!\n").c_str(), stdout);
            std::fflush(stdout);
            // exit does not unwind the stack, so destructors of the callers' local objects do not
            // run.
            std::exit(-1);
        }
        // errno is saved because close may change it. The descriptor is closed by hand since no
        // destructor runs for an object whose constructor throws.
        const int error = errno;
        ::close(_fd);
        throw std::system_error(error, std::generic_category(), "Cannot lock '" + path + "'");
    }
}

SingletonApplication::~SingletonApplication() {
    if (_fd >= 0) {
        ::close(_fd);
    }
}

std::string SingletonApplication::lockFileName(const std::string& appName, const std::string& userName) {
    std::string user = userName;
    // A name such as "DOMAIN\ann" becomes "DOMAIN-ann".
    std::replace(user.begin(), user.end(), '\\', '-');
    return appName + "-" + user + "-instance.lock";
}

std::string SingletonApplication::establishLockFilePath(const std::string& appName) {
    return (std::filesystem::temp_directory_path() / lockFileName(appName, currentUserName())).string();
}

std::string SingletonApplication::currentUserName() {
    // The effective user is also the one who owns a lock file created here.
    const uid_t uid = ::geteuid();
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr && *found->pw_name != '\0') {
        // The name lies in the local buffer; returning a std::string copies it out in time.
        return found->pw_name;
    }
    // An account without a passwd entry (some containers) is still told apart by its id.
    return std::to_string(uid);
}

}  // namespace welmo
