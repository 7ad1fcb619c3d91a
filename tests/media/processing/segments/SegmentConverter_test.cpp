#include "welmo/media/processing/segments/SegmentConverter.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "support/ConversionFixtures.h"
#include "support/Files.h"
#include "support/MediaFixtures.h"
#include "support/SmallDisk.h"

namespace welmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Status = SegmentConverter::Status;

constexpr auto LONG_WAIT = 120s;  // only a hanging conversion reaches it

SegmentJob transcodedJob(double seconds) {
    test::ClipSpec recipe;
    recipe.container = "mkv";
    recipe.vcodec = "mpeg4";
    recipe.acodec = "aac";
    recipe.duration = seconds;
    fs::path input = test::makeClip(recipe);
    auto job = planSegments(test::planFor(input, "movie.mp4"));
    EXPECT_TRUE(job);
    return job.value_or(SegmentJob{});
}

// Records the order segments are made in, and holds the converter after its first segment until
// released, so that requests can be placed while it is known where it is.
class Recorder {
public:
    SegmentConverter::Progress progress() {
        return [this](std::size_t, std::size_t) {
            std::unique_lock lock(_mutex);
            _count += 1;
            _changed.notify_all();
            // Waiting gives up the mutex, which lets waitForFirst() and release() in while the
            // converter's thread is held. Since _released is never reset, later segments pass
            // straight through.
            _changed.wait_for(lock, LONG_WAIT, [this] { return _released; });
        };
    }
    void waitForFirst() {
        std::unique_lock lock(_mutex);
        // A timeout is not reported here; the test goes on and its own expectations have to catch
        // it.
        _changed.wait_for(lock, LONG_WAIT, [this] { return _count > 0; });
    }
    void release() {
        std::lock_guard lock(_mutex);
        _released = true;
        _changed.notify_all();
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    int _count = 0;
    bool _released = false;
};

// Reads the order from the files' write times. Segments without a file are skipped, so the result
// can be shorter than `count`. The pairs compare by time and then index, so files with equal times
// come out in index order.
std::vector<std::size_t> madeOrder(const fs::path& folder, std::size_t count) {
    std::vector<std::pair<fs::file_time_type, std::size_t>> times;
    SegmentMaker names(SegmentJob{}, folder);
    for (std::size_t i = 0; i < count; ++i) {
        if (fs::exists(names.segmentFile(i))) {
            times.emplace_back(fs::last_write_time(names.segmentFile(i)), i);
        }
    }
    std::stable_sort(times.begin(), times.end());
    std::vector<std::size_t> order;
    for (auto& [time, index] : times) {
        order.push_back(index);
    }
    return order;
}

// The segments in the folder, by index, and the bytes of everything in it (parts included).
std::set<std::size_t> segmentsIn(const fs::path& folder, std::size_t count) {
    std::set<std::size_t> present;
    SegmentMaker names(SegmentJob{}, folder);
    for (std::size_t i = 0; i < count; ++i) {
        if (fs::exists(names.segmentFile(i))) {
            present.insert(i);
        }
    }
    return present;
}

std::uintmax_t folderBytes(const fs::path& folder) {
    std::uintmax_t total = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.path().filename() != "filler") {
            total += entry.file_size(error);
        }
    }
    return total;
}

// The first time stamp of each stream in a segment, joined to its init segment as a player joins them.
struct FirstTimes {
    double video = NAN;
    double audio = NAN;
};
FirstTimes firstTimes(const fs::path& init, const fs::path& segment, const fs::path& scratch) {
    test::writeFile(scratch, test::readFile(init) + test::readFile(segment));
    const auto result = test::runCommand(
        {"ffprobe", "-v", "error", "-show_entries", "packet=codec_type,pts_time", "-of", "csv=p=0", scratch.string()});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    FirstTimes times;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        const auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        const double time = std::atof(line.c_str() + comma + 1);
        double& first = line.substr(0, comma) == "video" ? times.video : times.audio;
        if (!(first <= time)) first = time;
    }
    return times;
}

