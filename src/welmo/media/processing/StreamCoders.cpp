#include "welmo/media/processing/StreamCoders.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <cstring>
#include <string_view>
#include <thread>

#include "welmo/media/processing/FramePool.h"
#include "welmo/media/processing/MediaException.h"
#include "welmo/media/processing/ToneMap.h"

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

namespace welmo {

namespace fs = std::filesystem;
using namespace ffmpeg;

unsigned usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) {
            return static_cast<unsigned>(count);
        }
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

AVStream* newStream(AVFormatContext* output) {
    AVStream* stream = avformat_new_stream(output, nullptr);
    if (stream == nullptr) {
        throw std::bad_alloc();
    }
    return stream;
}

void copyLanguage(const AVStream* from, AVStream* to) {
    if (const AVDictionaryEntry* tag = av_dict_get(from->metadata, "language", nullptr, 0)) {
        av_dict_set(&to->metadata, "language", tag->value, 0);
    }
}

AVStream* copyStream(AVFormatContext* output, const AVStream* in, const fs::path& outputFile) {
    AVStream* out = newStream(output);
    check(avcodec_parameters_copy(out->codecpar, in->codecpar), "Cannot write", outputFile);
    out->codecpar->codec_tag = 0;  // the tag of the input's container may mean nothing in the output's
    // Receivers' MP4 players take HEVC with its parameter sets in the sample entry (hvc1) alone.
    if (in->codecpar->codec_id == AV_CODEC_ID_HEVC && output->oformat != nullptr &&
        std::string_view(output->oformat->name).find("mp4") != std::string_view::npos) {
        out->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
    }
    // HDR metadata (mastering display, light level, Dolby Vision configuration) travels here.
    for (int i = 0; i < in->nb_side_data; ++i) {
        const AVPacketSideData& side = in->side_data[i];
        if (std::uint8_t* data = av_stream_new_side_data(out, side.type, side.size)) {
            std::memcpy(data, side.data, side.size);
        }
    }
    out->time_base = in->time_base;
    out->avg_frame_rate = in->avg_frame_rate;
    out->sample_aspect_ratio = in->sample_aspect_ratio;
    copyLanguage(in, out);
    return out;
}

namespace {

const AVCodec* findEncoder(const CodecName& name, const fs::path& file) {
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    if (codec == nullptr) {
        if (const AVCodecDescriptor* descriptor = avcodec_descriptor_get_by_name(name.c_str())) {
            codec = avcodec_find_encoder(descriptor->id);
        }
    }
    if (codec == nullptr) {
        fail("Cannot transcode", file, "no encoder for codec '" + name + "'");
    }
    return codec;
}

// Tells FFmpeg, once for the process, that the CPU's gathers are slow: its own detection marks a
// few older cores only. The scaler's AVX2 horizontal filters load pixels with gathers; the ones it
// takes instead give the same bytes and scale a 4K frame to 1080p in about two thirds of the time
// (3.0 against 4.5 ms on one core of the bench machine), a tenth of a 4K conversion's CPU. Only
// code that would use gathers looks at the flag.
void avoidGathers() {
    static std::once_flag once;
    std::call_once(once, [] { av_force_cpu_flags(av_get_cpu_flags() | AV_CPU_FLAG_SLOW_GATHER); });
}

CodecContextPtr openDecoder(const AVStream* stream, const fs::path& file) {
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (codec == nullptr) {
        fail("Cannot decode", file, std::string("no decoder for codec '") + avcodec_get_name(stream->codecpar->codec_id) + "'");
    }
    CodecContextPtr decoder(avcodec_alloc_context3(codec));
    if (!decoder) {
        throw std::bad_alloc();
    }
    check(avcodec_parameters_to_context(decoder.get(), stream->codecpar), "Cannot decode", file);
    decoder->pkt_timebase = stream->time_base;
    // Video: frame threads hold a frame each and delay the first frame by as many; beyond eight
    // they add delay and memory rather than speed, and take cores the encoder needs.
    decoder->thread_count = stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO
                                ? static_cast<int>(std::clamp(usableCores(), 1u, 8u))
                                : 0;
    check(avcodec_open2(decoder.get(), codec, nullptr), "Cannot decode", file);
    return decoder;
}


// Decodes one input stream and encodes it into one output stream, handing each packet to the sink.
class CoderBase : public StreamCoder {
public:
    static constexpr std::int64_t SKIP_MARGIN_US = 500'000;

    CoderBase(const fs::path& file, AVStream* input, AVFormatContext* output, PacketSink sink)
        : _file(file), _input(input), _output(output), _sink(std::move(sink)), _decoder(openDecoder(input, file)),
          _frame(makeFrame()), _packet(makePacket()) {}

