#include "welmo/media/processing/segments/SegmentMaker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <numeric>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "support/MediaFixtures.h"
#include "welmo/media/processing/FfmpegUtils.h"
#include "support/PictureSubtitles.h"
#include "welmo/media/processing/segments/HlsPlaylist.h"

namespace welmo {
namespace {

namespace fs = std::filesystem;
using test::ClipSpec;
using test::makeClip;

const Codecs RECEIVER{"h264", "ac3"};

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Starts {
    double video = NAN;
    double audio = NAN;
    bool videoStartsWithKey = false;
    int packets = 0;
    int videoPackets = 0;
};

// The first time stamp of each stream in a segment, read by ffprobe from the init segment and that
// segment joined, as a player joins them.
Starts segmentStarts(const fs::path& init, const fs::path& segment, const fs::path& scratch) {
    test::writeFile(scratch, readAll(init) + readAll(segment));
    auto result = test::runCommand({"ffprobe", "-v", "error", "-show_entries", "packet=codec_type,pts_time,flags",
                                    "-of", "csv=p=0", scratch.string()});
    Starts starts;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string type;
        std::string time;
        std::string flags;
        std::getline(fields, type, ',');
        std::getline(fields, time, ',');
        std::getline(fields, flags, ',');
        double pts = std::atof(time.c_str());
        ++starts.packets;
        if (type == "video") {
            ++starts.videoPackets;
            if (std::isnan(starts.video)) {
                starts.videoStartsWithKey = flags.find('K') != std::string::npos;
            }
            if (!(starts.video <= pts)) {
                starts.video = pts;
            }
        } else if (type == "audio" && !(starts.audio <= pts)) {
            starts.audio = pts;
        }
    }
    return starts;
}

ClipSpec transcodedClip(double seconds) {
    ClipSpec recipe;
    recipe.container = "mkv";
    recipe.vcodec = "mpeg4";
    recipe.acodec = "aac";
    recipe.duration = seconds;
    // B-frames, so that a restart decodes frames out of their display order; a key frame each 5 s,
    // so that it decodes a while before its segment.
    recipe.extraArgs = {"-bf", "2", "-g", "125"};
    return recipe;
}

ClipSpec copiedClip(double seconds) {
    ClipSpec recipe;
    recipe.container = "mkv";
    recipe.vcodec = "libx264";
    recipe.acodec = "ac3";
    recipe.duration = seconds;
    recipe.extraArgs = {"-g", "25"};
    return recipe;
}

struct Case {
    const char* name;
    ClipSpec recipe;
    bool transcodeVideo;
    double audioAhead = 0;  // seconds the audio is stored ahead of the video in the file
};

std::vector<Case> cases() {
    return {{"transcoded", transcodedClip(14), true}, {"copied", copiedClip(14), false}};
}

// Key frame times of the video, as ffprobe reads the packets.
std::vector<double> keyframeTimes(const fs::path& file) {
    auto result = test::runCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                    "packet=pts_time,flags", "-of", "csv=p=0", file.string()});
    std::vector<double> times;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find('K') != std::string::npos) {
            times.push_back(std::atof(line.c_str()));
        }
    }
    std::sort(times.begin(), times.end());
    return times;
}

std::vector<double> playlistDurations(const std::string& playlist) {
    std::vector<double> durations;
    std::istringstream lines(playlist);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("#EXTINF:", 0) == 0) {
            durations.push_back(std::atof(line.c_str() + 8));
        }
    }
    return durations;
}