TEST(SegmentConverterTest, TheStoreKeepsToItsBoundAndADroppedSegmentIsMadeAgainOnItsTimeline) {
    struct Case {
        const char* name;
        test::ClipSpec recipe;
    };
    test::ClipSpec copied = test::segmentableClip(60);
    test::ClipSpec transcoded = copied;
    transcoded.vcodec = "mpeg4";
    for (const Case& c : {Case{"transcoded", transcoded}, Case{"copied", copied}}) {
        SCOPED_TRACE(c.name);
        const fs::path input = test::makeClip(c.recipe);
        ASSERT_FALSE(input.empty());
        auto job = planSegments(test::planFor(input, "movie.mp4"));
        ASSERT_TRUE(job);
        const std::size_t count = job->plan.size();
        ASSERT_GE(count, 8U);
        const std::size_t last = count - 1;
        test::TempDir dir;

        // The whole stream made once without a bound: the sizes, and the timeline to keep.
        std::uintmax_t largest = 0;
        {
            SegmentConverter whole(*job, dir / "whole");
            ASSERT_EQ(whole.segment(last, LONG_WAIT).status, Status::Ready);
            for (std::size_t i = 0; i < count; ++i) {
                ASSERT_EQ(whole.segment(i, LONG_WAIT).status, Status::Ready);
                largest = std::max(largest, fs::file_size(whole.segment(i, 0ms).file));
            }
        }
        SegmentMaker reference(*job, dir / "whole");
        // Room for four of the largest, and two more for the one being made.
        const std::uint64_t bound = fs::file_size(reference.initFile()) + 6 * largest;

        std::mutex mutex;
        std::condition_variable changed;
        std::size_t reports = 0;
        std::uintmax_t most = 0;  // in the folder, whenever a segment is done
        const fs::path folder = dir / "bounded";
        SegmentConverter converter(
            *job, folder,
            [&](std::size_t, std::size_t) {
                std::lock_guard lock(mutex);
                most = std::max(most, folderBytes(folder));
                ++reports;
                changed.notify_all();
            },
            {}, {}, bound);
        EXPECT_EQ(converter.bound(), bound);

        // While the player stays at the first segment, the converter works no further ahead than
        // the bound holds: at least four are made, and then it waits.
        ASSERT_EQ(converter.segment(0, LONG_WAIT).status, Status::Ready);
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, LONG_WAIT, [&] { return reports >= 4; }));
        }
        EXPECT_LT(converter.madeCount(), count);

        // Played through: what lies behind the playhead goes, the farthest first; no gaps.
        for (std::size_t i = 0; i < count; ++i) {
            ASSERT_EQ(converter.segment(i, LONG_WAIT).status, Status::Ready) << i;
            const auto present = segmentsIn(folder, count);
            ASSERT_FALSE(present.empty());
            EXPECT_LE(*present.begin(), i);
            EXPECT_EQ(*present.rbegin() - *present.begin() + 1, present.size()) << "a gap at segment " << i;
        }
        EXPECT_EQ(segmentsIn(folder, count).count(0), 0U);
        EXPECT_EQ(segmentsIn(folder, count).count(1), 0U);

        // Back to the second: made again. Room for what follows it is made from the far end of
        // what was left ahead.
        const auto kept = segmentsIn(folder, count);
        const auto again = converter.segment(1, LONG_WAIT);
        ASSERT_EQ(again.status, Status::Ready);
        const FirstTimes remade = firstTimes(reference.initFile(), again.file, dir / "remade.mp4");
        // As many as the bound holds, and one more.
        std::uintmax_t made = fs::file_size(reference.segmentFile(1));
        for (std::size_t i = 2; made <= bound; ++i) {
            ASSERT_LT(i, *kept.begin()) << "the clip is too short to fill the bound again";
            ASSERT_EQ(converter.segment(i, LONG_WAIT).status, Status::Ready) << i;
            made += fs::file_size(reference.segmentFile(i));
        }
        std::vector<std::size_t> left;
        for (std::size_t i : segmentsIn(folder, count)) {
            if (kept.count(i)) left.push_back(i);
        }
        ASSERT_LT(left.size(), kept.size());
        EXPECT_TRUE(left.empty() || (left.front() == *kept.begin() && left.back() - left.front() + 1 == left.size()));
        const FirstTimes original = firstTimes(reference.initFile(), reference.segmentFile(1), dir / "original.mp4");
        const double playlistTime = static_cast<double>(job->plan.start(1)) / 1e6;
        EXPECT_NEAR(remade.video, playlistTime, 1.0 / 25 + 1e-3);
        EXPECT_NEAR(remade.video, original.video, 1e-3);
        EXPECT_NEAR(remade.audio, original.audio, 0.050);
        EXPECT_EQ(converter.error(), std::nullopt);
        std::lock_guard lock(mutex);
        EXPECT_LE(most, bound);
    }
}