    void decode(const AVPacket* packet) override {
        if (_startPts != AV_NOPTS_VALUE && packet != nullptr && packet->pts != AV_NOPTS_VALUE) {
            // Well before the start, frames no other frame refers to are dropped anyway: not
            // decoding them makes a seek quicker. Near it everything is decoded, so that no frame
            // after the start is missed whatever the order of decoding.
            bool early = packet->pts < _startPts - av_rescale_q(SKIP_MARGIN_US, AV_TIME_BASE_Q, _input->time_base);
            _decoder->skip_frame = early ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
        }
        int rc = avcodec_send_packet(_decoder.get(), packet);
        if (rc == AVERROR_INVALIDDATA) {
            // A damaged packet; the decoder recovers at the next one, as FFmpeg's own tools do.
            ++_damagedPackets;
            return;
        }
        if (rc < 0 && rc != AVERROR_EOF) {
            check(rc, "Cannot decode", _file);
        }
        while ((rc = avcodec_receive_frame(_decoder.get(), _frame.get())) >= 0) {
            if (!beforeStart(_frame.get())) {
                onFrame(_frame.get());
            }
            av_frame_unref(_frame.get());
        }
        if (rc == AVERROR_INVALIDDATA) {
            ++_damagedPackets;
        } else if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) {
            check(rc, "Cannot decode", _file);
        }
    }

    void flush() override {
        decode(nullptr);
        onEnd();
        encode(nullptr);
    }

    int damagedPackets() const override { return _damagedPackets; }
    void setStartTime(std::int64_t pts) override { _startPts = pts; }
    AVStream* outputStream() const override { return _stream; }

protected:
    virtual void onFrame(AVFrame* frame) = 0;
    virtual void onEnd() {}

    bool beforeStart(const AVFrame* frame) const {
        std::int64_t pts = frame->best_effort_timestamp;
        if (_startPts == AV_NOPTS_VALUE || pts == AV_NOPTS_VALUE) {
            return false;
        }
        std::int64_t length = 1;
        if (frame->sample_rate > 0) {
            length = std::max<std::int64_t>(1, av_rescale_q(frame->nb_samples, {1, frame->sample_rate}, _input->time_base));
        }
        return pts + length <= _startPts;
    }

    // The open encoder that frames go to: the one configured, but for the video's (see VideoCoder).
    virtual AVCodecContext* encoding() { return _encoder.get(); }

    // Opens an encoder configured by the subclass.
    void openEncoder(AVCodecContext* encoder, const AVCodec* codec, AVDictionary** options) {
        if (_output->oformat->flags & AVFMT_GLOBALHEADER) {
            encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        }
        check(avcodec_open2(encoder, codec, options), "Cannot encode", _file);
    }

    // Describes the output stream from the open encoder.
    void describeStream() {
        _stream = newStream(_output);
        check(avcodec_parameters_from_context(_stream->codecpar, encoding()), "Cannot encode", _file);
        _stream->time_base = encoding()->time_base;
        copyLanguage(_input, _stream);
    }

    // A frame in the encoder's format, or nullptr to drain the encoder.
    void encode(AVFrame* frame) {
        AVCodecContext* encoder = encoding();
        int rc = avcodec_send_frame(encoder, frame);
        if (rc == AVERROR_EOF) {
            return;
        }
        check(rc, "Cannot encode", _file);
        while ((rc = avcodec_receive_packet(encoder, _packet.get())) >= 0) {
            _packet->stream_index = _stream->index;
            if (_packet->duration <= 0) {
                _packet->duration = _packetDuration;  // or the muxer cuts the last frame short
            }
            av_packet_rescale_ts(_packet.get(), encoder->time_base, _stream->time_base);
            _sink(_packet.get());
            av_packet_unref(_packet.get());
        }
        if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) {
            check(rc, "Cannot encode", _file);
        }
    }

    const fs::path& _file;
    AVStream* _input;
    AVFormatContext* _output;
    PacketSink _sink;
    CodecContextPtr _decoder;
    CodecContextPtr _encoder;
    AVStream* _stream = nullptr;
    FramePtr _frame;
    PacketPtr _packet;
    int _damagedPackets = 0;
    std::int64_t _startPts = AV_NOPTS_VALUE;
    std::int64_t _packetDuration = 0;  // in the encoder's time base, for packets that come without
};

// Runs `work` on each frame pushed, in order, on a thread of its own, so that it overlaps with
// the work on the frames before and after. At most `_capacity` frames wait: up to four, fewer
// on fewer cores, where a deeper queue only holds more pictures without making anything faster.
class FramePipeline {
public:
    explicit FramePipeline(std::function<void(AVFrame*)> work)
        : _work(std::move(work)), _capacity(std::clamp<std::size_t>(usableCores(), 2, 4)) {}
    ~FramePipeline() { stop(); }

