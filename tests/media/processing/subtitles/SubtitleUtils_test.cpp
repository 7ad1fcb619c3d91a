/*
 * Follows SSA event lines, as an embedded subtitle stream delivers them, into timed events and on
 * to a WebVTT document. The fixture opens two private steps to the tests: one parses a single
 * line, the other cuts a whole block into events and joins continuation lines first. The events
 * keep their SSA markup, which is rendered only when the last test hands them to writeWebVtt.
 */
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
    // TEST_F bodies are classes derived from this one, and friendship is not inherited, so the
    // private functions are reached through these forwarders. The class stands outside the unnamed
    // namespace because one inside would be a different type from a friend declared in welmo.
    static SubtitleEvent parseSsaEvent(std::string_view line) { return SubtitleUtils::_parseSsaEvent(line); }
    static std::vector<SubtitleEvent> rawSsaToEvents(std::string_view raw) {
        return SubtitleUtils::_convertRawSsaToEvents(raw);
    }
};

namespace {

struct FieldCase {
    std::string name;
    std::vector<std::string> lines;  // the event lines after "Dialogue: 0,0:00:01.00,0:00:02.00,"
    std::vector<std::string> texts;
};

// The fields before the text end at the first nine commas of each event line, whatever the other
// events hold; the text keeps its own commas.
TEST_F(SubtitleUtilsTest, SplitsEachEventAtItsOwnFieldCommas) {
    // The fixed start of each line brings three of the nine commas and the entry brings six before
    // its text. "Default,,0,0,0,,,," therefore leaves ",," as text, and "Default,,0,0,0,," leaves
    // an empty text that still counts as an event.
    const std::vector<FieldCase> cases = {
        {"same style", {"Default,,0,0,0,,Hello", "Default,,0,0,0,,World"}, {"Hello", "World"}},
        {"two styles", {"Default,,0,0,0,,Plain line", "Kara,,0,0,0,,Karaoke line"}, {"Plain line", "Karaoke line"}},
        {"one cue", {"Default,,0,0,0,,Hello, world"}, {"Hello, world"}},
        {"all begin alike", {"Default,,0,0,0,,Well, one", "Default,,0,0,0,,Well, two, three"},
         {"Well, one", "Well, two, three"}},
        {"same text", {"Default,,0,0,0,,Same", "Default,,0,0,0,,Same"}, {"Same", "Same"}},
        {"dash", {"Default,,0,0,0,,- Hi", "Default,,0,0,0,,- Yo"}, {"- Hi", "- Yo"}},
        {"names", {"Default,Anna,0,0,0,,Hi", "Default,Bert,0,0,0,,Yo"}, {"Hi", "Yo"}},
        {"style names share a start", {"Default,,0,0,0,,Hi", "DefaultAlt,,0,0,0,,Yo"}, {"Hi", "Yo"}},
        {"margins and effect", {"Sign,Narrator,0010,0020,0030,Banner;5;0;1,Text, after, all"}, {"Text, after, all"}},
        {"empty text and only commas", {"Default,,0,0,0,,", "Default,,0,0,0,,,,"}, {"", ",,"}},
        {"override block with commas", {"Default,,0,0,0,,{\\pos(10,20)}At, a place"}, {"{\\pos(10,20)}At, a place"}},
    };
    for (const auto& c : cases) {
        std::string raw;
        for (const auto& line : c.lines) {
            raw += "Dialogue: 0,0:00:01.00,0:00:02.00," + line + "\n";
        }
        std::vector<std::string> texts;
        for (const SubtitleEvent& event : rawSsaToEvents(raw)) {
            texts.push_back(event.text);
        }
        // Comparing whole lists also catches an event that was lost or split in two.
        EXPECT_EQ(texts, c.texts) << c.name;
    }
}

TEST_F(SubtitleUtilsTest, ParsesEventLines) {
    const SubtitleEvent event = parseSsaEvent("Dialogue: 0,0:01:02.50,0:01:04.00,Default,,0,0,0,,Hi, you, there");
    EXPECT_EQ(event.layer, "0");
    EXPECT_EQ(event.start, 62500);
    EXPECT_EQ(event.end, 64000);
    EXPECT_EQ(event.text, "Hi, you, there");

    // The entries fail for different reasons: too few commas, a prefix other than "Dialogue: ", or
    // a start time in the wrong form. The "Dialog: " line has its nine commas and good times, so
    // the prefix alone makes it fail.
    for (const char* bad : {"Dialogue: 0,0:00:01.00", "Dialogue: 0,0:00:01.00,0:00:02.00", "Dialogue: ",
                            "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0", "Dialog: 0,0:00:01.00,0:00:02.00,,,0,0,0,,x",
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
    // In the second event "\r" ends "One, two" and the following "\r\n" is an empty line, so the
    // text gets two \\N in a row. The last event has no line end and still has to come out.
    const std::vector<SubtitleEvent> events = rawSsaToEvents(raw);
    // The loop below indexes by the expected list, so a wrong count has to stop the test here.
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
    // The doubled \\N of the second event becomes one line break, as a blank line would end the
    // cue, and the blank before \\N in the third is trimmed.
    EXPECT_EQ(writeWebVtt(events),
              "WEBVTT\n\n"
              "1\n00:00:01.000 --> 00:00:02.000\nHello\nWorld\n\n"
              "2\n00:00:03.000 --> 00:00:04.500\nOne, two\nThree\n\n"
              "3\n00:01:02.500 --> 00:01:03.000\n<i>Caf\xC3\xA9</i>\n&lt; ok &gt;\n\n");
    EXPECT_TRUE(rawSsaToEvents("").empty());
    // One malformed line fails the whole block; it is not skipped.
    EXPECT_THROW(rawSsaToEvents("Dialogue: broken\n"), std::invalid_argument);
}

}  // namespace
}  // namespace welmo
