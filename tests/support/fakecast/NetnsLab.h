#pragma once

#include <functional>
#include <string>
#include <vector>

namespace welmo::fakecast {

// Network namespaces made for one test and removed after it: each gets its loopback up, and pairs
// are joined by veth links with /24 addresses. Needs root; `ok()` says whether it worked.
class NetnsLab {
public:
    NetnsLab();
    ~NetnsLab();
    NetnsLab(const NetnsLab&) = delete;
    NetnsLab& operator=(const NetnsLab&) = delete;

    // Adds a namespace; returns its full name.
    std::string addNamespace(const std::string& tag);
    // A veth pair between two namespaces, `addressA`/`addressB` in dotted form (a /24 is assumed).
    void link(const std::string& a, const std::string& addressA, const std::string& b, const std::string& addressB);

    bool ok() const { return _error.empty(); }
    const std::string& error() const { return _error; }

    // Runs `fn` on a new thread inside the namespace and waits for it; exceptions are passed on.
    // Threads that `fn` starts stay in the namespace, and so do the sockets it opens.
    static void runIn(const std::string& ns, const std::function<void()>& fn);
    // Whether a TCP connection from inside `ns` to address:port is accepted within 5 s.
    static bool connects(const std::string& ns, const std::string& address, int port);

private:
    bool run(const std::string& command);

    std::string _prefix;
    std::vector<std::string> _namespaces;
    int _links = 0;
    std::string _error;
};

}  // namespace welmo::fakecast