    // Rethrows the error of an earlier frame's work.
    void push(FramePtr frame) {
        if (!_thread.joinable()) {
            _thread = std::thread(&FramePipeline::_loop, this);
        }
        std::unique_lock lock(_mutex);
        _space.wait(lock, [this] { return _queue.size() < _capacity || _error; });
        if (_error) {
            std::rethrow_exception(_error);
        }
        _queue.push_back(std::move(frame));
        _ready.notify_one();
    }

    // Waits until every frame pushed is done; rethrows the work's error.
    void finish() {
        {
            std::lock_guard lock(_mutex);
            _ending = true;
        }
        _ready.notify_one();
        if (_thread.joinable()) {
            _thread.join();
        }
        if (_error) {
            std::rethrow_exception(_error);
        }
    }

    // Drops the frames still waiting and ends the thread.
    void stop() noexcept {
        {
            std::lock_guard lock(_mutex);
            _stopping = true;
            _queue.clear();
        }
        _ready.notify_one();
        if (_thread.joinable()) {
            _thread.join();
        }
    }

private:
    void _loop() {
        while (true) {
            FramePtr frame;
            {
                std::unique_lock lock(_mutex);
                _ready.wait(lock, [this] { return !_queue.empty() || _ending || _stopping; });
                if (_stopping || _queue.empty()) {
                    return;
                }
                frame = std::move(_queue.front());
                _queue.pop_front();
                _space.notify_one();
            }
            try {
                _work(frame.get());
            } catch (...) {
                std::lock_guard lock(_mutex);
                _error = std::current_exception();
                _queue.clear();
                _space.notify_one();
                return;
            }
        }
    }

    std::function<void(AVFrame*)> _work;
    std::size_t _capacity;
    std::mutex _mutex;
    std::condition_variable _ready;
    std::condition_variable _space;
    std::deque<FramePtr> _queue;
    bool _ending = false;
    bool _stopping = false;
    std::exception_ptr _error;
    std::thread _thread;
};

class VideoCoder final : public CoderBase {
public:
    VideoCoder(const fs::path& file, AVFormatContext* inputFormat, AVStream* input, AVFormatContext* output,
               PacketSink sink, const VideoOutput& settings, KeyframePredicate forceKeyframe, bool drainAtFirstCut,
               std::unique_ptr<SubtitleOverlay> overlay)
        : CoderBase(file, input, output, std::move(sink)), _settings(settings),
          _forceKeyframe(std::move(forceKeyframe)), _drainAtFirstCut(drainAtFirstCut && _forceKeyframe),
          _overlay(std::move(overlay)), _encoding([this](AVFrame* frame) { _encodeFrame(frame); }),
          _toneMapping([this](AVFrame* frame) { _drawAndEncode(_toneMap(frame)); }),
          _scaling([this](AVFrame* frame) {
              FramePtr scaled = _scaleForEncoder(frame);
              if (_toneMapper) {
                  _toneMapping.push(std::move(scaled));
              } else {
                  _drawAndEncode(std::move(scaled));
              }
          }) {
        _codec = findEncoder(settings.codec, file);
        _encoder.reset(avcodec_alloc_context3(_codec));
        if (!_encoder) {
            throw std::bad_alloc();
        }
        const AVRational frameRate = _outputFrameRate(inputFormat, settings);
        _setPicture(_codec, settings);
        _setColours(settings);
        _encoder->framerate = frameRate;
        // The input's time base, so each frame keeps its own time stamp (variable rates stay in sync).
        _encoder->time_base = input->time_base;
        _frameDuration = std::max<std::int64_t>(1, av_rescale_q(1, av_inv_q(frameRate), _encoder->time_base));
        _packetDuration = _frameDuration;
        _setEncoderFields(_codec, settings, frameRate);
        _open = _openEncoder();
        describeStream();
        _stream->avg_frame_rate = frameRate;
        _stream->sample_aspect_ratio = _encoder->sample_aspect_ratio;
    }

