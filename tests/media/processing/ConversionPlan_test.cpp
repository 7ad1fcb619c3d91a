/*
 * Plans conversions of small generated clips and checks what each plan decides: copy or encode for
 * each stream, a new container or none, and the size, level and frame rate of the result. A clip
 * recipe becomes a file through makeClip, the file and the receiver's abilities become a plan
 * through planFor, and the plan is then compared with a table row. Most of the tests stop at the
 * plan, which needs only the probed input. The last two also run a Transcoder and read its output
 * back with ffprobe, so they need that program and the encoders at hand.
 */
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

// One row of the decision table. There is no column for requiresProcessing() or hasAudio(): the
// loop derives the first by joining the three flags with "or", and the second from whether the
// input's audio codec name is empty.
struct DecisionCase {
    const char* name;
    ClipSpec recipe;
    Streams streams;
    const char* outputName;
    bool remux, transcodeAudio, transcodeVideo;
    Codecs inputCodecs;
    // The output size is the input fitted into 1920x1080 with its shape kept: 3840x2160 is halved,
    // and 1440x1920 gives 1440 * 1080 / 1920 = 810 by 1080. The portrait row expects that fitted
    // size together with no video transcode, so outputResolution() alone does not tell whether the
    // picture is encoded again.
    Resolution inputResolution, outputResolution;
};

TEST(ConversionPlanTest, CompatibilityDecision) {
    ClipSpec twoAudio = codecClip("mp4", "libx264", "ac3");
    // Two tracks let a row ask for audio stream 1. Container and codecs already fit in that row,
    // yet it expects a remux: picking another track is by itself a reason to write a new file.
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
        // The wanted container comes from the extension of the output name. The same Matroska
        // recipe is remuxed for movie.mp4 and left alone for movie.mkv.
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
        // With nothing to process, the transcoder gives the input as its output file and not the
        // path passed to it. Code that handles outputFile() may therefore be holding the source.
        EXPECT_EQ(transcoder.outputFile(), plan.requiresProcessing() ? dir / c.outputName : input);
        // run() has not been called, so even a plan that needs no processing is not yet complete.
        EXPECT_FALSE(transcoder.complete());
        EXPECT_EQ(transcoder.lastPos(), 0);
    }
}

// The message matters as much as the type, so each case catches the exception itself instead of
// using EXPECT_THROW. It must name both the file and the reason. ADD_FAILURE is reached only when
// planFor returns, and the loop then goes on to the next case.
TEST(ConversionPlanTest, MissingStreamsAndUnreadableInputRaiseMediaException) {
    auto input = makeClip(codecClip("mp4", "libx264", "aac"));
    auto audioOnly = makeClip(codecClip("mp4", "", "aac"));
    test::TempDir dir;
    auto garbage = dir / "garbage.mkv";
    // The file exists and can be opened, but its bytes fit no media format, so the error has to
    // come from FFmpeg's look at the content.
    test::writeFile(garbage, std::string(2048, '\x01'));
    // Streams holds the video number first, then the audio number, each counted from 0 within its
    // kind. The first input has one stream of each, so {0, 1} fails on audio and {1, 0} on video.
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
    // The expected video and sound are compared as whole values. Fields left out of a row take
    // their defaults, so the "ac3 copied" row also demands that a copied stream carries no encoder
    // settings.
    struct Case {
        const char* name;
        ClipSpec recipe;
        ReceiverAudio audio;
        VideoOutput video;
        AudioOutput sound;
    };
    ClipSpec surround = codecClip("mkv", "libx264", "flac");
    // The 7.1 and the stereo input expect the same aac settings except for the last number,
    // 384'000 against 192'000. For ac3 that number stays 0.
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
        // An assertion that ends the test, because the next line dereferences the optional audio.
        ASSERT_TRUE(plan.audio);
        EXPECT_EQ(*plan.audio, c.sound);
        // servedCodecs() names what the receiver gets, not what the input holds: an mpeg4 video
        // counts as h264 here, while copied ac3 keeps its name.
        EXPECT_EQ(plan.servedCodecs(), (Codecs{c.video.codec, c.sound.codec}));
    }
}

TEST(ConversionPlanTest, RefusesTextOrMissingSubtitleStreamsToDraw) {
    test::ClipSpec recipe;
    recipe.container = "mkv";
    recipe.subtitleStreams = 1;
    fs::path text = test::makeClip(recipe);
    ASSERT_FALSE(text.empty());
    // The clip is probed once and the result passed to planConversion for both cases, so the
    // refusals come from planning with a probe that itself succeeded.
    const MediaProbe probe = probeMedia(text);
    ASSERT_EQ(probe.subtitles.size(), 1u);
    EXPECT_FALSE(probe.subtitles[0].picture);
    struct Case {
        StreamId stream;
        const char* message;
    };
    // Stream 0 exists but is text, and stream 1 is one past the only subtitle stream. The two
    // refusals have separate messages, so a wrong number is not reported as a wrong kind.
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
    // Starting again from a copy of the original makes the next inequality depend on the
    // resolution alone and not on the audio number changed before.
    b = a;
    b.maxResolution = {1280, 720};
    EXPECT_NE(a, b);
    EXPECT_EQ(RECEIVER.toString(), "Codecs(video='h264', audio='ac3')");
}

}  // namespace
}  // namespace welmo