TEST(SegmentPlanTest, PlaylistListsTheWholeMovieForTranscodedAndCopiedVideo) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        fs::path input = makeClip(c.recipe);
        ASSERT_FALSE(input.empty());
        auto job = planSegments({input, {0, 0}, RECEIVER});
        ASSERT_TRUE(job);
        EXPECT_EQ(job->transcodeVideo, c.transcodeVideo);
        std::string playlist = hlsPlaylist(job->plan);
        for (const char* tag : {"#EXTM3U\n", "#EXT-X-VERSION:7\n", "#EXT-X-PLAYLIST-TYPE:VOD\n",
                                "#EXT-X-MAP:URI=\"init.mp4\"\n"}) {
            EXPECT_NE(playlist.find(tag), std::string::npos) << tag;
        }
        EXPECT_TRUE(playlist.size() > 15 && playlist.substr(playlist.size() - 15) == "#EXT-X-ENDLIST\n") << playlist;
        std::vector<double> durations = playlistDurations(playlist);
        ASSERT_EQ(durations.size(), job->plan.size());
        double total = 0;
        for (double d : durations) {
            EXPECT_GT(d, 0);
            EXPECT_LE(std::lround(d), 4) << "rounded durations stay within the target duration of 4";
            total += d;
        }
        EXPECT_NE(playlist.find("#EXT-X-TARGETDURATION:4\n"), std::string::npos);
        EXPECT_NEAR(total, 14.0, 0.05);
        EXPECT_NE(playlist.find(segmentName(durations.size() - 1) + "\n#EXT-X-ENDLIST"), std::string::npos);
        if (c.transcodeVideo) {
            // Short first segments, then 4 s ones; the last takes what is left.
            EXPECT_EQ(durations.front(), 1.0);
            EXPECT_EQ(durations.at(1), 2.0);
            EXPECT_EQ(durations.at(2), 4.0);
        } else {
            // Cut at the file's own key frames (one a second here), at least 4 s apart.
            std::vector<double> keys = keyframeTimes(input);
            double at = 0;
            for (std::size_t i = 0; i + 1 < durations.size(); ++i) {
                at += durations[i];
                EXPECT_GE(durations[i], 4.0 - 0.02);
                EXPECT_TRUE(std::any_of(keys.begin(), keys.end(), [&](double k) { return std::abs(k - keys.front() - at) < 0.002; }))
                    << "no key frame at " << at;
            }
        }
    }
}

TEST(SegmentPlanTest, VideoWithoutAnIndexIsNotPlannedForCopying) {
    ClipSpec recipe = copiedClip(6);
    recipe.container = "ts";  // MPEG-TS carries no index of its key frames
    fs::path input = makeClip(recipe);
    ASSERT_FALSE(input.empty());
    EXPECT_FALSE(planFromKeyframes(input, 0));
    EXPECT_FALSE(planSegments({input, {0, 0}, RECEIVER}));
}

TEST(SegmentPlanTest, SegmentNamesRoundTripAndOthersAreRefused) {
    for (std::size_t index : {0UL, 7UL, 99999UL, 123456UL}) {
        EXPECT_EQ(parseSegmentName(segmentName(index)), static_cast<long>(index));
    }
    for (const char* name : {"segment-1.m4s", "segment-0001x.m4s", "segment--0001.m4s", "segment-00001.mp4",
                             "segment-00001.m4s.part", "segment-012345.m4s", "init.mp4", "segment-.m4s", ""}) {
        EXPECT_EQ(parseSegmentName(name), -1) << name;
    }
}

