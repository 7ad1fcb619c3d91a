/*
 * Converts subtitles from embedded streams and from files through one list of sources, using a
 * real clip made for the test. Every conversion writes to the same file in the service's storage,
 * so the content has to be read before the next toVtt call replaces it. The second test checks
 * that errors of a conversion reach the caller.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/processing/subtitles/SubtitleVttCheck.h"
#include "support/MediaFixtures.h"
#include "welmo/media/processing/MediaProcessingService.h"
#include "welmo/media/processing/subtitles/SubtitleException.h"
#include "welmo/media/processing/subtitles/SubtitlesSource.h"

namespace welmo {
namespace {

namespace fs = std::filesystem;
using test::subtitleData;

// An empty string means that no cue was found; parseVtt has then usually recorded why.
std::string firstCueText(const fs::path& vtt) {
    const auto cues = test::parseVtt(test::readText(vtt));
    return cues.empty() ? std::string() : cues.front().text;
}

TEST(SubtitlesSourceTest, ListsEmbeddedStreamsThenAddedFiles) {
    test::ClipSpec recipe = test::subtitleClip();
    recipe.subtitleStreams = 2;
    recipe.subtitleCodec = "ass";
    recipe.subtitleFiles = {subtitleData("bom.srt"), subtitleData("webvtt.vtt")};
    const fs::path clip = test::makeClip(recipe);
    ASSERT_FALSE(clip.empty());

    const test::TempDir storage;
    MediaProcessingService service(storage.path());
    SubtitlesSourceList sources;
    EXPECT_EQ(sources.size(), 0U);
    const MetaData metaData = service.extractMetaData(clip);
    // Stream ids count subtitle streams from 0, one for each language entry in the metadata.
    for (StreamId id = 0; id < static_cast<StreamId>(metaData.subtitleStreamLangs.size()); ++id) {
        sources.append(std::make_unique<SubtitlesFromStream>(service, clip, id));
    }
    sources.append(std::make_unique<SubtitlesFromFile>(service, subtitleData("mpl2.txt")));
    ASSERT_EQ(sources.size(), 3U);
    EXPECT_THROW(sources[3], std::out_of_range);

    // One output file for all; each call converts again.
    const fs::path output = storage.path() / "subtitles.vtt";
    // Entries 1 and 2 start with the same words, so the text alone cannot tell them apart. The
    // count of three cues checked after the loop does that for the last one.
    const std::vector<std::string> expected = {"With a BOM", "Hello, world", "Hello, world"};
    for (std::size_t i = 0; i < sources.size(); ++i) {
        EXPECT_EQ(sources[i].toVtt(), output);
        EXPECT_EQ(firstCueText(output), expected[i]) << "entry " << i;
    }
    EXPECT_EQ(test::parseVtt(test::readText(output)).size(), 3U) << "the file entry came last";
    // The file now holds the last entry's cues, so this passes only if the first entry is
    // converted again.
    EXPECT_EQ(sources[0].toVtt(), output);
    EXPECT_EQ(firstCueText(output), "With a BOM");

    // pop hands the entry over to the caller and closes the gap: the file source moves from index
    // 2 to 1, and index 2 is then out of range.
    const std::unique_ptr<ISubtitlesSource> popped = sources.pop(1);
    const auto* stream = dynamic_cast<const SubtitlesFromStream*>(popped.get());
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->streamId(), 1);
    ASSERT_EQ(sources.size(), 2U);
    EXPECT_NE(dynamic_cast<SubtitlesFromFile*>(&sources[1]), nullptr);
    EXPECT_THROW(sources.pop(2), std::out_of_range);

    sources.clear();
    EXPECT_EQ(sources.size(), 0U);
    EXPECT_THROW(sources[0], std::out_of_range);
}

TEST(SubtitlesSourceTest, PassesConversionErrorsOn) {
    const test::TempDir storage;
    MediaProcessingService service(storage.path());
    // Both sources are built outside the expectations, because an unusable input has to surface
    // from toVtt and not from the constructor.
    SubtitlesFromFile prose(service, subtitleData("prose.txt"));
    EXPECT_THROW(prose.toVtt(), SubtitleException);
    SubtitlesFromStream missing(service, storage / "missing.mkv", 0);
    EXPECT_THROW(missing.toVtt(), std::exception);
}

}  // namespace
}  // namespace welmo