    void setStartTime(std::int64_t pts) override {
        CoderBase::setStartTime(pts);
        if (_overlay) {
            // Before any frame is pushed: the thread that draws, the overlay's only other user, waits.
            _overlay->seek(av_rescale_q(pts, _input->time_base, _encoder->time_base));
        }
    }

private:
    // The input's rate, or every n-th frame of it where the receiver's level wants fewer (n the
    // smallest step that brings the rate down to the limit).
    AVRational _outputFrameRate(AVFormatContext* inputFormat, const VideoOutput& settings) {
        AVRational frameRate = av_guess_frame_rate(inputFormat, _input, nullptr);
        if (frameRate.num <= 0 || frameRate.den <= 0) {
            frameRate = {25, 1};
        }
        if (settings.maxFrameRate > 0 && av_q2d(frameRate) > settings.maxFrameRate + 0.01) {
            const int step = static_cast<int>(std::ceil(av_q2d(frameRate) / settings.maxFrameRate - 0.001));
            frameRate = av_div_q(frameRate, AVRational{step, 1});
            _keptInterval = av_rescale_q(1, av_inv_q(frameRate), _input->time_base);
        }
        return frameRate;
    }

    void _setPicture(const AVCodec* codec, const VideoOutput& settings) {
        // 4:2:0 needs even dimensions.
        _encoder->width = std::max(2, settings.size.width() & ~1);
        _encoder->height = std::max(2, settings.size.height() & ~1);
        _encoder->sample_aspect_ratio = _decoder->sample_aspect_ratio;
        _encoder->pix_fmt = AV_PIX_FMT_YUV420P;
        if (codec->pix_fmts != nullptr) {
            const AVPixelFormat* format = codec->pix_fmts;
            while (*format != AV_PIX_FMT_NONE && *format != AV_PIX_FMT_YUV420P) {
                ++format;
            }
            _encoder->pix_fmt = *format == AV_PIX_FMT_NONE ? codec->pix_fmts[0] : AV_PIX_FMT_YUV420P;
        }
    }

    // The input's colours, or SDR BT.709 when HDR is mapped to it.
    void _setColours(const VideoOutput& settings) {
        if (settings.toneMap) {
            _toneMapper.emplace(*settings.toneMap, _decoder->color_primaries, _decoder->colorspace,
                                _decoder->color_range);
            _encoder->color_range = AVCOL_RANGE_MPEG;
            _encoder->color_primaries = AVCOL_PRI_BT709;
            _encoder->color_trc = AVCOL_TRC_BT709;
            _encoder->colorspace = AVCOL_SPC_BT709;
        } else {
            _encoder->color_range = _decoder->color_range;
            _encoder->color_primaries = _decoder->color_primaries;
            _encoder->color_trc = _decoder->color_trc;
            _encoder->colorspace = _decoder->colorspace;
        }
    }

    // For x264 its profile, level and threads.
    void _setEncoderFields(const AVCodec* codec, const VideoOutput& settings, AVRational frameRate) {
        if (std::string(codec->name) == "libx264") {
            _encoder->profile = FF_PROFILE_H264_HIGH;
            _encoder->level = av_q2d(frameRate) > 30.0 ? settings.level + 1 : settings.level;
            // One frame thread per core: x264's own default (one and a half per core) stalls on
            // the short look-ahead of this preset and runs slower (see bench/transcode).
            _encoder->thread_count = static_cast<int>(std::clamp(usableCores(), 1u, 16u));
            // No B-frames: they hold up x264's frame threads, which then take nearly twice as
            // long, for about 3% less size at the same quality (see bench/transcode).
            _encoder->max_b_frames = 0;
        }
    }

    // The encoder's options.
    AVDictionary* _encoderOptions() const {
        AVDictionary* options = nullptr;
        av_dict_set_int(&options, "crf", _settings.crf, 0);
        if (std::string(_codec->name) == "libx264") {
            av_dict_set(&options, "preset", _settings.preset.c_str(), 0);
            av_dict_set(&options, "profile", "high", 0);
            if (_forceKeyframe) {
                av_dict_set(&options, "forced-idr", "1", 0);  // a forced key frame is one a player can start at
            }
        }
        return options;
    }

    // An open encoder set up as `_encoder` is: the first, and one after a drain. Its fields are
    // copied from there, not from the decoder, which its thread may change meanwhile.
    CodecContextPtr _openEncoder() {
        CodecContextPtr encoder(avcodec_alloc_context3(_codec));
        if (!encoder) {
            throw std::bad_alloc();
        }
        const AVCodecContext& from = *_encoder;
        encoder->width = from.width;
        encoder->height = from.height;
        encoder->sample_aspect_ratio = from.sample_aspect_ratio;
        encoder->pix_fmt = from.pix_fmt;
        encoder->color_range = from.color_range;
        encoder->color_primaries = from.color_primaries;
        encoder->color_trc = from.color_trc;
        encoder->colorspace = from.colorspace;
        encoder->framerate = from.framerate;
        encoder->time_base = from.time_base;
        encoder->profile = from.profile;
        encoder->level = from.level;
        encoder->thread_count = from.thread_count;
        encoder->max_b_frames = from.max_b_frames;
        AVDictionary* options = _encoderOptions();
        try {
            openEncoder(encoder.get(), _codec, &options);
        } catch (...) {
            av_dict_free(&options);
            throw;
        }
        av_dict_free(&options);
        return encoder;
    }