// A copy of `from` whose audio packets are stored `ahead` seconds before the video of the same
// time, as some muxers lay files out; the time stamps stay as they are.
fs::path storeAudioAhead(const fs::path& from, double ahead, const fs::path& to) {
    using namespace ffmpeg;
    auto input = openInput(from);
    AVFormatContext* raw = nullptr;
    check(avformat_alloc_output_context2(&raw, nullptr, nullptr, to.c_str()), "Cannot write", to);
    OutputPtr output(raw);
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        AVStream* stream = avformat_new_stream(output.get(), nullptr);
        check(avcodec_parameters_copy(stream->codecpar, input->streams[i]->codecpar), "Cannot write", to);
        stream->codecpar->codec_tag = 0;
        stream->time_base = input->streams[i]->time_base;
    }
    check(avio_open(&output->pb, to.c_str(), AVIO_FLAG_WRITE), "Cannot write", to);
    check(avformat_write_header(output.get(), nullptr), "Cannot write", to);
    std::vector<std::pair<double, PacketPtr>> packets;
    for (PacketPtr packet = makePacket(); av_read_frame(input.get(), packet.get()) >= 0; packet = makePacket()) {
        AVStream* stream = input->streams[packet->stream_index];
        double time = static_cast<double>(packet->dts) * av_q2d(stream->time_base);
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            time -= ahead;
        }
        packets.emplace_back(time, std::move(packet));
    }
    std::stable_sort(packets.begin(), packets.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [time, packet] : packets) {
        av_packet_rescale_ts(packet.get(), input->streams[packet->stream_index]->time_base,
                             output->streams[packet->stream_index]->time_base);
        check(av_write_frame(output.get(), packet.get()), "Cannot write", to);
    }
    check(av_write_trailer(output.get()), "Cannot write", to);
    return to;
}

// Every segment starts with a key frame within one frame of its place on the playlist's timeline,
// and its audio within 50 ms of its video.
// Returns the video frame count of each segment.
std::vector<int> expectOnTimeline(const SegmentJob& job, const fs::path& init, const fs::path& folder,
                                  std::size_t from, std::size_t to, const fs::path& scratch) {
    SegmentMaker reader(job, folder);
    std::vector<int> frames;
    for (std::size_t i = from; i < to; ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        Starts starts = segmentStarts(init, reader.segmentFile(i), scratch);
        frames.push_back(starts.videoPackets);
        double expected = static_cast<double>(job.plan.start(i)) / 1e6;
        EXPECT_TRUE(starts.videoStartsWithKey);
        EXPECT_NEAR(starts.video, expected, 1.0 / 25 + 1e-3);
        EXPECT_NEAR(starts.audio, starts.video, 0.050);
    }
    return frames;
}

TEST(SegmentMakerTest, SegmentsFollowThePlaylistTimelineBeforeAndAfterARestart) {
    std::vector<Case> all = cases();
    // A restart reads from the key frame its segment needs; here the audio of that time lies
    // further back in the file, and is still found.
    ClipSpec shortKeys = transcodedClip(14);
    shortKeys.extraArgs = {"-bf", "2", "-g", "25"};
    all.push_back({"copied, audio stored ahead", copiedClip(14), false, 1.5});
    all.push_back({"transcoded, audio stored ahead", shortKeys, true, 1.5});
    test::TempDir rewritten;
    for (const Case& c : all) {
        SCOPED_TRACE(c.name);
        fs::path input = makeClip(c.recipe);
        ASSERT_FALSE(input.empty());
        if (c.audioAhead > 0) {
            input = storeAudioAhead(input, c.audioAhead, rewritten / (std::string(c.name) + ".mkv"));
        }
        auto job = planSegments({input, {0, 0}, RECEIVER});
        ASSERT_TRUE(job);
        ASSERT_GE(job->plan.size(), 4U);
        std::atomic<bool> stop{false};

        test::TempDir first;
        SegmentMaker maker(*job, first.path());
        std::vector<std::size_t> made;
        maker.run(0, [&](std::size_t i) { made.push_back(i); return true; }, stop);
        std::vector<std::size_t> all(job->plan.size());
        std::iota(all.begin(), all.end(), 0);
        EXPECT_EQ(made, all);
        std::vector<int> frames =
            expectOnTimeline(*job, maker.initFile(), first.path(), 0, job->plan.size(), first / "joined.mp4");
        EXPECT_EQ(std::accumulate(frames.begin(), frames.end(), 0), 14 * 25);

        // A run from the middle, as after a seek, stopped after two segments; the first run's
        // init segment is the one the player has.
        test::TempDir second;
        SegmentMaker restart(*job, second.path());
        std::size_t from = job->plan.size() - 3;
        made.clear();
        restart.run(from, [&](std::size_t i) { made.push_back(i); return i < from + 1; }, stop);
        EXPECT_EQ(made, (std::vector<std::size_t>{from, from + 1}));
        EXPECT_FALSE(fs::exists(restart.segmentFile(from + 2)));
        // The same frames as in the first run: none lost or doubled where the run starts.
        EXPECT_EQ(expectOnTimeline(*job, maker.initFile(), second.path(), from, from + 2, second / "joined.mp4"),
                  std::vector<int>(frames.begin() + static_cast<std::ptrdiff_t>(from),
                                   frames.begin() + static_cast<std::ptrdiff_t>(from + 2)));
        // The init segment of a run begun in the middle serves the first segments as well.
        ASSERT_TRUE(fs::exists(restart.initFile()));
        EXPECT_EQ(expectOnTimeline(*job, restart.initFile(), first.path(), 0, 2, second / "joined.mp4"),
                  std::vector<int>(frames.begin(), frames.begin() + 2));
        for (const auto& entry : fs::directory_iterator(second.path())) {
            EXPECT_NE(entry.path().extension(), ".part") << entry.path();
        }
    }
}

