/*
 * Makes the output a conversion plan asks for from one input file. Each packet read goes to the
 * video or the audio route, which either decodes and encodes it again or copies it with rescaled
 * timestamps, and the result goes to the ConversionOutput. The order of steps matters: both routes
 * get their output streams before the output opens, and the coders are drained before it is
 * finished. A stopped run skips both draining and finishing. The furthest time seen in the input
 * is kept along the way, to tell at the end whether it broke off early.
 */
#include "welmo/media/processing/ConversionRun.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "welmo/media/processing/MediaException.h"

namespace welmo {

namespace fs = std::filesystem;
using namespace ffmpeg;

std::string EarlyEnd::toString() const {
    auto clock = [](double seconds) {
        // Rounds to tenths before splitting, so that carries work: 59.97 s is 600 tenths and
        // prints as 0:01:00.0, not with 60 seconds. Negative times print as zero.
        auto tenths = static_cast<long long>(std::llround(std::max(seconds, 0.0) * 10));
        char text[48];
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%lld", tenths / 36000, tenths / 600 % 60, tenths / 10 % 60,
                      tenths % 10);
        return std::string(text);
    };
    return clock(at) + " of " + clock(expected);
}

// Leaves the next packet of a chosen stream in `packet`, which the caller must unref. Packets of
// other streams are released here, or their data would leak at the next read. False means the end
// of the input; other read errors go to check(). A missing audio stream has index -1, which no
// packet carries.
bool ConversionInput::read(AVPacket* packet) {
    int result;
    while ((result = av_read_frame(context.get(), packet)) >= 0 && packet->stream_index != videoIndex &&
           packet->stream_index != audioIndex) {
        av_packet_unref(packet);
    }
    if (result != AVERROR_EOF) {
        check(result, "Cannot read", context->url);
    }
    return result >= 0;
}

ConversionRun::ConversionRun(const ConversionPlan& plan, ConversionOutput& output, std::shared_ptr<spdlog::logger> log)
    : _plan(plan), _output(output), _log(std::move(log)) {}

ConversionRun::~ConversionRun() = default;

ConversionRun::Result ConversionRun::run(const Stopping& stopping, const Reading& reading) {
    _openInput();
    _setUpVideo();
    _setUpAudio();
    _output.open();
    if (!_readAll(stopping, reading)) {
        return {};  // the coders' threads end with them; nothing half made is kept
    }
    _drain();
    // An input that ended early still counts as a completed run: the output is finished and the
    // result carries the finding.
    Result result{true, _checkEarlyEnd()};
    _output.finish();
    return result;
}

// The chosen streams, where the plan found them; the demuxer skips the others.
void ConversionRun::_openInput() {
    const fs::path& file = _plan.params.inputFile;
    _input.context = openInput(file);
    AVFormatContext* input = _input.context.get();
    _input.videoIndex = findStream(input, AVMEDIA_TYPE_VIDEO, _plan.params.inputStreamIds.video);
    _input.audioIndex = _plan.audio ? findStream(input, AVMEDIA_TYPE_AUDIO, _plan.params.inputStreamIds.audio) : -1;
    // The plan's choice to copy or encode was made for the streams at these indexes, so it does
    // not hold for a file whose streams have moved.
    if (_input.videoIndex != _plan.video.inputIndex || (_plan.audio && _input.audioIndex != _plan.audio->inputIndex)) {
        fail("Cannot use", file, "its streams changed since it was probed");
    }
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        if (static_cast<int>(i) != _input.videoIndex && static_cast<int>(i) != _input.audioIndex) {
            input->streams[i]->discard = AVDISCARD_ALL;
        }
    }
}

// A copied stream gets an output stream but no coder; _feed() tells the two cases apart by the
// coder being null.
void ConversionRun::_setUpVideo() {
    _video.in = _input.video();
    if (!_plan.video.encode) {
        _video.out = copyStream(_output.muxer(), _video.in, _plan.params.inputFile);
        return;
    }
    std::unique_ptr<SubtitleOverlay> overlay;
    if (const auto& burnIn = _plan.video.burnIn) {
        _log->info("Drawing subtitles: {} stream {}", burnIn->file.string(), burnIn->stream);
        overlay = std::make_unique<SubtitleOverlay>(*burnIn, _video.in->time_base, _video.in->codecpar->width,
                                                    _video.in->codecpar->height);
    }
    // A null packet tells that the video coder has no more to give, which the output learns
    // through its own call.
    PacketSink sink = [this](AVPacket* packet) {
        if (packet != nullptr) {
            _output.write(packet);
        } else {
            _output.videoDrained();
        }
    };
    _video.coder = makeVideoCoder(_plan.params.inputFile, _input.context.get(), _video.in, _output.muxer(),
                                  std::move(sink), _plan.video, _output.keyframes(_video.in->time_base),
                                  _output.drainAtFirstCut(), std::move(overlay));
    if (const auto start = _output.start()) {
        // The start is in microseconds and the coder takes the stream's units: 2.5 s is 2500000,
        // or 225000 in a time base of 1/90000.
        _video.coder->setStartTime(av_rescale_q(start->video, AV_TIME_BASE_Q, _video.in->time_base));
    }
    _video.out = _video.coder->outputStream();
}

