#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "media/streaming/HttpTestSupport.h"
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

TEST(HostChoice, OwnNamePicksNoLoopbackAddressWhileARouteExists) {
    NetworkNamespace routed(true);
    if (!routed.ok()) {
        GTEST_SKIP() << "network namespaces are not available (needs root and ip)";
    }
    // Without a name this machine's own is resolved; whatever it lists, the address chosen is
    // never a loopback one while a route exists.
    std::string host = routed.inside([] { return chooseHostAddress(); });
    EXPECT_EQ(host.rfind("127.", 0), std::string::npos) << host;
}

// The whole of 127/8 is this machine's, so each of its addresses stands for an interface here.
TEST(HostChoice, ServesTheNamedHostAndLoopbackAndNothingElse) {
    test::TempDir dir;
    test::writeFile(dir / "movie.mp4", "movie bytes");
    MediaServer server;
    EXPECT_EQ(server.host(), "127.0.0.1");
    server.mediaContent().setMovieFile(dir / "movie.mp4");
    server.setHost("127.0.0.2");  // before start: taken up by it
    server.start();
    ASSERT_TRUE(server.waitUntilListening(5000));

    const auto answers = [&](const std::string& address) {
        httplib::Client client(address, server.port());
        client.set_connection_timeout(5);
        client.set_read_timeout(10);
        auto response = client.Get(test::mediaPath(server, "/media/movie/movie.mp4"));
        return response && response->status == 200 && response->body == "movie bytes";
    };
    const auto accepts = [&](const std::string& address) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(static_cast<uint16_t>(server.port()));
        ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
        ::close(fd);
        return connected;
    };
    struct Step {
        const char* setHost;  // nullptr: no call
        std::string host;     // then named by the URLs
        std::vector<std::string> answering;
        std::vector<std::string> silent;
    };
    const Step steps[] = {
        {nullptr, "127.0.0.2", {"127.0.0.1", "127.0.0.2"}, {"127.0.0.3"}},
        {"127.0.0.3", "127.0.0.3", {"127.0.0.1", "127.0.0.3"}, {"127.0.0.2"}},  // the next device, elsewhere
        {"127.0.0.3", "127.0.0.3", {"127.0.0.1", "127.0.0.3"}, {"127.0.0.2"}},  // the same again
        {"", "127.0.0.3", {"127.0.0.1", "127.0.0.3"}, {"127.0.0.2"}},           // not every interface
        {"127.0.0.1", "127.0.0.1", {"127.0.0.1"}, {"127.0.0.2", "127.0.0.3"}},
        {"127.0.0.2", "127.0.0.2", {"127.0.0.1", "127.0.0.2"}, {"127.0.0.3"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.setHost ? step.setHost : "as started");
        if (step.setHost) {
            server.setHost(step.setHost);
        }
        EXPECT_EQ(server.host(), step.host);
        EXPECT_EQ(server.movieUrl(), "http://" + step.host + ":" + std::to_string(server.port()) +
                                         test::mediaPath(server, "/media/movie/movie.mp4"));
        for (const auto& address : step.answering) {
            EXPECT_TRUE(answers(address)) << address;
        }
        for (const auto& address : step.silent) {
            EXPECT_FALSE(accepts(address)) << address;
        }
    }

    // An address this machine does not have cannot be served: the host stays, and still answers.
    EXPECT_THROW(server.setHost("192.0.2.77"), std::runtime_error);
    EXPECT_EQ(server.host(), "127.0.0.2");
    EXPECT_TRUE(answers("127.0.0.2"));
    server.stop();
}

}  // namespace
}  // namespace welmo
