/*
 * Runs the cast command as a child process against a fake receiver and mDNS responder on loopback,
 * and judges it from both ends: by its output and exit status, and by the messages and fetches the
 * receiver logged. A typical test starts the command, waits until its output says the media plays,
 * sets the receiver idle so that the command can end, then reads the logs. These logs grow while
 * the receiver lives, so tests that cast repeatedly note counts beforehand or take the last entry.
 * Tests of the keys use a pseudo-terminal instead.
 */
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/Files.h"
#include "support/MediaFixtures.h"
#include "support/PictureSubtitles.h"
#include "support/Process.h"
#include "support/SmallDisk.h"
#include "support/fakecast/FakeCastReceiver.h"
#include "support/fakecast/FakeMdnsResponder.h"
#include "welmo/media/casting/cast/CastProtocol.h"
#include "welmo/media/session/ResumePositions.h"
#include "welmo/media/session/ReceiverTable.h"

namespace welmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakecast::FakeCastReceiver;
using fakecast::FakeMdnsResponder;
using nlohmann::json;
using ::testing::HasSubstr;
using cast::NS_MEDIA;
using cast::NS_RECEIVER;

const std::string CLI = std::string(WELMO_BINARY_DIR) + "/src/welmo/welmo-cli";

// The lines of a command's output.
std::vector<std::string> lines(const std::string& text) {
    // The newline is dropped from each line. A last line without one still counts, and empty text
    // gives no lines.
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

// `welmo-cli cast` as a child process, aimed at a fake receiver announced on loopback.
class CastCommandTest : public ::testing::Test {
protected:
    // Static because it initialises the _receiver member. Tests that need a second receiver start
    // from these options too and replace the name and the uuid.
    static FakeCastReceiver::Options receiverOptions() {
        FakeCastReceiver::Options options;
        options.friendlyName = "Living Room";
        return options;
    }

    // The receiver is already constructed here, so its announcement can be made from the live
    // object.
    void SetUp() override { _responder.addDevice(fakecast::announcementOf(_receiver)); }

    // The positions are relied on: tests overwrite index 2 to name another device, and the queue
    // test inserts a second file at index 4, right after the first. New fixed arguments therefore
    // belong after the file, and the extra ones go last.
    std::vector<std::string> args(const fs::path& file, std::vector<std::string> extra = {}) const {
        std::vector<std::string> result{"cast",
                                        "--device",
                                        "Living Room",
                                        file.string(),
                                        "--serve-host",
                                        "127.0.0.1",
                                        "--discovery-target",
                                        "127.0.0.1:" + std::to_string(_responder.port()),
                                        "--discovery-timeout",
                                        "5"};
        result.insert(result.end(), extra.begin(), extra.end());
        return result;
    }

    // The arguments do not include the program, which is passed beside them. The 90 s limit is
    // longer than the 60 s that tests wait for playback, so a wait that fails can still print the
    // output of a running command.
    static test::ProcessOptions options(std::vector<std::string> arguments) {
        test::ProcessOptions result;
        result.args = std::move(arguments);
        result.timeout = 90s;
        return result;
    }

    // This is the receiver's own state. The command's display may show it a little later.
    bool playing() const { return _receiver.player().playerState == "PLAYING"; }

    FakeCastReceiver _receiver{receiverOptions()};
    FakeMdnsResponder _responder{FakeMdnsResponder::Options{}};
};

// Three casts share one receiver: a file served as it is, one converted with a subtitle file
// beside it, and one with a subtitle stream inside. Both conversions ask for the whole file, so
// the movie is a single fetch.
TEST_F(CastCommandTest, StreamsUntilTheMediaEnds) {
    test::TempDir dir;
    const fs::path srt = dir / "words.srt";
    std::ofstream(srt) << "1\n00:00:00,000 --> 00:00:01,000\nHello there\n";
    test::ClipSpec withSubtitles = test::smallClip(test::matroskaClip("ac3"));
    withSubtitles.subtitleStreams = 1;
    const struct {
        const char* name;
        test::ClipSpec recipe;
        std::vector<std::string> extra;
        bool processed;
        bool subtitles;
    } cases[] = {
        {"ready as it is", test::smallClip(test::playableClip()), {}, false, false},
        {"needs processing, subtitle file", test::smallClip(test::matroskaClip()),
         {"--whole-file", "--subtitles", srt.string()}, true, true},
        {"embedded subtitles", withSubtitles, {"--whole-file", "--subtitle-stream", "0"}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path input = test::makeClip(c.recipe);
        ASSERT_FALSE(input.empty());
        // The fetches of earlier cases are still in the receiver's log. This count marks where
        // those of this case begin.
        const std::size_t fetchesBefore = _receiver.fetches().size();
        test::Process cast(CLI, options(args(input, c.extra)));
        ASSERT_TRUE(cast.waitFor([&] { return cast.out().find("Playing") != std::string::npos; }, 60s))
            << cast.out() << cast.err();
        // Moving the position proves that the status line follows the receiver and does not just
        // print its first state.
        _receiver.setPosition(1);
        ASSERT_TRUE(cast.waitFor([&] { return cast.out().find("00:00:01 / 00:01:00") != std::string::npos; }, 10s))
            << cast.out();
        // An idle player is how the receiver reports that the media has ended, and the command is
        // expected to leave by itself.
        _receiver.setPlayerState("IDLE");
        const auto result = cast.wait(20s);
        ASSERT_EQ(result.exitCode, 0) << result.describe();
        EXPECT_THAT(result.out, HasSubstr("Connected | Playing | 00:00:00 / 00:01:00 | volume 100%\n"));
        EXPECT_THAT(result.out, HasSubstr("Playback ended.\n"));
        EXPECT_EQ(result.out.find("Processing") != std::string::npos, c.processed) << result.out;
        EXPECT_EQ(result.err, "");

        const json load = _receiver.received(NS_MEDIA, "LOAD").back();
        EXPECT_EQ(load.at("media").at("metadata").at("title"), input.stem().string());
        const auto fetches = _receiver.fetches();
        // One fetch for the movie and one more for subtitles. The second case starts with 1 in the
        // log and so expects 1 + 2 = 3.
        ASSERT_EQ(fetches.size(), fetchesBefore + (c.subtitles ? 2 : 1));
        const auto& movie = fetches[fetchesBefore];
        EXPECT_EQ(movie.status, 206) << movie.url;
        // An MP4 file opens with a box: four bytes of size, then its type, which is ftyp for the
        // first one.
        EXPECT_EQ(movie.body.substr(4, 4), "ftyp") << "the receiver is fed mp4";
        if (c.subtitles) {
            EXPECT_EQ(load.at("activeTrackIds").size(), 1u);
            EXPECT_EQ(fetches.back().status, 200);
            // Searching backwards from position 0 can match at the very start alone, so this asks
            // whether the body begins with WEBVTT. The source was SRT or an embedded stream, so
            // the text has been converted.
            EXPECT_EQ(fetches.back().body.rfind("WEBVTT", 0), 0u) << fetches.back().body;
        } else {
            EXPECT_FALSE(load.at("media").contains("tracks"));
        }
        // The receiver was let go: its application quit and the connection closed.
        EXPECT_TRUE(FakeCastReceiver::waitFor([&] { return _receiver.openConnections() == 0; }));
    }
}

// Picture subtitles cannot be sent as a text track, so the LOAD must name no tracks and activate
// none, although a subtitle stream was chosen.
TEST_F(CastCommandTest, PictureSubtitlesAreDrawnIntoTheVideoAndLoadNoTextTrack) {
    test::TempDir dir;
    const fs::path clip = test::makeDvdSubtitleClip(dir.path(), {test::DvdPicture{}}, 2.0);
    ASSERT_FALSE(clip.empty());
    // Both flows: the copy made first, and the stream converted while it plays.
    for (const bool wholeFile : {true, false}) {
        SCOPED_TRACE(wholeFile ? "whole file" : "while converting");
        const std::size_t fetchesBefore = _receiver.fetches().size();
        std::vector<std::string> extra{"--subtitle-stream", "0"};
        if (wholeFile) {
            extra.push_back("--whole-file");
        }
        test::Process cast(CLI, options(args(clip, extra)));
        ASSERT_TRUE(cast.waitFor([&] { return cast.out().find("Playing") != std::string::npos; }, 60s))
            << cast.out() << cast.err();
        _receiver.setPlayerState("IDLE");
        const auto result = cast.wait(20s);
        ASSERT_EQ(result.exitCode, 0) << result.describe();
        EXPECT_EQ(result.err, "");
        const json load = _receiver.received(NS_MEDIA, "LOAD").back();
        EXPECT_FALSE(load.at("media").contains("tracks")) << load.dump();
        EXPECT_FALSE(load.contains("activeTrackIds")) << load.dump();
        // Only the movie is fetched: there is no subtitle file to serve.
        const auto fetches = _receiver.fetches();
        // How many pieces the receiver fetches while the stream is converted is left open. This
        // check for at least one keeps the loop over them from passing on nothing.
        ASSERT_GT(fetches.size(), fetchesBefore);
        if (wholeFile) {
            ASSERT_EQ(fetches.size(), fetchesBefore + 1);
            EXPECT_EQ(fetches.back().body.substr(4, 4), "ftyp");
        } else {
            // Starts at the first fetch of this pass, since the whole-file pass before it left its
            // own in the log.
            for (std::size_t i = fetchesBefore; i < fetches.size(); ++i) {
                EXPECT_NE(fetches[i].url.find("/media/hls/"), std::string::npos) << fetches[i].url;
            }
        }
    }
}

// Both flows warn. A copied video cut short has lost the index of key frames it is cut at, so
// that file is processed whole; a converted one is cut by the length its header announces.
TEST_F(CastCommandTest, AnInputCutShortIsCastWithAWarning) {
    // Ten seconds, which need processing (the container).
    test::ClipSpec copied = test::smallClip(test::matroskaClip());
    // The length must stay at ten seconds, as the patterns below expect 0:00:10.0 as the announced
    // length.
    copied.duration = 10;
    const test::ClipSpec converted = test::smallClip(test::convertedVideoClip(10));
    // The content type tells which flow was taken. Copied video ends up as one MP4 even without
    // --whole-file, and converted video is served as an HLS playlist.
    const struct {
        const char* name;
        test::ClipSpec recipe;
        std::vector<std::string> extra;
        const char* contentType;
    } cases[] = {
        {"--whole-file", copied, {"--whole-file"}, "video/mp4"},
        {"by default, video copied", copied, {}, "video/mp4"},
        {"by default, video converted", converted, {}, "application/vnd.apple.mpegurl"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path whole = test::makeClip(c.recipe);
        ASSERT_FALSE(whole.empty());
        test::TempDir dir;
        // The whole clip may be reused by other tests, so the shortened one is written to a
        // directory of this case.
        test::writeFirstHalf(whole, dir / "half.mkv");
        std::vector<std::string> extra = c.extra;
        extra.insert(extra.end(), {"--log", (dir / "cast.log").string()});
        test::Process cast(CLI, options(args(dir / "half.mkv", extra)));
        // While converting, the warning may come once the receiver plays.
        ASSERT_TRUE(cast.waitFor(
            [&] {
                // Both searches use one snapshot of the output. The two words may come in either
                // order.
                const std::string out = cast.out();
                return out.find("Playing") != std::string::npos && out.find("Warning") != std::string::npos;
            },
            60s))
            << cast.out() << cast.err();
        _receiver.setPlayerState("IDLE");
        const auto result = cast.wait(20s);
        ASSERT_EQ(result.exitCode, 0) << result.describe();
        // Half of the bytes is not exactly half of the time, so the end may lie between 2.0 and
        // 7.9 seconds. The announced length has to be exact.
        EXPECT_THAT(result.out, ::testing::ContainsRegex("\nWarning: the input ended early, at 0:00:0[2-7]\\.[0-9] of "
                                                         "0:00:10\\.0\n"));
        // The first and the last occurrence are the same one, so the word appears once.
        EXPECT_EQ(result.out.find("Warning"), result.out.rfind("Warning")) << "one warning: " << result.out;
        std::ifstream logFile(dir / "cast.log");
        const std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
        // The same log line in both flows.
        EXPECT_THAT(log, ::testing::ContainsRegex("WARN[^\n]*Input ended early, at 0:00:0[2-7]\\.[0-9] of "
                                                  "0:00:10\\.0: " + (dir / "half.mkv").string() + "\n"));
        EXPECT_THAT(result.out, HasSubstr("Playback ended.\n"));
        EXPECT_EQ(result.err, "");
        // The log may hold LOADs of earlier cases; the last one belongs to this cast.
        EXPECT_EQ(_receiver.received(NS_MEDIA, "LOAD").back().at("media").at("contentType"), c.contentType);
    }
}

// Real receivers take seconds to start the media application and list it meanwhile without its
// namespaces; the command waits for it and plays.
TEST_F(CastCommandTest, PlaysToAReceiverThatStartsItsApplicationSlowly) {
    const fs::path input = test::makeClip(test::smallClip(test::playableClip()));
    ASSERT_FALSE(input.empty());
    // Each pass adds a receiver to the same responder. The delay goes into both the name and the
    // uuid, which keeps the two devices apart.
    for (const auto delay : {3s, 10s}) {
        const std::string name = "Slow TV " + std::to_string(delay.count());
        SCOPED_TRACE(name);
        FakeCastReceiver::Options slow;
        slow.friendlyName = name;
        slow.uuid = "51057e1e" + std::to_string(delay.count()) + "00000000000000000000000";
        slow.appStartDelay = delay;
        FakeCastReceiver receiver(slow);
        _responder.addDevice(fakecast::announcementOf(receiver));
        std::vector<std::string> arguments = args(input, {"--no-keys"});
        // Replaces the fixture's device name, so the command has to find the slow receiver among
        // those announced.
        arguments[2] = name;
        test::Process cast(CLI, options(arguments));
        ASSERT_TRUE(cast.waitFor([&] { return cast.out().find("Playing") != std::string::npos; }, 60s))
            << cast.out() << cast.err();
        // Waiting for the application must not lead to a repeated LOAD.
        EXPECT_EQ(receiver.received(NS_MEDIA, "LOAD").size(), 1u);
        receiver.setPlayerState("IDLE");
        const auto result = cast.wait(20s);
        ASSERT_EQ(result.exitCode, 0) << result.describe();
        EXPECT_THAT(result.out, HasSubstr("Playback ended.\n"));
        EXPECT_EQ(result.err, "");
    }
}

// Failures at run time exit with 1 and print a single line on stderr that starts with the
// command's name. Contradictory options are usage errors and exit with 2.
TEST_F(CastCommandTest, ErrorsAreOneLineAndStatusOne) {
    const fs::path input = test::makeClip(test::smallClip(test::playableClip()));
    // Cases run in this order, and what arrange changes on the receiver lasts for those after it.
    // A case that needs a successful load belongs before the refused one. The device case also
    // shows that names are compared with their capitals: living room does not find Living Room.
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::function<void()> arrange;
        std::string message;
    } cases[] = {
        {"no such file", args("/nonexistent/movie.mp4"), nullptr,
         "welmo-cli cast: not a readable file: /nonexistent/movie.mp4\n"},
        {"no such device",
         {"cast", "--device", "living room", input.string(), "--serve-host", "127.0.0.1", "--discovery-target",
          "127.0.0.1:" + std::to_string(_responder.port()), "--discovery-timeout", "1"},
         nullptr, "welmo-cli cast: Could not find device by name 'living room'!\n"},
        {"load refused", args(input), [this] { _receiver.setFailLoad(true); },
         "welmo-cli cast: The device 'Living Room' could not load the media: LOAD_FAILED (NOT_SUPPORTED); a receiver "
         "that cannot decode AC-3 plays it with --audio-codec aac\n"},
        {"no such audio stream", args(input, {"--audio", "3"}), nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty std::function tests as false; calling it would throw.
        if (c.arrange) {
            c.arrange();
        }
        const auto result = test::runProcess(CLI, options(c.arguments));
        EXPECT_EQ(result.exitCode, 1) << result.describe();
        // Counts newlines, so text printed after the message on a line of its own would fail here.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_EQ(result.err.rfind("welmo-cli cast: ", 0), 0u) << result.err;
        // An empty message means the wording is left open; the prefix and the single line were
        // checked above.
        if (!c.message.empty()) {
            EXPECT_EQ(result.err, c.message);
        }
    }
    // Options that exclude each other: two sources of subtitles, a bound of segments for a whole file.
    for (const std::vector<std::string>& excluded :
         {std::vector<std::string>{"--subtitle-stream", "0", "--subtitles", input.string()},
          std::vector<std::string>{"--whole-file", "--segment-cache-mib", "64"}}) {
        const auto both = test::runProcess(CLI, options(args(input, excluded)));
        EXPECT_EQ(both.exitCode, 2) << both.describe();
    }
}

// The style options give the text track its look in the LOAD; a value outside the choices is a
// usage error before anything is contacted.
TEST_F(CastCommandTest, TheSubtitleStyleOptionsStyleTheTextTrack) {
    test::TempDir dir;
    const fs::path srt = dir / "words.srt";
    std::ofstream(srt) << "1\n00:00:00,000 --> 00:00:01,000\nHello there\n";
    const fs::path input = test::makeClip(test::smallClip(test::playableClip()));
    // Sizes are percentages turned into a scale, so 180 becomes 1.8. Colours are sent as red,
    // green, blue and alpha: #00ff80 becomes #00FF80FF, and the default background #00000080 is
    // half transparent black. An edge colour is expected just in the cases that ask for an edge.
    const struct {
        const char* name;
        std::vector<std::string> style;
        json expected;
    } cases[] = {
        {"the default", {}, json::parse(R"({"fontScale": 1.0, "foregroundColor": "#FFFFFFFF", "backgroundColor":
             "#00000080", "edgeType": "NONE", "windowType": "NONE", "fontGenericFamily": "SANS_SERIF"})")},
        {"every option",
         {"--subtitle-size", "180", "--subtitle-color", "Yellow", "--subtitle-background", "box", "--subtitle-edge",
          "outline", "--subtitle-font", "serif"},
         json::parse(R"({"fontScale": 1.8, "foregroundColor": "#FFFF00FF", "backgroundColor": "#000000FF",
             "edgeType": "OUTLINE", "edgeColor": "#000000FF", "windowType": "NONE", "fontGenericFamily": "SERIF"})")},
        {"a colour by number, a shadow, monospace",
         {"--subtitle-color", "#00ff80", "--subtitle-edge", "drop-shadow", "--subtitle-font", "monospace",
          "--subtitle-background", "none", "--subtitle-size", "50"},
         json::parse(R"({"fontScale": 0.5, "foregroundColor": "#00FF80FF", "backgroundColor": "#00000000",
             "edgeType": "DROP_SHADOW", "edgeColor": "#000000FF", "windowType": "NONE",
             "fontGenericFamily": "MONOSPACED_SANS_SERIF"})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> extra{"--no-keys", "--subtitles", srt.string()};
        extra.insert(extra.end(), c.style.begin(), c.style.end());
        test::Process cast(CLI, options(args(input, extra)));
        ASSERT_TRUE(cast.waitFor([&] { return cast.out().find("Playing") != std::string::npos; }, 60s))
            << cast.out() << cast.err();
        // The objects are compared as a whole, so a key too many fails as much as a missing one.
        // The order of keys does not matter.
        EXPECT_EQ(_receiver.player().textTrackStyle, c.expected);
        _receiver.setPlayerState("IDLE");
        EXPECT_EQ(cast.wait(20s).exitCode, 0);
    }

    // A size of 50 is accepted above, and 49 is the first value refused below it. The message has
    // to name the option at fault.
    const struct {
        std::vector<std::string> option;
        std::string says;
    } errors[] = {
        {{"--subtitle-size", "49"}, "--subtitle-size"},
        {{"--subtitle-size", "201"}, "--subtitle-size"},
        {{"--subtitle-size", "big"}, "--subtitle-size"},
        {{"--subtitle-color", "#FFF"}, "--subtitle-color"},
        {{"--subtitle-color", "orange"}, "--subtitle-color"},
        {{"--subtitle-background", "glass"}, "--subtitle-background"},
        {{"--subtitle-background", "1"}, "--subtitle-background"},
        {{"--subtitle-edge", "raised"}, "--subtitle-edge"},
        {{"--subtitle-font", "cursive"}, "--subtitle-font"},
    };
    // Compared again after the loop: if the count has not moved, none of the refused commands
    // connected to the receiver.
    const int connections = _receiver.connectionsAccepted();
    for (const auto& e : errors) {
        SCOPED_TRACE(e.option[0] + " " + e.option[1]);
        const auto result = test::runProcess(CLI, options(args(input, e.option)));
        EXPECT_EQ(result.exitCode, 2) << result.describe();
        EXPECT_THAT(result.err, HasSubstr(e.says));
    }
    EXPECT_EQ(_receiver.connectionsAccepted(), connections);
}

// A file that needs processing plays while it is converted unless the whole file is asked for.
TEST_F(CastCommandTest, PlaysWhileConvertingUnlessTheWholeFileIsAsked) {
    // One input is cast twice, so the difference between the cases comes from the option alone.
    const fs::path input = test::makeClip(test::smallClip(test::segmentableClip(3.0)));
    ASSERT_FALSE(input.empty());
    // The first thing fetched shows the flow: a playlist for a stream still being made, the movie
    // itself for a finished file.
    const struct {
        const char* name;
        std::vector<std::string> extra;
        const char* contentType;
        const char* firstFetch;
    } cases[] = {
        {"by default", {"--no-keys"}, "application/vnd.apple.mpegurl", "playlist.m3u8"},
        {"--whole-file", {"--no-keys", "--whole-file"}, "video/mp4", "/media/movie"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t fetchesBefore = _receiver.fetches().size();
        test::Process cast(CLI, options(args(input, c.extra)));
        ASSERT_TRUE(cast.waitFor([&] { return cast.out().find("Playing") != std::string::npos; }, 60s))
            << cast.out() << cast.err();
        _receiver.setPlayerState("IDLE");
        const auto result = cast.wait(20s);
        ASSERT_EQ(result.exitCode, 0) << result.describe();
        EXPECT_THAT(result.out, HasSubstr("Processing '" + input.filename().string() + "'"));
        EXPECT_THAT(result.out, HasSubstr("Playback ended.\n"));
        EXPECT_EQ(result.err, "");
        const json load = _receiver.received(NS_MEDIA, "LOAD").back();
        EXPECT_EQ(load.at("media").at("contentType"), c.contentType);
        const auto fetches = _receiver.fetches();
        ASSERT_GT(fetches.size(), fetchesBefore);
        EXPECT_THAT(fetches[fetchesBefore].url, HasSubstr(c.firstFetch));
        // Integer division keeps the class of the status, so both 200 and 206 pass as 2.
        EXPECT_EQ(fetches.back().status / 100, 2) << fetches.back().url;
        EXPECT_TRUE(FakeCastReceiver::waitFor([&] { return _receiver.openConnections() == 0; }));
    }
}

// While the receiver plays, the status line carries the conversion's progress, up to 100%.
TEST_F(CastCommandTest, TheStatusLineShowsTheConversionWhileItPlays) {
    test::ClipSpec recipe = test::smallClip(test::segmentableClip(30.0));
    recipe.vcodec = "mpeg4";  // converted, which takes longer than a copy
    const fs::path input = test::makeClip(recipe);
    ASSERT_FALSE(input.empty());
    test::Process cast(CLI, options(args(input, {"--no-keys"})));
    // The receiver plays on until the whole conversion is shown.
    auto shownDone = [](const std::string& out) {
        // Playing and 100% must stand on the same line. A conversion that is done before playback
        // starts, or after it ends, does not count.
        for (const auto& line : lines(out)) {
            if (line.find("| Playing |") != std::string::npos && line.ends_with("| converting 100%")) return true;
        }
        return false;
    };
    ASSERT_TRUE(cast.waitFor([&] { return shownDone(cast.out()); }, 60s)) << cast.out() << cast.err();
    // Held back until the display has shown 100%, because an earlier end of playback could cut the
    // progress short.
    _receiver.setPlayerState("IDLE");
    const auto result = cast.wait(20s);
    ASSERT_EQ(result.exitCode, 0) << result.describe();
    EXPECT_EQ(result.err, "");
    std::vector<int> shown;
    for (const auto& line : lines(result.out)) {
        // The number directly follows this mark, and std::stoi stops at the percent sign: a line
        // ending in converting 42% gives 42.
        const std::string mark = "| converting ";
        if (const auto at = line.find(mark); at != std::string::npos) {
            shown.push_back(std::stoi(line.substr(at + mark.size())));
        }
    }
    // Progress may repeat a value but not go back. The list cannot be empty, as the wait above
    // already saw one such line.
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << result.out;
    EXPECT_THAT(result.out, HasSubstr("Playback ended.\n"));
}

// The conversion fails after its first segments: the temporary folder is a small disk with room
// for the init segment and the first two segments of 4 s, which the receiver fetches before it
// plays, and not for the third and fourth; only the first can be dropped to make room. With its
// audio kept, a segment is as big as its part of the input. The bound asked for is above the
// disk's size, so that the disk, not the bound, stops the conversion. The failure comes about when
// the load goes through, and well before it with a receiver slow to start what it fetched: either
// way it is told once, and the receiver is stopped.
TEST_F(CastCommandTest, AConversionFailingAfterTheFirstSegmentsIsToldOnceAndStopsTheReceiver) {
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer's runtime keeps a scratch file of its own in TMPDIR (unlinked, still
    // mapped) for as long as the command runs: 512 KiB of this disk.
    constexpr std::uintmax_t RUNTIME_SCRATCH = 512 * 1024;
#else
    constexpr std::uintmax_t RUNTIME_SCRATCH = 0;
#endif
    // The length of 30 s enters the size of the disk below, so the two have to change together.
    const fs::path input = test::makeClip(test::smallClip(test::segmentableClip(30.0)));
    ASSERT_FALSE(input.empty());
    // The delay of one second puts the failure ahead of the finished load; with the fixture's
    // receiver the two come close together.
    FakeCastReceiver::Options slowOptions = receiverOptions();
    slowOptions.friendlyName = "Bedroom";
    slowOptions.uuid = "2f1e2d3c4b5a69788796a5b4c3d2e1f2";
    slowOptions.loadDelay = 1s;
    FakeCastReceiver slow(slowOptions);
    _responder.addDevice(fakecast::announcementOf(slow));
    // The receiver is held by reference, so each case acts on the live object that was announced.
    const struct {
        const char* name;
        FakeCastReceiver& receiver;
    } cases[] = {{"a receiver that plays at once", _receiver}, {"a receiver slow to start", slow}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The input lasts 30 s, so 10/30 of its size is room for about ten seconds. Two segments
        // of 4 s take eight of them, and a third would need twelve. The multiplication comes first
        // so that the integer division loses less than one byte.
        const test::SmallDisk disk(fs::file_size(input) * 10 / 30 + RUNTIME_SCRATCH);
        ASSERT_EQ(disk.error(), "");
        auto arguments = args(input, {"--no-keys", "--audio-codec", "aac", "--segment-cache-mib", "1024"});
        arguments[2] = c.receiver.options().friendlyName;
        test::ProcessOptions run = options(arguments);
        // The command makes its segments under TMPDIR, which is what confines them to the small
        // disk.
        run.env["TMPDIR"] = disk.path().string();
        const auto result = test::runProcess(CLI, run);
        EXPECT_EQ(result.exitCode, 1) << result.describe();
        // Segments are numbered from zero, so number 2 is the third. The range leaves room for a
        // few more being written once the first has been dropped. The pattern has to match all of
        // stderr, which is how a second report of the failure would show.
        EXPECT_THAT(result.err, ::testing::MatchesRegex("welmo-cli cast: Cannot write \"[^\n]*/segment-0000[2-7]\\.m4s\": "
                                                        "No space left on device\n"));
        // The receiver played what was made, then was told to stop before it was let go.
        const auto fetches = c.receiver.fetches();
        // Each receiver is used for one case, so its log starts empty and can be indexed from 0
        // without a count taken beforehand.
        ASSERT_GE(fetches.size(), 4u);
        EXPECT_THAT(fetches[3].url, HasSubstr("segment-00001.m4s"));
        EXPECT_EQ(fetches[3].status, 200);
        // Collected over both namespaces in the order of arrival: the media is stopped first, then
        // the application. Asking for one namespace at a time would lose that order.
        std::vector<std::string> stops;
        for (const auto& message : c.receiver.received()) {
            // The default covers payloads that carry no type.
            if (message.payload.value("type", "") == "STOP") {
                stops.push_back(message.ns);
            }
        }
        EXPECT_EQ(stops, (std::vector<std::string>{NS_MEDIA, NS_RECEIVER}));
        EXPECT_TRUE(FakeCastReceiver::waitFor([&] { return c.receiver.openConnections() == 0; }));
        // Nothing is left on the disk, half made or not.
        EXPECT_TRUE(fs::is_empty(disk.path()));
    }
}

// A TV without an AC-3 decoder: the error line names the way out, which then plays.
TEST_F(CastCommandTest, AReceiverWithoutAc3IsToldAboutAacAndPlaysIt) {
    // A second receiver on the same responder. It needs a name and uuid of its own, as the
    // fixture's Living Room stays announced.
    FakeCastReceiver::Options bedroomOptions = receiverOptions();
    bedroomOptions.friendlyName = "Bedroom";
    bedroomOptions.uuid = "2f1e2d3c4b5a69788796a5b4c3d2e1f2";
    bedroomOptions.refuseAc3 = true;
    FakeCastReceiver bedroom(bedroomOptions);
    _responder.addDevice(fakecast::announcementOf(bedroom));
    // The two clips differ in their audio codec alone, so what happens to them can be put down to
    // that.
    const fs::path ac3 = test::makeClip(test::smallClip(test::playableClip()));
    test::ClipSpec aacRecipe = test::smallClip(test::playableClip());
    aacRecipe.acodec = "aac";
    const fs::path aac = test::makeClip(aacRecipe);
    // The name sits at index 2 of the fixture's arguments.
    auto toBedroom = [&](const fs::path& file, std::vector<std::string> extra) {
        auto arguments = args(file, std::move(extra));
        arguments[2] = "Bedroom";
        return arguments;
    };

    const auto refused = test::runProcess(CLI, CastCommandTest::options(toBedroom(ac3, {"--no-keys"})));
    EXPECT_EQ(refused.exitCode, 1) << refused.describe();
    EXPECT_EQ(refused.err,
              "welmo-cli cast: The device 'Bedroom' could not load the media: LOAD_FAILED (error 102): the receiver "
              "could not decode the movie; a receiver that cannot decode AC-3 plays it with --audio-codec aac\n");

    // Both get the same option. It converts AC-3 audio, and leaves a file that already has AAC
    // alone.
    const struct {
        const char* name;
        fs::path file;
        bool processed;
    } cases[] = {
        {"ac3 converted", ac3, true},
        {"aac served as it is", aac, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::Process cast(CLI, CastCommandTest::options(toBedroom(c.file, {"--no-keys", "--audio-codec", "aac"})));
        ASSERT_TRUE(cast.waitFor([&] { return cast.out().find("Playing") != std::string::npos; }, 60s))
            << cast.out() << cast.err();
        bedroom.setPlayerState("IDLE");
        const auto result = cast.wait(20s);
        EXPECT_EQ(result.exitCode, 0) << result.describe();
        EXPECT_EQ(result.out.find("Processing") != std::string::npos, c.processed) << result.out;
        if (!c.processed) {
            // Comparing every byte also rules out a remuxed copy, which would play just as well.
            // This holds for the unprocessed case alone.
            std::ifstream in(c.file, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(bedroom.fetches().back().body, bytes) << "the file itself, not a copy";
        }
    }
}

// A device that names a model of the table that plays HEVC (by its device information, its mDNS
// name being shared) yet refuses HEVC, at the load or by its player failing just after: the first
// cast falls back to the safe profile by itself and remembers it for the device; the next one
// converts at once.
TEST_F(CastCommandTest, AReceiverThatRefusesWhatItsModelPlaysGetsTheSafeProfileAndKeepsIt) {
    // The real table is read from the build tree, so the model names used here are the ones the
    // command will look up.
    const ReceiverTable table =
        ReceiverTable::load(fs::path(WELMO_BINARY_DIR) / "assets" / ReceiverTable::FILE_NAME);
    const auto find = [&](const std::string& id) {
        // The result is dereferenced without a check, so the id passed in must exist in the table.
        // The row is returned as a copy.
        const auto& rows = table.rows();
        return *std::find_if(rows.begin(), rows.end(), [&](const ReceiverModel& row) { return row.id == id; });
    };
    test::ClipSpec recipe = test::smallClip(test::codecClip("mkv", "libx265", "aac"));
    // Keeps the x265 encoder's own messages down to errors.
    recipe.extraArgs = {"-x265-params", "log-level=error"};
    const fs::path film = test::makeClip(recipe);
    // A device refuses the load outright (LOAD_FAILED), or takes it and its player fails a
    // moment later (IDLE, ERROR).
    const struct {
        const char* name;
        bool failAfterLoad;
        std::string device;
        std::string uuid;
        std::string why;
    } cases[] = {
        {"LOAD_FAILED", false, "Study", "3f1e2d3c4b5a69788796a5b4c3d2e1f3", "(The device 'Study'"},
        {"player ERROR", true, "Den", "3f1e2d3c4b5a69788796a5b4c3d2e1f4", "(its player failed)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCastReceiver::Options studyOptions = receiverOptions();
        studyOptions.friendlyName = c.device;
        studyOptions.uuid = c.uuid;
        // mDNS gives the model of one row and the device information that of another. The output
        // must name the 4k-stick row, which shows that the device information wins.
        studyOptions.modelName = find("stick-1").models.front();
        studyOptions.deviceInformation =
            FakeCastReceiver::deviceInformationOf("Study", find("4k-stick").models.front());
        studyOptions.refuseVideo = {"hevc"};
        studyOptions.failAfterLoad = c.failAfterLoad;
        FakeCastReceiver study(studyOptions);
        _responder.addDevice(fakecast::announcementOf(study));
        // Holds the settings file. Both casts of a case share it, which is how the second one
        // knows what the first learnt; the next case starts with a new one.
        test::TempDir home;
        const auto toStudy = [&] {
            // The port is passed because the fake receiver serves its device information on a port
            // of its own.
            auto arguments = args(film, {"--no-keys", "--whole-file", "--device-information-port",
                                         std::to_string(study.informationPort())});
            arguments[2] = c.device;
            test::ProcessOptions result = CastCommandTest::options(std::move(arguments));
            result.env["HOME"] = home.path().string();
            return result;
        };
        // Until the last of `loads` LOADs plays: the converted stream's, after a fallback.
        const auto castOnce = [&](std::size_t loads) {
            test::Process cast(CLI, toStudy());
            // EXPECT is used because the lambda returns a value, and the ASSERT macros need a
            // function returning void.
            EXPECT_TRUE(cast.waitFor(
                [&] {
                    const std::string out = cast.out();
                    // Looks for Playing after the last Loading. A receiver whose player fails late
                    // may have been shown as playing before, and that must not count as the
                    // converted stream.
                    const auto loading = out.rfind("Loading");
                    return study.received(NS_MEDIA, "LOAD").size() >= loads && loading != std::string::npos &&
                           out.find("Playing", loading) != std::string::npos;
                },
                60s))
                << cast.out() << cast.err();
            study.setPlayerState("IDLE");
            return cast.wait(20s);
        };

        // LOADs are counted over the life of the receiver. The first cast makes two, the refused
        // one and the converted one; the second cast adds one more, which makes three.
        const auto first = castOnce(2);
        EXPECT_EQ(first.exitCode, 0) << first.describe();
        EXPECT_THAT(first.out, HasSubstr("Receiver profile: device information (table row 4k-stick)\n"));
        EXPECT_THAT(first.out, HasSubstr("'" + c.device + "' refused the stream as it is " + c.why));
        EXPECT_THAT(first.out, HasSubstr("converting it for the safe profile\n"));
        EXPECT_THAT(first.out, HasSubstr("-> Codecs(video='h264', audio='ac3')"));
        EXPECT_EQ(study.received(NS_MEDIA, "LOAD").size(), 2u);
        const json settings = json::parse(test::readFile(home.path() / ".config/welmo/settings.json"));
        // What is stored is the refused codec, under the name of the device.
        EXPECT_EQ(settings["devices"][c.device]["refused"], json::array({"hevc"}));

        const auto second = castOnce(3);
        EXPECT_EQ(second.exitCode, 0) << second.describe();
        EXPECT_THAT(second.out,
                    HasSubstr("Receiver profile: device information (table row 4k-stick), learned: converts hevc\n"));
        // A second refusal would mean the remembered codec was not used and the stream was sent as
        // it is again.
        EXPECT_THAT(second.out, ::testing::Not(HasSubstr("refused")));
        EXPECT_EQ(study.received(NS_MEDIA, "LOAD").size(), 3u);
    }
}

TEST_F(CastCommandTest, AnInterruptLetsTheReceiverGo) {
    const fs::path input = test::makeClip(test::smallClip(test::playableClip()));
    test::Process cast(CLI, options(args(input, {"--no-keys"})));
    ASSERT_TRUE(cast.waitFor([&] { return cast.out().find("Playing") != std::string::npos; }, 60s))
        << cast.out() << cast.err();
    // SIGINT is number 2, and 128 + 2 gives the exit code 130 that shells use for an interrupted
    // command.
    cast.signal(SIGINT);
    const auto result = cast.wait(20s);
    EXPECT_EQ(result.exitCode, 130) << result.describe();
    EXPECT_THAT(result.out, HasSubstr("Interrupted."));
    // One STOP, sent to the receiver's namespace, quits the application and not just the media.
    EXPECT_EQ(_receiver.received(NS_RECEIVER, "STOP").size(), 1u);
    EXPECT_FALSE(_receiver.player().appRunning);
    EXPECT_TRUE(FakeCastReceiver::waitFor([&] { return _receiver.openConnections() == 0; }));
}

TEST_F(CastCommandTest, ALostReceiverThatDoesNotComeBackIsAnError) {
    const fs::path input = test::makeClip(test::smallClip(test::playableClip()));
    test::Process cast(CLI, options(args(input, {"--no-keys"})));
    ASSERT_TRUE(cast.waitFor([&] { return cast.out().find("Playing") != std::string::npos; }, 60s))
        << cast.out() << cast.err();
    // Refusal has to be on before the connections drop, or the command could reconnect in between.
    _receiver.setRefuseConnections(true);
    _receiver.dropConnections();
    const auto result = cast.wait(40s);
    EXPECT_EQ(result.exitCode, 1) << result.describe();
    // The display keeps the last known player state beside the lost connection.
    EXPECT_THAT(result.out, HasSubstr("Lost | Playing"));
    // The line says why the client gave up.
    EXPECT_THAT(result.err, ::testing::MatchesRegex("welmo-cli cast: the connection to 'Living Room' ended: gave up "
                                                    "after [0-9]+ reconnection attempts: [^\n]+\n"));
}

// The command on a pseudo-terminal, so it shows its display and takes keys.
class Terminal {
public:
    // forkpty returns in both processes. The child has the terminal as its standard input, output
    // and error, and the parent holds the master end. On failure the pid is negative, which
    // started() reports.
    explicit Terminal(const std::vector<std::string>& arguments) {
        _pid = forkpty(&_master, nullptr, nullptr, nullptr);
        if (_pid == 0) {
            std::vector<char*> argv;
            // execv takes pointers to non-const characters but does not write through them. The
            // strings live on in the caller until the program is replaced.
            argv.push_back(const_cast<char*>(CLI.c_str()));
            for (const auto& a : arguments) {
                argv.push_back(const_cast<char*>(a.c_str()));
            }
            argv.push_back(nullptr);
            execv(CLI.c_str(), argv.data());
            // Reached when execv fails. _exit leaves without running the exit handlers or flushing
            // the buffers that the child inherited from the test, and 127 is the shell's status
            // for a command that could not be run.
            _exit(127);
        }
        // Lets screen() take what has arrived and return, where a blocking read would wait for the
        // child's next output.
        fcntl(_master, F_SETFL, O_NONBLOCK);
    }
    // Ends a child that a failed assertion left running, and reaps it so that no zombie stays
    // behind.
    ~Terminal() {
        if (_pid > 0 && !_reaped) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
        if (_master >= 0) {
            close(_master);
        }
    }
    // A copy would own the same child and descriptor, and both objects would kill and close them.
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool started() const { return _pid > 0; }
    // The negation is there because GCC warns about an ignored result of write even under a plain
    // cast to void.
    void type(const std::string& keys) { (void)!write(_master, keys.data(), keys.size()); }
    // Adds the output that has arrived to what was read before and returns it all, escape
    // sequences included. Text is appended and not removed, so a size noted earlier stays valid as
    // the place to search from. The reference shows later text too, after further calls.
    const std::string& screen() {
        char buffer[4096];
        // At most 64 reads of 4096 bytes, or 256 KiB, in one call, so a child that keeps printing
        // cannot hold the caller here.
        for (int i = 0; i < 64; ++i) {
            const ssize_t n = read(_master, buffer, sizeof buffer);
            // Covers both an empty terminal, where the read would block, and one whose child has
            // gone, where it fails.
            if (n <= 0) {
                break;
            }
            _screen.append(buffer, static_cast<std::size_t>(n));
        }
        return _screen;
    }
    // The exit status, or -1 when the command is still running after `limit`.
    int wait(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            // Keeps emptying the terminal, since a child that prints into a full one would block
            // and not reach its exit.
            screen();
            int status = 0;
            // With WNOHANG the call returns 0 while the child still runs.
            if (waitpid(_pid, &status, WNOHANG) == _pid) {
                _reaped = true;
                // A child ended by a signal gives -1 as well, so the caller cannot tell it from
                // one that is still running.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

private:
    int _master = -1;
    pid_t _pid = -1;
    // Once the child is reaped its pid may be given to another process, so the destructor must not
    // signal it any more.
    bool _reaped = false;
    std::string _screen;
};

TEST_F(CastCommandTest, KeysControlTheReceiver) {
    const fs::path input = test::makeClip(test::smallClip(test::playableClip()));
    Terminal terminal(args(input));
    ASSERT_TRUE(terminal.started());
    // The help line with the keys is the sign that the command has its display up and reads the
    // terminal.
    ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return terminal.screen().find("Keys:") != std::string::npos; }, 60s))
        << terminal.screen();
    ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return playing(); }));
    // Each key acts on the state the display shows: wait for the display to show it.
    auto showsSince = [&](std::size_t from, const char* text) {
        // Text before the given offset is ignored. Without it, the Playing of the first display
        // would satisfy the wait after the second space.
        return FakeCastReceiver::waitFor(
            [&] { return terminal.screen().find(text, from) != std::string::npos; }, 20s);
    };
    ASSERT_TRUE(showsSince(0, "| Playing |")) << terminal.screen();

    // The sequences with [C and [D are what a terminal sends for the right and left arrows. The
    // first seek has to reach 10 s or more and the second has to come back below that, from
    // wherever playback stands. One press of the minus key takes the volume from 100% to 90%, and
    // muting keeps that level. The stop comes last, as it ends the command.
    const struct {
        const char* key;
        const char* ns;
        const char* type;
        std::function<bool(const json&)> check;
        const char* shown;  // the display after the receiver's answer, when the next key depends on it
    } cases[] = {
        {" ", NS_MEDIA, "PAUSE", nullptr, "| Paused |"},
        {" ", NS_MEDIA, "PLAY", nullptr, "| Playing |"},
        {"\033[C", NS_MEDIA, "SEEK", [](const json& p) { return p.at("currentTime").get<double>() >= 10; }, nullptr},
        {"\033[D", NS_MEDIA, "SEEK", [](const json& p) { return p.at("currentTime").get<double>() < 10; }, nullptr},
        {"-", NS_RECEIVER, "SET_VOLUME", [](const json& p) { return p.at("volume").at("level") == 0.9; },
         "volume 90%"},
        {"m", NS_RECEIVER, "SET_VOLUME", [](const json& p) { return p.at("volume").at("muted") == true; },
         "volume 90% (muted)"},
        {"s", NS_MEDIA, "STOP", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // Types such as PAUSE or SEEK are counted per namespace and may have been seen before, so
        // the key must add exactly one. The size of the screen is noted before typing, or a quick
        // answer could land ahead of the offset.
        const std::size_t before = _receiver.received(c.ns, c.type).size();
        const std::size_t screenBefore = terminal.screen().size();
        terminal.type(c.key);
        ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return _receiver.received(c.ns, c.type).size() == before + 1; }))
            << terminal.screen();
        // Keys without a check are judged by the type of the message alone.
        if (c.check) {
            EXPECT_TRUE(c.check(_receiver.received(c.ns, c.type).back())) << _receiver.received(c.ns, c.type).back();
        }
        // The space key pauses or resumes according to the state shown, so the next key has to
        // wait for the display.
        if (c.shown) {
            ASSERT_TRUE(showsSince(screenBefore, c.shown)) << terminal.screen();
        }
    }
    // Stopping ends the media, and with it the command.
    EXPECT_EQ(terminal.wait(20s), 0) << terminal.screen();
    EXPECT_THAT(terminal.screen(), HasSubstr("'" + input.stem().string() + "' on 'Living Room'"));
    EXPECT_THAT(terminal.screen(), HasSubstr("Playback ended."));
}

// A warning learnt while the display is drawn gets a line of its own, the status line below it.
TEST_F(CastCommandTest, KeysShowTheWarningOfAnInputCutShortOnItsOwnLine) {
    // Converted video goes through the flow that plays while it converts, where the warning can
    // come after the display is up.
    const fs::path whole = test::makeClip(test::smallClip(test::convertedVideoClip(10)));
    ASSERT_FALSE(whole.empty());
    test::TempDir dir;
    test::writeFirstHalf(whole, dir / "half.mkv");
    Terminal terminal(args(dir / "half.mkv"));
    ASSERT_TRUE(terminal.started());
    // Either below the lines printed before the display, or drawn over the status line.
    const auto warning = ::testing::ContainsRegex(
        "(^|\n|\r\033\\[K)Warning: the input ended early, at 0:00:0[2-7]\\.[0-9] of 0:00:10\\.0\r\n");
    ASSERT_TRUE(FakeCastReceiver::waitFor(
        [&] {
            // The status line has to appear again after the warning. Playing printed ahead of it
            // does not count.
            const std::string& screen = terminal.screen();
            const auto at = screen.find("Warning");
            // The pattern accepts the warning at the start of the output, after a newline, or
            // after a carriage return and the sequence that erases the line. It ends in \r\n
            // because the terminal turns a newline into both. Value tests a matcher without
            // recording a failure, which suits a condition that is polled.
            return ::testing::Value(screen, warning) && screen.find("| Playing |", at) != std::string::npos;
        },
        60s))
        << terminal.screen();
    terminal.type("q");
    EXPECT_EQ(terminal.wait(20s), 0) << terminal.screen();
}

TEST_F(CastCommandTest, QuitKeyQuitsTheReceiverApplication) {
    const fs::path input = test::makeClip(test::smallClip(test::playableClip()));
    Terminal terminal(args(input));
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return terminal.screen().find("Keys:") != std::string::npos; }, 60s))
        << terminal.screen();
    // Typed as soon as the keys are listed, without waiting for playback. Quitting then still has
    // to stop the receiver's application.
    terminal.type("q");
    EXPECT_EQ(terminal.wait(20s), 0) << terminal.screen();
    EXPECT_EQ(_receiver.received(NS_RECEIVER, "STOP").size(), 1u);
    EXPECT_TRUE(FakeCastReceiver::waitFor([&] { return !_receiver.player().appRunning; }));
}