void ConversionRun::_setUpAudio() {
    _audio.in = _input.audio();
    // Without audio the route stays empty.
    if (_audio.in == nullptr) {
        return;
    }
    if (!_plan.audio->encode) {
        _audio.out = copyStream(_output.muxer(), _audio.in, _plan.params.inputFile);
        return;
    }
    PacketSink sink = [this](AVPacket* packet) { _output.write(packet); };
    _audio.coder = makeAudioCoder(_plan.params.inputFile, _audio.in, _output.muxer(), std::move(sink), *_plan.audio);
    if (const auto start = _output.start()) {
        _audio.coder->setStartTime(av_rescale_q(start->audio, AV_TIME_BASE_Q, _audio.in->time_base));
    }
    _audio.out = _audio.coder->outputStream();
}

// False when stopped before the end of the input.
bool ConversionRun::_readAll(const Stopping& stopping, const Reading& reading) {
    // An output that is done counts as stopped too, so run() then returns an empty result without
    // finishing it.
    auto stopped = [&] { return stopping() || _output.done(); };
    auto take = [&](AVPacket* packet) {
        // A negative position means unknown. It is reported before _feed(), which clears it on
        // copied packets.
        if (reading && packet->pos >= 0) {
            reading(packet->pos);
        }
        _feed(packet);
        av_packet_unref(packet);
    };
    // The packets that seeking hands back are fed first, ahead of those still to be read.
    for (auto& packet : _output.seek(_input)) {
        if (stopped()) {
            return false;
        }
        take(packet.get());
    }
    auto packet = makePacket();
    while (!stopped() && _input.read(packet.get())) {
        take(packet.get());
    }
    // Asked again because the loop ends both at the end of the input and on a stop.
    return !stopped();
}

void ConversionRun::_feed(AVPacket* packet) {
    const bool isVideo = packet->stream_index == _input.videoIndex;
    Route& route = isVideo ? _video : _audio;
    // Done before the packet is passed on, while its times are still in the input's units. With a
    // time base of 1/90000, pts 90000 and duration 3000 end at 1033333 microseconds. The maximum
    // is kept since packets come in decoding order and from two streams, so their end times can go
    // back.
    if (packet->pts != AV_NOPTS_VALUE) {
        std::int64_t end = av_rescale_q(packet->pts + std::max<std::int64_t>(packet->duration, 0), route.in->time_base,
                                        AV_TIME_BASE_Q);
        _reached = std::max(_reached.value_or(end), end);
    }
    if (route.coder) {
        // A packet without any timestamp still goes to a coder, but on a copied route it is
        // dropped.
        route.coder->decode(packet);
    } else if (packet->dts != AV_NOPTS_VALUE || packet->pts != AV_NOPTS_VALUE) {
        // The output's time base is read anew for each packet, as the muxer may change it when it
        // writes its header.
        av_packet_rescale_ts(packet, route.in->time_base, route.out->time_base);
        packet->stream_index = route.out->index;
        // The position belongs to the input file and means nothing in the output.
        packet->pos = -1;
        _output.write(packet);
    }
}

// Gets out the frames the coders still hold, video first. Damaged packets are counted after the
// flush, so those it brings to light are included.
void ConversionRun::_drain() {
    for (StreamCoder* coder : {_video.coder.get(), _audio.coder.get()}) {
        if (coder != nullptr) {
            coder->flush();
            if (coder->damagedPackets() > 0) {
                _log->warn("Skipped {} damaged packets of {}", coder->damagedPackets(), _plan.params.inputFile.string());
            }
        }
    }
}

// Gives nothing when the output knows no span or no packet had a presentation time, as there is
// nothing to compare.
std::optional<EarlyEnd> ConversionRun::_checkEarlyEnd() const {
    const auto span = _output.span();
    if (!span || !_reached) {
        return std::nullopt;
    }
    // Measured from the span's origin: reaching 61 s with an origin of 1 s is 60 s in. Against an
    // expected 120 s that is reported if the tolerance is under 60 s.
    const double at = static_cast<double>(*_reached - span->origin) / 1e6;
    const double expected = static_cast<double>(span->length) / 1e6;
    if (at >= expected - EarlyEnd::TOLERANCE_SECONDS) {
        return std::nullopt;
    }
    EarlyEnd early{at, expected};
    _log->warn("Input ended early, at {}: {}", early.toString(), _plan.params.inputFile.string());
    return early;
}

}  // namespace welmo
