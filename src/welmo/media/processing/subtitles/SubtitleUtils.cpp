/*
 * Turns a subtitle stream of a media file, or a subtitle file, into one WebVTT file in the storage
 * directory. For a stream, packets are written as SSA event lines to an intermediate file, after a
 * decode and encode step when they are not SSA already; that file is read back, converted to UTF-8
 * and parsed into events. For a file, the text is converted to UTF-8, cleaned up, and
 * CaptionConverter detects the format and reads the cues. Both paths end in _writeVtt, which sorts
 * the events and replaces the output. The two file names are fixed, so a later run overwrites what
 * an earlier one left in the same directory.
 */
#include "welmo/media/processing/subtitles/SubtitleUtils.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "welmo/media/processing/subtitles/CaptionConverter.h"
#include "welmo/media/processing/FfmpegUtils.h"
#include "welmo/media/processing/MediaException.h"
#include "welmo/media/processing/subtitles/SubtitleException.h"
#include "welmo/media/processing/subtitles/SubtitleFfmpeg.h"
#include "welmo/media/processing/subtitles/SubtitleMarkup.h"
#include "welmo/media/processing/subtitles/TextEncoding.h"
#include "welmo/media/processing/subtitles/WebVttWriter.h"
#include "welmo/media/processing/subtitles/WholeFile.h"
#include "welmo/utils/FileReplacement.h"

namespace welmo {

namespace {

namespace ff = subtitle_ffmpeg;

// Thrown in three cases: no format is detected, the detected format yields no cues, or no event
// shows any text.
constexpr const char* UNDETECTABLE = "Could not detect subtitle format or content malformed!";
constexpr const char* IMAGE_SUBTITLES = "Image subtitles cannot be converted to text!";

// The lines are views into `text`, which must outlive them. LF, CR and CRLF each end one line;
// empty lines in the middle are kept, but a line end at the very end adds no empty line:
// "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            lines.push_back(text.substr(start, i - start));
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
            start = i + 1;
        }
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

// Line ends become LF (FFmpeg's readers do not all know a lone CR), NUL bytes go, and the text
// ends with a line end so that the last cue is complete.
std::string cleanUpText(std::string_view text) {
    std::string cleaned;
    // One byte more than the input is enough: the loop never lengthens the text, and at most one
    // line end is added after it.
    cleaned.reserve(text.size() + 1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            cleaned += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else if (c != '\0') {
            cleaned += c;
        }
    }
    // Empty input stays empty instead of becoming a single blank line.
    if (!cleaned.empty() && cleaned.back() != '\n') {
        cleaned += '\n';
    }
    return cleaned;
}

// Re-encodes decoded text cues as SSA events, for embedded streams in other text formats.
class SsaReencoder : public Loggable {
public:
    SsaReencoder(const AVStream* input, const std::string& what)
        : _decoder(ff::openDecoder(input, what)),
          _converted(ffmpeg::makePacket()),
          _subRip(input->codecpar->codec_id == AV_CODEC_ID_SUBRIP || input->codecpar->codec_id == AV_CODEC_ID_SRT) {
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_ASS);
        if (codec == nullptr) {
            throw MediaException(what + ": FFmpeg has no SSA encoder");
        }
        _encoder.reset(avcodec_alloc_context3(codec));
        if (!_encoder) {
            throw std::bad_alloc();
        }
        _encoder->time_base = AVRational{1, 100};
        // The SSA encoder needs the script header that the decoder built, and needs it before
        // avcodec_open2. It has to be a separate copy from FFmpeg's allocator, because each codec
        // context frees its own header. The extra zeroed byte keeps the copy terminated.
        if (_decoder->subtitle_header != nullptr) {
            _encoder->subtitle_header = static_cast<uint8_t*>(av_mallocz(_decoder->subtitle_header_size + 1));
            if (_encoder->subtitle_header == nullptr) {
                throw std::bad_alloc();
            }
            std::memcpy(_encoder->subtitle_header, _decoder->subtitle_header, _decoder->subtitle_header_size);
            _encoder->subtitle_header_size = _decoder->subtitle_header_size;
        }
        ff::check(avcodec_open2(_encoder.get(), codec, nullptr), what);
    }

