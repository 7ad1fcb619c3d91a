/*
 * Tests the logging set-up and its rotating file sink by writing records and reading the files
 * back. Logging state belongs to the process, so the fixture names the thread before a test and
 * resets logging after it, and tests that change the set-up midway call reset() themselves. The
 * last tests build a RotatingFileSink directly, with small limits that make rotation easy to
 * count.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/pattern_formatter.h>

#include "support/Files.h"
#include "support/Process.h"
#include "welmo/utils/Loggable.h"
#include "welmo/utils/Logging.h"
#include "welmo/utils/RotatingFileSink.h"

namespace welmo {
namespace {

namespace fs = std::filesystem;

using test::lines;
using test::readFile;

struct Sample : Loggable {};

class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override { logging::setThreadName("main"); }
    void TearDown() override { logging::reset(); }
    test::ScratchDir dir;
    fs::path logFile = dir.path() / "welmo.log";
};

TEST_F(LoggingTest, WritesTheLineFormatWithPaddedLevelsAndNoDebug) {
    logging::configure(logFile, false);
    Sample sample;
    char before[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(before, sizeof before, "%d/%m/%Y %I:%M:%S %p", std::localtime(&now));
    sample.log()->debug("never written");
    sample.log()->info("an info");
    sample.log()->warn("a warning");
    sample.log()->error("an error");
    sample.log()->critical("a critical");
    // Joined at once, so this last record is complete before the file is read.
    std::thread([&] { sample.log()->info("from {}", "elsewhere"); }).join();

    const auto written = lines(readFile(logFile));
    // Six records are logged, but the debug one is dropped.
    ASSERT_EQ(written.size(), 5u) << readFile(logFile);
    const std::string name = sample.loggerName();
    const std::string expected[] = {
        "[main][INFO    ][" + name + "]: an info",      "[main][WARNING ][" + name + "]: a warning",
        "[main][ERROR   ][" + name + "]: an error",     "[main][CRITICAL][" + name + "]: a critical",
    };
    // Group 4 is the hour and group 8 the rest of the line after the stamp.
    const std::regex stamp(R"(^\[(\d\d)/(\d\d)/(\d{4}) (\d\d):(\d\d):(\d\d) (AM|PM)\](.*)$)");
    for (std::size_t i = 0; i < written.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(written[i], match, stamp)) << written[i];
        const int hour = std::stoi(match[4]);
        EXPECT_TRUE(hour >= 1 && hour <= 12) << written[i];
        if (i < 4) {
            EXPECT_EQ(match[8], expected[i]);
        } else {
            // An unnamed thread still gets a stable name of its own.
            EXPECT_TRUE(std::regex_match(std::string(match[8]), std::regex(R"(\[thread-\d+\]\[INFO    \]\[.*\]: from elsewhere)")))
                << written[i];
        }
    }
    // Local time, to the second (allow the clock to tick once while logging).
    const std::string first = written[0].substr(1, 22);
    // The 22 characters cut out above are the stamp without its brackets: 10 for the date, 8 for
    // the time, 2 for AM or PM and 2 spaces.
    const std::time_t later = now + 1;
    char after[32];
    std::strftime(after, sizeof after, "%d/%m/%Y %I:%M:%S %p", std::localtime(&later));
    EXPECT_TRUE(first == before || first == after) << first << " vs " << before;
}

TEST_F(LoggingTest, StandardErrorOnlyInDebugMode) {
    for (const bool debug : {false, true}) {
        // Clears the set-up of the pass before, so `debug` alone decides where this record goes.
        logging::reset();
        ::testing::internal::CaptureStderr();
        logging::configure(logFile, debug);
        Sample().log()->warn("debug={}", debug);
        const std::string err = ::testing::internal::GetCapturedStderr();
        const auto fileLines = lines(readFile(logFile));
        ASSERT_FALSE(fileLines.empty());
        if (debug) {
            // The file still holds the line of the first pass, so only its last line is compared.
            EXPECT_EQ(err, fileLines.back() + "\n");
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

TEST_F(LoggingTest, WarningsBeforeConfigureAreWrittenOutFirst) {
    logging::reset();
    Sample sample;
    sample.log()->info("lost: there is no log file yet");
    sample.log()->warn("kept for later");
    logging::configure(logFile, false);
    sample.log()->info("after");
    const auto written = lines(readFile(logFile));
    // The early info is gone, and the kept warning comes before the record logged after
    // configure().
    ASSERT_EQ(written.size(), 2u) << readFile(logFile);
    EXPECT_NE(written[0].find("[WARNING ]"), std::string::npos);
    EXPECT_NE(written[0].find("]: kept for later"), std::string::npos);
    EXPECT_NE(written[1].find("]: after"), std::string::npos);
}

TEST_F(LoggingTest, RotatesWhenTheNextRecordWouldReachTheLimit) {
    // Measure one formatted record, then fill the file so that it ends one byte short of the limit.
    const fs::path probe = dir.path() / "probe.log";
    logging::configure(probe, false);
    Sample sample;
    sample.log()->info("record");
    const std::size_t recordSize = fs::file_size(probe);
    logging::reset();

    // With a limit of 5,000,000 and a record of 80 bytes, for example, the prefill is 4,999,919
    // bytes and the first record brings the file to 4,999,999. The same Sample logs both times, so
    // its name and the fixed-width stamp keep the record size equal.
    const std::size_t prefill = logging::LOG_MAX_BYTES - recordSize - 1;
    std::ofstream(logFile, std::ios::binary) << std::string(prefill, 'x');
    logging::configure(logFile, false);
    sample.log()->info("record");
    EXPECT_EQ(fs::file_size(logFile), logging::LOG_MAX_BYTES - 1);
    EXPECT_FALSE(fs::exists(logFile.string() + ".1"));
    sample.log()->info("record");  // would reach 5,000,000: rotate first
    EXPECT_EQ(fs::file_size(logFile.string() + ".1"), logging::LOG_MAX_BYTES - 1);
    EXPECT_EQ(fs::file_size(logFile), recordSize);
}

TEST(RotatingFileSink, KeepsThreeBackupsInOrder) {
    test::ScratchDir dir;
    const fs::path path = dir.path() / "app.log";
    auto sink = std::make_shared<logging::RotatingFileSink>(path, 20, 3);
    // Message and newline only, which makes the byte counts exact.
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "\n"));
    spdlog::logger logger("rotation", sink);
    for (int i = 10; i < 40; ++i) {
        logger.info("line {}", i);  // 8 bytes each: two records per file
    }
    std::vector<std::string> present;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        present.push_back(entry.path().filename().string());
    }
    std::sort(present.begin(), present.end());
    EXPECT_EQ(present, (std::vector<std::string>{"app.log", "app.log.1", "app.log.2", "app.log.3"}));
    EXPECT_EQ(readFile(path.string() + ".3"), "line 32\nline 33\n");
    EXPECT_EQ(readFile(path.string() + ".2"), "line 34\nline 35\n");
    EXPECT_EQ(readFile(path.string() + ".1"), "line 36\nline 37\n");
    EXPECT_EQ(readFile(path), "line 38\nline 39\n");
}

TEST(RotatingFileSink, AppendsToAnExistingFileAndNeverRotatesAnEmptyOne) {
    test::ScratchDir dir;
    const fs::path path = dir.path() / "app.log";
    std::ofstream(path) << "old\n";
    // The limit is 10 bytes: "old" and "a" with their newlines make 6, so both fit.
    auto sink = std::make_shared<logging::RotatingFileSink>(path, 10, 3);
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "\n"));
    spdlog::logger logger("append", sink);
    logger.info("a");
    EXPECT_EQ(readFile(path), "old\na\n");
    logger.info("a record longer than the limit");  // rotates the old content away
    // The record before this one, 31 bytes, went whole into a fresh file despite the limit. This
    // one rotates it out and moves the old content on to .2; with only two rotations, .3 does not
    // appear.
    logger.info("another record longer than the limit");
    EXPECT_EQ(readFile(path.string() + ".2"), "old\na\n");
    EXPECT_EQ(readFile(path.string() + ".1"), "a record longer than the limit\n");
    EXPECT_EQ(readFile(path), "another record longer than the limit\n");
    EXPECT_FALSE(fs::exists(path.string() + ".3"));
}

}  // namespace
}  // namespace welmo