// Another program fills the disk while the stream plays: segments behind the playhead go, then
// those far ahead, and the stream goes on; with none to drop, the conversion fails and leaves no part.
TEST(SegmentConverterTest, ADiskFilledByAnotherProgramIsMadeRoomOnOrFailsWithNothingToDrop) {
    test::ClipSpec recipe = test::segmentableClip(40);
    recipe.vcodec = "mpeg4";
    const fs::path input = test::makeClip(recipe);
    ASSERT_FALSE(input.empty());
    auto job = planSegments(test::planFor(input, "movie.mp4"));
    ASSERT_TRUE(job);
    const std::size_t count = job->plan.size();
    ASSERT_GE(count, 8U);
    std::uintmax_t total = 0;
    {
        test::TempDir dir;
        SegmentConverter whole(*job, dir.path());
        for (std::size_t i = 0; i < count; ++i) {
            ASSERT_EQ(whole.segment(i, LONG_WAIT).status, Status::Ready);
        }
        total = folderBytes(dir.path());
    }

    struct Case {
        const char* name;
        std::size_t heldAfter;  // segments made before the disk fills
        bool goesOn;
    };
    for (const Case& c : {Case{"the player moved on", 5, true}, Case{"nothing to drop", 1, false}}) {
        SCOPED_TRACE(c.name);
        // Room for the whole stream: only the filler fills it.
        const test::SmallDisk disk(total + 256 * 1024);
        ASSERT_EQ(disk.error(), "");
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t made = 0;
        bool filled = false;
        std::promise<std::string> failed;
        SegmentConverter converter(
            *job, disk.path(),
            [&](std::size_t, std::size_t) {
                std::unique_lock lock(mutex);
                ++made;
                changed.notify_all();
                changed.wait_for(lock, LONG_WAIT, [&] { return filled || made < c.heldAfter; });
            },
            [&](const std::string& message) { failed.set_value(message); });
        if (c.goesOn) {
            for (std::size_t i = 0; i + 2 < c.heldAfter; ++i) {
                ASSERT_EQ(converter.segment(i, LONG_WAIT).status, Status::Ready);
            }
        }
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, LONG_WAIT, [&] { return made >= c.heldAfter; }));
            EXPECT_TRUE(disk.fill());
            filled = true;
            changed.notify_all();
        }
        if (c.goesOn) {
            for (std::size_t i = c.heldAfter - 2; i < count; ++i) {
                ASSERT_EQ(converter.segment(i, LONG_WAIT).status, Status::Ready) << i;
            }
            EXPECT_EQ(converter.error(), std::nullopt);
            EXPECT_EQ(segmentsIn(disk.path(), count).count(0), 0U);
            EXPECT_TRUE(fs::exists(disk / "filler")) << "the other program's file stays";
        } else {
            auto message = failed.get_future();
            ASSERT_EQ(message.wait_for(LONG_WAIT), std::future_status::ready);
            const std::string text = message.get();
            EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
            EXPECT_EQ(converter.segment(count - 1, 0ms).status, Status::Failed);
            for (const auto& entry : fs::directory_iterator(disk.path())) {
                EXPECT_NE(entry.path().extension(), ".part") << entry.path();
            }
        }
    }
}

