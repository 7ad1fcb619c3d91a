#include "welmo/media/processing/segments/SegmentMaker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/ConversionFixtures.h"
#include "support/MediaFixtures.h"
#include "welmo/media/processing/FfmpegUtils.h"
#include "support/PictureSubtitles.h"
#include "welmo/media/processing/segments/HlsPlaylist.h"
#include "welmo/media/processing/segments/SegmentConverter.h"

namespace welmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ClipSpec;
using test::makeClip;
using Status = SegmentConverter::Status;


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

// The fields of one line of ffprobe's compact output ("key=value|key=value...").
std::map<std::string, std::string> compactFields(const std::string& line) {
    std::map<std::string, std::string> fields;
    std::istringstream parts(line);
    for (std::string part; std::getline(parts, part, '|');) {
        if (auto equals = part.find('='); equals != std::string::npos) {
            fields[part.substr(0, equals)] = part.substr(equals + 1);
        }
    }
    return fields;
}

struct Probed {
    std::vector<Starts> segments;     // per segment, in the order given
    std::vector<double> videoTimes;   // every video frame's time stamp, in the order read
    int unplaced = 0;                 // packets whose bytes are in no segment
};

// The first time stamp of each stream in each segment, read by one ffprobe run over the init
// segment and the segments joined in order, as a player joins them. A packet belongs to the
// segment its bytes are in.
Probed probeSegments(const fs::path& init, const std::vector<fs::path>& segments, const fs::path& scratch) {
    std::vector<std::int64_t> offsets;
    {
        std::ofstream out(scratch, std::ios::binary | std::ios::trunc);
        out << readAll(init);
        for (const fs::path& segment : segments) {
            offsets.push_back(static_cast<std::int64_t>(out.tellp()));
            out << readAll(segment);
        }
        EXPECT_TRUE(out.flush()) << "cannot write " << scratch;
    }
    auto result = test::runCommand({"ffprobe", "-v", "error", "-show_entries", "packet=codec_type,pts_time,flags,pos",
                                    "-of", "compact=p=0", scratch.string()},
                                   300);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    Probed probed;
    probed.segments.resize(segments.size());
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        auto fields = compactFields(line);
        const std::string& type = fields["codec_type"];
        double pts = std::atof(fields["pts_time"].c_str());
        std::int64_t pos = fields["pos"] == "N/A" ? -1 : std::atoll(fields["pos"].c_str());
        auto after = std::upper_bound(offsets.begin(), offsets.end(), pos);
        if (pos < 0 || after == offsets.begin()) {
            ++probed.unplaced;
            continue;
        }
        Starts& starts = probed.segments[static_cast<std::size_t>(after - offsets.begin() - 1)];
        ++starts.packets;
        if (type == "video") {
            ++starts.videoPackets;
            probed.videoTimes.push_back(pts);
            if (std::isnan(starts.video)) {
                starts.videoStartsWithKey = fields["flags"].find('K') != std::string::npos;
            }
            if (!(starts.video <= pts)) {
                starts.video = pts;
            }
        } else if (type == "audio" && !(starts.audio <= pts)) {
            starts.audio = pts;
        }
    }
    return probed;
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

