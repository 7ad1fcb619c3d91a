/*
 * Turns one opening of a media file into plain values that outlive the demuxer. probeMedia() sorts
 * the streams by kind and has describe() copy the parameters, tags and side data of each; streams
 * of other kinds are passed over. The methods of MediaProbe then answer from these copies without
 * touching the file again. A stream id counts within its own kind, while ProbedStream::index
 * counts over the whole file.
 */
#include "welmo/media/processing/MediaProbe.h"

#include <string_view>

#include "welmo/media/processing/FfmpegUtils.h"
#include "welmo/media/processing/SubtitleOverlay.h"
#include "welmo/utils/Paths.h"

extern "C" {
#include <libavutil/dovi_meta.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/pixdesc.h>
}

namespace welmo {

namespace {

// FFmpeg's name functions return null for a value they do not know, which std::string must not be
// given.
std::string colorName(const char* name) { return name != nullptr ? name : "unknown"; }

ProbedStream describe(const AVStream* stream, unsigned index) {
    const AVCodecParameters* parameters = stream->codecpar;
    ProbedStream probed;
    probed.index = static_cast<int>(index);
    probed.codec = avcodec_get_name(parameters->codec_id);
    if (const AVDictionaryEntry* tag = av_dict_get(stream->metadata, "language", nullptr, 0)) {
        probed.language = tag->value;
    }
    probed.size = Resolution(parameters->width, parameters->height);
    probed.channels = parameters->ch_layout.nb_channels;
    probed.picture = parameters->codec_type == AVMEDIA_TYPE_SUBTITLE && isPictureSubtitleCodec(parameters->codec_id);
    if (parameters->codec_type == AVMEDIA_TYPE_VIDEO) {
        probed.colorPrimaries = colorName(av_color_primaries_name(parameters->color_primaries));
        probed.colorTransfer = colorName(av_color_transfer_name(parameters->color_trc));
        probed.colorMatrix = colorName(av_color_space_name(parameters->color_space));
        // The side data is null when the stream carries none, and the fields it would fill then
        // keep their defaults.
        if (const auto* light = reinterpret_cast<const AVContentLightMetadata*>(
                av_stream_get_side_data(stream, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, nullptr))) {
            probed.peakLuminance = light->MaxCLL;
        }
        const auto* mastering = reinterpret_cast<const AVMasteringDisplayMetadata*>(
            av_stream_get_side_data(stream, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, nullptr));
        // Only a fallback: a content light level of 0 means unknown, so a mastering peak of
        // 10000000/10000 then gives 1000.
        if (probed.peakLuminance <= 0 && mastering != nullptr && mastering->has_luminance) {
            probed.peakLuminance = av_q2d(mastering->max_luminance);
        }
        if (const auto* dovi = reinterpret_cast<const AVDOVIDecoderConfigurationRecord*>(
                av_stream_get_side_data(stream, AV_PKT_DATA_DOVI_CONF, nullptr))) {
            // Compatibility id 0: the base layer is in Dolby's own colour space (profile 5).
            probed.dolbyVisionOnly = dovi->bl_present_flag && dovi->dv_bl_signal_compatibility_id == 0;
        }
        // There is no descriptor when probing found no pixel format; the depth then stays 0 and
        // chroma420 stays true. The shifts are per direction: 4:2:0 has 1 and 1, 4:2:2 has 1 and
        // 0.
        if (const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(parameters->format))) {
            probed.bitDepth = format->comp[0].depth;
            probed.chroma420 = format->log2_chroma_w == 1 && format->log2_chroma_h == 1;
        }
        // The average rate comes first, the guessed base rate only when there is no average.
        // 24000/1001 becomes about 23.976.
        const AVRational rate = stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
        probed.frameRate = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0;
        // FFmpeg marks an unknown level with a negative number, which is stored as 0.
        probed.level = parameters->level > 0 ? parameters->level : 0;
    }
    return probed;
}

// "Audio i" for a stream without a language tag.
std::vector<std::string> languages(const std::vector<ProbedStream>& streams, const std::string& prefix) {
    std::vector<std::string> names;
    for (const ProbedStream& stream : streams) {
        // The number is the stream's place in the list, not a count of untagged ones: "eng"
        // followed by an untagged stream gives "eng", "Audio 1".
        names.push_back(stream.language.empty() ? prefix + " " + std::to_string(names.size()) : stream.language);
    }
    return names;
}

}  // namespace

// Compares whole entries of the comma-separated list, case included: in "mov,mp4,m4a", "mp4"
// matches and "mp" does not.
bool MediaProbe::formatHasExtension(const std::string& extension) const {
    if (extension.empty()) {
        return false;
    }
    std::string_view list(formatExtensions);
    while (!list.empty()) {
        auto comma = list.find(',');
        // For the last entry comma is npos, and substr then takes all that is left.
        if (list.substr(0, comma) == extension) {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        list.remove_prefix(comma + 1);
    }
    return false;
}

MetaData MediaProbe::metaData() const {
    MetaData metaData;
    const std::string name = file.filename().string();
    const std::string extension = fileExtension(file);
    // The extra 1 is the dot: "film.mkv" keeps 8 - 3 - 1 = 4 characters, "film".
    metaData.title = extension.empty() ? name : name.substr(0, name.size() - extension.size() - 1);
    metaData.audioStreamLangs = languages(audio, "Audio");
    metaData.subtitleStreamLangs = languages(subtitles, "Subtitles");
    return metaData;
}

// The reference points into this probe's own list, so it must not outlive the probe.
const ProbedStream& MediaProbe::subtitleStream(StreamId stream) const {
    if (stream < 0 || static_cast<std::size_t>(stream) >= subtitles.size()) {
        ffmpeg::fail("Cannot use", file,
                     "it has no subtitle stream " + std::to_string(stream) + " (subtitle streams: " +
                         std::to_string(subtitles.size()) + ")");
    }
    return subtitles[static_cast<std::size_t>(stream)];
}

MediaProbe probeMedia(const std::filesystem::path& file) {
    auto input = ffmpeg::openInput(file);
    MediaProbe probe;
    probe.file = file;
    probe.formatName = input->iformat->name;
    probe.formatExtensions = input->iformat->extensions != nullptr ? input->iformat->extensions : "";
    // FFmpeg's mark for an unknown duration is negative, so this test leaves the optional empty
    // for it as well as for 0.
    if (input->duration > 0) {
        probe.duration = input->duration;
    }
    probe.startTime = input->start_time != AV_NOPTS_VALUE ? input->start_time : 0;
    // Walking in container order makes entry n of a list the same stream that ffmpeg::findStream()
    // returns for n. Cover art that the container holds as a video stream counts as video too.
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* stream = input->streams[i];
        switch (stream->codecpar->codec_type) {
            case AVMEDIA_TYPE_VIDEO:
                probe.video.push_back(describe(stream, i));
                break;
            case AVMEDIA_TYPE_AUDIO:
                probe.audio.push_back(describe(stream, i));
                break;
            case AVMEDIA_TYPE_SUBTITLE:
                probe.subtitles.push_back(describe(stream, i));
                break;
            default:
                break;
        }
    }
    return probe;
}

}  // namespace welmo