// The default bound: the smaller of 2 GiB and a quarter of the space free where the segments go;
// a bound asked for in MiB replaces it, 0 does not.
TEST(SegmentConverterTest, TheBoundIsAQuarterOfTheFreeSpaceAtMostTwoGibOrTheOneAskedFor) {
    const test::SmallDisk disk(8 * 1024 * 1024);
    ASSERT_EQ(disk.error(), "");
    const auto free = fs::space(disk.path()).available;
    EXPECT_EQ(SegmentConverter::defaultBound(disk / "not yet made"), free / 4);
    EXPECT_EQ(SegmentConverter::boundOf(std::nullopt, disk.path()), free / 4);
    EXPECT_EQ(SegmentConverter::boundOf(0, disk.path()), free / 4);
    EXPECT_EQ(SegmentConverter::boundOf(3, disk.path()), 3 * SegmentConverter::MIB);
    EXPECT_LE(SegmentConverter::defaultBound(fs::temp_directory_path()), SegmentConverter::DEFAULT_BOUND);
}

TEST(SegmentConverterTest, RequestsNearTheConversionWaitAndOnesFarAheadRestartIt) {
    SegmentJob job = transcodedJob(30);
    ASSERT_GE(job.plan.size(), 8U);
    const std::size_t last = job.plan.size() - 1;

    struct Case {
        const char* name;
        std::size_t requested;
        bool restarts;
    };
    // With a plan of 8 segments, `last` is 7 and the far request is 6. The order then begins 0, 6,
    // and segment 1 comes later, so it is not sorted.
    for (const Case& c : {Case{"being made", 1, false}, Case{"far ahead", last - 1, true}}) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        Recorder recorder;
        std::vector<std::size_t> order;
        std::mutex orderMutex;
        // Each call builds a fresh callback, but the count and the released flag live in the
        // recorder, so the hold still works across calls.
        SegmentConverter converter(job, dir.path(), [&](std::size_t made, std::size_t total) {
            recorder.progress()(made, total);
        });
        recorder.waitForFirst();  // segment 0 is made; the converter is held before segment 1
        EXPECT_EQ(converter.segment(0, 0ms).status, Status::Ready);
        // A zero wait places the request without blocking. It must come before release(), while
        // segment 1 cannot have been finished.
        EXPECT_EQ(converter.segment(c.requested, 0ms).status, Status::Busy);
        recorder.release();
        auto answer = converter.segment(c.requested, LONG_WAIT);
        ASSERT_EQ(answer.status, Status::Ready);
        EXPECT_TRUE(fs::exists(answer.file));
        // In order: each one is made or next in line when asked for.
        for (std::size_t i = 0; i <= last; ++i) {
            EXPECT_EQ(converter.segment(i, LONG_WAIT).status, Status::Ready) << i;
        }
        EXPECT_EQ(converter.madeCount(), job.plan.size());
        std::vector<std::size_t> made = madeOrder(dir.path(), job.plan.size());
        ASSERT_EQ(made.size(), job.plan.size());
        // A restart makes the requested segment right after the first; without one they come in order.
        EXPECT_EQ(made.at(1), c.requested);
        EXPECT_EQ(std::is_sorted(made.begin(), made.end()), !c.restarts);
    }
}

TEST(SegmentConverterTest, PastTheEndIsMissingAndMadeSegmentsServeALaterConverter) {
    SegmentJob job = transcodedJob(6);
    test::TempDir dir;
    {
        SegmentConverter converter(job, dir.path());
        // Valid indexes run from 0 to size() - 1, so this is the first one outside the plan.
        EXPECT_EQ(converter.segment(job.plan.size(), LONG_WAIT).status, Status::Missing);
        // The second converter expects every segment on disk, so this one must be reached in order
        // from segment 0, not by a jump that leaves gaps.
        ASSERT_EQ(converter.segment(job.plan.size() - 1, LONG_WAIT).status, Status::Ready);
        ASSERT_EQ(converter.init(LONG_WAIT).status, Status::Ready);
    }
    // Read after the first converter is destroyed, when it can no longer write the file.
    auto before = fs::last_write_time(dir / "segment-00000.m4s");
    SegmentConverter again(job, dir.path());
    EXPECT_EQ(again.madeCount(), job.plan.size());
    for (std::size_t i = 0; i < job.plan.size(); ++i) {
        // With no time to wait, Ready can only come from the files already there.
        EXPECT_EQ(again.segment(i, 0ms).status, Status::Ready) << i;
    }
    EXPECT_EQ(again.init(0ms).status, Status::Ready);
    EXPECT_EQ(fs::last_write_time(dir / "segment-00000.m4s"), before);
}

