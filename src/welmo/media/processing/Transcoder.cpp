/*
 * Converts the chosen video stream of a file, and its audio stream if it has one, to the wanted
 * codecs, size and container. The constructor probes the input and decides what is needed; run()
 * opens it again and does the work. Each packet goes either to a StreamCoder, which writes through
 * the mux sink, or straight to the muxer with its time stamps rescaled, and both routes take
 * muxMutex. The output grows in a ".part" file, which PartialOutput deletes unless the run gets as
 * far as the rename.
 */
#include "welmo/media/processing/Transcoder.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <system_error>

#include "welmo/media/processing/FfmpegUtils.h"
#include "welmo/media/processing/MediaException.h"
#include "welmo/media/processing/StreamCoders.h"
#include "welmo/utils/Paths.h"

namespace welmo {

namespace fs = std::filesystem;
using namespace ffmpeg;

std::string Codecs::toString() const { return "Codecs(video='" + video + "', audio='" + audio + "')"; }

std::ostream& operator<<(std::ostream& out, const Codecs& codecs) { return out << codecs.toString(); }

std::string Transcoder::EarlyEnd::toString() const {
    auto clock = [](double seconds) {
        // Rounded to tenths before it is split, so that carries come out right: 59.96 s is 600
        // tenths and prints as 0:01:00.0, not as 60 seconds. 3725.5 s prints as 1:02:05.5, and
        // negative times as zero.
        auto tenths = static_cast<long long>(std::llround(std::max(seconds, 0.0) * 10));
        char text[48];
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%lld", tenths / 36000, tenths / 600 % 60, tenths / 10 % 60,
                      tenths % 10);
        return std::string(text);
    };
    return clock(at) + " of " + clock(expected);
}

