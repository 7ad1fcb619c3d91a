/*
 * Turns subtitle text held in memory into timed events, using FFmpeg's demuxers and decoders.
 * Detection probes the text and yields a demuxer name, which reading takes back as its format;
 * both accept only names in one fixed list. Reading serves the text to the demuxer through memory
 * callbacks, decodes packet by packet into cues, and sorts them at the end, because a missing end
 * time can only be filled in once the following cue is known. The text is viewed rather than
 * copied by the I/O layer, so it has to outlive the demuxer.
 */
#include "welmo/media/processing/subtitles/CaptionConverter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "welmo/media/processing/subtitles/SubtitleFfmpeg.h"
#include "welmo/media/processing/subtitles/SubtitleMarkup.h"
#include "welmo/media/processing/MediaException.h"

namespace welmo {

namespace {

// FFmpeg demuxers of text subtitle formats; a probe that names any other demuxer is refused.
constexpr std::array<std::string_view, 15> TEXT_SUBTITLE_DEMUXERS = {
    "srt",   "webvtt",  "ass",    "microdvd", "sami",     "subviewer", "subviewer1", "mpl2",
    "mpsub", "jacosub", "vplayer", "pjs",     "aqtitle", "realtext",  "stl"};

// The read position stays within 0 and data.size(): reads advance by what is left at most, and
// seeks outside that range are refused. The subtraction in readMemory relies on this, since it is
// unsigned.
struct MemoryInput {
    std::string_view data;
    std::size_t position = 0;
};

int readMemory(void* opaque, uint8_t* buffer, int size) {
    auto* input = static_cast<MemoryInput*>(opaque);
    const std::size_t left = input->data.size() - input->position;
    // FFmpeg expects AVERROR_EOF at the end, not a count of 0. A 10000-byte text read 4096 bytes
    // at a time gives 4096, 4096, 1808, then this.
    if (left == 0) {
        return AVERROR_EOF;
    }
    const std::size_t count = std::min(left, static_cast<std::size_t>(size));
    std::copy_n(input->data.data() + input->position, count, buffer);
    input->position += count;
    return static_cast<int>(count);
}

int64_t seekMemory(void* opaque, int64_t offset, int whence) {
    auto* input = static_cast<MemoryInput*>(opaque);
    const auto size = static_cast<int64_t>(input->data.size());
    int64_t target = 0;
    // AVSEEK_FORCE is a flag that can be combined with the mode, so it is masked off before the
    // comparison. AVSEEK_SIZE is a question, answered without moving the position.
    switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE: return size;
        case SEEK_SET: target = offset; break;
        case SEEK_CUR: target = static_cast<int64_t>(input->position) + offset; break;
        case SEEK_END: target = size + offset; break;
        default: return AVERROR(EINVAL);
    }
    // A target equal to the size is allowed and makes the next read report the end. A refused seek
    // leaves the position as it was.
    if (target < 0 || target > size) {
        return AVERROR(EINVAL);
    }
    input->position = static_cast<std::size_t>(target);
    return target;
}

// Demuxers may ask to open further files or URLs (playlists, includes); none is allowed.
int refuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

// avio_context_free does not release the buffer, so that goes first. It is taken from the context,
// not from the pointer first allocated, because FFmpeg may have replaced the buffer meanwhile.
struct IoContextDeleter {
    void operator()(AVIOContext* io) const {
        if (io != nullptr) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }
};

// The text of a decoded cue in SSA conventions.
std::string cueText(const AVSubtitle& subtitle) {
    std::string text;
    // A cue may hold several rectangles; their texts are joined with the SSA line break \N. Bitmap
    // rectangles contribute nothing.
    for (unsigned i = 0; i < subtitle.num_rects; ++i) {
        const AVSubtitleRect* rect = subtitle.rects[i];
        std::string part;
        if (rect->type == SUBTITLE_ASS && rect->ass != nullptr) {
            // "ReadOrder,Layer,Style,Name,MarginL,MarginR,MarginV,Effect,Text"
            std::string_view line = rect->ass;
            // Drops eight comma-ended fields and keeps the rest whole, so commas in the text
            // survive: "0,0,Default,,0,0,0,,Hi, you" gives "Hi, you". A line with fewer than eight
            // commas ends up empty.
            for (int field = 0; field < 8 && !line.empty(); ++field) {
                const std::size_t comma = line.find(',');
                line = comma == std::string_view::npos ? std::string_view{} : line.substr(comma + 1);
            }
            part = line;
        } else if (rect->type == SUBTITLE_TEXT && rect->text != nullptr) {
            // Plain text is brought to the same convention as the SSA branch: a real newline
            // becomes the two characters \N.
            for (const char* c = rect->text; *c != '\0'; ++c) {
                part += *c == '\n' ? std::string("\\N") : std::string(1, *c);
            }
        }
        // Skipped before the separator is added, so an empty rectangle leaves no blank line in the
        // cue.
        if (part.empty()) {
            continue;
        }
        if (!text.empty()) {
            text += "\\N";
        }
        text += part;
    }
    return text;
}

}  // namespace