// Copies of a playable clip under the given names in `dir`: their titles are their names.
std::vector<fs::path> episodes(const fs::path& dir, const std::vector<std::string>& names) {
    // One clip serves for all the names. The returned paths keep the order of the names, which
    // need not be the order a queue plays them in.
    const fs::path clip = test::makeClip(test::smallClip(test::playableClip()));
    std::vector<fs::path> files;
    for (const auto& name : names) {
        files.push_back(dir / name);
        fs::copy_file(clip, files.back(), fs::copy_options::overwrite_existing);
    }
    return files;
}

// Titles in the order the LOADs arrived, repeats included. A LOAD without a title throws and fails
// the test.
std::vector<std::string> loadedTitles(const FakeCastReceiver& receiver) {
    std::vector<std::string> titles;
    for (const auto& load : receiver.received(NS_MEDIA, "LOAD")) {
        titles.push_back(load.at("media").at("metadata").at("title").get<std::string>());
    }
    return titles;
}

TEST_F(CastCommandTest, AFolderPlaysAsAQueueThatMovesOnWhenAnEntryFinishesButNotOnAStop) {
    test::TempDir dir;
    // The names are given out of order on purpose. The queue has to sort by number, where plain
    // text order would put Episode 10 before Episode 2. The text file must not be counted, hence
    // 1/3 and not 1/4.
    episodes(dir.path(), {"Episode 10.mp4", "Episode 2.mp4", "Episode 1.mp4"});
    std::ofstream(dir / "notes.txt") << "not a video";
    test::Process cast(CLI, options(args(dir.path(), {"--no-keys"})));
    ASSERT_TRUE(cast.waitFor([&] { return cast.out().find("1/3 Episode 1 | Connected | Playing") != std::string::npos; },
                             60s))
        << cast.out() << cast.err();
    // Taken while the first entry plays and compared at the end, so a reconnection for the second
    // entry would show.
    const int connections = _receiver.connectionsAccepted();
    _receiver.setPlayerState("IDLE");  // finished
    ASSERT_TRUE(cast.waitFor([&] { return cast.out().find("2/3 Episode 2 | Connected | Playing") != std::string::npos; },
                             60s))
        << cast.out() << cast.err();
    // The media ended on the TV: a stop, which the queue does not go on from.
    _receiver.stopApp();
    const auto result = cast.wait(30s);
    ASSERT_EQ(result.exitCode, 0) << result.describe();
    EXPECT_THAT(result.out, HasSubstr("Playback ended.\n"));
    // Episode 10 is missing because the queue ended with the stop on the second entry.
    EXPECT_EQ(loadedTitles(_receiver), (std::vector<std::string>{"Episode 1", "Episode 2"}));
    EXPECT_EQ(_receiver.connectionsAccepted(), connections) << "the next entry loads over the open connection";
}

