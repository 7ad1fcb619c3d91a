/*
 * Runs Transcoder on generated clips and judges the result from outside, with ffprobe and ffmpeg
 * started as separate programs. The usual path is a ClipSpec recipe turned into a clip by
 * makeClip, a plan made from it by planFor, and a Transcoder built from that plan and an output
 * path inside a temporary folder. Its run() then ends in one of three ways: true when the copy is
 * complete, false when cancelled, or a MediaException. Progress callbacks, cancel events and
 * captured log lines show what happened on the way, so they have to be in place before run() is
 * called. A folder that is still empty afterwards shows that a run which did not complete left
 * nothing behind.
 */
#include "welmo/media/processing/Transcoder.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "support/LogCapture.h"
#include "support/ConversionFixtures.h"
#include "support/MediaFixtures.h"
#include "welmo/media/processing/MediaException.h"

namespace welmo {
namespace {

namespace fs = std::filesystem;
using test::ClipSpec;
using test::codecClip;
using test::makeClip;
using test::planFor;
using ::testing::HasSubstr;

// Codecs the receiver accepts. The failure cases use them where the output path is to be the sole
// reason for the error.
const Codecs RECEIVER{"h264", "ac3"};

// Records the progress reports in the order they arrive. The function from callback() holds a
// pointer to this object, so the object must stay where it is and outlive the runs that report to
// it.
struct Reports {
    std::vector<std::pair<int, bool>> calls;
    Transcoder::Callback callback() {
        return [this](int percentage, bool complete) { calls.emplace_back(percentage, complete); };
    }
};

// MD5 of a stream's encoded packets: "-c copy" hashes them without decoding. Equal hashes
// therefore mean the stream was copied, where a new encoding of the same pictures would give
// another hash. The stream is given as in "v:0" or "a:1".
std::string streamHash(const fs::path& file, const std::string& stream) {
    return test::runCommand({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map", "0:" + stream, "-c",
                             "copy", "-f", "streamhash", "-hash", "md5", "-"})
        .out;
}

// When the last packet of a stream starts, in seconds (packet durations are not always known).
double lastPacketTime(const fs::path& file, const std::string& stream) {
    // Packets come in file order, which with B-frames is not display order, so the greatest time
    // is kept instead of the last one read. Times of 0, 0.16 and 0.08 give 0.16.
    auto result = test::runCommand({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                                    "packet=pts_time", "-of", "csv=p=0", file.string()});
    // NAN stands for "no time yet", and is what a stream without readable times returns.
    // EXPECT_NEAR fails on it, so such a stream cannot pass as equal.
    double last = NAN;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        double pts = 0;
        // The comparison is negated because every comparison with NAN is false: the first time is
        // taken that way, while "pts > last" would never take one. Lines without a number, such as
        // "N/A", fail the scan and are skipped.
        if (std::sscanf(line.c_str(), "%lf", &pts) == 1 && !(pts <= last)) {
            last = pts;
        }
    }
    return last;
}

// ffprobe writes these values as JSON strings, such as "1.000000", so they are read as text and
// then converted. A missing key gives NAN, which makes the EXPECT_NEAR using it fail.
double number(const nlohmann::json& object, const char* key) {
    return object.contains(key) ? std::stod(object[key].get<std::string>()) : NAN;
}

// A stream without tags, or with tags but no language, gives an empty string instead of an
// exception from the JSON library.
std::string language(const nlohmann::json& stream) {
    return stream.contains("tags") ? stream["tags"].value("language", "") : "";
}

// The clip already has the container, codecs and size wanted, so run() succeeds at once, names the
// input itself as the output file and sends the final report alone.
TEST(TranscoderTest, NothingToDoReportsOnceAndWritesNothing) {
    auto input = makeClip(codecClip("mp4", "libx264", "ac3"));
    test::TempDir dir;
    Reports reports;
    auto cancel = std::make_shared<CancelEvent>();
    cancel->set();  // ignored: there is nothing to cancel
    Transcoder transcoder(planFor(input, dir / "movie.mp4"), dir / "movie.mp4", reports.callback(), cancel);
    EXPECT_TRUE(transcoder.run());
    EXPECT_TRUE(transcoder.complete());
    EXPECT_EQ(transcoder.outputFile(), input);
    EXPECT_EQ(reports.calls, (std::vector<std::pair<int, bool>>{{100, true}}));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// One clip and what its copy must look like. The level is compared when the video is encoded anew,
// so cases with copied video carry 0 there. With 0 channels the audio checks are skipped and
// audioCopied has no effect.
struct RunCase {
    const char* name;
    ClipSpec recipe;
    Streams streams;
    bool videoCopied, audioCopied;
    Resolution size;        // of the written video
    int channels;           // 0: no audio stream expected
    const char* language;   // of the written audio stream, "" for any
    int level;              // H.264 level when the video is transcoded
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures,
// instead of a dump of the struct's bytes.
void PrintTo(const RunCase& c, std::ostream* out) { *out << c.name; }

class TranscoderRunTest : public ::testing::TestWithParam<RunCase> {};

// Every run: a valid mp4 with one video stream (h264) and at most one audio stream (ac3), streams
// that fit copied bit for bit, duration and audio/video start offset kept.
TEST_P(TranscoderRunTest, WritesAPlayableCopy) {
    const RunCase& c = GetParam();
    auto input = makeClip(c.recipe);
    ASSERT_FALSE(input.empty());
    test::TempDir dir;
    Reports reports;
    Transcoder transcoder(planFor(input, dir / "movie.mp4", c.streams), dir / "movie.mp4", reports.callback());
    // Without this, a plan with nothing to do would also make run() return true, and the checks
    // below would look for a file that was not written.
    ASSERT_TRUE(transcoder.plan().requiresProcessing());
    ASSERT_TRUE(transcoder.run());
    EXPECT_TRUE(transcoder.complete());
    EXPECT_GT(transcoder.lastPos(), 0);

    fs::path output = dir / "movie.mp4";
    ASSERT_EQ(transcoder.outputFile(), output);
    // The copy is written under the ".part" name first, so after a complete run that name must be
    // gone.
    EXPECT_FALSE(fs::exists(dir / "movie.mp4.part"));
    EXPECT_EQ(test::decodeErrors(output), "");

    // Progress: values below 100 that never go back, then one final (100, complete).
    ASSERT_FALSE(reports.calls.empty());
    EXPECT_EQ(reports.calls.back(), std::make_pair(100, true));
    // The last report is left out, as it was checked above. The first is held against 0 and the
    // later ones against the report before, so equal percentages in a row are allowed.
    for (std::size_t i = 0; i + 1 < reports.calls.size(); ++i) {
        EXPECT_FALSE(reports.calls[i].second);
        EXPECT_LT(reports.calls[i].first, 100);
        EXPECT_GE(reports.calls[i].first, i == 0 ? 0 : reports.calls[i - 1].first);
    }

    auto in = test::ffprobe(input);
    auto out = test::ffprobe(output);
    ASSERT_TRUE(out.contains("streams"));
    auto videos = test::streamsOfType(out, "video");
    auto audios = test::streamsOfType(out, "audio");
    ASSERT_EQ(videos.size(), 1u);
    // Counts all streams, so subtitle or data streams, or the audio tracks not chosen, would be
    // noticed here.
    ASSERT_EQ(out["streams"].size(), c.channels > 0 ? 2u : 1u);
    EXPECT_EQ(out["streams"][0]["codec_type"], "video");  // video first
    EXPECT_EQ(videos[0]["codec_name"], "h264");
    EXPECT_EQ(videos[0]["width"], c.size.width());
    EXPECT_EQ(videos[0]["height"], c.size.height());
    // A copied video is proved by its hash. An encoded one has no hash to compare with, so its
    // profile, level and pixel format are checked instead.
    if (c.videoCopied) {
        EXPECT_EQ(streamHash(output, "v:0"), streamHash(input, "v:0"));
    } else {
        EXPECT_EQ(videos[0]["profile"], "High");
        EXPECT_EQ(videos[0]["level"], c.level);
        EXPECT_EQ(videos[0]["pix_fmt"], "yuv420p");
    }
    if (c.channels > 0) {
        ASSERT_EQ(audios.size(), 1u);
        EXPECT_EQ(audios[0]["codec_name"], "ac3");
        EXPECT_EQ(audios[0]["channels"], c.channels);
        if (*c.language) {
            EXPECT_EQ(language(audios[0]), c.language);
        }
        if (c.audioCopied) {
            // The output has a single audio stream, which is "a:0" whichever track was chosen. In
            // the input it keeps its own index: with {0, 1} the copy's "a:0" is compared with the
            // input's "a:1".
            EXPECT_EQ(streamHash(output, "a:0"), streamHash(input, "a:" + std::to_string(c.streams.audio)));
        } else {
            EXPECT_EQ(audios[0]["sample_rate"], "48000");
        }
    }

    EXPECT_NEAR(number(out["format"], "duration"), number(in["format"], "duration"), 0.1);
    auto inVideo = test::streamsOfType(in, "video")[0];
    auto inAudios = test::streamsOfType(in, "audio");
    if (c.channels > 0) {
        // Compares how far audio starts after video, not the start times themselves: a copy may
        // move both streams together, but a change in the distance between them would put sound
        // and picture out of step.
        double inOffset = number(inAudios[c.streams.audio], "start_time") - number(inVideo, "start_time");
        double outOffset = number(audios[0], "start_time") - number(videos[0], "start_time");
        // One frame and a millisecond of tolerance: about 0.018 s at 60 frames per second.
        EXPECT_NEAR(outOffset, inOffset, 1.0 / c.recipe.fps + 1e-3);
        EXPECT_NEAR(lastPacketTime(output, "a:0"), lastPacketTime(input, "a:" + std::to_string(c.streams.audio)),
                    0.1);
    }
    // The duration above belongs to the whole container and can hide a video that stops early
    // behind longer audio. The last packet's time shows that the video itself reaches its end.
    EXPECT_NEAR(lastPacketTime(output, "v:0"), lastPacketTime(input, "v:0"), 1.0 / c.recipe.fps + 1e-3);
}

// Like the helpers below, takes the recipe by value and returns the changed copy, so calls can be
// wrapped around codecClip(). An offset of 0.5 makes the audio start half a second late.
ClipSpec withAudio(ClipSpec recipe, int tracks, std::vector<std::string> langs, std::string layout = "stereo",
                   double offset = 0) {
    recipe.audioTracks = tracks;
    recipe.audioLangs = std::move(langs);
    recipe.channelLayout = std::move(layout);
    recipe.audioOffset = offset;
    return recipe;
}

ClipSpec variableRate(ClipSpec recipe) {
    // Frames 5 to 14 are dropped and the others keep their times: a gap of 0.4 s in the video.
    recipe.videoFilter = "select='not(between(n\\,5\\,14))'";
    // With passthrough FFmpeg keeps the timestamps the filter leaves, and neither duplicates nor
    // drops frames to reach a constant rate, so the gap stays in the clip.
    recipe.extraArgs = {"-fps_mode", "passthrough"};
    return recipe;
}

ClipSpec audioGap(ClipSpec recipe) {
    // 0.3 s of audio missing in the middle, the rest at its time.
    recipe.audioFilter = "aselect='not(between(t\\,0.3\\,0.6))'";
    return recipe;
}

ClipSpec fps(ClipSpec recipe, int rate) {
    recipe.fps = rate;
    return recipe;
}

// Levels are written as ffprobe gives them, ten times the usual number: 41 is level 4.1. The
// function at the end makes each case's name part of the test's name, so names must be unique and
// hold nothing but letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, TranscoderRunTest,
    ::testing::Values(
        RunCase{"RemuxMatroska", codecClip("mkv", "libx264", "ac3"), {}, true, true, {320, 240}, 2, "", 0},
        RunCase{"AudioOnly", codecClip("mp4", "libx264", "aac"), {}, true, false, {320, 240}, 2, "", 0},
        RunCase{"Scale4K", codecClip("mp4", "libx264", "ac3", 3840, 2160), {}, false, true, {1920, 1080}, 2, "", 41},
        // 3996x2160 fits as 1920x1037: the encoder gets an even height.
        RunCase{"OddSizeRoundedDown", codecClip("mkv", "libx264", "ac3", 3996, 2160), {}, false, true, {1920, 1036}, 2,
                "", 41},
        RunCase{"VideoWithoutAudio", codecClip("mkv", "libx264", ""), {}, true, true, {320, 240}, 0, "", 0},
        RunCase{"ChosenOfTwoAudioTracks", withAudio(codecClip("mp4", "libx264", "ac3"), 2, {"eng", "fre"}), {0, 1}, true,
                true, {320, 240}, 2, "fre", 0},
        RunCase{"LateAudioAndHevc", withAudio(codecClip("mkv", "libx265", "aac"), 1, {}, "stereo", 0.5), {}, false,
                false, {320, 240}, 2, "", 41},
        RunCase{"VariableFrameRate", variableRate(codecClip("mkv", "mpeg4", "ac3")), {}, false, true, {320, 240}, 2, "",
                41},
        RunCase{"AudioGap", audioGap(codecClip("mkv", "libx264", "aac")), {}, true, false, {320, 240}, 2, "", 0},
        RunCase{"SixtyFpsLevel", fps(codecClip("mkv", "mpeg4", "ac3"), 60), {}, false, true, {320, 240}, 2, "", 42},
        RunCase{"DownMixAbove51", withAudio(codecClip("mkv", "libx264", "aac"), 1, {}, "7.1"), {}, true, false,
                {320, 240}, 6, "", 0},
        RunCase{"MonoKept", withAudio(codecClip("mp4", "libx264", "aac"), 1, {}, "mono"), {}, true, false, {320, 240}, 1,
                "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Looks at every frame, where the general run test sees just the last packet: frames evenly spread
// over the gap would keep the duration and still be wrong.
TEST(TranscoderTest, VariableFrameRateKeepsFrameTimes) {
    auto input = makeClip(variableRate(codecClip("mkv", "mpeg4", "ac3")));
    test::TempDir dir;
    Transcoder transcoder(planFor(input, dir / "movie.mp4"), dir / "movie.mp4");
    ASSERT_TRUE(transcoder.run());
    auto frameTimes = [](const fs::path& file) {
        auto result = test::runCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                        "frame=pts_time", "-of", "csv=p=0", file.string()});
        std::vector<double> times;
        std::istringstream lines(result.out);
        for (std::string line; std::getline(lines, line);) {
            // A line "0.040000,side" becomes "0.040000". A line that begins with the comma becomes
            // empty and is skipped below, as std::stod would throw on it.
            line = line.substr(0, line.find(','));  // side data may follow, or fill a line of its own
            if (!line.empty()) {
                times.push_back(std::stod(line));
            }
        }
        return times;
    };
    auto in = frameTimes(input);
    auto out = frameTimes(dir / "movie.mp4");
    // Must hold before the loop, which uses the input's count to index both lists. It also fails
    // if frames were added to fill the gap.
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // The two containers count time in different units, so a time may be rounded on its way
        // into the copy; two milliseconds allow for that and are far below a frame's length.
        EXPECT_NEAR(out[i], in[i], 0.002) << "frame " << i;
    }
}

TEST(TranscoderTest, LogsTheThreeDecisionsAndTheEncoderSettings) {
    auto input = makeClip(codecClip("mkv", "libx264", "aac", 3996, 2160));
    test::TempDir dir;
    Transcoder transcoder(planFor(input, dir / "movie.mp4"), dir / "movie.mp4");
    // Attached before run(), so that the lines logged during the run are captured.
    test::LogCapture log(transcoder);
    ASSERT_TRUE(transcoder.run());
    // 2160 * 1920 / 3996 is 1037.8, cut to 1037. The plan and the log keep this odd height, while
    // the encoded video has 1036 lines, as the OddSizeRoundedDown case expects.
    EXPECT_EQ(transcoder.plan().outputResolution(), Resolution(1920, 1037));
    EXPECT_EQ(log.count("Remuxing: mkv -> mp4"), 1);
    EXPECT_EQ(log.count("Transcoding: Codecs(video='h264', audio='aac') -> Codecs(video='h264', audio='ac3')"), 1);
    EXPECT_EQ(log.count("Resizing: 3996x2160 -> 1920x1037"), 1);

    // x264 records its settings in the stream; the index sits before the media data.
    std::ifstream file(dir / "movie.mp4", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_THAT(bytes, HasSubstr("crf=23.0"));
    EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));
}

TEST(TranscoderTest, AnInputCutShortStillTranscodesAndSaysWhereItEnded) {
    ClipSpec matroska = codecClip("mkv", "libx264", "aac");
    matroska.duration = 10;
    ClipSpec indexFirst = codecClip("mp4", "libx264", "aac");  // the index holds the full length
    indexFirst.duration = 10;
    // By default the mp4 index is written at the end, where the cut would remove it and leave a
    // file that cannot be opened. With faststart it comes first and survives.
    indexFirst.extraArgs = {"-movflags", "+faststart"};
    for (const ClipSpec& recipe : {matroska, indexFirst}) {
        SCOPED_TRACE(recipe.container);
        auto whole = makeClip(recipe);
        test::TempDir dir;
        const fs::path input = dir / ("half." + recipe.container);
        test::writeFirstHalf(whole, input);

        Transcoder transcoder(planFor(input, dir / "movie.mkv"), dir / "movie.mkv");
        test::LogCapture log(transcoder);
        ASSERT_TRUE(transcoder.run());
        // A cut input is not a failure: run() returns true and earlyEnd() tells of the cut. The
        // assertion also guards the dereferences below.
        ASSERT_TRUE(transcoder.earlyEnd());
        // About half of the media survives the cut; the container still announces ten seconds.
        EXPECT_GT(transcoder.earlyEnd()->at, 2.0);
        EXPECT_LT(transcoder.earlyEnd()->at, 8.0);
        EXPECT_NEAR(transcoder.earlyEnd()->expected, 10.0, 0.1);
        // Built from the same toString() the values come from, so this checks that the line is
        // logged once with the right path. The pattern below checks the form of the text on its
        // own.
        const std::string line = "Input ended early, at " + transcoder.earlyEnd()->toString() + ": " + input.string();
        EXPECT_EQ(log.count(line), 1) << ::testing::PrintToString(log.lines());
        EXPECT_THAT(line, ::testing::MatchesRegex("Input ended early, at 0:00:0[2-7]\\.[0-9] of 0:00:10\\.0: .*"));
        EXPECT_TRUE(fs::exists(dir / "movie.mkv"));

        // The whole file: no such warning.
        Transcoder complete(planFor(whole, dir / "whole.mkv"), dir / "whole.mkv");
        test::LogCapture completeLog(complete);
        ASSERT_TRUE(complete.run());
        EXPECT_FALSE(complete.earlyEnd());
        for (const auto& text : completeLog.lines()) {
            EXPECT_THAT(text, ::testing::Not(HasSubstr("ended early")));
        }
    }
}

// Times are rounded to tenths before they are split into hours, minutes and seconds: 59.96 becomes
// 60.0 and so reads 0:01:00.0, not 0:00:60.0. 3723.45 is one hour, two minutes and 3.45 seconds,
// shown as 1:02:03.5. A time just below zero reads as zero, without a minus sign.
TEST(TranscoderEarlyEnd, ReadsAsClockTimes) {
    const std::pair<EarlyEnd, const char*> cases[] = {
        {{4.94, 10.0}, "0:00:04.9 of 0:00:10.0"},
        {{59.96, 3723.45}, "0:01:00.0 of 1:02:03.5"},
        {{-0.01, 0.0}, "0:00:00.0 of 0:00:00.0"},
    };
    for (const auto& [end, text] : cases) {
        EXPECT_EQ(end.toString(), text);
    }
}

TEST(TranscoderTest, CancelledRunReturnsFalseAndLeavesNoFile) {
    auto input = makeClip(codecClip("mkv", "libx264", "aac"));
    test::TempDir dir;
    fs::path output = dir / "movie.mp4";
    {
        // Set before the run: nothing is reported or written.
        Reports reports;
        auto cancel = std::make_shared<CancelEvent>();
        cancel->set();
        Transcoder transcoder(planFor(input, output), output, reports.callback(), cancel);
        EXPECT_EQ(transcoder.cancelEvent(), cancel);
        // Here there is work to do, so the event counts, unlike in the test where the input
        // already fits.
        EXPECT_FALSE(transcoder.run());
        EXPECT_FALSE(transcoder.complete());
        EXPECT_TRUE(reports.calls.empty());
    }
    {
        // Set while running, from the first progress report; a previous complete copy stays.
        test::writeFile(output, "previous copy");
        std::vector<std::pair<int, bool>> calls;
        std::unique_ptr<Transcoder> transcoder;
        // The callback needs the transcoder it is passed to, so the pointer is declared first and
        // captured by reference. It is set by the time run() makes the first report.
        transcoder = std::make_unique<Transcoder>(
            planFor(input, output), output, [&](int percentage, bool complete) {
                calls.emplace_back(percentage, complete);
                transcoder->cancelEvent()->set();
            });
        EXPECT_FALSE(transcoder->run());
        EXPECT_FALSE(transcoder->complete());
        // The single report shows that the run stops after the cancel without a further one, and
        // above all without a final (100, true).
        EXPECT_EQ(calls, (std::vector<std::pair<int, bool>>{{0, false}}));
        std::ifstream previous(output);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(previous), {}), "previous copy");
    }
    EXPECT_FALSE(fs::exists(dir / "movie.mp4.part"));
}