TEST(SegmentConverterTest, AFailedConversionIsReportedToWaitersAndLeavesNoPart) {
    SegmentJob job = transcodedJob(6);
    test::TempDir dir;
    // The input goes away after it was planned.
    fs::path gone = dir / "gone.mkv";
    fs::copy_file(job.conversion.params.inputFile, gone);
    job.conversion.params.inputFile = gone;
    fs::remove(gone);
    std::promise<std::string> failed;
    SegmentConverter converter(job, dir / "segments", {}, [&](const std::string& message) { failed.set_value(message); });
    EXPECT_EQ(converter.segment(0, LONG_WAIT).status, Status::Failed);
    auto message = failed.get_future();
    ASSERT_EQ(message.wait_for(LONG_WAIT), std::future_status::ready);
    EXPECT_NE(message.get().find("gone.mkv"), std::string::npos);
    ASSERT_TRUE(converter.error());
    EXPECT_TRUE(fs::is_empty(dir / "segments"));
}

// A partly copied file, its video converted and so cut by the length its header announces: the
// converter makes every segment, those past the end of the media empty, and tells once where the
// input ended. A seek past that end first changes neither. A whole file tells nothing.
TEST(SegmentConverterTest, AnInputCutShortIsToldOnceAndEverySegmentIsMade) {
    test::ClipSpec recipe;
    recipe.container = "mkv";
    recipe.vcodec = "mpeg4";
    recipe.acodec = "aac";
    recipe.width = 160;
    recipe.height = 120;
    recipe.duration = 20;
    const fs::path whole = test::makeClip(recipe);
    ASSERT_FALSE(whole.empty());
    test::TempDir dir;
    const fs::path half = dir / "half.mkv";
    test::writeFirstHalf(whole, half);

    struct Case {
        const char* name;
        fs::path input;
        bool seekFirst;
        bool cutShort;
    };
    for (const Case& c : {Case{"whole", whole, false, false}, Case{"first half", half, false, true},
                          Case{"first half, a seek past its end first", half, true, true}}) {
        SCOPED_TRACE(c.name);
        auto job = planSegments(test::planFor(c.input, "movie.mp4"));
        ASSERT_TRUE(job);
        const std::size_t count = job->plan.size();
        ASSERT_GE(count, 6U);
        ASSERT_NEAR(static_cast<double>(job->plan.total()) / 1e6, 20.0, 0.1);
        const fs::path folder = dir / (std::string(c.name) + " segments");
        std::mutex toldMutex;
        std::vector<EarlyEnd> told;
        std::optional<std::string> failure;
        {
            Recorder recorder;
            SegmentConverter converter(
                *job, folder,
                [&](std::size_t made, std::size_t total) {
                    if (c.seekFirst) recorder.progress()(made, total);
                },
                [&](const std::string& message) { failure = message; },
                [&](const EarlyEnd& end) {
                    std::lock_guard lock(toldMutex);
                    told.push_back(end);
                });
            if (c.seekFirst) {
                recorder.waitForFirst();  // held after segment 0, before the media's end
                EXPECT_EQ(converter.segment(count - 2, 0ms).status, Status::Busy);
                recorder.release();
            }
            for (std::size_t i = 0; i < count; ++i) {
                EXPECT_EQ(converter.segment(i, LONG_WAIT).status, Status::Ready) << i;
            }
        }  // the converter's thread is joined: whatever it had to tell, it has told
        EXPECT_EQ(failure, std::nullopt);
        ASSERT_EQ(told.size(), c.cutShort ? 1U : 0U);
        SegmentMaker names(SegmentJob{}, folder);
        EXPECT_GT(fs::file_size(names.segmentFile(0)), 0U);
        EXPECT_EQ(fs::file_size(names.segmentFile(count - 1)) == 0, c.cutShort);
        for (const auto& entry : fs::directory_iterator(folder)) {
            EXPECT_NE(entry.path().extension(), ".part") << entry.path();
        }
        if (c.cutShort) {
            EXPECT_GT(told[0].at, 6.0);
            EXPECT_LT(told[0].at, 14.0);
            EXPECT_DOUBLE_EQ(told[0].expected, static_cast<double>(job->plan.total()) / 1e6);
        }
    }
}

}  // namespace
}  // namespace welmo
