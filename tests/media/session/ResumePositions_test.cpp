/*
 * Checks where playback positions are kept, which ones are kept and when the tracker saves them.
 * The fixture gives each test its own folder and state file, and video writes the small files that
 * positions are remembered for. ResumePositions is tested first on its own: range, changed files,
 * size limit and damaged state. The last test then drives PlaybackTracker with made-up cast states
 * and times and reads the results back through the same ResumePositions object.
 */
#include "welmo/media/session/ResumePositions.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/Files.h"
#include "support/LogCapture.h"
#include "support/MediaFixtures.h"
#include "welmo/media/session/PlaybackTracker.h"

namespace welmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The order of the members matters: positions builds its path from dir, so dir must come first.
// The state and welmo folders do not exist yet, and the first save has to create them.
class ResumePositionsTest : public ::testing::Test {
protected:
    // Calling this again with the same name replaces the content, which is how a test changes a
    // file behind the stored position.
    fs::path video(const std::string& name, const std::string& content = "video") const {
        const fs::path file = dir / name;
        std::ofstream(file) << content;
        return file;
    }

    test::TempDir dir;
    ResumePositions positions{dir / "state" / "welmo" / "positions.json"};
};

TEST(ResumePositionsFile, LivesUnderTheXdgStateFolder) {
    const char* previous = std::getenv("XDG_STATE_HOME");
    // The value is copied because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    const std::string kept = previous ? previous : "";
    ::setenv("XDG_STATE_HOME", "/tmp/state-here", 1);
    EXPECT_EQ(ResumePositions::defaultFile(), fs::path("/tmp/state-here/welmo/positions.json"));
    ::setenv("XDG_STATE_HOME", "relative/state", 1);  // not a usable value
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(ResumePositions::defaultFile(), fs::path(home) / ".local/state/welmo/positions.json");
    // Puts the environment back for the tests that follow, and keeps a variable that was not set
    // apart from one that was set but empty.
    if (previous) {
        ::setenv("XDG_STATE_HOME", kept.c_str(), 1);
    } else {
        ::unsetenv("XDG_STATE_HOME");
    }
}

TEST_F(ResumePositionsTest, KeepsPositionsPastTheFirstMinuteAndBeforeTheLastFivePercent) {
    // Both limits are exclusive. A position of 60 s is dropped and 61 s kept. Of 5400 s, 95
    // percent is 5130 s, so 5129 is kept and 5130 dropped. A duration of 0 keeps nothing.
    const struct {
        int position;
        int duration;
        bool kept;
    } cases[] = {
        {2530, 5400, true},  {61, 5400, true},   {60, 5400, false}, {30, 5400, false},
        {5129, 5400, true},  {5130, 5400, false}, {5400, 5400, false}, {90, 0, false},
    };
    const fs::path film = video("Film.mkv");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.position) + " of " + std::to_string(c.duration));
        // 100 of 200 s lies inside the range, so a position is stored before each case, and a
        // dropped one has something to forget.
        positions.remember(film, Seconds(100), Seconds(200));
        positions.remember(film, Seconds(c.position), Seconds(c.duration));
        // One outside the range also forgets what was kept before it.
        EXPECT_EQ(positions.position(film), c.kept ? std::optional<TimeUnit>(Seconds(c.position)) : std::nullopt);
    }
    positions.forget(film);
    EXPECT_EQ(positions.position(film), std::nullopt);
}

TEST_F(ResumePositionsTest, AChangedFileIsNotResumed) {
    const fs::path film = video("Film.mkv");
    positions.remember(film, Seconds(600), Seconds(3600));
    ASSERT_EQ(positions.position(film), Seconds(600));
    // The new content is longer than the old, so the file differs in size even if both writes fall
    // within the same clock tick.
    video("Film.mkv", "another cut of the film");
    EXPECT_EQ(positions.position(film), std::nullopt);
    // Another program reading the same state file sees what this one kept.
    const fs::path other = video("Other.mkv");
    positions.remember(other, Seconds(700), Seconds(3600));
    // A second object on the same state file has nothing in memory, so this value must have come
    // from disk.
    EXPECT_EQ(ResumePositions(positions.stateFile()).position(other), Seconds(700));
}

TEST_F(ResumePositionsTest, KeepsTheLastFiveHundredFiles) {
    std::vector<fs::path> files;
    // Two files more than the limit, so exactly two have to be dropped.
    for (std::size_t i = 0; i < ResumePositions::MAX_FILES + 2; ++i) {
        files.push_back(video("f" + std::to_string(i) + ".mkv"));
    }
    // The first one saved again is young again: the second and third go.
    for (std::size_t i = 0; i < files.size(); ++i) {
        positions.remember(files[i], Seconds(100), Seconds(1000));
        // By now files 0 to 5 are stored. Saving file 0 again makes it newer than file 5, so files
        // 1 and 2 are the oldest when the limit is passed at the end.
        if (i == 5) {
            positions.remember(files[0], Seconds(120), Seconds(1000));
        }
    }
    // The count is read from the file itself, which shows that dropped entries are gone from disk
    // too.
    const auto state = nlohmann::json::parse(test::readFile(positions.stateFile()));
    EXPECT_EQ(state.at("files").size(), ResumePositions::MAX_FILES);
    EXPECT_EQ(positions.position(files[0]), Seconds(120));
    EXPECT_EQ(positions.position(files[1]), std::nullopt);
    EXPECT_EQ(positions.position(files[2]), std::nullopt);
    EXPECT_EQ(positions.position(files[3]), Seconds(100));
    EXPECT_EQ(positions.position(files.back()), Seconds(100));
}