    AVCodecContext* encoding() override { return _open.get(); }

    // On the encoding thread. At the first key frame asked for after the run's first frame, with
    // `_drainAtFirstCut`, the encoder is drained and a new one takes the rest: the frames before
    // it come out at once instead of after the encoder's look-ahead and frame threads (x264's
    // delay, some fifteen frames), which the first segment of a restart would wait for.
    void _encodeFrame(AVFrame* frame) {
        if (_drainAtFirstCut && _encodedAny && frame->pict_type == AV_PICTURE_TYPE_I) {
            _drainAtFirstCut = false;
            encode(nullptr);
            _sink(nullptr);
            _open.reset();
            _open = _openEncoder();
            // The output's header holds the first encoder's parameter sets.
            const AVCodecParameters* described = _stream->codecpar;
            if (_open->extradata_size != described->extradata_size ||
                (described->extradata_size > 0 &&
                 std::memcmp(_open->extradata, described->extradata, described->extradata_size) != 0)) {
                fail("Cannot encode", _file, "the encoder started again with other parameter sets");
            }
        }
        _encodedAny = true;
        encode(frame);
    }

    void onFrame(AVFrame* frame) override {
        if (_keptInterval > 0 && frame->best_effort_timestamp != AV_NOPTS_VALUE) {
            // Half an input frame of slack, so that rounded time stamps keep their frame.
            const std::int64_t at = frame->best_effort_timestamp;
            if (_lastKept != AV_NOPTS_VALUE && at < _lastKept + _keptInterval - _keptInterval / 4) {
                return;
            }
            _lastKept = at;
        }
        std::int64_t pts = frame->best_effort_timestamp;
        if (pts == AV_NOPTS_VALUE) {
            pts = _lastPts == AV_NOPTS_VALUE ? 0 : _lastPts + _frameDuration;
        } else {
            pts = av_rescale_q(pts, _input->time_base, _encoder->time_base);
            if (_lastPts != AV_NOPTS_VALUE && pts <= _lastPts) {
                pts = _lastPts + 1;
            }
        }
        _lastPts = pts;
        frame->pts = pts;
        // The encoder chooses the frame types, but for the key frames asked for.
        frame->pict_type = _forceKeyframe && _forceKeyframe(pts) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        FramePtr queued = makeFrame();
        av_frame_move_ref(queued.get(), frame);
        _scaling.push(std::move(queued));
    }

    void onEnd() override {
        _scaling.finish();
        _toneMapping.finish();
        _encoding.finish();
    }

    // A frame in the encoder's size and format, made from `frame` (whose reference it takes); for
    // HDR, in the tone mapper's format.
    FramePtr _scaleForEncoder(AVFrame* frame) {
        FramePtr result = makeFrame();
        const AVPixelFormat format = _toneMapper ? ToneMapper::INPUT_FORMAT : _encoder->pix_fmt;
        if (frame->width == _encoder->width && frame->height == _encoder->height && frame->format == format) {
            av_frame_move_ref(result.get(), frame);
            return result;
        }
        if (!_sws || frame->width != _swsWidth || frame->height != _swsHeight || frame->format != _swsFormat) {
            _sws.reset(makeScaler(frame, format));
            _swsWidth = frame->width;
            _swsHeight = frame->height;
            _swsFormat = frame->format;
        }
        result->width = _encoder->width;
        result->height = _encoder->height;
        result->format = format;
        _pool.allocate(result.get(), _file);
        check(sws_scale_frame(_sws.get(), result.get(), frame), "Cannot scale the video of", _file);
        check(av_frame_copy_props(result.get(), frame), "Cannot scale the video of", _file);
        return result;
    }

    // The scaled HDR frame mapped to the encoder's SDR, on a thread of its own: on the scaling
    // thread it came out slower (see bench/tonemap).
    FramePtr _toneMap(AVFrame* frame) {
        FramePtr result = makeFrame();
        result->width = frame->width;
        result->height = frame->height;
        result->format = _encoder->pix_fmt;
        _toneMapPool.allocate(result.get(), _file);
        _toneMapper->map(*frame, *result);
        check(av_frame_copy_props(result.get(), frame), "Cannot tone-map the video of", _file);
        result->color_range = _encoder->color_range;
        result->color_primaries = _encoder->color_primaries;
        result->color_trc = _encoder->color_trc;
        result->colorspace = _encoder->colorspace;
        // The HDR light levels describe the input, not this picture.
        for (AVFrameSideDataType type : {AV_FRAME_DATA_MASTERING_DISPLAY_METADATA, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL,
                                         AV_FRAME_DATA_DOVI_METADATA, AV_FRAME_DATA_DOVI_RPU_BUFFER}) {
            av_frame_remove_side_data(result.get(), type);
        }
        return result;
    }

