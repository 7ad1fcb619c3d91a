/*
 * Checks how a playback queue orders, edits and walks its entries. Files come in through add,
 * either from a folder, which is filtered and sorted, or one by one in the order given. Most tests
 * build a queue with fill, change it, and compare the file names and the current index with what
 * they expect. The navigation test also records what the selection callback is told, because next
 * and previous report a change there and advance does not.
 */
#include "welmo/media/session/MediaQueue.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/MediaFixtures.h"

namespace welmo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Reduces each entry to its file name, so an expectation does not depend on the temporary folder
// the files live in.
std::vector<std::string> names(const MediaQueue& queue) {
    std::vector<std::string> result;
    for (const auto& entry : queue.entries()) {
        result.push_back(entry.file.filename().string());
    }
    return result;
}

// The names are relative paths that no test creates on disk. The queue takes them as they come, so
// the order given here is the order of the entries.
void fill(MediaQueue& queue, const std::vector<std::string>& files) {
    queue.add(std::vector<fs::path>(files.begin(), files.end()));
}

TEST(NaturalOrder, CountsNumbersByTheirValue) {
    // Each row is a strict pair. "Episode 2" sorts before "Episode 10" because 2 is less than 10,
    // although the character '1' comes before '2'.
    const struct {
        const char* before;
        const char* after;
    } cases[] = {
        {"Episode 2.mkv", "Episode 10.mkv"},
        {"Show.S01E09.mkv", "Show.S01E10.mkv"},
        {"Show.S01E10.mkv", "Show.S02E01.mkv"},
        {"episode 3.mkv", "Episode 4.mkv"},  // letter case does not count
        {"Part 007.mp4", "Part 8.mp4"},      // nor leading zeros
        {"A.mkv", "A1.mkv"},
        {"Film 9", "Film 9 extended"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.before) + " < " + c.after);
        EXPECT_TRUE(naturalLess(c.before, c.after));
        // The reverse must be false as well, otherwise a comparison that answered true for both
        // directions would pass and break the strict ordering that std::sort needs.
        EXPECT_FALSE(naturalLess(c.after, c.before));
    }
    // Names that differ only in case still have one order, either way round but not both.
    EXPECT_NE(naturalLess("a.mkv", "A.mkv"), naturalLess("A.mkv", "a.mkv"));
}

TEST(MediaQueue, AFolderGivesItsVideosInNaturalOrderAndSkipsTheRest) {
    test::TempDir dir;
    // Of these eight files five are videos. The upper-case MP4 extension counts, and the srt, txt
    // and jpg files are left out.
    for (const char* name : {"Episode 10.mkv", "Episode 2.MP4", "Episode 1.avi", "Episode 2.srt", "notes.txt",
                             "cover.jpg", "Episode 3.webm", "Episode 3 extended.mkv"}) {
        std::ofstream(dir / name) << "x";
    }
    // The folder has a video extension and a video inside. The count of 5 below shows that it is
    // neither taken as an entry nor searched.
    fs::create_directory(dir / "Extras.mkv");  // a folder, whatever its name
    std::ofstream(dir / "Extras.mkv" / "Episode 0.mkv") << "x";

    MediaQueue queue;
    EXPECT_EQ(queue.add({dir.path()}), 5u);
    EXPECT_THAT(names(queue), ElementsAre("Episode 1.avi", "Episode 2.MP4", "Episode 3.webm", "Episode 3 extended.mkv",
                                          "Episode 10.mkv"));
    // Filling an empty queue makes its first entry in sorted order current, without any call to
    // select.
    EXPECT_EQ(queue.current(), 0u);

    // Files named one by one are taken as they come, after what is there.
    queue.add({dir / "notes.txt"});
    EXPECT_EQ(names(queue).back(), "notes.txt");
    // A folder without videos adds nothing.
    MediaQueue empty;
    test::TempDir bare;
    std::ofstream(bare / "readme.txt") << "x";
    EXPECT_EQ(empty.add({bare.path()}), 0u);
}