// Its clock moves on by STEP at every reading, so reports fall at known packets whatever the
// machine's speed.
class SteppedClockTranscoder : public Transcoder {
public:
    // Forty clock readings make up one delay. With a reading per packet the first report comes at
    // the start and the third two delays later, some eighty packets in.
    static constexpr auto STEP = std::chrono::milliseconds(PROGRESS_UPDATE_DELAY) / 40;
    using Transcoder::Transcoder;
    // The latest reading, without moving the clock on. The callback uses it to note when a report
    // was made, and calling now() there would shift the reports being measured.
    std::chrono::steady_clock::time_point time() const { return _time; }

protected:
    std::chrono::steady_clock::time_point now() const override { return _time += STEP; }

private:
    // Mutable because now() is const in the base class but has to advance the clock.
    mutable std::chrono::steady_clock::time_point _time;
};

TEST(TranscoderTest, ReportsAtMostOncePerDelay) {
    // About a thousand packets; cancelled after the third report, some eighty packets in.
    ClipSpec recipe = codecClip("mkv", "mpeg4", "aac", 640, 360);
    recipe.fps = 60;
    recipe.duration = 10;
    auto input = makeClip(recipe);
    test::TempDir dir;
    std::vector<std::pair<std::chrono::steady_clock::time_point, int>> reports;
    auto cancel = std::make_shared<CancelEvent>();
    std::unique_ptr<SteppedClockTranscoder> transcoder;
    transcoder = std::make_unique<SteppedClockTranscoder>(
        planFor(input, dir / "movie.mp4"), dir / "movie.mp4",
        [&](int percentage, bool complete) {
            EXPECT_FALSE(complete);
            reports.emplace_back(transcoder->time(), percentage);
            if (reports.size() == 3) {
                // Setting the event inside the third report ends the run there: a fourth report
                // would make the count below fail.
                cancel->set();
            }
        },
        cancel);
    EXPECT_FALSE(transcoder->run());
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].second, 0);
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GE(reports[i].first - reports[i - 1].first, Transcoder::PROGRESS_UPDATE_DELAY);
        // The first clock reading after the delay reports: no later than one step past it.
        EXPECT_LE(reports[i].first - reports[i - 1].first,
                  Transcoder::PROGRESS_UPDATE_DELAY + SteppedClockTranscoder::STEP);
        // Forty packets out of about a thousand are some four percent, so whole percentages must
        // rise from one report to the next.
        EXPECT_GT(reports[i].second, reports[i - 1].second);
    }
    EXPECT_GT(transcoder->lastPos(), 0);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(TranscoderTest, SecondRunAfterCompletionDoesNothing) {
    auto input = makeClip(codecClip("mkv", "libx264", "ac3"));
    test::TempDir dir;
    Reports reports;
    Transcoder transcoder(planFor(input, dir / "movie.mp4"), dir / "movie.mp4", reports.callback());
    ASSERT_TRUE(transcoder.run());
    auto calls = reports.calls.size();
    // The copy is deleted so that a second run that wrote it again would be seen. The second run()
    // goes by the completed state and returns true although the file is gone.
    fs::remove(dir / "movie.mp4");
    EXPECT_TRUE(transcoder.run());
    EXPECT_EQ(reports.calls.size(), calls);
    EXPECT_FALSE(fs::exists(dir / "movie.mp4"));
}

