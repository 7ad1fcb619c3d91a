/*
 * Drives the service that ties planning, conversion, subtitles and metadata to one storage folder.
 * Each test gives it a fresh temporary folder and a Matroska clip with one subtitle stream.
 * Creating a transcoder only settles the paths, and files appear once run() is called, while the
 * subtitle calls write at once.
 */
#include "welmo/media/processing/MediaProcessingService.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/ConversionFixtures.h"
#include "support/MediaFixtures.h"

namespace welmo {
namespace {

namespace fs = std::filesystem;
using test::ClipSpec;
using test::makeClip;

ClipSpec matroska() {
    ClipSpec recipe = test::matroskaClip();
    recipe.subtitleStreams = 1;
    return recipe;
}

TEST(MediaProcessingServiceTest, CreateTranscoderWritesInTheStorageFolder) {
    test::TempDir storage;
    MediaProcessingService service(storage.path());
    auto input = makeClip(matroska());
    const TranscodeParams params = test::receiverParams(input);

    auto mp4 = service.createTranscoder(planConversion(params, "mp4"));
    EXPECT_EQ(mp4->params(), params);
    EXPECT_EQ(mp4->outputFile(), storage / "movie.mp4");

    auto mkv = service.createTranscoder(planConversion(test::receiverParams(input, {0, 0}, ReceiverAudio::Aac), "mkv"));
    EXPECT_FALSE(mkv->plan().requiresProcessing());  // already h264/aac in Matroska
    EXPECT_EQ(mkv->outputFile(), input);

    // Nothing is written until run().
    EXPECT_TRUE(fs::is_empty(storage.path()));

    // The transcoder keeps this very event, not one of its own, so whoever holds the pointer can
    // stop the run. Here it is never set, and run() must finish.
    auto cancel = std::make_shared<CancelEvent>();
    int reports = 0;
    auto withCallback =
        service.createTranscoder(planConversion(params, "mp4"), [&reports](int, bool) { ++reports; }, cancel);
    EXPECT_EQ(withCallback->cancelEvent(), cancel);
    ASSERT_TRUE(withCallback->run());
    EXPECT_GE(reports, 1);
    EXPECT_TRUE(fs::exists(storage / "movie.mp4"));
}

TEST(MediaProcessingServiceTest, ContainerFormatCannotNameAnotherFolder) {
    test::TempDir storage;
    MediaProcessingService service(storage.path());
    auto input = makeClip(matroska());
    // The format ends up in the output's file name, where a separator could lead out of the
    // storage folder. Planning and creation both stand inside the macro, so either may be the one
    // to refuse.
    for (const char* format : {"../mp4", "mp4/x", "..", ""}) {
        EXPECT_THROW(service.createTranscoder(planConversion(test::receiverParams(input), format)),
                     std::invalid_argument)
            << format;
    }
}

TEST(MediaProcessingServiceTest, MetaDataAndSubtitlesThroughTheService) {
    test::TempDir storage;
    MediaProcessingService service(storage.path());
    auto input = makeClip(matroska());
    MetaData metaData = service.extractMetaData(input);
    EXPECT_EQ(metaData.audioStreamLangs.size(), 1u);
    EXPECT_EQ(metaData.subtitleStreamLangs.size(), 1u);

    auto extracted = service.extractSubtitles(input, 0);
    EXPECT_EQ(extracted, storage / "subtitles.vtt");
    auto srt = storage / "external.srt";
    test::writeFile(srt, "1\n00:00:01,000 --> 00:00:02,000\nSecond source\n");
    // Extracted and converted subtitles share one file name, so the second call replaces the first
    // one's text. A caller must be done with subtitles.vtt before asking for more.
    EXPECT_EQ(service.convertSubtitles(srt), extracted);
    std::ifstream vtt(extracted);
    std::string text((std::istreambuf_iterator<char>(vtt)), std::istreambuf_iterator<char>());
    EXPECT_THAT(text, ::testing::StartsWith("WEBVTT"));
    EXPECT_THAT(text, ::testing::HasSubstr("Second source"));
}

}  // namespace
}  // namespace welmo