    struct Event {
        std::string data;                // empty when the cue shows nothing
        std::int64_t durationMs = 0;     // how long the decoder says it shows, 0 when it does not say
    };

    // Decodes one packet and encodes the result as SSA event data. A cue that does not decode,
    // shows nothing or does not encode gives an Event with empty data, so one bad cue does not end
    // the whole extraction; failing to build the converted packet does throw. The caller's packet
    // is left unchanged, as its timestamps are still needed afterwards.
    Event reencode(AVPacket* packet) {
        // The decoders refuse text that is not UTF-8; legacy code pages are converted first.
        const std::string_view data(reinterpret_cast<const char*>(packet->data), packet->data ? packet->size : 0);
        std::string utf8 = isValidUtf8(data) ? std::string(data) : subtitleTextToUtf8(data);
        if (_subRip) {
            utf8 = hideTextAngles(utf8, TagSyntax::SubRip);
        }
        // A new packet is made only when the text changed. The one from the previous cue is
        // released first, since av_new_packet does not free an old buffer, and the properties are
        // copied last because av_new_packet resets them. Only the local pointer is redirected to
        // the copy.
        if (utf8 != data) {
            av_packet_unref(_converted.get());
            ff::check(av_new_packet(_converted.get(), static_cast<int>(utf8.size())), "Cannot convert subtitle text");
            std::memcpy(_converted->data, utf8.data(), utf8.size());
            ff::check(av_packet_copy_props(_converted.get(), packet), "Cannot convert subtitle text");
            packet = _converted.get();
        }
        AVSubtitle subtitle{};
        int gotSubtitle = 0;
        const int decoded = avcodec_decode_subtitle2(_decoder.get(), &subtitle, &gotSubtitle, packet);
        // Set up before the result is checked, so that every return below frees the rectangles.
        // The zeroed AVSubtitle leaves nothing to free when the decoder produced none.
        ff::SubtitleGuard freeSubtitle(subtitle);
        if (decoded < 0) {
            log()->warn("Skipping a subtitle cue that does not decode: {}", ffmpeg::errorText(decoded));
            return {};
        }
        if (gotSubtitle == 0 || subtitle.num_rects == 0) {
            return {};
        }
        Event event;
        // The encoder writes into this fixed 64 KiB buffer and returns the number of bytes used;
        // the unused rest is cut off below.
        event.data.assign(64 * 1024, '\0');
        const int size = avcodec_encode_subtitle(_encoder.get(), reinterpret_cast<uint8_t*>(event.data.data()),
                                                 static_cast<int>(event.data.size()), &subtitle);
        if (size <= 0) {
            log()->warn("Skipping a subtitle cue that does not encode as SSA");
            return {};
        }
        event.data.resize(static_cast<std::size_t>(size));
        // The first comparison also keeps the unsigned subtraction from wrapping. UINT32_MAX is
        // taken as "no known end", which leaves the duration at 0; a cue shown from 0 to 2500
        // gives 2500.
        if (subtitle.end_display_time > subtitle.start_display_time && subtitle.end_display_time != UINT32_MAX) {
            event.durationMs = subtitle.end_display_time - subtitle.start_display_time;
        }
        return event;
    }

private:
    ffmpeg::CodecContextPtr _decoder;
    ffmpeg::CodecContextPtr _encoder;
    ffmpeg::PacketPtr _converted;
    bool _subRip;  // its decoder takes any "<...>" for a tag
};

}  // namespace