TEST(SegmentMakerTest, ARunStartedInsideAPictureSubtitleShowsItFromItsFirstFrame) {
    test::TempDir dir;
    const test::DvdPicture picture{1.0, 9.0, 400, 440, 160, 40};  // over several segments
    const fs::path clip = test::makeDvdSubtitleClip(dir.path(), {picture}, 12.0);
    ASSERT_FALSE(clip.empty());
    auto events = test::decodedSubtitles(clip);
    ASSERT_EQ(events.size(), 1u);
    TranscodeParams params{clip, {0, 0}, RECEIVER};
    params.burnIn = BurnInSubtitles{clip, 0};
    auto job = planSegments(params);
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->transcodeVideo);
    const double origin = static_cast<double>(job->plan.origin) / 1e6;
    // A segment that begins well after the picture and ends after it has gone: as after a seek.
    std::optional<std::size_t> from;
    for (std::size_t i = 1; i < job->plan.size() && !from; ++i) {
        double start = origin + static_cast<double>(job->plan.start(i)) / 1e6;
        if (start > events[0].start + 1.0 && start < events[0].end - 1.0) {
            from = i;
        }
    }
    ASSERT_TRUE(from) << "no segment starts inside the picture";
    std::size_t last = *from;
    while (last + 1 < job->plan.size() && origin + static_cast<double>(job->plan.start(last + 1)) / 1e6 < events[0].end + 0.5) {
        ++last;
    }

    SegmentMaker maker(*job, dir / "segments");
    fs::create_directories(maker.folder());
    std::atomic<bool> stop{false};
    maker.run(*from, [&](std::size_t i) { return i < last; }, stop);
    std::string joined = readAll(maker.initFile());
    for (std::size_t i = *from; i <= last; ++i) {
        joined += readAll(maker.segmentFile(i));
    }
    test::writeFile(dir / "joined.mp4", joined);

    auto frames = test::regionLuma(dir / "joined.mp4", picture.x + picture.width * 7 / 16,
                                   picture.y + picture.height * 7 / 16, picture.width / 8, picture.height / 8);
    ASSERT_GT(frames.size(), 25u);
    int shown = 0;
    int gone = 0;
    // The first frame is the one at the start of segment `from`, on the input's clock.
    const double first = origin + static_cast<double>(job->plan.start(*from)) / 1e6;
    for (const auto& frame : frames) {
        double time = first + frame.time - frames.front().time;
        bool expected = time >= events[0].start - 1e-6 && time < events[0].end - 1e-6;
        EXPECT_EQ(frame.luma > 100, expected) << "frame at " << time << ", luma " << frame.luma;
        (expected ? shown : gone) += 1;
    }
    EXPECT_GT(shown, 0);
    EXPECT_GT(gone, 0);
}

}  // namespace
}  // namespace welmo