TEST_F(ResumePositionsTest, ADamagedFileIsSetAsideWithAWarning) {
    const fs::path film = video("Film.mkv");
    // The three kinds of damage are JSON cut short, valid JSON of the wrong shape and bytes that
    // are not JSON.
    for (const char* damage : {"{\"files\": [ {\"path\": ", "[1, 2, 3]", "\x01\x02garbage"}) {
        SCOPED_TRACE(damage);
        fs::create_directories(positions.stateFile().parent_path());
        std::ofstream(positions.stateFile(), std::ios::trunc) << damage;
        // A new capture for each pass keeps the earlier warnings out, so the count of one line
        // holds every time.
        test::LogCapture log(positions);
        EXPECT_EQ(positions.position(film), std::nullopt);
        fs::path aside = positions.stateFile();
        // Appending gives positions.json.damaged; replace_extension would have dropped the json
        // part.
        aside += ".damaged";
        EXPECT_EQ(test::readFile(aside), damage);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_THAT(log.lines()[0], ::testing::HasSubstr("damaged"));
        // And the next save starts afresh.
        positions.remember(film, Seconds(300), Seconds(3000));
        EXPECT_EQ(positions.position(film), Seconds(300));
        fs::remove(positions.stateFile());
    }
}

TEST_F(ResumePositionsTest, TheTrackerSavesWhilePlayingAndWhenTheMediaEnds) {
    const fs::path film = video("Film.mkv");
    PlaybackTracker tracker(positions);
    // Every time is passed in by hand, so the 30-second saving interval is tested without waiting.
    const auto t0 = PlaybackTracker::Clock::time_point{} + 1h;
    CastState state;
    state.connection = CastConnectionState::Connected;
    state.mediaState.playerState = CastPlayerState::Playing;
    state.mediaState.duration = Seconds(3600);

    // Changes the shared state and returns a copy of it: still connected and playing, only at
    // another position.
    auto at = [&](int seconds) {
        state.mediaState.currentTime = Seconds(seconds);
        return state;
    };
    tracker.begin(film, t0);
    // An end seen before the file played belongs to what played before.
    CastState idle;
    idle.connection = CastConnectionState::Connected;
    idle.mediaState.idleReason = "INTERRUPTED";
    // The tracker has not seen this file play yet, so an end reported now is not taken as its own.
    EXPECT_EQ(tracker.observe(idle, t0), std::nullopt);

    EXPECT_EQ(tracker.observe(at(100), t0 + 10s), std::nullopt);
    EXPECT_EQ(positions.position(film), std::nullopt) << "not saved before 30 s went by";
    tracker.observe(at(125), t0 + 30s);
    EXPECT_EQ(positions.position(film), Seconds(125));
    // Only 15 s have passed since the save at 30 s, so 125 stays. The next report comes 31 s after
    // that save and is written.
    tracker.observe(at(140), t0 + 45s);
    EXPECT_EQ(positions.position(film), Seconds(125));
    tracker.observe(at(160), t0 + 61s);
    EXPECT_EQ(positions.position(film), Seconds(160));

    // Stopped: the last position seen is kept.
    tracker.observe(at(170), t0 + 70s);
    CastState stopped = idle;
    stopped.mediaState.idleReason = "CANCELLED";
    EXPECT_EQ(tracker.observe(stopped, t0 + 71s), PlaybackEnd::Stopped);
    EXPECT_EQ(positions.position(film), Seconds(170));
    EXPECT_EQ(tracker.observe(stopped, t0 + 72s), std::nullopt) << "told once";

    // Played to its end: forgotten.
    tracker.begin(film, t0 + 100s);
    // 3590 of 3600 s is past the 95 percent limit of 3420 s. The 170 s left by the stop above must
    // also be gone after the end.
    tracker.observe(at(3590), t0 + 101s);
    CastState finished = idle;
    finished.mediaState.idleReason = "FINISHED";
    EXPECT_EQ(tracker.observe(finished, t0 + 102s), PlaybackEnd::Finished);
    EXPECT_EQ(positions.position(film), std::nullopt);

    // The connection gone counts as a stop.
    tracker.begin(film, t0 + 200s);
    tracker.observe(at(900), t0 + 201s);
    // A default-made state is not connected. The tracker then saves the last position it saw, 900
    // s, as it does for a stop.
    EXPECT_EQ(tracker.observe(CastState(), t0 + 202s), PlaybackEnd::Stopped);
    EXPECT_EQ(positions.position(film), Seconds(900));
}

}  // namespace
}  // namespace welmo
