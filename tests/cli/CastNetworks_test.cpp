#include <chrono>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/MediaFixtures.h"
#include "support/fakecast/DeskLab.h"
#include "welmo/media/casting/cast/CastProtocol.h"

namespace welmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakecast::DeskLab;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using cast::NS_MEDIA;

const std::string CLI = std::string(WELMO_BINARY_DIR) + "/src/welmo/welmo-cli";

// Every URL a payload carries, wherever it sits.
void collectUrls(const json& value, std::vector<std::string>& urls) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text.rfind("http://", 0) == 0) urls.push_back(text);
    } else if (value.is_structured()) {
        for (const auto& item : value) collectUrls(item, urls);
    }
}

int portOf(const std::string& url) {
    const auto colon = url.find(':', std::string("http://").size());
    return colon == std::string::npos ? 0 : std::stoi(url.substr(colon + 1));
}

// A desk whose receivers sit on networks shaped as users' do; `build` makes it and returns the
// receivers to cast to, in turn.
struct Shape {
    const char* name;
    std::function<std::vector<DeskLab::Tv*>(DeskLab&)> build;
};

const Shape SHAPES[] = {
    // The system lists a container bridge before the LAN, and so does the resolver for our name.
    {"UnreachableInterfaceListedFirst",
     [](DeskLab& lab) -> std::vector<DeskLab::Tv*> {
         lab.addDeadEnd("172.18.0.1", "172.18.0.2");
         auto& tv = lab.addTv("Den TV", "192.168.31.10", "192.168.31.20");
         lab.setDefaultRoute("192.168.31.1");
         lab.setOwnNameAddresses({"172.18.0.1", "192.168.31.10"});
         return {&tv};
     }},
    // A full-tunnel VPN: the default route leaves through the tunnel, the TV stays on the LAN,
    // and our own name does not resolve.
    {"DefaultRouteThroughAVpn",
     [](DeskLab& lab) -> std::vector<DeskLab::Tv*> {
         auto& tv = lab.addTv("Den TV", "192.168.32.10", "192.168.32.20");
         lab.addDeadEnd("10.8.0.6", "10.8.0.5");
         lab.setDefaultRoute("10.8.0.5");
         return {&tv};
     }},
    // Our name resolves to the address of another interface only.
    {"OwnNameResolvesToAnotherInterface",
     [](DeskLab& lab) -> std::vector<DeskLab::Tv*> {
         auto& tv = lab.addTv("Den TV", "192.168.33.10", "192.168.33.20");
         lab.addDeadEnd("10.99.0.1", "10.99.0.2");
         lab.setDefaultRoute("192.168.33.1");
         lab.setOwnNameAddresses({"10.99.0.1"});
         return {&tv};
     }},
    // Wired to one TV, on Wi-Fi with another; the default route goes by the first.
    {"TwoReceiversOnTwoInterfaces",
     [](DeskLab& lab) -> std::vector<DeskLab::Tv*> {
         auto& kitchen = lab.addTv("Kitchen TV", "192.168.34.10", "192.168.34.20");
         auto& bedroom = lab.addTv("Bedroom TV", "192.168.35.10", "192.168.35.20");
         lab.setDefaultRoute("192.168.34.1");
         return {&kitchen, &bedroom};
     }},
};

// Names the shape in test listings rather than its bytes.
void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

class CastNetworksTest : public ::testing::TestWithParam<Shape> {};

// `welmo-cli cast` run on the desk as a user runs it: discovery aimed at the TV's responder, and
// no serving options. Each receiver fetches what the LOAD names from its own namespace, so a URL
// it cannot reach is a refused LOAD.
TEST_P(CastNetworksTest, EachReceiverGetsUrlsItCanReachAndPlays) {
    DeskLab lab;
    if (!lab.ok()) {
        GTEST_SKIP() << lab.error();
    }
    const auto tvs = GetParam().build(lab);
    ASSERT_TRUE(lab.ok()) << lab.error();

    const fs::path clip = test::makeClip(test::smallClip(test::playableClip()));
    ASSERT_FALSE(clip.empty());
    test::TempDir dir;
    const fs::path srt = dir / "words.srt";
    std::ofstream(srt) << "1\n00:00:00,000 --> 00:00:01,000\nHello there\n";

    for (DeskLab::Tv* tv : tvs) {
        SCOPED_TRACE(tv->name);
        auto cast = lab.startOnDesk({CLI, "cast", "--device", tv->name, clip.string(), "--subtitles", srt.string(),
                                     "--no-keys", "--discovery-target", tv->discoveryTarget(), "--discovery-timeout",
                                     "5"},
                                    90s);
        ASSERT_TRUE(cast->waitFor(
            [&] { return cast->out().find("Playing") != std::string::npos || !cast->running(); }, 80s));
        ASSERT_THAT(cast->out(), HasSubstr("Playing")) << cast->wait(1s).describe();

        auto& receiver = *tv->receiver;
        const auto loads = receiver.received(NS_MEDIA, "LOAD");
        ASSERT_EQ(loads.size(), 1u);
        std::vector<std::string> urls;
        collectUrls(loads[0].at("media"), urls);
        ASSERT_FALSE(urls.empty()) << loads[0].dump();
        const std::string origin = "http://" + tv->deskAddress + ":";
        for (const auto& url : urls) {
            EXPECT_THAT(url, StartsWith(origin));
        }
        const auto fetches = receiver.fetches();
        ASSERT_EQ(fetches.size(), 2u);
        EXPECT_EQ(fetches[0].status, 206) << fetches[0].url;
        EXPECT_EQ(fetches[0].body.substr(4, 4), "ftyp");
        EXPECT_EQ(fetches[1].status, 200) << fetches[1].url;

        // Served where the TV reaches the desk and on loopback, on none of the other interfaces.
        const int port = portOf(urls.front());
        EXPECT_TRUE(lab.deskConnects(tv->deskAddress, port));
        EXPECT_TRUE(lab.deskConnects("127.0.0.1", port));
        for (const auto& address : lab.deskAddresses()) {
            if (address != tv->deskAddress) {
                EXPECT_FALSE(lab.deskConnects(address, port)) << address;
            }
        }

        receiver.setPlayerState("IDLE");
        const auto result = cast->wait(30s);
        EXPECT_EQ(result.exitCode, 0) << result.describe();
        EXPECT_THAT(result.out, HasSubstr("Playback ended.\n"));
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, CastNetworksTest, ::testing::ValuesIn(SHAPES),
                         [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace welmo