// The parameter has been moved from by the time the file paths are built, so they use the member,
// which must therefore be declared before them in the class.
SubtitleUtils::SubtitleUtils(std::filesystem::path storageDir)
    : _storageDir(std::move(storageDir)),
      _intermediateFile(_storageDir / "subtitles.ass"),
      _outputFile(_storageDir / "subtitles.vtt") {
    // FFmpeg's own warnings about the input belong in the log, not on the terminal.
    ffmpeg::routeLogging();
}

std::filesystem::path SubtitleUtils::extractAsVtt(const std::filesystem::path& inputFile, StreamId streamId) {
    log()->info("Extracting subtitle stream {} of {}", streamId, inputFile.string());
    _extractRawSsa(inputFile, streamId);
    // SSA events that were copied never passed through the re-encoder's UTF-8 conversion, so the
    // intermediate file may still be in a legacy code page.
    std::vector<SubtitleEvent> events = _convertRawSsaToEvents(subtitleTextToUtf8(readWholeFile(_intermediateFile)));
    for (SubtitleEvent& event : events) {
        restoreTextAngles(event.text);
    }
    return _writeVtt(std::move(events));
}

std::filesystem::path SubtitleUtils::convertToVtt(const std::filesystem::path& inputFile) {
    log()->info("Converting subtitle file {}", inputFile.string());
    return _convertToVtt(subtitleTextToUtf8(readWholeFile(inputFile)));
}

namespace {

// The index of text subtitle stream `streamId`; the demuxer skips every other stream.
int textSubtitleStream(AVFormatContext* input, const std::filesystem::path& inputFile, StreamId streamId,
                       spdlog::logger& log) {
    const int streamIndex = ffmpeg::findStream(input, AVMEDIA_TYPE_SUBTITLE, streamId);
    if (streamIndex < 0) {
        ffmpeg::fail("Cannot use", inputFile,
                     "it has no subtitle stream " + std::to_string(streamId) + " (subtitle streams: " +
                         std::to_string(ffmpeg::countStreams(input, AVMEDIA_TYPE_SUBTITLE)) + ")");
    }
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        if (static_cast<int>(i) != streamIndex) {
            input->streams[i]->discard = AVDISCARD_ALL;
        }
    }
    const AVCodecID codecId = input->streams[streamIndex]->codecpar->codec_id;
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codecId);
    // A codec without a descriptor counts as having no properties and is refused as not being
    // text.
    const int props = descriptor != nullptr ? descriptor->props : 0;
    if ((props & AV_CODEC_PROP_TEXT_SUB) == 0) {
        log.warn("Subtitle stream {} of {} is {}, not text", streamId, inputFile.string(), avcodec_get_name(codecId));
        if ((props & AV_CODEC_PROP_BITMAP_SUB) != 0) {
            throw SubtitleException(IMAGE_SUBTITLES);
        }
        throw SubtitleException(std::string("Subtitles in the format ") + avcodec_get_name(codecId) +
                                " cannot be converted to text!");
    }
    return streamIndex;
}

// An SSA muxer writing `file`, its header written, with a fresh stream without the input's header:
// the muxer then writes event lines only.
ffmpeg::OutputPtr openSsaOutput(const std::filesystem::path& file) {
    // No format is given, so FFmpeg picks the muxer by the file name's extension; the ".ass" of
    // the intermediate file is what selects SSA.
    AVFormatContext* rawOutput = nullptr;
    ffmpeg::check(avformat_alloc_output_context2(&rawOutput, nullptr, nullptr, file.c_str()), "Cannot create", file);
    ffmpeg::OutputPtr output(rawOutput);
    AVStream* outStream = avformat_new_stream(output.get(), nullptr);
    if (outStream == nullptr) {
        throw std::bad_alloc();
    }
    outStream->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
    outStream->codecpar->codec_id = AV_CODEC_ID_ASS;
    // Only a request: writing the header may settle on another time base, so timestamps must be
    // rescaled to the one the stream holds afterwards.
    outStream->time_base = AVRational{1, 100};
    ffmpeg::check(avio_open(&output->pb, file.c_str(), AVIO_FLAG_WRITE), "Cannot create", file);
    ffmpeg::check(avformat_write_header(output.get(), nullptr), "Cannot write", file);
    return output;
}