// Time stamps of the video's frames (only its key frames when `keysOnly`), as ffprobe reads the
// packets, in display order.
std::vector<double> videoTimes(const fs::path& file, bool keysOnly) {
    auto result = test::runCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                    "packet=pts_time,flags", "-of", "compact=p=0", file.string()},
                                   300);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    std::vector<double> times;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        auto fields = compactFields(line);
        if (!keysOnly || fields["flags"].find('K') != std::string::npos) {
            times.push_back(std::atof(fields["pts_time"].c_str()));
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
        auto job = planSegments(test::planFor(input, "movie.mp4"));
        ASSERT_TRUE(job);
        EXPECT_EQ(job->conversion.transcodeVideo(), c.transcodeVideo);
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
            // Short first segments; then the stretch to the input's key frame at 10 s (they are
            // 5 s apart) in two equal pieces, and the rest. A restart at 10 s decodes nothing
            // before its segment.
            const std::vector<double> expected{1, 2, 3.5, 3.5, 4};
            ASSERT_EQ(durations.size(), expected.size()) << playlist;
            for (std::size_t i = 0; i < expected.size(); ++i) {
                EXPECT_NEAR(durations[i], expected[i], 1.0 / 25 + 1e-3) << "segment " << i;
            }
            std::vector<double> keys = videoTimes(input, true);
            double cut = static_cast<double>(job->plan.start(4)) / 1e6;
            EXPECT_TRUE(std::any_of(keys.begin(), keys.end(), [&](double k) { return std::abs(k - keys.front() - cut) < 0.002; }))
                << "no key frame at " << cut;
        } else {
            // Cut at the file's own key frames (one a second here), at least 4 s apart.
            std::vector<double> keys = videoTimes(input, true);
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

// Transcoded video is cut near the usual length, on the input's key frames where they allow it.
TEST(SegmentPlanTest, TranscodedCutsFollowTheInputsKeyFramesWhereTheyCan) {
    auto seconds = [](std::initializer_list<double> values) {
        std::vector<std::int64_t> result;
        for (double v : values) {
            result.push_back(std::llround(v * 1e6));
        }
        return result;
    };
    auto every = [&](double step, double until) {
        std::vector<std::int64_t> result;
        for (double at = 0; at < until; at += step) {
            result.push_back(std::llround(at * 1e6));
        }
        return result;
    };
    const struct {
        const char* name;
        double duration;
        std::vector<std::int64_t> keyframes;
        std::vector<std::int64_t> cuts;  // the boundaries between the first and the last
    } cases[] = {
        {"no index: every 4 s", 20, {}, seconds({1, 3, 7, 11, 15, 19})},
        {"key frames 2 s apart: the nearest to each 4 s", 20, every(2, 20), seconds({1, 3, 8, 12, 16})},
        {"key frames 10 s apart: pieces between them, every 4 s past the last",
         30,
         every(10, 30),
         {1'000'000, 3'000'000, 6'500'000, 10'000'000, 13'333'333, 16'666'666, 20'000'000, 24'000'000, 28'000'000}},
        {"a last piece shorter than a frame joins the one before", 11.02, every(1, 12), seconds({1, 3, 7})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SegmentPlan plan = planTranscoded(std::llround(c.duration * 1e6), 0, 0, {}, c.keyframes);
        ASSERT_GE(plan.boundaries.size(), 2U);
        EXPECT_EQ(plan.boundaries.front(), 0);
        EXPECT_EQ(plan.boundaries.back(), std::llround(c.duration * 1e6));
        EXPECT_EQ(std::vector<std::int64_t>(plan.boundaries.begin() + 1, plan.boundaries.end() - 1), c.cuts);
    }
}

TEST(SegmentPlanTest, VideoWithoutAnIndexIsNotPlannedForCopying) {
    ClipSpec recipe = copiedClip(6);
    recipe.container = "ts";  // MPEG-TS carries no index of its key frames
    fs::path input = makeClip(recipe);
    ASSERT_FALSE(input.empty());
    EXPECT_FALSE(planFromKeyframes(input, 0));
    EXPECT_FALSE(planSegments(test::planFor(input, "movie.mp4")));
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
        // Each segment alone after the init segment, as a player loads it after a seek: its
        // times must be its own, not follow from the segment before.
        Probed probed = probeSegments(init, {reader.segmentFile(i)}, scratch);
        EXPECT_EQ(probed.unplaced, 0);
        const Starts& starts = probed.segments.front();
        frames.push_back(starts.videoPackets);
        double expected = static_cast<double>(job.plan.start(i)) / 1e6;
        EXPECT_TRUE(starts.videoStartsWithKey);
        EXPECT_NEAR(starts.video, expected, 1.0 / 25 + 1e-3);
        EXPECT_NEAR(starts.audio, starts.video, 0.050);
    }
    return frames;
}

// The video frames a decoder makes of `segment` joined after `init`, as a player that loads it
// after a seek decodes them; any decoding error fails.
int decodedFrames(const fs::path& init, const fs::path& segment, const fs::path& scratch) {
    {
        std::ofstream out(scratch, std::ios::binary | std::ios::trunc);
        out << readAll(init) << readAll(segment);
        EXPECT_TRUE(out.flush()) << "cannot write " << scratch;
    }
    auto result = test::runCommand({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                    "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", scratch.string()},
                                   300);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "") << segment;
    return std::atoi(result.out.c_str());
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
        auto job = planSegments(test::planFor(input, "movie.mp4"));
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
        if (c.transcodeVideo) {
            // A run's second segment comes from the encoder that takes over at its first cut: with
            // the init segment the player has, it decodes whole and clean.
            EXPECT_EQ(decodedFrames(maker.initFile(), maker.segmentFile(1), second / "decoded.mp4"), frames[1]);
            EXPECT_EQ(decodedFrames(maker.initFile(), restart.segmentFile(from + 1), second / "decoded.mp4"),
                      frames[from + 1]);
        }
        // The init segment of a run begun in the middle serves the first segments as well.
        ASSERT_TRUE(fs::exists(restart.initFile()));
        EXPECT_EQ(expectOnTimeline(*job, restart.initFile(), first.path(), 0, 2, second / "joined.mp4"),
                  std::vector<int>(frames.begin(), frames.begin() + 2));
        for (const auto& entry : fs::directory_iterator(second.path())) {
            EXPECT_NE(entry.path().extension(), ".part") << entry.path();
        }
    }
}

