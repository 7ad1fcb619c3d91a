/*
 * Runs subtitle files through SubtitleUtils and compares the WebVTT that comes out with expected
 * cues, or checks how a conversion fails. Each test makes its own storage folder and converter,
 * converts into the folder's subtitles.vtt and reads that file back. Because successive
 * conversions share this one output path, several tests convert a good file first and then check
 * that a later call either replaces it or leaves it untouched. Input comes from stored sample
 * files or is written on the spot, with encodeAs turning UTF-8 literals into legacy code pages for
 * the charset tests.
 */
#include <iconv.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "media/processing/subtitles/SubtitleVttCheck.h"
#include "support/MediaFixtures.h"
#include "support/SmallDisk.h"
#include "welmo/media/processing/subtitles/SubtitleException.h"
#include "welmo/media/processing/subtitles/SubtitleUtils.h"

namespace welmo {
namespace {

namespace fs = std::filesystem;
using test::readText;
using test::readValidVtt;
using test::subtitleData;
using test::VttCue;

// Compared with EXPECT_STREQ, so it must match the exception text character for character;
// rewording the message in the converter means changing it here too.
constexpr const char* UNDETECTABLE = "Could not detect subtitle format or content malformed!";

struct FormatCase {
    std::string file;
    // Expected cues in output order, with times in milliseconds and text as it stands in the
    // WebVTT, so markup characters are already escaped: a plain '<' is written as &lt; here.
    std::vector<VttCue> cues;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// FormatCase. Without it a failing case would be printed as raw bytes instead of its file name.
std::ostream& operator<<(std::ostream& out, const FormatCase& c) { return out << c.file; }

class SubtitleFileFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(SubtitleFileFormatTest, ConvertsToValidWebVtt) {
    const test::TempDir storage;
    SubtitleUtils utils(storage.path());
    const fs::path output = utils.convertToVtt(subtitleData(GetParam().file));
    EXPECT_EQ(output, storage.path() / "subtitles.vtt");
    const std::vector<VttCue> cues = readValidVtt(output);
    // The fatal check guards the loop below: with differing counts, indexing both lists by i could
    // run past the end of the shorter one.
    ASSERT_EQ(cues.size(), GetParam().cues.size());
    for (std::size_t i = 0; i < cues.size(); ++i) {
        // Times are compared exactly, with no tolerance, so rounding matters for formats that
        // count frames: 25 frames at 23.976 per second last 1042.7 ms, which has to come out as
        // 1043.
        EXPECT_EQ(cues[i].start, GetParam().cues[i].start) << "cue " << i;
        EXPECT_EQ(cues[i].end, GetParam().cues[i].end) << "cue " << i;
        EXPECT_EQ(cues[i].text, GetParam().cues[i].text) << "cue " << i;
    }
}

// MicroDVD counts frames, at 23.976 per second when the file does not say; its last cue has no
// end and is shown for five seconds.
INSTANTIATE_TEST_SUITE_P(
    Formats, SubtitleFileFormatTest,
    ::testing::Values(
        FormatCase{"subrip.srt",
                   {{1000, 2500, "Hello, world"},
                    {3000, 4000, "<i>Two</i> lines\n1 &lt; 2 &amp; 3 &gt; 2"},
                    {62500, 64000, "\xC3\x9C" "ber Stra\xC3\x9F" "e \xE2\x80\x93 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"}}},
        FormatCase{"webvtt.vtt", {{1000, 2500, "Hello, world"}, {3000, 4000, "<b>Bold</b> &amp; plain"}}},
        FormatCase{"ssa.ass", {{1000, 2500, "Hello, world"}, {3000, 4000, "<i>Two</i> lines\nwith colour"}}},
        FormatCase{"microdvd.sub",
                   {{1043, 2586, "Hello, world"}, {3128, 4171, "<i>Two</i>\nlines"}, {64648, 69648, "Three"}}},
        FormatCase{"sami.smi", {{1000, 2500, "Hello, world"}, {3000, 4000, "<i>Two</i> lines\nsecond"}}},
        FormatCase{"subviewer.sub", {{1000, 2500, "Hello, world"}, {3000, 4000, "Two lines\nsecond"}}},
        FormatCase{"mpl2.txt", {{1000, 2500, "Hello, world"}, {3000, 4000, "<i>Two</i>\nlines"}, {62000, 64000, "Three"}}},
        FormatCase{"bom.srt", {{1000, 2000, "With a BOM"}}},
        FormatCase{"windows1252.srt", {{1000, 2000, "Caf\xC3\xA9 cr\xC3\xA8me \xE2\x82\xAC 5"}}},
        // A '<' that starts no tag of the format is text, and no cue after it is lost.
        FormatCase{"angles.srt",
                   {{1000, 2000, "a &lt; b &amp;&amp; c &gt; d"},
                    {3000, 4000, "x &lt;3 y, 1&lt;2 and 3&gt;2"},
                    {5000, 6000, "<i>it</i> <b>B</b> <u>u</u> red"},
                    {7000, 8000, "&lt; i&gt;not a tag&lt;/ i&gt; &lt;sarcasm&gt;yes&lt;/sarcasm&gt;"}}},
        FormatCase{"angles.sub",
                   {{1043, 2086, "a &lt; b &amp;&amp; c &gt; d"},
                    {3128, 4171, "<i>x &lt;3 y</i>\n1&lt;2 and 3&gt;2"},
                    {5214, 6257, "&lt;b&gt;not a tag&lt;/b&gt;"}}},
        FormatCase{"angles.smi",
                   {{1000, 2000, "a &lt; b &amp;&amp; c &gt; d"},
                    {3000, 4000, "<i>x</i> &lt;3 y, 1&lt;2"},
                    {5000, 6000, "one\ntwo &gt; one"}}}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores and must be unique within the
        // suite. Keeping the extension separates files with the same stem: angles.srt becomes
        // angles_srt and angles.sub becomes angles_sub.
        std::string name = info.param.file;
        for (char& c : name) {
            // The cast is needed because std::isalnum is undefined for negative values, which a
            // plain char can hold.
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

// One good conversion comes first so that there is an output to lose. Each refused input must then
// throw the undetectable error and leave that output's text as it was.
TEST(SubtitleConversionTest, RefusesWhatIsNotSubtitlesAndKeepsThePreviousOutput) {
    const test::TempDir storage;
    SubtitleUtils utils(storage.path());
    const fs::path output = utils.convertToVtt(subtitleData("bom.srt"));
    const std::string previous = readText(output);

    const fs::path empty = storage / "empty.srt";
    test::writeFile(empty, "");
    // A correct WebVTT header with no cue after it is refused just like an empty file.
    const fs::path headerOnly = storage / "header-only.vtt";
    test::writeFile(headerOnly, "WEBVTT\n\n");
    for (const fs::path& file : {subtitleData("garbage.bin"), subtitleData("prose.txt"), empty, headerOnly}) {
        try {
            utils.convertToVtt(file);
            // Reached only if nothing was thrown. It records a failure without leaving the test,
            // so the remaining files are still tried.
            ADD_FAILURE() << "converted " << file;
        } catch (const SubtitleException& e) {
            EXPECT_STREQ(e.what(), UNDETECTABLE) << file;
        }
        EXPECT_EQ(readText(output), previous) << file;
    }
}

TEST(SubtitleConversionTest, EachConversionReplacesTheOutput) {
    const test::TempDir storage;
    SubtitleUtils utils(storage.path());
    const fs::path first = utils.convertToVtt(subtitleData("subrip.srt"));
    const fs::path second = utils.convertToVtt(subtitleData("bom.srt"));
    EXPECT_EQ(first, second);
    const std::vector<VttCue> cues = test::parseVtt(readText(second));
    ASSERT_EQ(cues.size(), 1U);
    EXPECT_EQ(cues[0].text, "With a BOM");
    // Counts the folder's entries, so a temporary file left behind by either conversion would
    // raise the result above 1.
    EXPECT_EQ(std::distance(fs::directory_iterator(storage.path()), fs::directory_iterator()), 1)
        << "only subtitles.vtt is left in the storage folder";
}

// The run folder on a disk that is full by the time the next conversion writes.
TEST(SubtitleConversionTest, AFullDiskKeepsTheEarlierOutputWhole) {
    test::ClipSpec recipe = test::subtitleClip();
    recipe.subtitleStreams = 1;
    recipe.subtitleFiles = {subtitleData("subrip.srt")};
    const fs::path clip = test::makeClip(recipe);
    ASSERT_FALSE(clip.empty());

    const test::SmallDisk disk;
    ASSERT_EQ(disk.error(), "");
    SubtitleUtils utils(disk.path());
    // Has to run before the disk is filled, since it produces the earlier output that the failing
    // conversions must preserve.
    const fs::path output = utils.convertToVtt(subtitleData("bom.srt"));
    const std::string previous = readText(output);
    ASSERT_TRUE(disk.fill());

    // Both entry points, a subtitle file and a subtitle stream inside a clip, have to keep the
    // same promise when writing fails.
    const std::vector<std::pair<std::string, std::function<void()>>> conversions = {
        {"file", [&] { utils.convertToVtt(subtitleData("subrip.srt")); }},
        {"stream", [&] { utils.extractAsVtt(clip, 0); }},
    };
    for (const auto& [name, convert] : conversions) {
        try {
            convert();
            ADD_FAILURE() << name << " converted onto a full disk";
        } catch (const std::exception& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr("No space left on device")) << name;
        }
        EXPECT_EQ(readText(output), previous) << name;
        // A failed write must also clean up after itself, so no name in the folder may contain
        // ".part".
        for (const auto& entry : fs::directory_iterator(disk.path())) {
            EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();
        }
    }
}

// UTF-8 text in a legacy code page, for files as a user's own tools write them.
std::string encodeAs(const std::string& utf8, const char* codePage) {
    // iconv_open takes the target encoding first and the source second, and reports failure as
    // (iconv_t)-1 rather than null.
    iconv_t cd = iconv_open(codePage, "UTF-8");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << codePage;
    // Four output bytes per input byte is ample, as the code pages used here need fewer bytes than
    // UTF-8 for non-ASCII letters.
    std::string out(utf8.size() * 4, '\0');
    // iconv wants a non-const pointer to its input, though it only advances the pointer and leaves
    // the text alone.
    char* in = const_cast<char*>(utf8.data());
    std::size_t inLeft = utf8.size();
    char* outPtr = out.data();
    std::size_t outLeft = out.size();
    // Fails when a character has no place in the code page, so a mistyped test case shows up here
    // and not as a puzzling conversion result.
    EXPECT_NE(iconv(cd, &in, &inLeft, &outPtr, &outLeft), static_cast<std::size_t>(-1)) << codePage << ": " << utf8;
    iconv_close(cd);
    // iconv has lowered outLeft by the bytes it wrote. "Да." is 5 bytes in UTF-8, so 20 are
    // reserved; Windows-1251 uses 3, outLeft ends at 17 and the string is cut to 3.
    out.resize(out.size() - outLeft);
    return out;
}

// Two or three cues give the charset detector little to go on; its guess of a rarer charset
// (Mac, DOS, KOI8, ISO) must not beat the Windows code page of the same script.
TEST(SubtitleConversionTest, ShortFilesInWindowsCodePagesKeepTheirLetters) {
    struct Case {
        const char* codePage;
        std::vector<std::string> cues;
    };
    // The texts serve as both input and expected output, so they must avoid '&', '<' and '>',
    // which would come back escaped.
    const std::vector<Case> cases = {
        {"WINDOWS-1251", {"Ой.", "Ёлка"}},
        {"WINDOWS-1251", {"Да.", "ЧТО?"}},
        {"WINDOWS-1251", {"Да.", "Ага"}},
        {"WINDOWS-1251", {"Привет, мир!", "Как дела?", "Хорошо!"}},
        {"WINDOWS-1250", {"Příliš žluťoučký kůň", "úpěl ďábelské ódy.", "Zażółć gęślą jaźń"}},
        {"WINDOWS-1250", {"Dobře.", "Kůň"}},
        {"WINDOWS-1250", {"Łódź", "Šťastný"}},
        {"WINDOWS-1252", {"Garçon!", "Straße"}},
        {"WINDOWS-1252", {"Ça va?", "It’s"}},
        {"WINDOWS-1252", {"It’s “quoted” – dash…", "Café"}},
        {"WINDOWS-1253", {"Γειά!", "Ωχ…"}},
        {"WINDOWS-1253", {"Καλημέρα κόσμε!", "Τι κάνεις;"}},
        {"WINDOWS-1254", {"Merhaba dünya!", "Nasılsın?"}},
        {"WINDOWS-1254", {"Teşekkürler.", "Görüşürüz.", "Çok güzel."}},
        {"SHIFT_JIS", {"こんにちは世界", "元気ですか？", "はい、元気です。"}},
    };
    const test::TempDir storage;
    SubtitleUtils utils(storage.path());
    for (const Case& c : cases) {
        std::string srt;
        for (std::size_t i = 0; i < c.cues.size(); ++i) {
            // Cue i runs from second 2i+1 to 2i+2, so the third cue lasts from 5 to 6. The fixed
            // leading zero leaves room for one digit, which limits a case to four cues.
            srt += std::to_string(i + 1) + "\n00:00:0" + std::to_string(2 * i + 1) + ",000 --> 00:00:0" +
                   std::to_string(2 * i + 2) + ",000\n" + c.cues[i] + "\n\n";
        }
        const fs::path file = storage / "short.srt";
        test::writeFile(file, encodeAs(srt, c.codePage));
        std::vector<std::string> texts;
        for (const VttCue& cue : readValidVtt(utils.convertToVtt(file))) {
            texts.push_back(cue.text);
        }
        // Comparing whole lists also catches a lost or extra cue, and a mismatch does not keep the
        // later code pages from being tried.
        EXPECT_EQ(texts, c.cues) << c.codePage;
    }
}

// With enough text the detector is right, also about the rarer charsets.
TEST(SubtitleConversionTest, LongFilesInLegacyCodePagesKeepTheirLetters) {
    const std::vector<std::string> lines = {"Привет, мир!",   "Как дела?",       "Хорошо, спасибо.", "Что это такое?",
                                            "Это мой кот.",   "Пошли домой!",    "Ты где сейчас?",   "Я здесь, у окна.",
                                            "Он ушёл утром.", "Спокойной ночи.", "Доброе утро!",     "Не знаю, правда."};
    std::string srt;
    std::vector<std::string> expected;
    // The index doubles as the seconds field, so the count must stay at 60 or below. With 12
    // lines, 36 cues repeat each line three times.
    for (int i = 0; i < 36; ++i) {
        char timing[64];
        std::snprintf(timing, sizeof timing, "00:00:%02d,000 --> 00:00:%02d,500", i, i);
        const std::string& line = lines[static_cast<std::size_t>(i) % lines.size()];
        srt += std::to_string(i + 1) + "\n" + timing + "\n" + line + "\n\n";
        expected.push_back(line);
    }
    const test::TempDir storage;
    SubtitleUtils utils(storage.path());
    // The same Cyrillic text is written in every code page, so only the bytes differ between
    // rounds and a wrong charset guess shows up as wrong letters.
    for (const char* codePage : {"KOI8-R", "IBM866", "MAC-CYRILLIC", "WINDOWS-1251"}) {
        const fs::path file = storage / "long.srt";
        test::writeFile(file, encodeAs(srt, codePage));
        std::vector<std::string> texts;
        for (const VttCue& cue : readValidVtt(utils.convertToVtt(file))) {
            texts.push_back(cue.text);
        }
        EXPECT_EQ(texts, expected) << codePage;
    }
}

// An unreadable path must surface as a system error, distinct from the SubtitleException for bad
// content. Nothing was converted earlier in this folder, so an existing subtitles.vtt could only
// come from the failed call.
TEST(SubtitleConversionTest, AMissingFileIsNotASubtitleError) {
    const test::TempDir storage;
    SubtitleUtils utils(storage.path());
    EXPECT_THROW(utils.convertToVtt(storage / "missing.srt"), std::system_error);
    EXPECT_FALSE(fs::exists(storage / "subtitles.vtt"));
}

}  // namespace
}  // namespace welmo