// The packet as SSA event data in `reencoded`; false when it holds no event.
bool reencodeAsSsa(SsaReencoder& reencoder, AVPacket* packet, const AVStream* inStream, AVPacket* reencoded,
                   const std::filesystem::path& inputFile) {
    const SsaReencoder::Event event = reencoder.reencode(packet);
    if (event.data.empty()) {
        return false;
    }
    // The packet is reused for each cue, and av_write_frame leaves its buffer with the caller, so
    // the previous one is released here.
    av_packet_unref(reencoded);
    ffmpeg::check(av_new_packet(reencoded, static_cast<int>(event.data.size())), "Cannot convert", inputFile);
    std::memcpy(reencoded->data, event.data.data(), event.data.size());
    reencoded->pts = packet->pts;
    reencoded->dts = packet->dts;
    // The container's duration wins over the decoder's. The latter is converted to the input
    // stream's time base because the caller rescales from that base: 2500 ms at 1/90000 becomes
    // 225000, and later 250 hundredths.
    reencoded->duration = packet->duration > 0 ? packet->duration
                                               : av_rescale_q(event.durationMs, AVRational{1, 1000}, inStream->time_base);
    return true;
}

}  // namespace

void SubtitleUtils::_extractRawSsa(const std::filesystem::path& inputFile, StreamId streamId) {
    ffmpeg::InputPtr input = ffmpeg::openInput(inputFile);
    const int streamIndex = textSubtitleStream(input.get(), inputFile, streamId, *log());
    AVStream* inStream = input->streams[streamIndex];
    // SSA events are copied as they are; other text formats go through their decoder and FFmpeg's
    // SSA encoder, since the SSA muxer only understands SSA event data.
    const AVCodecID codecId = inStream->codecpar->codec_id;
    const bool copy = codecId == AV_CODEC_ID_ASS || codecId == AV_CODEC_ID_SSA;
    std::optional<SsaReencoder> reencoder;
    if (!copy) {
        reencoder.emplace(inStream, "Cannot convert the subtitles of \"" + inputFile.string() + "\"");
    }
    // Opened only once the stream is accepted and its decoder works, as opening truncates the
    // intermediate file.
    ffmpeg::OutputPtr output = openSsaOutput(_intermediateFile);
    const AVStream* outStream = output->streams[0];

    ffmpeg::PacketPtr packet = ffmpeg::makePacket();
    ffmpeg::PacketPtr reencoded = ffmpeg::makePacket();
    while (true) {
        const int rc = av_read_frame(input.get(), packet.get());
        if (rc == AVERROR_EOF) {
            break;
        }
        ffmpeg::check(rc, "Cannot read", inputFile);
        ff::PacketUnref unref(packet.get());
        // Discarding is only a hint to the demuxer, so packets of other streams can still arrive.
        // Packets without a timestamp cannot be placed in time and are skipped.
        if (packet->stream_index != streamIndex || packet->dts == AV_NOPTS_VALUE) {
            continue;
        }
        AVPacket* toWrite = packet.get();
        if (reencoder) {
            if (!reencodeAsSsa(*reencoder, packet.get(), inStream, reencoded.get(), inputFile)) {
                continue;
            }
            toWrite = reencoded.get();
        }
        // The output has a single stream, whatever index the stream had in the input.
        toWrite->stream_index = 0;
        // The muxer counts in hundredths of a second; the input rarely does.
        av_packet_rescale_ts(toWrite, inStream->time_base, outStream->time_base);
        ffmpeg::check(av_write_frame(output.get(), toWrite), "Cannot write", _intermediateFile);
    }
    // The muxer may hold events back until the trailer, so this must run before the file is read.
    ffmpeg::check(av_write_trailer(output.get()), "Cannot write", _intermediateFile);
}