namespace welmo {
namespace {

// A receiver that plays HEVC and H.264 up to 4K, another whose H.264 stops at level 4.1.
TranscodeParams playing(const fs::path& input, std::vector<VideoCapability> video, std::vector<CodecName> audio = {}) {
    // Both lists may be empty. The cases below then expect the safe profile, under which aac sound
    // is converted and ac3 sound copied.
    TranscodeParams params = test::receiverParams(input);
    params.playsVideo = std::move(video);
    params.playsAudio = std::move(audio);
    return params;
}

// The numbers after the size are the level, the bits per sample and the frame rate at that full
// size. H.264 levels are written times ten, so 41 is level 4.1.
const VideoCapability H264_41{"h264", FULL_HD, 41, 8, 30};
const VideoCapability H264_4K{"h264", {3840, 2160}, 51, 8, 30};
// HEVC levels are written times thirty: 153 is level 5.1, and the 60 used in a case below is level
// 2. The two codecs' level numbers can't be compared with each other.
const VideoCapability HEVC_MAIN10{"hevc", {3840, 2160}, 153, 10, 60};

TEST(ConversionPlanTest, WhatTheReceiverPlaysIsCopiedAndTheRestConverted) {
    ClipSpec hevc10 = codecClip("mkv", "libx265", "aac", 640, 360);
    hevc10.pixelFormat = "yuv420p10le";
    hevc10.extraArgs = {"-x265-params", "log-level=error"};
    ClipSpec fast = codecClip("mp4", "libx264", "ac3", 640, 360);
    // Level 4.1 allows 245,760 macroblocks a second. This clip has 40 by 23 of them, 55,200 a
    // second at 60 frames, and fits. At 1920x1080 there are 120 by 68, which makes 489,600 at 60
    // frames, too many, but 244,800 at 30.
    fast.fps = 60;
    ClipSpec fastFullHd = codecClip("mp4", "libx264", "ac3", 1920, 1080);
    fastFullHd.fps = 60;
    fastFullHd.duration = 0.5;
    ClipSpec high10 = codecClip("mp4", "libx264", "ac3");
    high10.pixelFormat = "yuv420p10le";
    struct Case {
        const char* name;
        ClipSpec recipe;
        std::vector<VideoCapability> video;
        std::vector<CodecName> audio;
        bool transcodeVideo, transcodeAudio;
        // Zero means that no frames are left out. It is expected for copied video and also for
        // video encoded for another reason, such as its bit depth.
        double maxFrameRate;
    };
    const Case cases[] = {
        {"hevc 10-bit to the safe profile", hevc10, {}, {}, true, true, 0},
        {"hevc 10-bit to a receiver of Main10", hevc10, {H264_41, HEVC_MAIN10}, {"aac"}, false, false, 0},
        {"hevc to a receiver of 8 bits alone", hevc10, {H264_41, {"hevc", {3840, 2160}, 153, 8, 60}}, {"aac"}, true,
         false, 0},
        {"hevc above the receiver's level", hevc10, {H264_41, {"hevc", {3840, 2160}, 60, 10, 60}}, {}, true, true, 0},
        {"720p60 within level 4.1", fast, {H264_41}, {}, false, false, 0},
        {"1080p60 beyond level 4.1: every other frame", fastFullHd, {H264_41}, {}, true, false, 30},
        {"1080p60 to a 4K receiver of 30 at 2160p", fastFullHd, {H264_4K}, {}, false, false, 0},
        {"1080p60 to the safe profile", fastFullHd, {}, {}, false, false, 0},
        {"10-bit H.264 to an 8-bit receiver", high10, {H264_41}, {}, true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path input = makeClip(c.recipe);
        const ConversionPlan plan = test::planFor(playing(input, c.video, c.audio), "movie.mp4");
        EXPECT_EQ(plan.transcodeVideo(), c.transcodeVideo);
        EXPECT_EQ(plan.transcodeAudio(), c.transcodeAudio);
        EXPECT_EQ(plan.video.maxFrameRate, c.maxFrameRate);
        // These clips all lie within 1920x1080, so a copied picture must report its own size. The
        // portrait row of the first test shows that this does not hold for taller inputs.
        if (!c.transcodeVideo) {
            EXPECT_EQ(plan.outputResolution(), plan.inputResolution);
        }
    }
}

// A 4K HDR HEVC film in Matroska for a receiver that plays it and shows HDR: remuxed, its video
// packets as they were, tagged hvc1; for one that does not show HDR, and for the safe profile:
// converted to 1080p H.264.
TEST(ConversionPlanTest, DirectPlayRemuxesTheVideoPacketsUnchanged) {
    ClipSpec film = codecClip("mkv", "libx265", "aac", 3840, 2160);
    film.pixelFormat = "yuv420p10le";
    film.duration = 0.4;
    // The bt2020 and smpte2084 tags are what mark the clip as HDR. Without them there would be
    // nothing to tone map and the two receivers below would get the same plan.
    film.extraArgs = {"-preset", "ultrafast", "-x265-params", "log-level=error", "-color_primaries", "bt2020",
                      "-color_trc", "smpte2084", "-colorspace", "bt2020nc"};
    const fs::path input = makeClip(film);
    test::TempDir dir;

    // Codec, level, depth and sound all fit this receiver, so showsHdr is the only difference
    // between the plan that copies and the one that converts.
    TranscodeParams showsHdr = playing(input, {H264_41, HEVC_MAIN10}, {"aac"});
    showsHdr.showsHdr = true;
    // The same receiver without HDR gets the picture converted, mapped to SDR.
    const ConversionPlan sdr = test::planFor(playing(input, {H264_41, HEVC_MAIN10}, {"aac"}), dir / "sdr.mp4");
    EXPECT_TRUE(sdr.transcodeVideo());
    EXPECT_TRUE(sdr.video.toneMap);
    const ConversionPlan direct = test::planFor(showsHdr, dir / "direct.mp4");
    ASSERT_TRUE(direct.remux);
    ASSERT_FALSE(direct.transcodeVideo());
    Transcoder remux(direct, dir / "direct.mp4");
    ASSERT_TRUE(remux.run());
    const auto packets = [](const fs::path& file) {
        // The bytes of each packet in order (the containers count time in units of their own).
        return test::runCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_data_hash", "MD5",
                                 "-show_entries", "packet=size,flags,data_hash", "-of", "csv", file.string()})
            .out;
    };
    const std::string inputPackets = packets(input);
    // Two failed ffprobe runs would give equal empty texts, so the packet list must be shown to
    // hold something before the comparison means anything.
    EXPECT_GT(std::count(inputPackets.begin(), inputPackets.end(), '\n'), 5);
    EXPECT_EQ(packets(dir / "direct.mp4"), inputPackets);
    // Equal packets say nothing about the container's own description. The hvc1 tag is the form of
    // HEVC in MP4 that some players insist on, and without the colour tags an HDR picture would be
    // shown as if it were SDR.
    const auto stream = test::runCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                          "stream=codec_tag_string,color_transfer,color_primaries", "-of",
                                          "default=noprint_wrappers=1", (dir / "direct.mp4").string()});
    EXPECT_THAT(stream.out, HasSubstr("codec_tag_string=hvc1"));
    EXPECT_THAT(stream.out, HasSubstr("color_transfer=smpte2084"));
    EXPECT_THAT(stream.out, HasSubstr("color_primaries=bt2020"));

    const ConversionPlan safe = test::planFor(test::receiverParams(input), dir / "safe.mp4");
    EXPECT_TRUE(safe.transcodeVideo());
    EXPECT_EQ(safe.outputResolution(), FULL_HD);
    EXPECT_EQ(safe.video.codec, "h264");
}

