/*
 * Reads titles and stream languages from generated clips and checks the names given where a tag is
 * missing, as well as the errors for files that can't be read.
 */
#include "welmo/media/processing/MetaData.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/MediaFixtures.h"
#include "welmo/media/processing/MediaException.h"

namespace welmo {
namespace {

using test::ClipSpec;
using test::makeClip;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(MetaDataTest, ListsStreamsByKindWithTagsOrDefaultNames) {
    ClipSpec recipe = test::matroskaClip("ac3", 2);
    // One language for two tracks leaves the second without a tag. Default names count from 0
    // within their kind, so it becomes "Audio 1", while the untagged first subtitle becomes
    // "Subtitles 0".
    recipe.audioLangs = {"eng"};
    recipe.subtitleStreams = 2;
    recipe.subtitleLangs = {"", "fre"};
    auto clip = makeClip(recipe);
    test::TempDir dir;
    auto named = dir / "Holiday.2019.mkv";
    // The link gives the cached clip a chosen name. The title must follow the path as passed, not
    // the link's target, and lose only its last extension: "Holiday.2019.mkv" gives
    // "Holiday.2019".
    std::filesystem::create_symlink(clip, named);

    MetaData metaData = readMetaData(named);
    EXPECT_EQ(metaData.title, "Holiday.2019");
    EXPECT_THAT(metaData.audioStreamLangs, ElementsAre("eng", "Audio 1"));
    EXPECT_THAT(metaData.subtitleStreamLangs, ElementsAre("Subtitles 0", "fre"));
}

TEST(MetaDataTest, UndeterminedTagIsKeptAndMissingKindsGiveEmptyLists) {
    ClipSpec withUnd;
    withUnd.subtitleStreams = 1;
    withUnd.subtitleLangs = {"und"};
    EXPECT_THAT(readMetaData(makeClip(withUnd)).subtitleStreamLangs, ElementsAre("und"));

    ClipSpec silent;
    silent.acodec.clear();
    test::TempDir dir;
    // A name without an extension is the title as it stands.
    auto named = dir / "README";
    std::filesystem::create_symlink(makeClip(silent), named);
    MetaData metaData = readMetaData(named);
    EXPECT_EQ(metaData.title, "README");
    EXPECT_THAT(metaData.audioStreamLangs, IsEmpty());
    EXPECT_THAT(metaData.subtitleStreamLangs, IsEmpty());
}

TEST(MetaDataTest, UnreadableFilesRaiseMediaExceptionNamingTheFile) {
    test::TempDir dir;
    auto garbage = dir / "garbage.mp4";
    test::writeFile(garbage, std::string(4096, '\x5a'));
    const std::pair<std::filesystem::path, const char*> cases[] = {
        {garbage, "Invalid data found when processing input"},
        {dir / "missing.mkv", "No such file or directory"},
    };
    // One file opens but has no known format, the other does not exist. Both must end in the same
    // exception type, carrying the path and FFmpeg's own words.
    for (const auto& [file, ffmpegText] : cases) {
        try {
            readMetaData(file);
            ADD_FAILURE() << "no exception for " << file;
        } catch (const MediaException& e) {
            EXPECT_THAT(e.what(), HasSubstr(file.string()));
            EXPECT_THAT(e.what(), HasSubstr(ffmpegText));
        }
    }
}

}  // namespace
}  // namespace welmo