// A restart decodes the video from the key frame its first frame needs and no earlier: from its own
// start when the plan cut it on a key frame, else from the key frame before; audio stored ahead of
// the video in the file does not move that back. Its frames are those of an unbroken run.
TEST(SegmentMakerTest, ARestartDecodesFromTheKeyFrameItsFirstFrameNeeds) {
    fs::path plain = makeClip(transcodedClip(20));  // a key frame each 5 s
    ASSERT_FALSE(plain.empty());
    test::TempDir dir;
    const fs::path ahead = storeAudioAhead(plain, 1.5, dir / "ahead.mkv");
    for (const fs::path& input : {plain, ahead}) {
        SCOPED_TRACE(input.filename().string());
        auto job = planSegments(test::planFor(input, "movie.mp4"));
        ASSERT_TRUE(job);
        std::atomic<bool> stop{false};
        test::TempDir whole;
        SegmentMaker unbroken(*job, whole.path());
        unbroken.run(0, [](std::size_t) { return true; }, stop);
        const std::vector<int> frames =
            expectOnTimeline(*job, unbroken.initFile(), whole.path(), 0, job->plan.size(), whole / "joined.mp4");
        // Key frames in display order on the playlist's timeline, and where each segment starts on them.
        std::vector<double> keys = videoTimes(input, true);
        for (double& key : keys) {
            key -= static_cast<double>(job->plan.origin) / 1e6;
        }
        int aligned = 0;
        int between = 0;
        for (std::size_t from = 2; from < job->plan.size(); ++from) {
            const double start = static_cast<double>(job->plan.start(from)) / 1e6;
            SCOPED_TRACE("segment " + std::to_string(from) + " at " + std::to_string(start));
            const auto after = std::upper_bound(keys.begin(), keys.end(), start + 0.02);
            ASSERT_NE(after, keys.begin());
            const double keyframe = *(after - 1);
            (std::abs(keyframe - start) < 0.02 ? aligned : between) += 1;
            test::TempDir folder;
            SegmentMaker restart(*job, folder.path());
            test::LogCapture logs(restart);
            restart.run(from, [](std::size_t) { return false; }, stop);
            const std::string prefix = "Restart at segment " + std::to_string(from) + " (";
            std::optional<double> decodedFrom;
            for (const std::string& line : logs.lines()) {
                double at = 0;
                double video = 0;
                if (line.starts_with(prefix) &&
                    std::sscanf(line.c_str() + prefix.size(), "%lf s): video from %lf s", &at, &video) == 2) {
                    decodedFrom = video;
                }
            }
            ASSERT_TRUE(decodedFrom) << ::testing::PrintToString(logs.lines());
            EXPECT_NEAR(*decodedFrom, keyframe, 0.002);
            EXPECT_EQ(expectOnTimeline(*job, unbroken.initFile(), folder.path(), from, from + 1, folder / "joined.mp4"),
                      std::vector<int>{frames[from]});
        }
        EXPECT_GE(aligned, 2);
        EXPECT_GE(between, 1);
    }
}