// planFor() is called outside the try block, so these plans must be made without an exception and
// the error has to come from run().
TEST(TranscoderTest, FailedRunRaisesMediaExceptionAndLeavesNoFile) {
    auto input = makeClip(codecClip("mkv", "libx264", "aac"));
    test::TempDir dir;
    const std::tuple<Codecs, fs::path, const char*> cases[] = {
        {{"h264", "nosuchcodec"}, dir / "movie.mp4", "no encoder for codec 'nosuchcodec'"},
        {RECEIVER, dir / "missing" / "movie.mp4", "No such file or directory"},
        {RECEIVER, dir / "movie.unknownformat", "no container format"},
        // A codec the container cannot hold: the muxer refuses the header.
        {{"h264", "pcm_s16be"}, dir / "movie.webm", "Invalid argument"},
    };
    for (const auto& [codecs, output, reason] : cases) {
        SCOPED_TRACE(output.string() + " " + reason);
        TranscodeParams params = test::receiverParams(input);
        params.outputCodecNames = codecs;
        Transcoder transcoder(planFor(params, output), output);
        try {
            transcoder.run();
            ADD_FAILURE() << "no exception";
        } catch (const MediaException& e) {
            EXPECT_THAT(e.what(), HasSubstr(reason));
            // The reason alone does not tell which file it is about, so the message must also name
            // the input or the output.
            EXPECT_THAT(e.what(), ::testing::AnyOf(HasSubstr(input.string()), HasSubstr(output.string())));
        }
        EXPECT_FALSE(transcoder.complete());
    }
    // Holds for all cases together, and also shows that the folder "missing" was not created on
    // the way.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A disk that fills up during the run: writes fail while the decoding, scaling and encoding
// threads are busy; the run ends with the cause, stops them all and leaves nothing behind.
TEST(TranscoderTest, FullDiskRaisesMediaExceptionAndLeavesNoFile) {
    // An mpeg4 video has to be encoded to h264, which keeps the decoding and encoding threads at
    // work when the write fails. The two cases differ in whether an audio stream is being
    // converted as well.
    const std::pair<const char*, ClipSpec> cases[] = {
        {"video only", codecClip("mkv", "mpeg4", "", 1280, 720)},
        {"video and audio", codecClip("mkv", "mpeg4", "aac", 1280, 720)},
    };
    for (const auto& [name, recipe] : cases) {
        SCOPED_TRACE(name);
        auto input = makeClip(recipe);
        test::TempDir dir;
        // On Linux every write to /dev/full fails with "No space left on device". The link has the
        // name of the partial file, so opening that file for writing leads to the device.
        fs::create_symlink("/dev/full", dir / "movie.mp4.part");
        Transcoder transcoder(planFor(input, dir / "movie.mp4"), dir / "movie.mp4");
        ASSERT_TRUE(transcoder.plan().requiresProcessing());
        try {
            transcoder.run();
            ADD_FAILURE() << "no exception";
        } catch (const MediaException& e) {
            EXPECT_THAT(e.what(), HasSubstr("No space left on device"));
        }
        EXPECT_FALSE(transcoder.complete());
        // The link must be gone too: cleaning up removes the ".part" name itself, not the device
        // it points to.
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
}

}  // namespace
}  // namespace welmo