// Joins event text that spans several lines: a line without the event prefix continues the event
// before it, after an "\N". An event line ending in "a" followed by "b" and an empty line gives
// "a\Nb\N". Empty lines before the first event are ignored; other text there makes _parseSsaEvent
// throw.
std::vector<SubtitleEvent> SubtitleUtils::_convertRawSsaToEvents(std::string_view rawSsa) {
    std::vector<SubtitleEvent> events;
    std::string buffer;
    for (const std::string_view line : splitLines(rawSsa)) {
        if (!buffer.empty()) {
            if (!line.starts_with(_EVENT_LINE_PREFIX)) {
                buffer += "\\N";
            } else {
                events.push_back(_parseSsaEvent(buffer));
                buffer.clear();
            }
        }
        buffer += line;
    }
    // An event is otherwise parsed only when the next one starts, so the last one is still waiting
    // here.
    if (!buffer.empty()) {
        events.push_back(_parseSsaEvent(buffer));
    }
    return events;
}

// With the prefix removed, "0,0:00:01.00,0:00:02.50,Default,,0,0,0,,Hi, you" gives layer "0",
// start 1000, end 2500 and text "Hi, you". A missing prefix or fewer than nine commas throws
// std::invalid_argument.
SubtitleEvent SubtitleUtils::_parseSsaEvent(std::string_view line) {
    if (!line.starts_with(_EVENT_LINE_PREFIX)) {
        throw std::invalid_argument("Not an SSA event: '" + std::string(line) + "'");
    }
    // Layer, start, end, style, name, three margins and effect, each ending at a comma; the text
    // is everything after the ninth comma, commas included.
    std::string_view rest = line.substr(_EVENT_LINE_PREFIX.size());
    std::array<std::string_view, 9> fields;
    for (std::string_view& field : fields) {
        const std::size_t comma = rest.find(',');
        if (comma == std::string_view::npos) {
            throw std::invalid_argument("Not an SSA event: '" + std::string(line) + "'");
        }
        field = rest.substr(0, comma);
        rest.remove_prefix(comma + 1);
    }
    SubtitleEvent event;
    event.layer = fields[0];
    event.start = parseSsaTimestamp(fields[1]);
    event.end = parseSsaTimestamp(fields[2]);
    event.text = rest;
    return event;
}

std::filesystem::path SubtitleUtils::_convertToVtt(std::string_view rawText) {
    // Detection and reading both work on this cleaned copy, so they see the same text.
    const std::string text = cleanUpText(rawText);
    CaptionConverter converter;
    const std::optional<std::string> format = converter.detectFormat(text);
    if (!format) {
        throw SubtitleException(UNDETECTABLE);
    }
    std::vector<SubtitleEvent> events = converter.read(text, *format);
    if (events.empty()) {
        // Recognised by its start, yet nothing in it reads as a cue.
        throw SubtitleException(UNDETECTABLE);
    }
    return _writeVtt(std::move(events));
}

std::filesystem::path SubtitleUtils::_writeVtt(std::vector<SubtitleEvent> events) {
    // Stable, so events that start at the same time keep the order they had in the input.
    std::stable_sort(events.begin(), events.end(),
                     [](const SubtitleEvent& a, const SubtitleEvent& b) { return a.start < b.start; });
    const std::string document = writeWebVtt(events);
    // Writing no events gives the size of a document without cues; an equal size means that no
    // event added anything.
    if (document.size() == writeWebVtt({}).size()) {
        // Not one event shows any text.
        throw SubtitleException(UNDETECTABLE);
    }
    // Reached only when there is something to show, so a conversion that fails earlier leaves an
    // existing output file as it was.
    replaceFileContents(_outputFile, document);
    log()->info("Wrote {} cues to {}", events.size(), _outputFile.string());
    return _outputFile;
}

}  // namespace welmo
