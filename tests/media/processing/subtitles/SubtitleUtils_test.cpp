#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "welmo/media/processing/subtitles/SubtitleUtils.h"
#include "welmo/media/processing/subtitles/WebVttWriter.h"

namespace welmo {

// Reaches the private steps of the embedded-stream path.
class SubtitleUtilsTest : public ::testing::Test {
protected:
    static std::string findCommonTextPrefix(const std::vector<SubtitleEvent>& events) {
        return SubtitleUtils::_findCommonTextPrefix(events);
    }
    static void removeTextPrefix(std::vector<SubtitleEvent>& events) { SubtitleUtils::_removeTextPrefix(events); }
    static SubtitleEvent parseSsaEvent(std::string_view line) { return SubtitleUtils::_parseSsaEvent(line); }
    static std::vector<SubtitleEvent> rawSsaToEvents(std::string_view raw) {
        return SubtitleUtils::_convertRawSsaToEvents(raw);
    }

    static std::vector<SubtitleEvent> withTexts(const std::vector<std::string>& texts) {
        std::vector<SubtitleEvent> events;
        for (const auto& text : texts) {
            events.push_back({"0", 0, 1000, text});
        }
        return events;
    }
};

namespace {

struct PrefixCase {
    std::vector<std::string> texts;
    std::string common;
    std::vector<std::string> after;
};

TEST_F(SubtitleUtilsTest, RemovesTheCommonPrefixUpToItsLastComma) {
    const std::vector<PrefixCase> cases = {
        {{"Default,,0,0,0,,Hello", "Default,,0,0,0,,World"}, "Default,,0,0,0,,", {"Hello", "World"}},
        {{"Default,,0,0,0,,- Hi", "Default,,0,0,0,,- Yo"}, "Default,,0,0,0,,- ", {"- Hi", "- Yo"}},
        {{"Default,Anna,0,0,0,,Hi", "Default,Bert,0,0,0,,Yo"}, "Default,", {"Anna,0,0,0,,Hi", "Bert,0,0,0,,Yo"}},
        {{"Default,,0,0,0,,Hi", "Sign,,0,0,0,,Yo"}, "", {"Default,,0,0,0,,Hi", "Sign,,0,0,0,,Yo"}},
        {{"Default,,0,0,0,,Hi", "DefaultAlt,,0,0,0,,Yo"}, "Default", {"Default,,0,0,0,,Hi", "DefaultAlt,,0,0,0,,Yo"}},
        // One event: its own text is the common prefix, so everything up to its last comma goes.
        {{"Default,,0,0,0,,Well, then"}, "Default,,0,0,0,,Well, then", {" then"}},
        {{}, "", {}},
        {{"Default,,0,0,0,,Same", "Default,,0,0,0,,Same"}, "Default,,0,0,0,,Same", {"Same", "Same"}},
    };
    for (const auto& c : cases) {
        std::vector<SubtitleEvent> events = withTexts(c.texts);
        EXPECT_EQ(findCommonTextPrefix(events), c.common);
        removeTextPrefix(events);
        std::vector<std::string> after;
        for (const auto& event : events) {
            after.push_back(event.text);
        }
        EXPECT_EQ(after, c.after) << c.common;
    }
}

TEST_F(SubtitleUtilsTest, ParsesEventLines) {
    const SubtitleEvent event = parseSsaEvent("Dialogue: 0,0:01:02.50,0:01:04.00,Default,,0,0,0,,Hi, you, there");
    EXPECT_EQ(event.layer, "0");
    EXPECT_EQ(event.start, 62500);
    EXPECT_EQ(event.end, 64000);
    EXPECT_EQ(event.text, "Default,,0,0,0,,Hi, you, there");

    for (const char* bad : {"Dialogue: 0,0:00:01.00", "Dialogue: 0,0:00:01.00,0:00:02.00", "Dialogue: ",
                            "Dialogue: 0,1.00,0:00:02.00,Default,,0,0,0,,x"}) {
        EXPECT_THROW(parseSsaEvent(bad), std::invalid_argument) << bad;
    }
}

TEST_F(SubtitleUtilsTest, JoinsContinuationLinesIntoEvents) {
    // A continuation line, an empty line inside an event, and all three kinds of line end.
    const std::string raw =
        "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Hello\n"
        "World\r\n"
        "Dialogue: 0,0:00:03.00,0:00:04.50,Default,,0,0,0,,One, two\r"
        "\r\n"
        "Three\n"
        "Dialogue: 1,0:01:02.50,0:01:03.00,Default,,0,0,0,,{\\i1}Caf\xC3\xA9{\\i0} \\N< ok >";
    const std::vector<SubtitleEvent> events = rawSsaToEvents(raw);
    ASSERT_EQ(events.size(), 3U);
    const std::vector<SubtitleEvent> expected = {
        {"0", 1000, 2000, "Hello\\NWorld"},
        {"0", 3000, 4500, "One, two\\N\\NThree"},
        {"1", 62500, 63000, "{\\i1}Caf\xC3\xA9{\\i0} \\N< ok >"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(events[i].layer, expected[i].layer) << i;
        EXPECT_EQ(events[i].start, expected[i].start) << i;
        EXPECT_EQ(events[i].end, expected[i].end) << i;
        EXPECT_EQ(events[i].text, expected[i].text) << i;
    }
    EXPECT_EQ(writeWebVtt(events),
              "WEBVTT\n\n"
              "1\n00:00:01.000 --> 00:00:02.000\nHello\nWorld\n\n"
              "2\n00:00:03.000 --> 00:00:04.500\nOne, two\nThree\n\n"
              "3\n00:01:02.500 --> 00:01:03.000\n<i>Caf\xC3\xA9</i>\n&lt; ok &gt;\n\n");
    EXPECT_TRUE(rawSsaToEvents("").empty());
    EXPECT_THROW(rawSsaToEvents("Dialogue: broken\n"), std::invalid_argument);
}

}  // namespace
}  // namespace welmo