constexpr auto LONG_WAIT = 120s;  // only a hanging conversion reaches it

// Parks the converter's thread in its progress callback, after a segment, while held; so that a
// request lands while it is known where the conversion is.
class Gate {
public:
    SegmentConverter::Progress progress() {
        return [this](std::size_t, std::size_t) {
            std::unique_lock lock(_mutex);
            _parked = _held;
            _changed.notify_all();
            _changed.wait_for(lock, LONG_WAIT, [this] { return !_held; });
            _parked = false;
        };
    }
    bool waitUntilParked() {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, LONG_WAIT, [this] { return _parked; });
    }
    void hold() { set(true); }
    void release() { set(false); }

private:
    void set(bool held) {
        std::lock_guard lock(_mutex);
        _held = held;
        _changed.notify_all();
    }

    std::mutex _mutex;
    std::condition_variable _changed;
    bool _held = true;
    bool _parked = false;
};

TEST(SegmentTimelineTest, EverySegmentOfAWholeMovieFollowsThePlaylistAcrossSeeks) {
    constexpr int MINUTES = 30;
    for (Case c : {Case{"transcoded", transcodedClip(60), true}, Case{"copied", copiedClip(60), false}}) {
        SCOPED_TRACE(c.name);
        c.recipe.width = 160;  // a tiny picture keeps a whole movie cheap to convert
        c.recipe.height = 90;
        fs::path input = test::makeRepeatedClip(c.recipe, MINUTES);
        ASSERT_FALSE(input.empty());
        auto job = planSegments(test::planFor(input, "movie.mp4"));
        ASSERT_TRUE(job);
        EXPECT_EQ(job->conversion.transcodeVideo(), c.transcodeVideo);
        EXPECT_NEAR(static_cast<double>(job->plan.total()) / 1e6, MINUTES * 60.0, 0.1);
        const double origin = static_cast<double>(job->plan.origin) / 1e6;

        test::TempDir dir;
        Gate gate;
        SegmentConverter converter(*job, dir / "segments", gate.progress());
        struct Unblock {
            Gate& gate;
            ~Unblock() { gate.release(); }
        } unblock{gate};  // before the converter waits for its thread
        test::LogCapture logs(converter);
        const std::size_t count = converter.plan().size();
        ASSERT_GE(count, static_cast<std::size_t>(MINUTES * 60 / 5));  // none longer than 5 s

        // Seeks far ahead of the conversion, each while it is parked a segment or two past the
        // last one, then back before them: each restarts the conversion there.
        for (std::size_t target : {count * 2 / 5, count * 4 / 5, count / 5}) {
            SCOPED_TRACE("seek to segment " + std::to_string(target));
            ASSERT_TRUE(gate.waitUntilParked());
            EXPECT_EQ(converter.segment(target, 0ms).status, Status::Busy);
            gate.release();
            ASSERT_EQ(converter.segment(target, LONG_WAIT).status, Status::Ready);
            gate.hold();
            EXPECT_EQ(logs.count("Converting from segment " + std::to_string(target) + " on"), 1);
        }
        gate.release();
        // Then the whole movie in order, as a player that starts over would ask for it.
        std::vector<fs::path> files;
        for (std::size_t i = 0; i < count; ++i) {
            auto answer = converter.segment(i, LONG_WAIT);
            ASSERT_EQ(answer.status, Status::Ready) << "segment " << i;
            files.push_back(answer.file);
        }
        auto init = converter.init(0ms);
        ASSERT_EQ(init.status, Status::Ready);
        EXPECT_EQ(converter.madeCount(), count);
        std::vector<double> durations = playlistDurations(converter.playlist());
        ASSERT_EQ(durations.size(), count);

        Probed probed = probeSegments(init.file, files, dir / "joined.mp4");
        EXPECT_EQ(probed.unplaced, 0);
        // Segments off the timeline; the first ten told in full.
        std::size_t off = 0;
        std::ostringstream some;
        some << std::fixed << std::setprecision(3);
        std::int64_t playlistTime = 0;  // microseconds, as a player adds up the durations
        for (std::size_t i = 0; i < count; ++i) {
            const Starts& starts = probed.segments[i];
            double expected = static_cast<double>(playlistTime) / 1e6;
            playlistTime += std::llround(durations[i] * 1e6);
            if (!starts.videoStartsWithKey || !(std::abs(starts.video - expected) <= 1.0 / 25 + 1e-3) ||
                !(std::abs(starts.audio - starts.video) <= 0.050)) {
                if (++off <= 10) {
                    some << "segment " << i << (starts.videoStartsWithKey ? "" : " not from a key frame")
                         << ": video at " << starts.video << " (playlist " << expected << "), audio at "
                         << starts.audio << "\n";
                }
            }
        }
        EXPECT_EQ(off, 0U) << "segments off the timeline, e.g.\n" << some.str();

        // Every frame of the input once, at its own time: none lost or doubled where a run began.
        std::vector<double> frames = videoTimes(input, false);
        std::vector<double> made = probed.videoTimes;
        std::sort(made.begin(), made.end());
        EXPECT_EQ(made.size(), frames.size());
        for (std::size_t k = 0; k < std::min(made.size(), frames.size()); ++k) {
            if (std::abs(made[k] - (frames[k] - origin)) > 1e-3) {
                ADD_FAILURE() << "frame " << k << " of the input at " << frames[k] - origin << " is at " << made[k]
                              << ", in segment " << job->plan.segmentAt(std::llround(made[k] * 1e6));
                break;
            }
        }
    }
}

