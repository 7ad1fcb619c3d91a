#pragma once

#include <string>

namespace welmo {

// Only one instance per user: an exclusive lock on a file in the system temporary folder, held for
// the object's life and released by the kernel when the process ends, however it ends.
// A second instance prints "Application <appName> already running!" on standard output and exits
// with status -1 (255).
class SingletonApplication {
public:
    explicit SingletonApplication(const std::string& appName);
    ~SingletonApplication();
    SingletonApplication(const SingletonApplication&) = delete;
    SingletonApplication& operator=(const SingletonApplication&) = delete;

    // <temp>/<appName>-<user>-instance.lock, the user being the process owner's name.
    static std::string establishLockFilePath(const std::string& appName);
    // <appName>-<user>-instance.lock with every backslash of the user name turned into "-".
    static std::string lockFileName(const std::string& appName, const std::string& userName);
    static std::string currentUserName();

private:
    int _fd = -1;
};

}  // namespace welmo
