#include "welmo/media/processing/segments/SegmentConverter.h"

#include <future>
#include <optional>
#include <string>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "support/ConversionFixtures.h"
#include "support/MediaFixtures.h"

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
            _changed.wait_for(lock, LONG_WAIT, [this] { return _released; });
        };
    }
    void waitForFirst() {
        std::unique_lock lock(_mutex);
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

TEST(SegmentConverterTest, RequestsNearTheConversionWaitAndOnesFarAheadRestartIt) {
    SegmentJob job = transcodedJob(30);
    ASSERT_GE(job.plan.size(), 8U);
    const std::size_t last = job.plan.size() - 1;

    struct Case {
        const char* name;
        std::size_t requested;
        bool restarts;
    };
    for (const Case& c : {Case{"being made", 1, false}, Case{"far ahead", last - 1, true}}) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        Recorder recorder;
        std::vector<std::size_t> order;
        std::mutex orderMutex;
        SegmentConverter converter(job, dir.path(), [&](std::size_t made, std::size_t total) {
            recorder.progress()(made, total);
        });
        recorder.waitForFirst();  // segment 0 is made; the converter is held before segment 1
        EXPECT_EQ(converter.segment(0, 0ms).status, Status::Ready);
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
        EXPECT_EQ(converter.segment(job.plan.size(), LONG_WAIT).status, Status::Missing);
        ASSERT_EQ(converter.segment(job.plan.size() - 1, LONG_WAIT).status, Status::Ready);
        ASSERT_EQ(converter.init(LONG_WAIT).status, Status::Ready);
    }
    auto before = fs::last_write_time(dir / "segment-00000.m4s");
    SegmentConverter again(job, dir.path());
    EXPECT_EQ(again.madeCount(), job.plan.size());
    for (std::size_t i = 0; i < job.plan.size(); ++i) {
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
