#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "support/MediaFixtures.h"
#include "support/TestPaths.h"
#include "support/e2e/CastWorld.h"
#include "welmo/media/casting/cast/CastProtocol.h"

namespace welmo {
namespace {

using namespace std::chrono_literals;
using fakecast::FakeCastReceiver;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using cast::NS_MEDIA;

using test::twoTracksWithSubtitles;

// welmo-cli run on the desk, finding the TV by multicast and serving from the desk's address,
// with none of the loopback options its own tests use.
TEST(CliRoadTest, CastsOverTheNetworkAndSurvivesALostConnection) {
    test::CastWorld world;
    if (!world.ok()) {
        GTEST_SKIP() << world.error();
    }
    const auto clip = test::makeClip(twoTracksWithSubtitles());
    ASSERT_FALSE(clip.empty());
    auto cast = world.startProgram({(test::binaryDir() / "src/welmo/welmo-cli").string(), "cast", "--device", "Fake TV",
                                    "--audio", "1", "--subtitle-stream", "0", "--no-keys", "--whole-file", clip.string()});
    ASSERT_TRUE(cast->waitFor([&] { return cast->out().find("Playing") != std::string::npos; }, 90s))
        << cast->wait(1s).describe();
    auto& tv = world.receiver();

    const auto loads = tv.received(NS_MEDIA, "LOAD");
    ASSERT_EQ(loads.size(), 1u);
    const auto& media = loads[0].at("media");
    const std::string server = std::string("http://") + test::CastWorld::DESK_ADDRESS + ":";
    EXPECT_THAT(media.at("contentId").get<std::string>(), StartsWith(server));
    EXPECT_EQ(loads[0].at("activeTrackIds").size(), 1u) << loads[0].dump();
    const auto fetches = tv.fetches();
    ASSERT_EQ(fetches.size(), 2u);
    EXPECT_EQ(fetches[0].status, 206) << fetches[0].url;
    EXPECT_FALSE(fetches[0].range.empty());
    EXPECT_EQ(fetches[0].body.substr(4, 4), "ftyp");
    EXPECT_EQ(fetches[1].status, 200) << fetches[1].url;
    EXPECT_THAT(fetches[1].body, StartsWith("WEBVTT"));
    // The copy the TV got plays the chosen (second) audio track.
    test::TempDir dir;
    test::writeFile(dir / "fetched.mp4", fetches[0].body);
    const auto audio = test::streamsOfType(test::ffprobe(dir / "fetched.mp4"), "audio");
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].value("codec_name", ""), "ac3");
    EXPECT_EQ(audio[0]["tags"].value("language", ""), "fra") << audio[0].dump();

    // The TV drops off the network for a moment: the command reconnects and goes on following.
    const int accepted = tv.connectionsAccepted();
    tv.dropConnections();
    ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return tv.connectionsAccepted() > accepted && tv.openConnections() > 0; },
                                          30s))
        << cast->out();
    tv.setPosition(1);
    ASSERT_TRUE(cast->waitFor([&] { return cast->out().find("00:00:01 / ") != std::string::npos; }, 20s)) << cast->out();
    tv.setPlayerState("IDLE");
    const auto result = cast->wait(30s);
    EXPECT_EQ(result.exitCode, 0) << result.describe();
    EXPECT_THAT(result.out, HasSubstr("Processing"));
    EXPECT_THAT(result.out, HasSubstr("Lost | "));
    EXPECT_THAT(result.out, HasSubstr("Playback ended.\n"));
    EXPECT_TRUE(FakeCastReceiver::waitFor([&] { return tv.openConnections() == 0; }, 10s));
}

// SIGTERM while the copy is being made: the run is cancelled, the partial copy goes with the
// command's temporary folder, and the TV hears nothing.
TEST(CliRoadTest, ASigtermWhileProcessingCancelsTheRun) {
    test::CastWorld world;
    if (!world.ok()) {
        GTEST_SKIP() << world.error();
    }
    const auto clip = test::makeClip(test::slowToProcess());
    ASSERT_FALSE(clip.empty());
    auto cast = world.startProgram({(test::binaryDir() / "src/welmo/welmo-cli").string(), "cast", "--device", "Fake TV",
                                    "--no-keys", "--whole-file", clip.string()});
    // The signal has to arrive with processing under way; the slow clip leaves time before 100%.
    ASSERT_TRUE(cast->waitFor([&] { return cast->out().find("Processing: 0%") != std::string::npos; }, 60s))
        << cast->wait(1s).describe();
    cast->signal(SIGTERM);
    const auto result = cast->wait(30s);
    // 130 is the shell convention for an interrupt (128 + 2), expected here for SIGTERM too, whose
    // own number would give 143.
    EXPECT_EQ(result.exitCode, 130) << result.describe();
    EXPECT_THAT(result.out, HasSubstr("Interrupted.\n"));
    EXPECT_THAT(result.out, Not(HasSubstr("Processing: 100%")));
    EXPECT_THAT(result.out, Not(HasSubstr("Connecting")));
    EXPECT_TRUE(std::filesystem::is_empty(world.tmp())) << "the temporary folder and its partial copy are gone";
    EXPECT_EQ(world.receiver().connectionsAccepted(), 0);
}

}  // namespace
}  // namespace welmo