namespace {
// Removes the partial output unless the run got to the end.
class PartialOutput {
public:
    explicit PartialOutput(fs::path file) : _file(std::move(file)) {}
    // Errors are ignored since a destructor must not throw and the file may not have been created
    // yet.
    ~PartialOutput() {
        if (!_kept) {
            std::error_code ignored;
            fs::remove(_file, ignored);
        }
    }
    void keep() { _kept = true; }

private:
    fs::path _file;
    bool _kept = false;
};

// Looks for a whole entry in FFmpeg's comma-separated list: in "mov,mp4,m4a", "mp4" matches and
// "mp" does not. The comparison is exact, so case matters and a leading dot would not match. A
// null list or an empty extension matches nothing.
bool extensionListed(const char* extensions, const std::string& extension) {
    if (extensions == nullptr || extension.empty()) {
        return false;
    }
    std::string_view list(extensions);
    while (!list.empty()) {
        auto comma = list.find(',');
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

}  // namespace

// Decides what run() has to do, and fails early on streams that do not exist. A null cancelEvent
// is replaced by a fresh one, so run() can test it without a null check.
Transcoder::Transcoder(TranscodeParams params, fs::path outputFile, Callback progressCallback,
                       std::shared_ptr<CancelEvent> cancelEvent)
    : _params(std::move(params)), _outputFile(std::move(outputFile)), _progressCallback(std::move(progressCallback)),
      _cancelEvent(cancelEvent ? std::move(cancelEvent) : std::make_shared<CancelEvent>()) {
    // Refers to the member because the parameter has been moved from.
    const fs::path& file = _params.inputFile;
    auto input = openInput(file);

    int videoIndex = findStream(input.get(), AVMEDIA_TYPE_VIDEO, _params.inputStreamIds.video);
    if (videoIndex < 0) {
        fail("Cannot use", file,
             "it has no video stream " + std::to_string(_params.inputStreamIds.video) + " (video streams: " +
                 std::to_string(countStreams(input.get(), AVMEDIA_TYPE_VIDEO)) + ")");
    }
    int audioCount = countStreams(input.get(), AVMEDIA_TYPE_AUDIO);
    // Stays -1 for a file without audio, which is allowed; asking for a missing track in a file
    // that has some is an error.
    int audioIndex = -1;
    if (audioCount > 0) {
        audioIndex = findStream(input.get(), AVMEDIA_TYPE_AUDIO, _params.inputStreamIds.audio);
        if (audioIndex < 0) {
            fail("Cannot use", file,
                 "it has no audio stream " + std::to_string(_params.inputStreamIds.audio) +
                     " (audio streams: " + std::to_string(audioCount) + ")");
        }
    }
    _hasAudio = audioIndex >= 0;

    const AVCodecParameters* video = input->streams[videoIndex]->codecpar;
    _inputCodecNames.video = avcodec_get_name(video->codec_id);
    if (_hasAudio) {
        _inputCodecNames.audio = avcodec_get_name(input->streams[audioIndex]->codecpar->codec_id);
        _inputAudioChannels = input->streams[audioIndex]->codecpar->ch_layout.nb_channels;
    }
    _inputFormatName = input->iformat->name;
    _inputResolution = Resolution(video->width, video->height);
    _outputResolution = _inputResolution.shrinkToFit(_params.maxResolution);

    // A receiver does not switch between the audio tracks of a file: a file with several keeps
    // only the chosen one, which takes at least a remux.
    _remux = !extensionListed(input->iformat->extensions, fileExtension(_outputFile)) || audioCount > 1;
    // The codec alone does not decide: six channels in the right codec are still encoded again
    // when maxAudioChannels is 2.
    _transcodeAudio = _hasAudio && (_params.outputCodecNames.audio != _inputCodecNames.audio ||
                                    _inputAudioChannels > _params.maxAudioChannels);
    // Burning in draws on decoded frames, so it forces encoding even when codec and size already
    // fit.
    _transcodeVideo = _params.burnIn || _params.outputCodecNames.video != _inputCodecNames.video ||
                      _inputResolution > _params.maxResolution;
    // Checked here so that text subtitles are refused before any output is started.
    if (_params.burnIn && !isPictureSubtitleStream(_params.burnIn->file, _params.burnIn->stream)) {
        fail("Cannot draw the subtitles of", _params.burnIn->file, "they are text, not pictures");
    }
}

Transcoder::~Transcoder() = default;

// When nothing needs processing no output is written, and the input itself is the result.
const fs::path& Transcoder::outputFile() const noexcept {
    return requireProcessing() ? _outputFile : _params.inputFile;
}

void Transcoder::_report(int percentage, bool complete) {
    if (_progressCallback) {
        _progressCallback(percentage, complete);
    }
}

// Returns true when the result is complete and false when cancelled; errors throw. A call after
// success returns at once without reporting again, while one after a cancel or an error starts
// from the beginning.
bool Transcoder::run() {
    if (_complete) {
        return true;
    }
    if (!requireProcessing()) {
        _complete = true;
        _report(100, true);
        return true;
    }

    const fs::path& file = _params.inputFile;
    // Clears what an earlier, unfinished run may have recorded.
    _earlyEnd.reset();
    auto input = openInput(file);
    int videoIndex = findStream(input.get(), AVMEDIA_TYPE_VIDEO, _params.inputStreamIds.video);
    int audioIndex = _hasAudio ? findStream(input.get(), AVMEDIA_TYPE_AUDIO, _params.inputStreamIds.audio) : -1;
    // The constructor closed its own input, so the file may have been replaced since then.
    if (videoIndex < 0 || (_hasAudio && audioIndex < 0)) {
        fail("Cannot use", file, "its streams changed since it was probed");
    }
    AVStream* inVideo = input->streams[videoIndex];
    AVStream* inAudio = audioIndex >= 0 ? input->streams[audioIndex] : nullptr;

    // Written under another name and renamed when complete, so an aborted run leaves no file that
    // looks finished (and the previous complete copy stays until then).
    const AVOutputFormat* format = av_guess_format(nullptr, _outputFile.c_str(), nullptr);
    if (format == nullptr) {
        fail("Cannot write", _outputFile, "no container format for the extension '" +
                                              fileExtension(_outputFile) + "'");
    }
    fs::path partFile = _outputFile;
    partFile += ".part";
    PartialOutput partial(partFile);  // declared first: removed after the output is closed
    AVFormatContext* rawOutput = nullptr;
    // The format is passed explicitly because the name now ends in ".part", from which FFmpeg
    // could not tell the container.
    check(avformat_alloc_output_context2(&rawOutput, format, nullptr, partFile.c_str()), "Cannot write",
          _outputFile);
    OutputPtr output(rawOutput);

    log()->info("Remuxing: {} -> {}", fileExtension(file), fileExtension(_outputFile));
    log()->info("Transcoding: {} -> {}", _inputCodecNames.toString(), _params.outputCodecNames.toString());
    log()->info("Resizing: {} -> {}", _inputResolution.toString(), _outputResolution.toString());

    // Video first, then audio. Every write to the muxer holds `muxMutex`, since the video is
    // encoded on a thread of its own.
    std::mutex muxMutex;
    // Captures the mutex by reference and the muxer as a raw pointer, so it must not be called
    // after either is gone.
    PacketSink mux = [&muxMutex, muxer = output.get()](AVPacket* packet) {
        std::lock_guard lock(muxMutex);
        check(av_interleaved_write_frame(muxer, packet), "Cannot write", muxer->url);
    };
    // Declared after the mutex, the sink and the output, so on every way out of run() the coders
    // are destroyed while those still exist.
    std::unique_ptr<StreamCoder> videoCoder;
    std::unique_ptr<StreamCoder> audioCoder;
    AVStream* outVideo = nullptr;
    AVStream* outAudio = nullptr;
    if (_transcodeVideo) {
        std::unique_ptr<SubtitleOverlay> overlay;
        if (_params.burnIn) {
            log()->info("Drawing subtitles: {} stream {}", _params.burnIn->file.string(), _params.burnIn->stream);
            // Gets the size of the source picture, not of the output: subtitles are placed on the
            // source and scaled to the frame that is drawn on.
            overlay = std::make_unique<SubtitleOverlay>(*_params.burnIn, inVideo->time_base,
                                                        inVideo->codecpar->width, inVideo->codecpar->height);
        }
        videoCoder = makeVideoCoder(file, input.get(), inVideo, output.get(), mux, _params.outputCodecNames.video,
                                    _outputResolution, _params.videoLevel, {}, std::move(overlay));
    } else {
        outVideo = copyStream(output.get(), inVideo, _outputFile);
    }
    if (inAudio != nullptr) {
        if (_transcodeAudio) {
            audioCoder = makeAudioCoder(file, inAudio, output.get(), mux, _params.outputCodecNames.audio);
        } else {
            outAudio = copyStream(output.get(), inAudio, _outputFile);
        }
    }
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        if (static_cast<int>(i) != videoIndex && static_cast<int>(i) != audioIndex) {
            input->streams[i]->discard = AVDISCARD_ALL;
        }
    }

    check(avio_open(&output->pb, partFile.c_str(), AVIO_FLAG_WRITE), "Cannot create", _outputFile);
    AVDictionary* muxerOptions = nullptr;
    if (std::string_view(format->name) == "mp4" || std::string_view(format->name) == "mov") {
        // Index first, so the receiver can start and seek without fetching the end of the file.
        av_dict_set(&muxerOptions, "movflags", "+faststart", 0);
    }
    // The muxer may change the time bases of its streams here, which is why the loop reads
    // out->time_base afresh for each copied packet.
    int rc = avformat_write_header(output.get(), &muxerOptions);
    // Freed before the check, which may throw; the dictionary has no owner to do it.
    av_dict_free(&muxerOptions);
    check(rc, "Cannot write", _outputFile);

    std::error_code sizeError;
    // If the size cannot be read, file_size() returns the largest value of its type, so progress
    // stays at 0 and the run goes on.
    const auto inputSize = static_cast<double>(fs::file_size(file, sizeError));
    std::optional<std::chrono::steady_clock::time_point> lastReport;
    // The latest media time that the chosen streams reach, in seconds.
    std::optional<double> reached;
    auto packet = makePacket();
    while (true) {
        // Tested once per packet. Returning here destroys the coders and closes the output, and
        // then PartialOutput removes the part file.
        if (_cancelEvent->isSet()) {
            log()->info("Cancelled at byte {}", _lastPos);
            return false;
        }
        rc = av_read_frame(input.get(), packet.get());
        if (rc == AVERROR_EOF) {
            break;
        }
        check(rc, "Cannot read", file);
        if (packet->stream_index != videoIndex && packet->stream_index != audioIndex) {
            av_packet_unref(packet.get());
            continue;
        }
        // A negative pos means that the demuxer does not know the position, so there is nothing to
        // report.
        if (packet->pos >= 0) {
            _lastPos = packet->pos;
            auto time = now();
            if (!lastReport || time - *lastReport > PROGRESS_UPDATE_DELAY) {
                lastReport = time;
                double fraction = inputSize > 0 ? static_cast<double>(packet->pos) / inputSize : 0.0;
                // Progress is the share of the input's bytes: position 500,000 of 2,000,000 is 25.
                // It is capped at 99, because 100 is reported after the rename.
                _report(std::clamp(static_cast<int>(std::floor(fraction * 100)), 0, 99), false);
            }
        }
        if (packet->pts != AV_NOPTS_VALUE) {
            AVRational timeBase = input->streams[packet->stream_index]->time_base;
            double end = static_cast<double>(packet->pts + std::max<std::int64_t>(packet->duration, 0)) * av_q2d(timeBase);
            // Keeps the maximum, since packets come in decoding order and the last one read need
            // not end last.
            reached = std::max(reached.value_or(end), end);
        }
        bool isVideo = packet->stream_index == videoIndex;
        StreamCoder* coder = isVideo ? videoCoder.get() : audioCoder.get();
        if (coder != nullptr) {
            coder->decode(packet.get());
            // A packet with neither time stamp cannot be placed in the output, so it is dropped
            // when its stream is copied.
            av_packet_unref(packet.get());
        } else if (packet->dts == AV_NOPTS_VALUE && packet->pts == AV_NOPTS_VALUE) {
            av_packet_unref(packet.get());
        } else {
            AVStream* in = isVideo ? inVideo : inAudio;
            AVStream* out = isVideo ? outVideo : outAudio;
            av_packet_rescale_ts(packet.get(), in->time_base, out->time_base);
            packet->stream_index = out->index;
            // The position belongs to the input file and means nothing in the output.
            packet->pos = -1;
            std::lock_guard lock(muxMutex);
            // The muxer takes over the packet's reference and leaves the packet blank, so this
            // branch needs no unref.
            check(av_interleaved_write_frame(output.get(), packet.get()), "Cannot write", _outputFile);
        }
    }
    // Frames still held by the coders must reach the muxer before the trailer is written.
    for (StreamCoder* coder : {videoCoder.get(), audioCoder.get()}) {
        if (coder != nullptr) {
            coder->flush();
            if (coder->damagedPackets() > 0) {
                log()->warn("Skipped {} damaged packets of {}", coder->damagedPackets(), file.string());
            }
        }
    }
    // Time stamps need not begin at 0, so the start is subtracted: with a start of 10 s and a last
    // end of 3010 s, 3000 s were read, to compare with the declared duration. A shortfall beyond
    // the tolerance is recorded and logged, but the run still counts as complete.
    if (reached && input->duration > 0) {
        double start = input->start_time != AV_NOPTS_VALUE ? static_cast<double>(input->start_time) / AV_TIME_BASE : 0.0;
        double expected = static_cast<double>(input->duration) / AV_TIME_BASE;
        if (*reached - start < expected - EARLY_END_TOLERANCE_SECONDS) {
            _earlyEnd = EarlyEnd{*reached - start, expected};
            log()->warn("Input ended early, at {}: {}", _earlyEnd->toString(), file.string());
        }
    }
    check(av_write_trailer(output.get()), "Cannot write", _outputFile);
    // Closing writes out what is still buffered, so a full disk may show up here first; the result
    // is checked before the file gets its final name.
    check(avio_closep(&output->pb), "Cannot write", _outputFile);
    // Both files are closed before the rename, which some platforms refuse for a file that is
    // open.
    output.reset();
    input.reset();

    std::error_code renameError;
    fs::rename(partFile, _outputFile, renameError);
    if (renameError) {
        fail("Cannot write", _outputFile, renameError.message());
    }
    // Reached after a successful rename; if that fails, fail() leaves through PartialOutput and
    // the part file is deleted.
    partial.keep();
    _complete = true;
    _report(100, true);
    return true;
}

}  // namespace welmo