// Frames left out for the receiver's level: a 1080p60 input becomes 1080p30 at level 4.1.
TEST(ConversionPlanTest, FramesAboveTheLevelsRateAreLeftOut) {
    ClipSpec fastFullHd = codecClip("mp4", "libx264", "ac3", 1920, 1080);
    fastFullHd.fps = 60;
    // One second at 60 frames gives 60 frames. Keeping every other one leaves the 30 counted at
    // the end.
    fastFullHd.duration = 1.0;
    const fs::path input = makeClip(fastFullHd);
    test::TempDir dir;
    const ConversionPlan plan = test::planFor(playing(input, {H264_41}), dir / "movie.mp4");
    ASSERT_EQ(plan.video.maxFrameRate, 30);
    Transcoder transcoder(plan, dir / "movie.mp4");
    ASSERT_TRUE(transcoder.run());
    // With -count_frames ffprobe decodes the stream and counts the frames it gets, so the result
    // does not rest on what the file's header claims.
    const auto probe = test::runCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                                         "-show_entries", "stream=avg_frame_rate,level,nb_read_frames", "-of",
                                         "default=noprint_wrappers=1", (dir / "movie.mp4").string()});
    EXPECT_THAT(probe.out, HasSubstr("avg_frame_rate=30/1"));
    EXPECT_THAT(probe.out, HasSubstr("level=41"));
    EXPECT_THAT(probe.out, HasSubstr("nb_read_frames=30"));
}

}  // namespace
}  // namespace welmo
