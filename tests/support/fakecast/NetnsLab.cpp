/*
 * Builds throwaway networks by running the ip tool through the shell, and enters them with setns
 * on short-lived threads. Namespaces are added first, then linked in pairs by name, and code or
 * connection probes run inside them. The first failed command is kept as the error and stops later
 * setup commands, so a test can do its whole setup and check once at the end. The destructor
 * deletes the namespaces that were created.
 */
#include "support/fakecast/NetnsLab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>

namespace welmo::fakecast {

namespace {
std::atomic<int> labCounter{0};
}

// The process id separates test processes and the counter separates labs within one. Process
// 123456 gives its first lab the prefix wlm23456x0, and tag a then names wlm23456x0a.
NetnsLab::NetnsLab() : _prefix("wlm" + std::to_string(getpid() % 100000) + "x" + std::to_string(labCounter++)) {}

NetnsLab::~NetnsLab() {
    for (const auto& ns : _namespaces) {
        // Does not go through run(), which would refuse to clean up after an earlier failure.
        const std::string command = "ip netns del " + ns + " >/dev/null 2>&1";
        (void)std::system(command.c_str());
    }
}

bool NetnsLab::run(const std::string& command) {
    if (!ok()) return false;
    const std::string quiet = command + " >/dev/null 2>&1";
    if (std::system(quiet.c_str()) != 0) {
        _error = "'" + command + "' failed";
        return false;
    }
    return true;
}

std::string NetnsLab::addNamespace(const std::string& tag) {
    const std::string name = _prefix + tag;
    if (run("ip netns add " + name)) {
        // Recorded only once created, so the destructor does not delete a namespace this lab
        // failed to add.
        _namespaces.push_back(name);
        run("ip -n " + name + " link set lo up");
    }
    return name;
}

void NetnsLab::link(const std::string& a, const std::string& addressA, const std::string& b,
                    const std::string& addressB) {
    // Interface names are limited to 15 characters.
    const std::string n = std::to_string(_links++);
    // With at most five digits of process id, a name such as wv23456a0 leaves room for a
    // seven-digit link number.
    const std::string ifA = "wv" + std::to_string(getpid() % 100000) + "a" + n;
    const std::string ifB = "wv" + std::to_string(getpid() % 100000) + "b" + n;
    run("ip link add " + ifA + " netns " + a + " type veth peer name " + ifB + " netns " + b);
    run("ip -n " + a + " addr add " + addressA + "/24 dev " + ifA);
    run("ip -n " + b + " addr add " + addressB + "/24 dev " + ifB);
    run("ip -n " + a + " link set " + ifA + " up");
    run("ip -n " + b + " link set " + ifB + " up");
}

void NetnsLab::runIn(const std::string& ns, const std::function<void()>& fn) {
    std::exception_ptr error;
    // setns changes the namespace of the calling thread only, so a separate thread leaves the
    // caller where it was.
    std::thread thread([&] {
        try {
            const std::string path = "/var/run/netns/" + ns;
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) throw std::runtime_error("cannot open " + path);
            const int rc = setns(fd, CLONE_NEWNET);
            close(fd);
            if (rc != 0) throw std::runtime_error("cannot enter network namespace " + ns);
            fn();
        } catch (...) {
            error = std::current_exception();
        }
    });
    thread.join();
    if (error) std::rethrow_exception(error);
}

bool NetnsLab::connects(const std::string& ns, const std::string& address, int port) {
    bool connected = false;
    runIn(ns, [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return;
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
            connected = true;
        } else if (errno == EINPROGRESS) {
            pollfd entry{fd, POLLOUT, 0};
            int error = 0;
            socklen_t length = sizeof error;
            // A refused connection also ends the poll, so the pending socket error must be zero as
            // well. A timeout makes poll return 0.
            connected = ::poll(&entry, 1, 5000) == 1 &&
                        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
        ::close(fd);
    });
    return connected;
}

}  // namespace welmo::fakecast
