#include "welmo/media/processing/ConversionPlan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/ConversionFixtures.h"
#include "support/MediaFixtures.h"
#include "welmo/media/processing/MediaException.h"
#include "welmo/media/processing/Transcoder.h"

namespace welmo {
namespace {

namespace fs = std::filesystem;
using test::ClipSpec;
using test::codecClip;
using test::makeClip;
using test::planFor;
using ::testing::HasSubstr;

const Codecs RECEIVER{"h264", "ac3"};

struct DecisionCase {
    const char* name;
    ClipSpec recipe;
    Streams streams;
    const char* outputName;
    bool remux, transcodeAudio, transcodeVideo;
    Codecs inputCodecs;
    Resolution inputResolution, outputResolution;
};

TEST(ConversionPlanTest, CompatibilityDecision) {
    ClipSpec twoAudio = codecClip("mp4", "libx264", "ac3");
    twoAudio.audioTracks = 2;
    ClipSpec silent = codecClip("mp4", "libx264", "");
    const DecisionCase cases[] = {
        {"compatible mp4", codecClip("mp4", "libx264", "ac3", 1920, 1080), {}, "movie.mp4", false, false, false,
         {"h264", "ac3"}, {1920, 1080}, {1920, 1080}},
        {"matroska remux", codecClip("mkv", "libx264", "ac3"), {}, "movie.mp4", true, false, false, {"h264", "ac3"},
         {320, 240}, {320, 240}},
        {"matroska kept as mkv", codecClip("mkv", "libx264", "ac3"), {}, "movie.mkv", false, false, false,
         {"h264", "ac3"}, {320, 240}, {320, 240}},
        {"audio only", codecClip("mp4", "libx264", "aac"), {}, "movie.mp4", false, true, false, {"h264", "aac"},
         {320, 240}, {320, 240}},
        {"4K scaled", codecClip("mp4", "libx264", "ac3", 3840, 2160), {}, "movie.mp4", false, false, true,
         {"h264", "ac3"}, {3840, 2160}, {1920, 1080}},
        {"portrait not scaled", codecClip("mp4", "libx264", "ac3", 1440, 1920), {}, "movie.mp4", false, false, false,
         {"h264", "ac3"}, {1440, 1920}, {810, 1080}},
        {"hevc", codecClip("mkv", "libx265", "ac3"), {}, "movie.mkv", false, false, true, {"hevc", "ac3"}, {320, 240},
         {320, 240}},
        {"everything", codecClip("avi", "mpeg4", "libmp3lame"), {}, "movie.mp4", true, true, true, {"mpeg4", "mp3"},
         {320, 240}, {320, 240}},
        {"second of two audio tracks", twoAudio, {0, 1}, "movie.mp4", true, false, false, {"h264", "ac3"},
         {320, 240}, {320, 240}},
        {"no audio", silent, {}, "movie.mp4", false, false, false, {"h264", ""}, {320, 240}, {320, 240}},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto input = makeClip(c.recipe);
        const ConversionPlan plan = planFor(input, dir / c.outputName, c.streams);
        EXPECT_EQ(plan.remux, c.remux);
        EXPECT_EQ(plan.transcodeAudio(), c.transcodeAudio);
        EXPECT_EQ(plan.transcodeVideo(), c.transcodeVideo);
        EXPECT_EQ(plan.requiresProcessing(), c.remux || c.transcodeAudio || c.transcodeVideo);
        EXPECT_EQ(plan.inputCodecs, c.inputCodecs);
        EXPECT_EQ(plan.inputResolution, c.inputResolution);
        EXPECT_EQ(plan.outputResolution(), c.outputResolution);
        EXPECT_EQ(plan.hasAudio(), !c.inputCodecs.audio.empty());
        Transcoder transcoder(plan, dir / c.outputName);
        EXPECT_EQ(transcoder.outputFile(), plan.requiresProcessing() ? dir / c.outputName : input);
        EXPECT_FALSE(transcoder.complete());
        EXPECT_EQ(transcoder.lastPos(), 0);
    }
}

TEST(ConversionPlanTest, MissingStreamsAndUnreadableInputRaiseMediaException) {
    auto input = makeClip(codecClip("mp4", "libx264", "aac"));
    auto audioOnly = makeClip(codecClip("mp4", "", "aac"));
    test::TempDir dir;
    auto garbage = dir / "garbage.mkv";
    test::writeFile(garbage, std::string(2048, '\x01'));
    const std::tuple<fs::path, Streams, const char*> cases[] = {
        {input, {0, 1}, "no audio stream 1"},
        {input, {1, 0}, "no video stream 1"},
        {audioOnly, {0, 0}, "no video stream 0"},
        {garbage, {0, 0}, "Invalid data found when processing input"},
    };
    for (const auto& [file, streams, reason] : cases) {
        try {
            planFor(file, dir / "movie.mp4", streams);
            ADD_FAILURE() << "no exception for " << file << " " << reason;
        } catch (const MediaException& e) {
            EXPECT_THAT(e.what(), HasSubstr(file.string()));
            EXPECT_THAT(e.what(), HasSubstr(reason));
        }
    }
}

// What each stream's coder is set up with: the receiver's level and audio settings, and the copied
// streams left as they are.
TEST(ConversionPlanTest, EncoderSettingsFollowTheReceiverAndTheInput) {
    struct Case {
        const char* name;
        ClipSpec recipe;
        ReceiverAudio audio;
        VideoOutput video;
        AudioOutput sound;
    };
    ClipSpec surround = codecClip("mkv", "libx264", "flac");
    surround.channelLayout = "7.1";
    ClipSpec stereoAc3 = codecClip("mkv", "mpeg4", "ac3");
    const Case cases[] = {
        {"aac stereo to ac3", codecClip("mp4", "libx264", "aac"), ReceiverAudio::Ac3, {0, false, "h264", {320, 240}},
         {1, true, "ac3", 48000, 6, 0}},
        {"7.1 to aac", surround, ReceiverAudio::Aac, {0, false, "h264", {320, 240}}, {1, true, "aac", 48000, 6, 384'000}},
        {"stereo to aac", stereoAc3, ReceiverAudio::Aac, {0, true, "h264", {320, 240}, 41, "veryfast", 23},
         {1, true, "aac", 48000, 6, 192'000}},
        {"ac3 copied", stereoAc3, ReceiverAudio::Ac3, {0, true, "h264", {320, 240}, 41, "veryfast", 23},
         {1, false, "ac3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto input = makeClip(c.recipe);
        const ConversionPlan plan = planFor(test::receiverParams(input, {}, c.audio), "movie.mp4");
        EXPECT_EQ(plan.video, c.video);
        ASSERT_TRUE(plan.audio);
        EXPECT_EQ(*plan.audio, c.sound);
        EXPECT_EQ(plan.servedCodecs(), (Codecs{c.video.codec, c.sound.codec}));
    }
}

TEST(ConversionPlanTest, RefusesTextOrMissingSubtitleStreamsToDraw) {
    test::ClipSpec recipe;
    recipe.container = "mkv";
    recipe.subtitleStreams = 1;
    fs::path text = test::makeClip(recipe);
    ASSERT_FALSE(text.empty());
    const MediaProbe probe = probeMedia(text);
    ASSERT_EQ(probe.subtitles.size(), 1u);
    EXPECT_FALSE(probe.subtitles[0].picture);
    struct Case {
        StreamId stream;
        const char* message;
    };
    for (const Case& c : {Case{0, "they are text, not pictures"}, Case{1, "it has no subtitle stream 1"}}) {
        TranscodeParams params = test::receiverParams(text);
        params.burnIn = BurnInSubtitles{text, c.stream};
        try {
            planConversion(probe, params, "mp4");
            ADD_FAILURE() << "no error for stream " << c.stream;
        } catch (const MediaException& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.message));
        }
    }
}

TEST(ConversionPlanTest, ParamsEqualityAndCodecsText) {
    TranscodeParams a = test::receiverParams("/v/movie.mkv", {0, 0});
    TranscodeParams b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.maxResolution, FULL_HD);
    b.inputStreamIds.audio = 1;
    EXPECT_NE(a, b);
    b = a;
    b.maxResolution = {1280, 720};
    EXPECT_NE(a, b);
    EXPECT_EQ(RECEIVER.toString(), "Codecs(video='h264', audio='ac3')");
}

}  // namespace
}  // namespace welmo