// A run that starts inside a picture shows it from its first frame: a DVD picture, and a Blu-ray
// one whose epoch began before the run.
TEST(SegmentMakerTest, ARunStartedInsideAPictureSubtitleShowsItFromItsFirstFrame) {
    test::TempDir dir;
    const test::DvdPicture picture{1.0, 9.0, 400, 440, 160, 40};  // over several segments
    const fs::path clip = test::makeDvdSubtitleClip(dir.path(), {picture}, 12.0);
    ASSERT_FALSE(clip.empty());
    test::writePgs(dir / "picture.sup", {picture});
    const fs::path pgs = test::withSubtitleStream(clip, dir / "picture.sup", dir / "pgs.mkv");
    ASSERT_FALSE(pgs.empty());
    for (const auto& [name, input] : {std::pair{"DVD", clip}, std::pair{"PGS", pgs}}) {
        SCOPED_TRACE(name);
        auto events = test::decodedSubtitles(input);
        ASSERT_EQ(events.size(), 1u);
        if (input == pgs) {
            events[0].end = picture.end;  // shown until the display set that clears it
        }
        TranscodeParams params = test::receiverParams(input);
        params.burnIn = BurnInSubtitles{input, 0};
        auto job = planSegments(test::planFor(params, "movie.mp4"));
        ASSERT_TRUE(job);
        EXPECT_TRUE(job->conversion.transcodeVideo());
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

        SegmentMaker maker(*job, dir / (std::string(name) + " segments"));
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
}

}  // namespace
}  // namespace welmo
