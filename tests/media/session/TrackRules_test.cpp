/*
 * Checks how the audio and subtitle choice made for one media file carries over to another. The
 * carry-over tests turn a choice into a TrackPreference with preferenceOf, which holds languages
 * instead of stream numbers, then pass it to tracksFor with the later file's streams and compare
 * the indexes or the subtitle path it returns. Sibling subtitles are real files in a temporary
 * directory, so they have to be written before tracksFor is called.
 */
#include "welmo/media/session/TrackRules.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/MediaFixtures.h"

namespace welmo {
namespace {

namespace fs = std::filesystem;

TEST(TrackRules, LanguagesMatchAcrossTheirCodes) {
    EXPECT_TRUE(sameLanguage("eng", "en"));
    EXPECT_TRUE(sameLanguage("FRE", "fra"));
    EXPECT_TRUE(sameLanguage("de", "ger"));
    // A code outside the known languages still equals itself, whatever its case.
    EXPECT_TRUE(sameLanguage("xyz", "XYZ"));
    EXPECT_FALSE(sameLanguage("eng", "fra"));
    // Equal strings, yet no match: two missing languages are not a language in common.
    EXPECT_FALSE(sameLanguage("", ""));
}

TEST(TrackRules, LaterEntriesTakeTheChosenLanguages) {
    test::TempDir dir;
    const fs::path first = dir / "Show.S01E01.mkv";
    MetaData firstMeta{"Show 1", {"eng", "fra"}, {"eng", "fra"}};
    // The viewer chose the French audio and the French embedded subtitles.
    const TrackPreference french = preferenceOf(first, firstMeta, EntryTracks{1, 1, std::nullopt});
    // Index 1 is "fra" in both lists, so the language is kept and the index dropped. The flag is
    // separate because subtitles can be wanted without a known language, as with a bare file
    // below.
    EXPECT_EQ(french, (TrackPreference{"fra", true, "fra"}));

    const fs::path later = dir / "Show.S01E02.mkv";
    const struct {
        const char* name;
        MetaData metaData;
        std::vector<std::string> siblings;
        // Audio index, embedded subtitle index, subtitle file. In the first case "fre" stands at 0
        // among the audio streams and at 1 among the subtitles, hence {0, 1, nullopt}.
        EntryTracks expected;
    } cases[] = {
        {"the same languages, in another order", {"", {"fre", "eng"}, {"eng", "fre"}}, {}, {0, 1, std::nullopt}},
        {"no such audio: the default; no such subtitles: none", {"", {"ger", "eng"}, {"eng"}}, {}, {0, std::nullopt, std::nullopt}},
        {"untagged streams", {"", {"Audio 0", "Audio 1"}, {"Subtitles 0"}}, {}, {0, std::nullopt, std::nullopt}},
        {"a sibling of the language before the embedded stream", {"", {"fra"}, {"fra"}},
         {"Show.S01E02.en.srt", "Show.S01E02.fr.srt", "Show.S01E02.srt"}, {0, std::nullopt, dir / "Show.S01E02.fr.srt"}},
        {"a bare sibling before the embedded stream", {"", {"fra"}, {"fra"}}, {"Show.S01E02.srt"},
         {0, std::nullopt, dir / "Show.S01E02.srt"}},
        {"a sibling of another language is not taken", {"", {"fra"}, {"fra"}}, {"Show.S01E02.en.srt"},
         {0, 0, std::nullopt}},
        {"files of other names are not siblings", {"", {"fra"}, {}},
         {"Show.S01E03.srt", "Show.S01E02.extra.fr.srt", "Show.S01E02.fr.txt"}, {0, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one directory. Without this, the French sibling of the fourth case would
        // still be there in the sixth, which expects the embedded stream.
        for (const auto& existing : fs::directory_iterator(dir.path())) {
            fs::remove(existing.path());
        }
        for (const auto& name : c.siblings) {
            std::ofstream(dir / name) << "1\n00:00:00,000 --> 00:00:01,000\nHi\n";
        }
        EXPECT_EQ(tracksFor(french, later, c.metaData), c.expected);
    }
}

TEST(TrackRules, SubtitleFilesCarryTheirLanguageOnToSiblings) {
    test::TempDir dir;
    const fs::path first = dir / "Show.S01E01.mkv";
    const fs::path later = dir / "Show.S01E02.mkv";
    std::ofstream(dir / "Show.S01E02.de.srt") << "x";
    std::ofstream(dir / "Show.S01E02.en.srt") << "x";
    const MetaData metaData{"", {"eng"}, {"ger"}};

    // A file with a language picks the sibling of that language.
    const TrackPreference english = preferenceOf(first, metaData, {0, std::nullopt, dir / "Show.S01E01.en.srt"});
    EXPECT_EQ(english.subtitleLanguage, "en");
    // The German file sorts first, so only the language can lead to this one.
    EXPECT_EQ(tracksFor(english, later, metaData).subtitleFile, dir / "Show.S01E02.en.srt");
    // A bare file has none: any sibling, the first in order, rather than nothing.
    const TrackPreference bare = preferenceOf(first, metaData, {0, std::nullopt, dir / "Show.S01E01.srt"});
    EXPECT_EQ(bare.subtitleLanguage, std::nullopt);
    EXPECT_EQ(tracksFor(bare, later, metaData).subtitleFile, dir / "Show.S01E02.de.srt");
    // No subtitles chosen: none later either, whatever lies beside.
    const TrackPreference none = preferenceOf(first, metaData, {0, std::nullopt, std::nullopt});
    // Two siblings and an embedded stream are on offer here, so the empty result can only come
    // from the preference.
    EXPECT_FALSE(tracksFor(none, later, metaData).hasSubtitles());
}

}  // namespace
}  // namespace welmo