    void _drawAndEncode(FramePtr frame) {
        if (_overlay) {
            _overlay->draw(frame.get());
        }
        _encoding.push(std::move(frame));
    }

    // A scaler for frames like this one to the encoder's size in `format`. Its slice threads stop
    // paying off beyond four, and more only take cores from the decoder and the encoder.
    SwsContext* makeScaler(const AVFrame* frame, AVPixelFormat format) {
        SwsPtr sws(sws_alloc_context());
        if (!sws) {
            throw std::bad_alloc();
        }
        av_opt_set_int(sws.get(), "srcw", frame->width, 0);
        av_opt_set_int(sws.get(), "srch", frame->height, 0);
        av_opt_set_int(sws.get(), "src_format", frame->format, 0);
        av_opt_set_int(sws.get(), "dstw", _encoder->width, 0);
        av_opt_set_int(sws.get(), "dsth", _encoder->height, 0);
        av_opt_set_int(sws.get(), "dst_format", format, 0);
        av_opt_set_int(sws.get(), "sws_flags", SWS_BICUBIC, 0);
        av_opt_set_int(sws.get(), "threads", std::clamp(usableCores(), 1u, 4u), 0);
        check(sws_init_context(sws.get(), nullptr, nullptr), "Cannot scale the video of", _file);
        return sws.release();
    }

    const AVCodec* _codec = nullptr;
    VideoOutput _settings;
    // The encoder frames go to; `_encoder`, set up the same and never opened, describes the
    // pictures for the threads before it.
    CodecContextPtr _open;
    SwsPtr _sws;
    FramePool _pool;  // the scaler's frames: used by the scaling thread alone
    std::optional<ToneMapper> _toneMapper;
    FramePool _toneMapPool;  // the tone mapper's frames, on its thread
    int _swsWidth = 0;
    int _swsHeight = 0;
    int _swsFormat = -1;
    std::int64_t _lastPts = AV_NOPTS_VALUE;
    std::int64_t _frameDuration = 1;
    // With frames left out for the receiver's level: the time between kept frames, in the
    // input's time base, and the last kept one's time.
    std::int64_t _keptInterval = 0;
    std::int64_t _lastKept = AV_NOPTS_VALUE;
    KeyframePredicate _forceKeyframe;
    bool _drainAtFirstCut;   // until it is done, on the encoding thread
    bool _encodedAny = false;
    std::unique_ptr<SubtitleOverlay> _overlay;
    // Decoding, scaling, tone mapping and encoding each on a thread of their own, so that none of
    // them waits for the others' work on the same frame. Each stage after the one it pushes into:
    // threads end in the order the frames go.
    FramePipeline _encoding;
    FramePipeline _toneMapping;  // HDR only
    FramePipeline _scaling;
};

class AudioCoder final : public CoderBase {
public:
    AudioCoder(const fs::path& file, AVStream* input, AVFormatContext* output, PacketSink sink,
               const AudioOutput& settings)
        : CoderBase(file, input, output, std::move(sink)), _converted(makeFrame()), _chunk(makeFrame()) {
        const AVCodec* codec = findEncoder(settings.codec, file);
        _encoder.reset(avcodec_alloc_context3(codec));
        if (!_encoder) {
            throw std::bad_alloc();
        }
        _encoder->sample_fmt = codec->sample_fmts != nullptr ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
        _encoder->sample_rate = chooseSampleRate(codec, settings.sampleRate);
        if (codec->id == AV_CODEC_ID_AAC) {
            chooseAacLayout(codec, _decoder->ch_layout, &_encoder->ch_layout);
            _encoder->profile = FF_PROFILE_AAC_LOW;
        } else {
            chooseLayout(codec, _decoder->ch_layout, settings.maxChannels, &_encoder->ch_layout);
        }
        if (settings.bitRate > 0) {
            _encoder->bit_rate = settings.bitRate;
        }
        _encoder->time_base = {1, _encoder->sample_rate};
        openEncoder(_encoder.get(), codec, nullptr);
        describeStream();
        _frameSize = (_encoder->frame_size > 0 && !(codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE))
                         ? _encoder->frame_size
                         : 1024;
        _fifo.reset(av_audio_fifo_alloc(_encoder->sample_fmt, _encoder->ch_layout.nb_channels, _frameSize * 2));
        if (!_fifo) {
            throw std::bad_alloc();
        }
    }

private:
    static int chooseSampleRate(const AVCodec* codec, int wanted) {
        if (codec->supported_samplerates == nullptr) {
            return wanted;
        }
        for (const int* rate = codec->supported_samplerates; *rate != 0; ++rate) {
            if (*rate == wanted) {
                return *rate;
            }
        }
        return codec->supported_samplerates[0];
    }