TEST(MediaQueue, TheCurrentEntryFollowsMovesAndRemovals) {
    const struct {
        const char* name;
        std::size_t current;
        std::function<void(MediaQueue&)> edit;
        std::vector<std::string> order;
        std::optional<std::size_t> currentAfter;
    } cases[] = {
        {"moved itself", 1, [](MediaQueue& q) { q.move(1, 3); }, {"a", "c", "d", "b"}, 3},
        {"one before moved after", 2, [](MediaQueue& q) { q.move(0, 3); }, {"b", "c", "d", "a"}, 1},
        {"one after moved before", 1, [](MediaQueue& q) { q.move(3, 0); }, {"d", "a", "b", "c"}, 2},
        {"one after moved after", 0, [](MediaQueue& q) { q.move(2, 3); }, {"a", "b", "d", "c"}, 0},
        {"one before removed", 2, [](MediaQueue& q) { q.remove(0); }, {"b", "c", "d"}, 1},
        {"one after removed", 1, [](MediaQueue& q) { q.remove(3); }, {"a", "b", "c"}, 1},
        {"itself removed: the next takes its place", 1, [](MediaQueue& q) { q.remove(1); }, {"a", "c", "d"}, 1},
        {"itself removed as the last", 3, [](MediaQueue& q) { q.remove(3); }, {"a", "b", "c"}, 2},
        {"all removed", 0,
         [](MediaQueue& q) {
             // Index 0 is removed four times because the remaining entries move down after each
             // removal.
             for (int i = 0; i < 4; ++i) q.remove(0);
         },
         {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case edits its own fresh queue, so the indexes in the table refer to a, b, c, d at
        // 0 to 3.
        MediaQueue queue;
        fill(queue, {"a", "b", "c", "d"});
        queue.select(c.current);
        c.edit(queue);
        EXPECT_EQ(names(queue), c.order);
        EXPECT_EQ(queue.current(), c.currentAfter);
    }
    MediaQueue queue;
    fill(queue, {"a", "b"});
    // With two entries the valid indexes are 0 and 1, so a target of 2 is already out of range:
    // move takes a final position, not an insertion point past the end.
    EXPECT_THROW(queue.move(0, 2), std::out_of_range);
    EXPECT_THROW(queue.remove(2), std::out_of_range);
    EXPECT_THROW(queue.select(5), std::out_of_range);
}

TEST(MediaQueue, NextAndPreviousMoveWithinTheQueueAndTellTheFrontEnd) {
    MediaQueue queue;
    fill(queue, {"Show 1.mkv", "Show 2.mkv", "Show 3.mkv"});
    // Holds the indexes given to the callback, in order. It outlasts the calls that write to it
    // through the captured reference.
    std::vector<std::size_t> told;
    queue.setOnSelected([&](std::size_t index) { told.push_back(index); });

    EXPECT_FALSE(queue.canGoPrevious());
    EXPECT_TRUE(queue.canGoNext());
    EXPECT_EQ(queue.place(), "1/3");
    queue.previous();  // nothing before the first
    queue.next();
    queue.next();
    EXPECT_EQ(queue.label("Show 3"), "3/3 Show 3");
    EXPECT_FALSE(queue.canGoNext());
    EXPECT_EQ(queue.following(), std::nullopt);
    queue.next();  // nothing after the last
    queue.previous();
    // From entry 0 the first previous does nothing, two next calls tell 1 and 2, the third next
    // does nothing, and previous tells 1. Calls that cannot move leave no trace here.
    EXPECT_THAT(told, ElementsAre(1u, 2u, 1u));
    EXPECT_EQ(queue.following(), 2u);

    // The end of an entry moves on without telling: the caller plays what comes.
    EXPECT_TRUE(queue.advance());
    EXPECT_EQ(queue.current(), 2u);
    // At the last entry advance returns false.
    EXPECT_FALSE(queue.advance());
    EXPECT_THAT(told, ElementsAre(1u, 2u, 1u));

    // A queue of one names its entry as the one-file flow always did.
    MediaQueue one;
    fill(one, {"Film.mkv"});
    // With one entry the place is empty, so the label is the bare title without a "1/1" in front.
    EXPECT_EQ(one.place(), "");
    EXPECT_EQ(one.label("Film"), "Film");
    EXPECT_FALSE(one.canGoNext());
    EXPECT_FALSE(one.canGoPrevious());
}

}  // namespace
}  // namespace welmo