std::optional<std::string> CaptionConverter::detectFormat(std::string_view text) const {
    if (text.empty()) {
        return std::nullopt;
    }
    // Probing may read past the stated size, so FFmpeg requires zeroed padding after the data; the
    // view offers none, hence the copy.
    std::string padded(text);
    padded.append(AVPROBE_PADDING_SIZE, '\0');
    AVProbeData probe{};
    probe.filename = "";
    probe.buf = reinterpret_cast<unsigned char*>(padded.data());
    // The padding is not counted, and at most 1 MiB is examined: a 3 MiB text is probed on its
    // first 1048576 bytes.
    probe.buf_size = static_cast<int>(std::min<std::size_t>(text.size(), 1 << 20));
    int score = 0;
    const AVInputFormat* format = av_probe_input_format3(&probe, 1, &score);
    if (format == nullptr || score <= 0) {
        log()->info("No subtitle format recognised");
        return std::nullopt;
    }
    const std::string_view name = format->name;
    // The probe considers FFmpeg's other demuxers too, so a positive score alone is not enough:
    // the name must match a list entry exactly.
    if (std::find(TEXT_SUBTITLE_DEMUXERS.begin(), TEXT_SUBTITLE_DEMUXERS.end(), name) == TEXT_SUBTITLE_DEMUXERS.end()) {
        log()->info("Refusing format {} (score {}): not a text subtitle format", name, score);
        return std::nullopt;
    }
    log()->info("Detected subtitle format {} (score {})", name, score);
    return std::string(name);
}