    static bool supports(const AVCodec* codec, const AVChannelLayout& layout) {
        if (codec->ch_layouts == nullptr) {
            return true;
        }
        for (const AVChannelLayout* candidate = codec->ch_layouts; candidate->nb_channels != 0; ++candidate) {
            if (av_channel_layout_compare(candidate, &layout) == 0) {
                return true;
            }
        }
        return false;
    }

    // AAC keeps stereo or 5.1: up to two channels become stereo, more become 5.1.
    static void chooseAacLayout(const AVCodec* codec, const AVChannelLayout& in, AVChannelLayout* out) {
        AVChannelLayout wanted = AV_CHANNEL_LAYOUT_STEREO;
        if (in.nb_channels > 2) {
            wanted = AV_CHANNEL_LAYOUT_5POINT1;
            if (!supports(codec, wanted)) {
                wanted = AV_CHANNEL_LAYOUT_5POINT1_BACK;
            }
        }
        av_channel_layout_copy(out, &wanted);
    }

    // The input's layout when the encoder takes it; above `maxChannels` a 5.1 down-mix.
    static void chooseLayout(const AVCodec* codec, const AVChannelLayout& in, int maxChannels, AVChannelLayout* out) {
        AVChannelLayout wanted{};
        if (in.nb_channels > maxChannels) {
            wanted = AV_CHANNEL_LAYOUT_5POINT1;
        } else if (in.order == AV_CHANNEL_ORDER_UNSPEC || in.nb_channels == 0) {
            av_channel_layout_default(&wanted, std::max(1, in.nb_channels));
        } else {
            av_channel_layout_copy(&wanted, &in);
        }
        if (!supports(codec, wanted)) {
            AVChannelLayout fallback{};
            av_channel_layout_default(&fallback, wanted.nb_channels);
            av_channel_layout_uninit(&wanted);
            if (supports(codec, fallback)) {
                wanted = fallback;
            } else {
                bool surround = fallback.nb_channels >= 6;
                av_channel_layout_uninit(&fallback);
                if (surround) {
                    wanted = AV_CHANNEL_LAYOUT_5POINT1;
                } else {
                    wanted = AV_CHANNEL_LAYOUT_STEREO;
                }
            }
        }
        av_channel_layout_copy(out, &wanted);
        av_channel_layout_uninit(&wanted);
    }

