/*
 * Runs the command-line program's serve command in one network namespace and fetches the printed
 * addresses from another, to check who can reach the files and under which URLs. A lab of three
 * namespaces stands for the serving computer, a LAN neighbour and a second network. For each set
 * of options the server is started, its printed lines are parsed into addresses, these are fetched
 * from the neighbour and over loopback, the second interface is tried, and SIGTERM ends the
 * server. The test is skipped where namespaces cannot be made.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <httplib.h>

#include "support/MediaFixtures.h"
#include "support/Process.h"
#include "support/fakecast/NetnsLab.h"

namespace welmo {
namespace {

using namespace std::chrono_literals;
using fakecast::NetnsLab;

const std::string CLI = std::string(WELMO_BINARY_DIR) + "/src/welmo/welmo-cli";

// The "role: URL" lines printed by `welmo-cli serve`.
std::map<std::string, std::string> printedUrls(const std::string& out) {
    std::map<std::string, std::string> urls;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        auto colon = line.find(": ");
        if (colon != std::string::npos) {
            urls[line.substr(0, colon)] = line.substr(colon + 2);
        }
    }
    return urls;
}

// `welmo-cli serve` on this computer ("desk"), fetched from another one: with no device it answers
// any address that has its URLs, and nothing without the secret segment. Without --host the URLs
// name the LAN address (the one the default route leaves by) and loopback answers too; a second
// interface, as a VPN's, is never served. With --host only that address is.
TEST(ServeCommand, PrintsSecretUrlsThatAnyAddressMayFetch) {
    NetnsLab lab;
    const std::string desk = lab.addNamespace("desk");
    const std::string laptop = lab.addNamespace("lap");
    const std::string vpn = lab.addNamespace("vpn");
    lab.link(desk, "10.92.1.1", laptop, "10.92.1.2");
    lab.link(desk, "10.93.0.1", vpn, "10.93.0.2");
    if (!lab.ok()) {
        GTEST_SKIP() << "network namespaces are not available (needs root and ip): " << lab.error();
    }
    test::ProcessOptions routing;
    routing.args = {"-n", desk, "route", "add", "default", "via", "10.92.1.2"};
    auto route = test::runProcess("/usr/sbin/ip", routing);
    ASSERT_EQ(route.exitCode, 0) << route.describe();
    test::TempDir dir;
    // Not a real video: the bytes are served as they are and compared one for one.
    const std::string movie(5000, 'm');
    test::writeFile(dir / "Holiday.2019.mkv", movie);
    test::writeFile(dir / "s.vtt", "WEBVTT\n\n");

    // The flags say whether a subtitles address must be printed and whether loopback must answer,
    // which is the case when no host is given.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool subtitles;
        bool loopback;
    };
    const std::vector<Case> cases{
        {"--host", {"--subtitles", (dir / "s.vtt").string(), "--host", "10.92.1.1"}, true, false},
        {"no --host", {}, false, true},
        {"no --host, --port", {"--subtitles", (dir / "s.vtt").string(), "--port", "8123"}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ProcessOptions options;
        options.args = {"netns", "exec", desk, CLI, "serve", (dir / "Holiday.2019.mkv").string()};
        options.args.insert(options.args.end(), c.args.begin(), c.args.end());
        options.timeout = 60s;
        test::Process serve("/usr/sbin/ip", options);
        // The thumbnail line is the signal to read the output, so the movie and subtitles lines
        // have to be printed before it. An early exit ends the wait too, and the match below then
        // fails with the program's output.
        ASSERT_TRUE(serve.waitFor(
            [&] { return serve.out().find("thumbnail: ") != std::string::npos || !serve.running(); }, 30s))
            << serve.err();
        auto urls = printedUrls(serve.out());

        // The groups are the port, the secret and the file. Movie and subtitles are matched by the
        // same pattern so that their secrets can be compared.
        const std::regex form(
            R"(http://10\.92\.1\.1:(\d+)/([0-9a-f]{32})/media/(movie/movie\.mkv|subtitles/subtitles\.vtt))");
        std::smatch movieMatch;
        ASSERT_TRUE(std::regex_match(urls["movie"], movieMatch, form)) << serve.out() << serve.err();
        // Counted before the map is indexed with this key, since indexing would insert an empty
        // entry.
        EXPECT_EQ(urls.count("subtitles"), c.subtitles ? 1U : 0U) << serve.out();
        if (c.subtitles) {
            std::smatch subtitlesMatch;
            ASSERT_TRUE(std::regex_match(urls["subtitles"], subtitlesMatch, form)) << serve.out();
            EXPECT_EQ(movieMatch[2], subtitlesMatch[2]);
        }

        const int port = std::stoi(movieMatch[1]);
        const std::string base = urls["movie"].substr(0, urls["movie"].find('/', 7));
        const std::string moviePath = urls["movie"].substr(base.size());
        // A failed assertion inside the lambda leaves the lambda alone; the checks after it still
        // run and the server is still stopped.
        NetnsLab::runIn(laptop, [&] {
            httplib::Client client(base);
            client.set_connection_timeout(10);
            client.set_read_timeout(20);
            // An open range from zero covers the whole file, yet has to be answered as partial
            // content with status 206.
            auto fetched = client.Get(moviePath, {{"Range", "bytes=0-"}});
            ASSERT_TRUE(fetched);
            EXPECT_EQ(fetched->status, 206);
            EXPECT_EQ(fetched->body, movie);
            if (c.subtitles) {
                auto subtitles = client.Get(urls["subtitles"].substr(base.size()));
                ASSERT_TRUE(subtitles);
                EXPECT_EQ(subtitles->body, "WEBVTT\n\n");
            }
            // The same path without the secret must look like a file that does not exist.
            auto guessed = client.Get("/media/movie/movie.mkv");
            ASSERT_TRUE(guessed);
            EXPECT_EQ(guessed->status, 404);
        });
        NetnsLab::runIn(desk, [&] {
            httplib::Client client("127.0.0.1", port);
            client.set_connection_timeout(10);
            client.set_read_timeout(20);
            auto fetched = client.Get(moviePath);
            // The result is empty when no connection is made, so this compares reachability
            // itself, not an HTTP status.
            EXPECT_EQ(static_cast<bool>(fetched), c.loopback);
            if (fetched) {
                EXPECT_EQ(fetched->body, movie);
            }
        });
        // Tried from the serving computer, which owns this address, so a refusal is due to the
        // server not listening there and not to a missing route.
        EXPECT_FALSE(NetnsLab::connects(desk, "10.93.0.1", port));
        // The ip command replaces itself with the program it runs, so the signal reaches the
        // server directly.
        serve.signal(SIGTERM);
        auto result = serve.wait(30s);
        EXPECT_EQ(result.exitCode, 0) << result.describe();
    }
}

}  // namespace
}  // namespace welmo