namespace {

// A demuxer reading subtitle text from memory. Members go in reverse: the demuxer before its I/O.
struct TextDemuxer {
    // The I/O context keeps a pointer to this member, so the object must not move once opened;
    // openText therefore creates it on the heap and hands out the owning pointer.
    MemoryInput input;
    std::unique_ptr<AVIOContext, IoContextDeleter> io;
    ffmpeg::InputPtr context;
};

std::unique_ptr<TextDemuxer> openText(std::string_view text, const AVInputFormat* inputFormat,
                                      const std::string& format) {
    auto demuxer = std::make_unique<TextDemuxer>();
    demuxer->input = MemoryInput{text};
    constexpr int IO_BUFFER_SIZE = 4096;
    auto* ioBuffer = static_cast<unsigned char*>(av_malloc(IO_BUFFER_SIZE));
    if (ioBuffer == nullptr) {
        throw std::bad_alloc();
    }
    demuxer->io.reset(
        avio_alloc_context(ioBuffer, IO_BUFFER_SIZE, 0, &demuxer->input, &readMemory, nullptr, &seekMemory));
    // Until the I/O context exists nothing else owns the buffer, so it is freed by hand here;
    // afterwards the deleter takes care of it.
    if (!demuxer->io) {
        av_free(ioBuffer);
        throw std::bad_alloc();
    }
    AVFormatContext* rawContext = avformat_alloc_context();
    if (rawContext == nullptr) {
        throw std::bad_alloc();
    }
    rawContext->pb = demuxer->io.get();
    // Marks the I/O as the caller's, so closing the demuxer leaves it alone and `io` frees it
    // exactly once.
    rawContext->flags |= AVFMT_FLAG_CUSTOM_IO;
    rawContext->io_open = &refuseOpen;
    // On failure avformat_open_input frees the context.
    subtitle_ffmpeg::check(avformat_open_input(&rawContext, "", inputFormat, nullptr),
                           "Cannot read subtitles as " + format);
    // Ownership is taken only after a successful open; taking it earlier would free the context
    // twice on failure.
    demuxer->context.reset(rawContext);
    return demuxer;
}

struct Cue {
    SubtitleEvent event;
    bool openEnded = false;  // neither the packet nor the decoder says when it ends
};

// The cue of a decoded subtitle; nothing when it has no text or no time.
std::optional<Cue> cueOf(const AVSubtitle& subtitle, bool got, const AVPacket* packet, const AVStream* stream,
                         bool anglesHidden) {
    const AVRational milliseconds{1, 1000};
    Cue cue;
    cue.event.text = got ? cueText(subtitle) : std::string();
    // Undoes hideTextAngles from read(), once the decoder has finished interpreting tags.
    if (anglesHidden) {
        restoreTextAngles(cue.event.text);
    }
    if (cue.event.text.empty()) {
        return std::nullopt;
    }
    int64_t base = 0;
    // The packet's time comes first, in the stream's time base: pts 250 at 1/100 s is 2500 ms. The
    // decoder's own pts, in microseconds, is the fallback.
    if (packet->pts != AV_NOPTS_VALUE) {
        base = av_rescale_q(packet->pts, stream->time_base, milliseconds);
    } else if (subtitle.pts != AV_NOPTS_VALUE) {
        base = av_rescale_q(subtitle.pts, AV_TIME_BASE_Q, milliseconds);
    } else {
        return std::nullopt;
    }
    cue.event.start = base + subtitle.start_display_time;
    // The packet's duration wins over the decoder's end time and counts from the base, not from
    // the shifted start: base 2500 and duration 100 at 1/100 s end at 3500.
    if (packet->duration > 0) {
        cue.event.end = base + av_rescale_q(packet->duration, stream->time_base, milliseconds);
    } else if (packet->duration == 0 && subtitle.end_display_time > subtitle.start_display_time &&
               subtitle.end_display_time != UINT32_MAX) {
        // A negative duration (no end given) reaches the decoder's end time too, wrapped around.
        cue.event.end = base + subtitle.end_display_time;
    } else {
        // The end stays unset here; sortedEvents fills it in.
        cue.openEnded = true;
    }
    return cue;
}

// In time order; a cue without an end lasts until the next one starts, the last one a few seconds.
std::vector<SubtitleEvent> sortedEvents(std::vector<Cue> cues) {
    // The stable sort keeps cues with the same start in the order they were read.
    std::stable_sort(cues.begin(), cues.end(), [](const Cue& a, const Cue& b) { return a.event.start < b.event.start; });
    constexpr int64_t OPEN_END_DURATION_MS = 5000;
    std::vector<SubtitleEvent> sorted;
    sorted.reserve(cues.size());
    for (std::size_t i = 0; i < cues.size(); ++i) {
        if (cues[i].openEnded) {
            // Only a strictly later start can serve as an end, or the cue would last no time. Open
            // cues at 1000, 1000 and 4000 ms end at 6000, 4000 and 9000. The next cue is still
            // intact here, since each event is moved out only in its own turn.
            const bool nextLater = i + 1 < cues.size() && cues[i + 1].event.start > cues[i].event.start;
            cues[i].event.end = nextLater ? cues[i + 1].event.start : cues[i].event.start + OPEN_END_DURATION_MS;
        }
        sorted.push_back(std::move(cues[i].event));
    }
    return sorted;
}

}  // namespace

