#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "support/MediaFixtures.h"
#include "welmo/media/streaming/MediaServer.h"

namespace welmo {
namespace {

// A network namespace of our own, removed at the end. With `routed`, a veth pair carries
// 10.77.0.5/24 and a default route, so the datagram probe has somewhere to point; without it
// only loopback exists. Nothing in these tests sends a packet.
class NetworkNamespace {
public:
    explicit NetworkNamespace(bool routed) : _name("welmo-host-" + std::to_string(::getpid()) + (routed ? "-r" : "-l")) {
        _ok = run({"ip", "netns", "add", _name}) && exec({"ip", "link", "set", "lo", "up"});
        if (_ok && routed) {
            _ok = exec({"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"}) &&
                  exec({"ip", "addr", "add", "10.77.0.5/24", "dev", "v0"}) && exec({"ip", "link", "set", "v0", "up"}) &&
                  exec({"ip", "link", "set", "v1", "up"}) &&
                  exec({"ip", "route", "add", "default", "via", "10.77.0.1", "dev", "v0"});
        }
    }
    ~NetworkNamespace() { run({"ip", "netns", "del", _name}); }

    bool ok() const { return _ok; }

    // Runs `task` on a thread that has entered the namespace (setns changes the calling thread only).
    std::string inside(const std::function<std::string()>& task) const {
        std::packaged_task<std::string()> job([&] {
            int fd = ::open(("/run/netns/" + _name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
                if (fd >= 0) ::close(fd);
                return std::string("setns failed");
            }
            ::close(fd);
            return task();
        });
        auto result = job.get_future();
        std::thread(std::move(job)).join();
        return result.get();
    }

private:
    static bool run(const std::vector<std::string>& argv) { return test::runCommand(argv, 10).exitStatus == 0; }
    bool exec(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"ip", "netns", "exec", _name});
        return run(argv);
    }

    std::string _name;
    bool _ok = false;
};

TEST(HostChoice, LoopbackOnlyNamesFallBackToTheDatagramProbe) {
    NetworkNamespace routed(true);
    NetworkNamespace isolated(false);
    if (!routed.ok() || !isolated.ok()) {
        GTEST_SKIP() << "network namespaces are not available (needs root and ip)";
    }
    struct Case {
        const NetworkNamespace& where;
        const char* hostName;
        const char* expected;
    };
    const Case cases[] = {
        {routed, "127.0.1.1", "10.77.0.5"},        // the usual Debian host entry
        {routed, "localhost", "10.77.0.5"},        // /etc/hosts: loopback only
        {routed, "192.168.55.4", "192.168.55.4"},  // a listed LAN address comes first
        {isolated, "127.0.1.1", "127.0.0.1"},      // no route at all: loopback is all there is
        {isolated, "192.168.55.4", "192.168.55.4"},
    };
    for (const auto& c : cases) {
        std::string hostName = c.hostName;
        EXPECT_EQ(c.where.inside([&] { return chooseHostAddress(hostName); }), c.expected) << c.hostName;
    }
}

TEST(HostChoice, DefaultConstructorPicksNoLoopbackAddressWhileARouteExists) {
    NetworkNamespace routed(true);
    if (!routed.ok()) {
        GTEST_SKIP() << "network namespaces are not available (needs root and ip)";
    }
    // The default constructor resolves this machine's own name; whatever it lists, the address
    // chosen is never a loopback one while a route exists.
    std::string host = routed.inside([] { return MediaServer().host(); });
    EXPECT_EQ(host.rfind("127.", 0), std::string::npos) << host;
}

}  // namespace
}  // namespace welmo
