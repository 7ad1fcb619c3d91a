/*
 * Muxes subtitle streams into small clips, extracts one with SubtitleUtils::extractAsVtt and
 * checks the WebVTT that results. For text streams the parameterized test also inspects
 * subtitles.ass, the intermediate file left in the storage folder, before it compares cues. Bitmap
 * streams are encoded and muxed here through the FFmpeg libraries, and must be refused without
 * leaving an output. Stream numbers that do not exist and a missing clip must end in a
 * MediaException.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <array>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "media/processing/subtitles/SubtitleVttCheck.h"
#include "support/MediaFixtures.h"
#include "welmo/media/processing/MediaException.h"
#include "welmo/media/processing/subtitles/SubtitleException.h"
#include "welmo/media/processing/subtitles/SubtitleUtils.h"

namespace welmo {
namespace {

namespace fs = std::filesystem;
using test::subtitleData;
using test::VttCue;

// Makes a clip with one subtitle stream per file, all with the same codec. The order of the files
// decides the index later given to extractAsVtt. The duration is far shorter than some cue times,
// which reach 64 seconds, and those cues are still expected in the output.
fs::path clipWithSubtitles(const std::string& container, const std::string& codec, const std::vector<fs::path>& files) {
    test::ClipSpec recipe = test::subtitleClip(container);
    recipe.duration = 1.0;
    recipe.subtitleStreams = static_cast<int>(files.size());
    recipe.subtitleCodec = codec;
    recipe.subtitleFiles = files;
    return test::makeClip(recipe);
}

// Shared by the cases that carry subrip.srt, whichever codec holds it. The literals are split
// after \x9C and \x9F because a hex escape takes in all hex digits that follow, and the 'b' and
// 'e' of the text would count as such.
const std::vector<VttCue> SUBRIP_CUES = {
    {1000, 2500, "Hello, world"},
    {3000, 4000, "<i>Two</i> lines\n1 &lt; 2 &amp; 3 &gt; 2"},
    {62500, 64000, "\xC3\x9C" "ber Stra\xC3\x9F" "e \xE2\x80\x93 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
};

struct StreamCase {
    // Used unchanged as the GoogleTest parameter name, so it must be unique and made of letters,
    // digits and underscores.
    std::string name;
    std::string container;
    std::string codec;  // as the ffmpeg CLI writes it; "copy" keeps the file's bytes
    std::string file;
    std::vector<VttCue> cues;
};

// Makes a failing parameter print as its name instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const StreamCase& c) { return out << c.name; }

class SubtitleStreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(SubtitleStreamTest, ExtractsTheTextStreamAsWebVtt) {
    const StreamCase& c = GetParam();
    // One file gives one subtitle stream, hence index 0 below.
    const fs::path clip = clipWithSubtitles(c.container, c.codec, {subtitleData(c.file)});
    ASSERT_FALSE(clip.empty());
    const test::TempDir storage;
    SubtitleUtils utils(storage.path());
    const fs::path output = utils.extractAsVtt(clip, 0);
    EXPECT_EQ(output, storage.path() / "subtitles.vtt");

    // The intermediate file holds event lines only, no SSA header.
    std::istringstream intermediate(test::readText(storage.path() / "subtitles.ass"));
    int events = 0;
    for (std::string line; std::getline(intermediate, line);) {
        // getline removes the '\n' but keeps the '\r' of a CRLF ending, so a blank line may arrive
        // as "\r".
        if (!line.empty() && line != "\r") {
            EXPECT_TRUE(line.starts_with("Dialogue: ")) << line;
            ++events;
        }
    }
    // One event per cue, even when the text has a line break: subrip.srt gives 3 events although
    // its second cue has two lines.
    EXPECT_EQ(events, static_cast<int>(c.cues.size()));

    const std::vector<VttCue> cues = test::readValidVtt(output);
    // Fatal, because the loop indexes both vectors by the same i.
    ASSERT_EQ(cues.size(), c.cues.size());
    for (std::size_t i = 0; i < cues.size(); ++i) {
        EXPECT_EQ(cues[i].start, c.cues[i].start) << "cue " << i;
        EXPECT_EQ(cues[i].end, c.cues[i].end) << "cue " << i;
        EXPECT_EQ(cues[i].text, c.cues[i].text) << "cue " << i;
    }
}

// The "copy" cases matter for charsets: the bytes enter the container undecoded, so extraction has
// to recognize them itself. In Windows-1252 é is the single byte E9, and the output must hold C3
// A9.
INSTANTIATE_TEST_SUITE_P(
    Streams, SubtitleStreamTest,
    ::testing::Values(StreamCase{"MatroskaSsa", "mkv", "ass", "subrip.srt", SUBRIP_CUES},
                      StreamCase{"MatroskaSubRip", "mkv", "srt", "subrip.srt", SUBRIP_CUES},
                      StreamCase{"MatroskaWebVtt", "mkv", "webvtt", "webvtt.vtt",
                                 {{1000, 2500, "Hello, world"}, {3000, 4000, "<b>Bold</b> &amp; plain"}}},
                      StreamCase{"Mp4MovText", "mp4", "mov_text", "bom.srt", {{1000, 2000, "With a BOM"}}},
                      StreamCase{"MatroskaSubRipWindows1252", "mkv", "copy", "windows1252.srt",
                                 {{1000, 2000, "Caf\xC3\xA9 cr\xC3\xA8me \xE2\x82\xAC 5"}}},
                      StreamCase{"MatroskaSsaWindows1252", "mkv", "copy", "ssa-windows1252.ass",
                                 {{1000, 2000, "Caf\xC3\xA9 cr\xC3\xA8me \xE2\x82\xAC 5"}}},
                      // Every cue has commas in its text; the events differ in style, name and margins.
                      StreamCase{"MatroskaSsaTwoStyles", "mkv", "copy", "styles.ass",
                                 {{1000, 2000, "Well, this is plain"}, {3000, 4000, "Well, a karaoke line, la, la"}}},
                      StreamCase{"MatroskaSubRipCommas", "mkv", "srt", "commas.srt",
                                 {{1000, 2000, "Well, one, two"}, {3000, 4000, "Well, three"}}},
                      StreamCase{"Mp4MovTextCommas", "mp4", "mov_text", "commas.srt",
                                 {{1000, 2000, "Well, one, two"}, {3000, 4000, "Well, three"}}},
                      StreamCase{"MatroskaSubRipTextAngles", "mkv", "copy", "angles.srt",
                                 {{1000, 2000, "a &lt; b &amp;&amp; c &gt; d"},
                                  {3000, 4000, "x &lt;3 y, 1&lt;2 and 3&gt;2"},
                                  {5000, 6000, "<i>it</i> <b>B</b> <u>u</u> red"},
                                  {7000, 8000, "&lt; i&gt;not a tag&lt;/ i&gt; &lt;sarcasm&gt;yes&lt;/sarcasm&gt;"}}}),
    [](const auto& info) { return info.param.name; });

TEST(SubtitleExtractionTest, TakesTheChosenSubtitleStream) {
    const fs::path clip = clipWithSubtitles("mkv", "ass", {subtitleData("subrip.srt"), subtitleData("webvtt.vtt")});
    ASSERT_FALSE(clip.empty());
    const test::TempDir storage;
    SubtitleUtils utils(storage.path());
    const std::vector<VttCue> cues = test::readValidVtt(utils.extractAsVtt(clip, 1));
    // The count alone tells the streams apart: stream 0 has three cues and stream 1 has two.
    ASSERT_EQ(cues.size(), 2U);
    EXPECT_EQ(cues[1].text, "<b>Bold</b> &amp; plain");

    // With two streams the valid indexes are 0 and 1, so 2 is the first one past the end.
    EXPECT_THROW(utils.extractAsVtt(clip, 2), MediaException);
    EXPECT_THROW(utils.extractAsVtt(clip, -1), MediaException);
    EXPECT_THROW(utils.extractAsVtt(storage / "missing.mkv", 0), MediaException);
}

// A Matroska file with one bitmap subtitle cue, made with FFmpeg's own encoder (the ffmpeg CLI
// does not turn text into bitmaps).
fs::path makeBitmapSubtitleClip(const fs::path& file, AVCodecID codecId) {
    const AVCodec* codec = avcodec_find_encoder(codecId);
    EXPECT_NE(codec, nullptr);
    // The expectation above does not stop the function, so a build of FFmpeg without this encoder
    // has to leave here before the null codec is used.
    if (codec == nullptr) {
        return {};
    }
    AVCodecContext* encoder = avcodec_alloc_context3(codec);
    encoder->time_base = AVRational{1, 1000};
    encoder->width = 64;
    encoder->height = 64;
    EXPECT_GE(avcodec_open2(encoder, codec, nullptr), 0);

    // An 8 by 8 image of palette indexes. Index 1 is opaque white in the palette below, whereas
    // index 0 would be fully transparent.
    std::array<uint8_t, 8 * 8> pixels{};
    pixels.fill(1);
    std::array<uint32_t, 4> palette = {0x00000000, 0xFFFFFFFF, 0xFF000000, 0xFF808080};
    AVSubtitleRect rect{};
    rect.type = SUBTITLE_BITMAP;
    rect.x = 8;
    // The image covers x 8 to 15 and y 40 to 47, inside the 64 by 64 canvas.
    rect.y = 40;
    rect.w = 8;
    rect.h = 8;
    rect.nb_colors = 4;
    rect.data[0] = pixels.data();
    rect.linesize[0] = 8;
    // For a bitmap rect, data[0] holds the indexes and data[1] the palette, here 4 colours of 4
    // bytes, so 16 bytes.
    rect.data[1] = reinterpret_cast<uint8_t*>(palette.data());
    rect.linesize[1] = 4 * 4;
    // The subtitle merely points at local variables, so it must not be passed to avsubtitle_free,
    // which would try to free them.
    AVSubtitleRect* rects[] = {&rect};
    AVSubtitle subtitle{};
    subtitle.num_rects = 1;
    subtitle.rects = rects;
    // Milliseconds counted from pts, so the cue lasts one second.
    subtitle.end_display_time = 1000;
    subtitle.pts = 0;
    std::vector<uint8_t> encoded(64 * 1024);
    const int size = avcodec_encode_subtitle(encoder, encoded.data(), static_cast<int>(encoded.size()), &subtitle);
    EXPECT_GT(size, 0);

    AVFormatContext* output = nullptr;
    EXPECT_GE(avformat_alloc_output_context2(&output, nullptr, "matroska", file.c_str()), 0);
    AVStream* stream = avformat_new_stream(output, nullptr);
    // Has to follow avcodec_open2, so that extradata the encoder set up while opening is copied
    // into the stream too.
    avcodec_parameters_from_context(stream->codecpar, encoder);
    stream->time_base = AVRational{1, 1000};
    EXPECT_GE(avio_open(&output->pb, file.c_str(), AVIO_FLAG_WRITE), 0);
    EXPECT_GE(avformat_write_header(output, nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    // A failed encode returns a negative size; the packet is then empty instead of getting a
    // negative length.
    av_new_packet(packet, size > 0 ? size : 0);
    std::copy_n(encoded.data(), size > 0 ? size : 0, packet->data);
    packet->pts = packet->dts = 0;
    // Writing the header may replace the stream's time base, so the duration is converted to the
    // one now in force. If it is still 1/1000, the value stays 1000.
    packet->duration = av_rescale_q(1000, AVRational{1, 1000}, stream->time_base);
    EXPECT_GE(av_write_frame(output, packet), 0);
    // The trailer must be written while the file is open, and the file closed before the context
    // that holds pb is freed.
    EXPECT_GE(av_write_trailer(output), 0);
    av_packet_free(&packet);
    avio_closep(&output->pb);
    avformat_free_context(output);
    avcodec_free_context(&encoder);
    return file;
}

TEST(SubtitleExtractionTest, RefusesImageSubtitles) {
    const test::TempDir storage;
    for (const AVCodecID codecId : {AV_CODEC_ID_DVD_SUBTITLE, AV_CODEC_ID_DVB_SUBTITLE}) {
        // The codec name in the file name, such as dvd_subtitle.mkv, keeps the two clips apart in
        // the shared folder.
        const fs::path clip =
            makeBitmapSubtitleClip(storage / (std::string(avcodec_get_name(codecId)) + ".mkv"), codecId);
        // Confirms first that the clip really holds one stream of the intended codec, so that the
        // refusal below cannot stem from a badly made clip.
        const nlohmann::json probe = test::ffprobe(clip);
        const auto subtitles = test::streamsOfType(probe, "subtitle");
        ASSERT_EQ(subtitles.size(), 1U) << clip;
        EXPECT_EQ(subtitles[0].value("codec_name", ""), avcodec_get_name(codecId));

        SubtitleUtils utils(storage.path());
        try {
            utils.extractAsVtt(clip, 0);
            ADD_FAILURE() << "extracted " << avcodec_get_name(codecId);
        } catch (const SubtitleException& e) {
            EXPECT_STREQ(e.what(), "Image subtitles cannot be converted to text!");
        }
        // The folder is shared by both rounds, so an output left by the first codec would fail the
        // second as well.
        EXPECT_FALSE(fs::exists(storage / "subtitles.vtt"));
    }
}

}  // namespace
}  // namespace welmo