std::vector<SubtitleEvent> CaptionConverter::read(std::string_view text, const std::string& format) const {
    // The format is the caller's string and need not come from detectFormat, so it is held to the
    // same list before FFmpeg looks it up.
    if (std::find(TEXT_SUBTITLE_DEMUXERS.begin(), TEXT_SUBTITLE_DEMUXERS.end(), format) ==
        TEXT_SUBTITLE_DEMUXERS.end()) {
        throw MediaException("Not a text subtitle format: " + format);
    }
    ffmpeg::routeLogging();
    const AVInputFormat* inputFormat = av_find_input_format(format.c_str());
    if (inputFormat == nullptr) {
        throw MediaException("FFmpeg has no reader for subtitle format " + format);
    }
    // The SubRip and SAMI readers take any "<...>" for a tag; text angles are hidden from them.
    std::optional<std::string> hidden;
    if (format == "srt") {
        hidden = hideTextAngles(text, TagSyntax::SubRip);
    } else if (format == "sami") {
        hidden = hideTextAngles(text, TagSyntax::Html);
    }
    // The demuxer reads straight from `hidden` when it is set. That string is declared earlier and
    // so destroyed later, which keeps the view valid throughout.
    auto demuxer = openText(hidden ? std::string_view(*hidden) : text, inputFormat, format);
    AVFormatContext* context = demuxer->context.get();
    const int streamIndex = av_find_best_stream(context, AVMEDIA_TYPE_SUBTITLE, -1, -1, nullptr, 0);
    if (streamIndex < 0) {
        throw MediaException("No subtitle stream in " + format + " text");
    }
    const AVStream* stream = context->streams[streamIndex];
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(stream->codecpar->codec_id);
    // The demuxer's name does not settle what codec the stream carries, so the codec itself must
    // also be marked as text.
    if (descriptor == nullptr || (descriptor->props & AV_CODEC_PROP_TEXT_SUB) == 0) {
        throw MediaException("Not a text subtitle format: " + format);
    }
    ffmpeg::CodecContextPtr decoder = subtitle_ffmpeg::openDecoder(stream, "Cannot decode " + format + " subtitles");

    std::vector<Cue> cues;
    ffmpeg::PacketPtr packet = ffmpeg::makePacket();
    while (true) {
        const int rc = av_read_frame(context, packet.get());
        if (rc == AVERROR_EOF) {
            break;
        }
        // A read error other than the end gives up the whole text, while a cue that fails to
        // decode below is only skipped.
        subtitle_ffmpeg::check(rc, "Cannot read " + format + " subtitles");
        subtitle_ffmpeg::PacketUnref unref(packet.get());
        if (packet->stream_index != streamIndex) {
            continue;
        }
        AVSubtitle subtitle{};
        int gotSubtitle = 0;
        const int decoded = avcodec_decode_subtitle2(decoder.get(), &subtitle, &gotSubtitle, packet.get());
        subtitle_ffmpeg::SubtitleGuard freeSubtitle(subtitle);
        if (decoded < 0) {
            log()->warn("Skipping a {} cue that does not decode", format);
            continue;
        }
        // A packet that yielded no subtitle also comes through here; its text is empty, so no cue
        // is added.
        if (auto cue = cueOf(subtitle, gotSubtitle != 0, packet.get(), stream, hidden.has_value())) {
            cues.push_back(std::move(*cue));
        }
    }
    std::vector<SubtitleEvent> sorted = sortedEvents(std::move(cues));
    log()->info("Read {} cues as {}", sorted.size(), format);
    return sorted;
}

}  // namespace welmo