TEST_F(CastCommandTest, KeysNAndPGoToTheNextAndPreviousEntries) {
    test::TempDir dir;
    const auto files = episodes(dir.path(), {"Show 1.mp4", "Show 2.mp4"});
    auto arguments = args(files[0]);
    // Index 3 holds the first file, so the second goes in right behind it and ahead of the
    // options.
    arguments.insert(arguments.begin() + 4, files[1].string());
    Terminal terminal(arguments);
    ASSERT_TRUE(terminal.started());
    auto shows = [&](const std::string& text, std::size_t from = 0) {
        return FakeCastReceiver::waitFor([&] { return terminal.screen().find(text, from) != std::string::npos; }, 60s);
    };
    ASSERT_TRUE(shows("n next, p previous")) << terminal.screen();
    ASSERT_TRUE(shows("1/2 Show 1 | Connected | Playing")) << terminal.screen();
    // Each pair begins with a key that has nowhere to go: only the second one loads anything.
    const struct {
        const char* keys;
        const char* shown;
        std::size_t loads;
    } cases[] = {
        {"pn", "2/2 Show 2 | Connected | Playing", 2},
        {"np", "1/2 Show 1 | Connected | Playing", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        // The second case waits for text that was already shown when the command started, so the
        // search must begin after it.
        const std::size_t from = terminal.screen().size();
        terminal.type(c.keys);
        ASSERT_TRUE(shows(c.shown, from)) << terminal.screen();
        EXPECT_EQ(_receiver.received(NS_MEDIA, "LOAD").size(), c.loads);
    }
    terminal.type("q");
    EXPECT_EQ(terminal.wait(20s), 0) << terminal.screen();
    EXPECT_EQ(loadedTitles(_receiver), (std::vector<std::string>{"Show 1", "Show 2", "Show 1"}));
}

TEST_F(CastCommandTest, ResumesWhereTheLastCastStoppedUnlessToldOtherwise) {
    test::TempDir state;
    test::TempDir dir;
    const fs::path film = episodes(dir.path(), {"Film.mp4"}).front();
    // Written through the same class the command uses, at the path it derives from XDG_STATE_HOME
    // below. The position is 2530 s of 5400 s.
    ResumePositions(state / "welmo" / "positions.json").remember(film, Seconds(2530), Seconds(5400));
    // 2530 s is 42 min 10 s, the time in the message below. 1:02:03 is 3600 + 120 + 3 = 3723 s. A
    // start given on the command line wins over the stored position, and the message is not
    // printed then.
    const struct {
        const char* name;
        std::vector<std::string> extra;
        int startsAt;
        bool says;
    } cases[] = {
        {"by itself", {}, 2530, true},
        {"--from-start", {"--from-start"}, 0, false},
        {"--start-at", {"--start-at", "1:02:03"}, 3723, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto extra = c.extra;
        extra.push_back("--no-keys");
        auto run = options(args(film, extra));
        run.env["XDG_STATE_HOME"] = state.path().string();
        test::Process cast(CLI, run);
        ASSERT_TRUE(cast.waitFor([&] { return cast.out().find("Playing") != std::string::npos; }, 60s))
            << cast.out() << cast.err();
        // The receiver is told where to start in the LOAD itself, so no seek is needed afterwards.
        EXPECT_EQ(_receiver.received(NS_MEDIA, "LOAD").back().at("currentTime"), c.startsAt);
        _receiver.setPlayerState("IDLE");
        const auto result = cast.wait(20s);
        ASSERT_EQ(result.exitCode, 0) << result.describe();
        EXPECT_EQ(result.out.find("Resuming at 00:42:10 (--from-start to start over)\n") != std::string::npos, c.says)
            << result.out;
        // Each run played to the end, which forgets the position: put it back.
        ResumePositions(state / "welmo" / "positions.json").remember(film, Seconds(2530), Seconds(5400));
    }
    // Seconds above 59 are no valid time and count as a usage error.
    const auto wrong = test::runProcess(CLI, options(args(film, {"--start-at", "1:75"})));
    EXPECT_EQ(wrong.exitCode, 2) << wrong.describe();
}

// Stands outside the fixture because it needs a receiver with longer media. At 600 s the display
// reads 00:10:00, and a stop at 300 s is well away from both ends.
TEST(CastCommandResume, APositionIsSavedWhenATerminationSignalArrives) {
    FakeCastReceiver::Options longer;
    longer.friendlyName = "Living Room";
    longer.mediaDuration = 600;
    FakeCastReceiver receiver(longer);
    FakeMdnsResponder responder{FakeMdnsResponder::Options{}};
    responder.addDevice(fakecast::announcementOf(receiver));
    test::TempDir state;
    test::TempDir dir;
    const fs::path film = episodes(dir.path(), {"Film.mp4"}).front();
    test::ProcessOptions run;
    run.args = {"cast", "--device", "Living Room", film.string(), "--no-keys", "--serve-host", "127.0.0.1",
                "--discovery-target", "127.0.0.1:" + std::to_string(responder.port()), "--discovery-timeout", "5"};
    run.env["XDG_STATE_HOME"] = state.path().string();
    run.timeout = 90s;
    test::Process cast(CLI, run);
    ASSERT_TRUE(cast.waitFor([&] { return cast.out().find("Playing") != std::string::npos; }, 60s))
        << cast.out() << cast.err();
    // Paused, so that the position is the one the receiver reported, however long the signal takes.
    receiver.setPlayerState("PAUSED");
    receiver.setPosition(300);
    // The command must have taken in the new position before the signal, since that is the one it
    // saves. 300 s is shown as 00:05:00.
    ASSERT_TRUE(
        cast.waitFor([&] { return cast.out().find("Paused | 00:05:00 / 00:10:00") != std::string::npos; }, 20s))
        << cast.out();
    cast.signal(SIGTERM);
    const auto result = cast.wait(30s);
    // SIGTERM ends in the same exit code as SIGINT does above, 130, and not in 128 + 15.
    EXPECT_EQ(result.exitCode, 130) << result.describe();
    // Read after the process has ended, so the position comes from the file it left behind.
    EXPECT_EQ(ResumePositions(state / "welmo" / "positions.json").position(film), Seconds(300));
}

}  // namespace
}  // namespace welmo