    void setUpResampler(const AVFrame* frame) {
        AVChannelLayout inLayout{};
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
            av_channel_layout_default(&inLayout, frame->ch_layout.nb_channels);
        } else {
            av_channel_layout_copy(&inLayout, &frame->ch_layout);
        }
        SwrContext* swr = nullptr;
        int rc = swr_alloc_set_opts2(&swr, &_encoder->ch_layout, _encoder->sample_fmt, _encoder->sample_rate,
                                     &inLayout, static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0,
                                     nullptr);
        av_channel_layout_uninit(&inLayout);
        _swr.reset(swr);
        check(rc, "Cannot resample the audio of", _file);
        check(swr_init(_swr.get()), "Cannot resample the audio of", _file);
        _swrFormat = frame->format;
        _swrRate = frame->sample_rate;
        av_channel_layout_uninit(&_swrLayout);
        av_channel_layout_copy(&_swrLayout, &frame->ch_layout);
    }

    void onFrame(AVFrame* frame) override {
        std::int64_t expected = frame->best_effort_timestamp;
        if (expected != AV_NOPTS_VALUE) {
            expected = av_rescale_q(expected, _input->time_base, _encoder->time_base);
        }
        if (_nextPts == AV_NOPTS_VALUE) {
            // The first sample keeps its input time stamp: audio that starts late stays late.
            _nextPts = expected == AV_NOPTS_VALUE ? 0 : expected;
        }
        if (!_swr || frame->format != _swrFormat || frame->sample_rate != _swrRate ||
            av_channel_layout_compare(&frame->ch_layout, &_swrLayout) != 0) {
            if (_swr) {
                convert(nullptr, 0);
            }
            setUpResampler(frame);
        }
        if (expected != AV_NOPTS_VALUE) {
            // Samples are timed consecutively; a hole in the input is filled with silence so that
            // what follows keeps its time.
            std::int64_t written =
                _nextPts + av_audio_fifo_size(_fifo.get()) + swr_get_delay(_swr.get(), _encoder->sample_rate);
            if (expected - written > _encoder->sample_rate / 20) {
                writeSilence(expected - written);
            }
        }
        convert(const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
        encodeChunks(false);
    }

    void onEnd() override {
        if (_swr) {
            convert(nullptr, 0);
        }
        encodeChunks(true);
    }

    void convert(const std::uint8_t** data, int samples) {
        int capacity = swr_get_out_samples(_swr.get(), samples);
        if (capacity <= 0) {
            return;
        }
        av_frame_unref(_converted.get());
        _converted->nb_samples = capacity;
        _converted->format = _encoder->sample_fmt;
        _converted->sample_rate = _encoder->sample_rate;
        check(av_channel_layout_copy(&_converted->ch_layout, &_encoder->ch_layout), "Cannot resample the audio of",
              _file);
        check(av_frame_get_buffer(_converted.get(), 0), "Cannot resample the audio of", _file);
        int converted =
            check(swr_convert(_swr.get(), _converted->extended_data, capacity, data, samples),
                  "Cannot resample the audio of", _file);
        if (converted > 0) {
            check(av_audio_fifo_write(_fifo.get(), reinterpret_cast<void**>(_converted->extended_data), converted),
                  "Cannot resample the audio of", _file);
        }
    }

    void writeSilence(std::int64_t samples) {
        while (samples > 0) {
            int count = static_cast<int>(std::min<std::int64_t>(samples, _frameSize));
            av_frame_unref(_converted.get());
            _converted->nb_samples = count;
            _converted->format = _encoder->sample_fmt;
            _converted->sample_rate = _encoder->sample_rate;
            check(av_channel_layout_copy(&_converted->ch_layout, &_encoder->ch_layout), "Cannot encode", _file);
            check(av_frame_get_buffer(_converted.get(), 0), "Cannot encode", _file);
            av_samples_set_silence(_converted->extended_data, 0, count, _encoder->ch_layout.nb_channels,
                                   _encoder->sample_fmt);
            check(av_audio_fifo_write(_fifo.get(), reinterpret_cast<void**>(_converted->extended_data), count),
                  "Cannot encode", _file);
            encodeChunks(false);  // a long hole never piles up in memory
            samples -= count;
        }
    }

    // Feeds the encoder whole frames; at the end the rest, padded with silence.
    void encodeChunks(bool last) {
        while (av_audio_fifo_size(_fifo.get()) >= _frameSize || (last && av_audio_fifo_size(_fifo.get()) > 0)) {
            av_frame_unref(_chunk.get());
            _chunk->nb_samples = _frameSize;
            _chunk->format = _encoder->sample_fmt;
            _chunk->sample_rate = _encoder->sample_rate;
            check(av_channel_layout_copy(&_chunk->ch_layout, &_encoder->ch_layout), "Cannot encode", _file);
            check(av_frame_get_buffer(_chunk.get(), 0), "Cannot encode", _file);
            int read = av_audio_fifo_read(_fifo.get(), reinterpret_cast<void**>(_chunk->extended_data), _frameSize);
            if (read < _frameSize) {
                av_samples_set_silence(_chunk->extended_data, read, _frameSize - read,
                                       _encoder->ch_layout.nb_channels, _encoder->sample_fmt);
            }
            _chunk->pts = _nextPts;
            _nextPts += _frameSize;
            encode(_chunk.get());
        }
    }

public:
    ~AudioCoder() override { av_channel_layout_uninit(&_swrLayout); }

private:
    FramePtr _converted;
    FramePtr _chunk;
    SwrPtr _swr;
    FifoPtr _fifo;
    int _swrFormat = -1;
    int _swrRate = 0;
    AVChannelLayout _swrLayout{};
    int _frameSize = 1024;
    std::int64_t _nextPts = AV_NOPTS_VALUE;
};

}  // namespace

std::unique_ptr<StreamCoder> makeVideoCoder(const fs::path& file, AVFormatContext* inputFormat, AVStream* input,
                                            AVFormatContext* output, PacketSink sink, const VideoOutput& settings,
                                            KeyframePredicate forceKeyframe, bool drainAtFirstCut,
                                            std::unique_ptr<SubtitleOverlay> overlay) {
    avoidGathers();  // before anything is set up, so that every run picks the same code
    return std::make_unique<VideoCoder>(file, inputFormat, input, output, std::move(sink), settings,
                                        std::move(forceKeyframe), drainAtFirstCut, std::move(overlay));
}

std::unique_ptr<StreamCoder> makeAudioCoder(const fs::path& file, AVStream* input, AVFormatContext* output,
                                            PacketSink sink, const AudioOutput& settings) {
    return std::make_unique<AudioCoder>(file, input, output, std::move(sink), settings);
}

}  // namespace welmo
