/*
 * Drives the text side of subtitle conversion with tables of input and expected output. The tests
 * cover SSA markup rendered as WebVTT cue text, angle brackets hidden from a tag reader and put
 * back, SSA timestamps, the WebVTT writer, and the way bytes in several encodings become UTF-8.
 * Each test calls free functions on strings it builds itself, so the tests share no state and can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "welmo/media/processing/subtitles/SubtitleEvent.h"
#include "welmo/media/processing/subtitles/SubtitleMarkup.h"
#include "welmo/media/processing/subtitles/TextEncoding.h"
#include "welmo/media/processing/subtitles/WebVttWriter.h"

namespace welmo {
namespace {

struct MarkupCase {
    std::string ssa;
    std::string vtt;
};

TEST(SubtitleMarkupTest, RendersSsaTextAsWebVttCueText) {
    // Tags have to nest in the output though SSA codes switch freely. In
    // "{\\b1}x{\\i1}y{\\b0}z{\\i0}", bold ends while italic is still on, so both tags are closed
    // and italic is opened again for "z". A tag still open at the end is closed there. Runs of
    // line breaks collapse into one and blanks at line edges go, because an empty line would end a
    // WebVTT cue. Text in drawing mode, between \\p1 and \\p0, is dropped.
    const std::vector<MarkupCase> cases = {
        {"{\\i1}Two{\\i0} lines", "<i>Two</i> lines"},
        {"a < b & c > d --> e", "a &lt; b &amp; c &gt; d --&gt; e"},
        {"&amp; stays text", "&amp;amp; stays text"},
        {"{\\b1}x{\\i1}y{\\b0}z{\\i0}", "<b>x<i>y</i></b><i>z</i>"},
        {"{\\b700}bold{\\b400} not", "<b>bold</b> not"},
        {"{\\u1}under{\\r}plain", "<u>under</u>plain"},
        {"{\\i1}open to the end", "<i>open to the end</i>"},
        {"{\\bord2\\blur3\\be1\\iclip(0,0,1,1)}plain", "plain"},
        {"{\\an8\\pos(10,20)\\c&H00FF00&\\fnArial}top", "top"},
        {"one\\Ntwo\\nthree", "one\ntwo\nthree"},
        {"one\\N\\N  \\Ntwo", "one\ntwo"},
        {"{\\i1}a\\N{\\i0}b", "<i>a</i>\nb"},
        {"a\\hb", "a\u00A0b"},
        {"{not closed", "{not closed"},
        {"\\{braces\\} kept", "{braces} kept"},
        {"{\\an8}  indented\\N  {\\i1}  too", "indented\n<i>too</i>"},
        {"{\\p1}m 0 0 l 100 0 100 100{\\p0}Sign", "Sign"},
        {"{\\pos(1,2)}keep", "keep"},
        {"back\\slash", "back\\slash"},
        {"  {\\i1}  {\\i0}\\N ", ""},
        {"Über – 日本語", "Über – 日本語"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(renderSsaText(c.ssa), c.vtt) << c.ssa;
    }
}

// '<' marks the text angles that remain after the round trip, '#' those hidden from the reader.
TEST(SubtitleMarkupTest, HidesTheAnglesThatStartNoTag) {
    // Each text has two expectations because the syntaxes disagree on what starts a tag: "<s>" and
    // an unfinished "<b" are hidden for SubRip but stay for Html.
    struct Case {
        std::string text;
        std::string subRip;
        std::string html;
    };
    const std::vector<Case> cases = {
        {"a < b && c > d", "a # b && c > d", "a # b && c > d"},
        {"<i>i</i><B>b</B><u>u</u>", "<i>i</i><B>b</B><u>u</u>", "<i>i</i><B>b</B><u>u</u>"},
        {"<font color=\"red\">r</font><FONT>f</Font>", "<font color=\"red\">r</font><FONT>f</Font>",
         "<font color=\"red\">r</font><FONT>f</Font>"},
        {"< i>x</ i>", "# i>x#/ i>", "# i>x</ i>"},
        {"<s>x</s><br><p>", "#s>x#/s>#br>#p>", "<s>x</s><br><p>"},
        {"<fontx>y<font color=a<b>", "#fontx>y#font color=a<b>", "<fontx>y<font color=a<b>"},
        {"1<2 <3 <!-- c --> <", "1#2 #3 #!-- c --> #", "1#2 #3 <!-- c --> #"},
        {"<b", "#b", "<b"},
    };
    // A lone '<' is no tag in either syntax: what it becomes is the stand-in.
    const std::string standIn = hideTextAngles("<", TagSyntax::SubRip);
    ASSERT_EQ(standIn.find('<'), std::string::npos);
    for (const Case& c : cases) {
        for (const auto& [syntax, expected] : {std::pair{TagSyntax::SubRip, c.subRip}, std::pair{TagSyntax::Html, c.html}}) {
            std::string hidden = hideTextAngles(c.text, syntax);
            std::string shown = hidden;
            std::size_t pos = 0;
            while ((pos = shown.find(standIn, pos)) != std::string::npos) {
                shown.replace(pos, standIn.size(), "#");
            }
            EXPECT_EQ(shown, expected) << c.text;
            // Restoring has to give back the input byte for byte, whichever angles were hidden.
            restoreTextAngles(hidden);
            EXPECT_EQ(hidden, c.text);
        }
    }
    // A stand-in already in the text does not become a '<'.
    std::string text = hideTextAngles("a" + standIn + "b", TagSyntax::SubRip);
    restoreTextAngles(text);
    EXPECT_EQ(text, "ab");
}

TEST(SubtitleEventTest, ParsesSsaTimestamps) {
    // Results are in milliseconds and the fraction counts hundredths: "0:01:02.50" is 62 seconds
    // and 50 hundredths, so 62500. The hour may have more than one digit.
    EXPECT_EQ(parseSsaTimestamp("0:01:02.50"), 62500);
    EXPECT_EQ(parseSsaTimestamp("0:00:00.00"), 0);
    EXPECT_EQ(parseSsaTimestamp("1:00:00.01"), 3600010);
    EXPECT_EQ(parseSsaTimestamp("12:34:56.78"), 45296780);
    // The whole text has to match the form. Exactly two fraction digits are taken, minutes stop at
    // 59, and a sign, a trailing character or a comma as separator is refused.
    for (const char* bad : {"", "0:01:02", "0:01:02.5", "0:01:02.500", "a:01:02.50", "0:61:00.00", "0:01:02.50x",
                            "0,01,02.50", "-0:01:02.50"}) {
        EXPECT_THROW(parseSsaTimestamp(bad), std::invalid_argument) << bad;
    }
}

TEST(WebVttWriterTest, WritesHeaderTimingsAndEscapedCues) {
    // Six events give three cues, numbered by what is written and not by their place in the list.
    // A start of -40 is raised to 0. Events that end at or before their start are left out, and so
    // is one whose markup renders to nothing. 360000000 ms is 100 hours, so the hour field grows
    // to three digits.
    const std::vector<SubtitleEvent> events = {
        {"0", -40, 900, "starts before zero"},
        {"0", 1000, 2500, "Hello, <world> & co"},
        {"0", 2500, 2500, "lasts nothing"},
        {"0", 3000, 2000, "ends before it starts"},
        {"0", 3000, 4000, "{\\an8}\\N"},
        {"0", 360000000, 360000001, "{\\i1}after 100 hours"},
    };
    EXPECT_EQ(writeWebVtt(events),
              "WEBVTT\n\n"
              "1\n00:00:00.000 --> 00:00:00.900\nstarts before zero\n\n"
              "2\n00:00:01.000 --> 00:00:02.500\nHello, &lt;world&gt; &amp; co\n\n"
              "3\n100:00:00.000 --> 100:00:00.001\n<i>after 100 hours</i>\n\n");
    EXPECT_EQ(writeWebVtt({}), "WEBVTT\n\n");
}

TEST(TextEncodingTest, ValidatesUtf8) {
    // An empty text and one with a byte-order mark both count as valid.
    for (const char* good : {"", "plain", "Caf\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBB\xBFx"}) {
        EXPECT_TRUE(isValidUtf8(good)) << good;
    }
    // Overlong, surrogate, past U+10FFFF, truncated, stray continuation, Latin-1.
    for (const char* bad : {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80",
                            "Caf\xE9"}) {
        EXPECT_FALSE(isValidUtf8(bad)) << bad;
    }
    // The literal is split after \xE9 and \x82 because a hex escape would take the following 'b'
    // or 'c' as another digit. The lone E9 and the cut-off pair E2 82 are removed, while the
    // letters after them stay.
    EXPECT_EQ(dropInvalidUtf8("a\xE9" "b\xE2\x82" "c\xE2\x82\xAC"), "abc\xE2\x82\xAC");
}

TEST(TextEncodingTest, ConvertsSubtitleTextToUtf8) {
    struct Case {
        std::string bytes;
        std::string utf8;
    };
    // Line ends come through unchanged and byte-order marks are dropped. The UTF-16 entry passes
    // its length, 12, since its zero bytes would otherwise end the string early.
    const std::vector<Case> cases = {
        {"plain ASCII\n", "plain ASCII\n"},
        {"\xEF\xBB\xBF" "Caf\xC3\xA9\n", "Caf\xC3\xA9\n"},
        {"Caf\xC3\xA9 \xE2\x80\x93 \xE6\x97\xA5\n", "Caf\xC3\xA9 \xE2\x80\x93 \xE6\x97\xA5\n"},
        // Windows-1252, detected or by fallback.
        {"1\r\n00:00:01,000 --> 00:00:02,000\r\nLe caf\xE9 est pr\xEAt, cr\xE8me fra\xEE" "che \xE0 5 \x80\r\n",
         "1\r\n00:00:01,000 --> 00:00:02,000\r\nLe caf\xC3\xA9 est pr\xC3\xAAt, cr\xC3\xA8me fra\xC3\xAE"
         "che \xC3\xA0 5 \xE2\x82\xAC\r\n"},
        // A code page uchardet tells apart: Greek, ISO-8859-7.
        {"1\n00:00:01,000 --> 00:00:02,000\n\xC1\xF5\xF4\xFC \xE5\xDF\xED\xE1\xE9 \xE5\xEB\xEB\xE7\xED\xE9\xEA\xDC\n",
         "1\n00:00:01,000 --> 00:00:02,000\n\u0391\u03C5\u03C4\u03CC \u03B5\u03AF\u03BD\u03B1\u03B9 "
         "\u03B5\u03BB\u03BB\u03B7\u03BD\u03B9\u03BA\u03AC\n"},
        // UTF-16 with its byte-order mark.
        {std::string("\xFF\xFE" "C\0a\0f\0\xE9\0\n\0", 12), "Caf\xC3\xA9\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(subtitleTextToUtf8(c.bytes), c.utf8) << c.bytes;
    }
    // Six bytes give five characters: 0x81 has no character in Windows-1252 and is dropped.
    EXPECT_EQ(windows1252ToUtf8("\x80\x81\x8A\x9F\xA0\xFF"), "\xE2\x82\xAC\xC5\xA0\xC5\xB8\xC2\xA0\xC3\xBF");
}

}  // namespace
}  // namespace welmo
