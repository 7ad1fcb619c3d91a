#include "welmo/media/processing/segments/SegmentOutput.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "welmo/media/processing/MediaException.h"
#include "welmo/utils/FileReplacement.h"

namespace welmo {

namespace fs = std::filesystem;
using namespace ffmpeg;

namespace {

constexpr int IO_BUFFER_SIZE = 1 << 16;
// A restart whose audio is stored ahead of the video's key frame in the file reads from this long
// before its segment instead.
constexpr std::int64_t SEEK_LEAD = 1'000'000;
// How far past the start a restart looks for its first audio packet before it takes the audio as
// absent there.
constexpr std::int64_t AUDIO_LOOKAHEAD = 2'000'000;

// Writes bytes whole under the file's name, so no reader ever sees a part. A segment is made
// again when it is lost, so it is not flushed to the disk first.
void writeAtomically(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
    try {
        replaceFileContents(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0666,
                            FileReplacement::Lasting::Run);
    } catch (const std::system_error& error) {
        throw MediaException(error.what());
    }
}

}  // namespace

// The muxer's output, collected in memory between two cuts.
class MemoryOutput {
public:
    explicit MemoryOutput(AVFormatContext* output) : _output(output) {
        auto* buffer = static_cast<std::uint8_t*>(av_malloc(IO_BUFFER_SIZE));
        if (buffer == nullptr) {
            throw std::bad_alloc();
        }
        _io = avio_alloc_context(buffer, IO_BUFFER_SIZE, 1, this, nullptr, &MemoryOutput::write, nullptr);
        if (_io == nullptr) {
            av_free(buffer);
            throw std::bad_alloc();
        }
        _output->pb = _io;
        _output->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    ~MemoryOutput() {
        _output->pb = nullptr;
        av_freep(&_io->buffer);
        avio_context_free(&_io);
    }
    MemoryOutput(const MemoryOutput&) = delete;
    MemoryOutput& operator=(const MemoryOutput&) = delete;

    // What the muxer wrote since the last call, into `bytes`, whose room the muxer's next bytes
    // then use: a film's segments are written through the same two buffers, not a new one each.
    void take(std::vector<std::uint8_t>& bytes) {
        avio_flush(_io);
        bytes.clear();
        bytes.swap(_bytes);
    }

private:
    static int write(void* opaque, std::uint8_t* data, int size) {
        auto* self = static_cast<MemoryOutput*>(opaque);
        self->_bytes.insert(self->_bytes.end(), data, data + size);
        return size;
    }

    AVFormatContext* _output;
    AVIOContext* _io = nullptr;
    std::vector<std::uint8_t> _bytes;
};

namespace {

// Splits the muxer's bytes into the top-level boxes that describe the tracks (the init segment)
// and the rest (fragments).
void splitBoxes(const std::vector<std::uint8_t>& bytes, std::vector<std::uint8_t>& init,
                std::vector<std::uint8_t>& media) {
    std::size_t at = 0;
    while (at + 8 <= bytes.size()) {
        std::uint64_t size = (std::uint64_t{bytes[at]} << 24) | (std::uint64_t{bytes[at + 1]} << 16) |
                             (std::uint64_t{bytes[at + 2]} << 8) | bytes[at + 3];
        std::string_view type(reinterpret_cast<const char*>(&bytes[at + 4]), 4);
        if (size == 1 && at + 16 <= bytes.size()) {
            size = 0;
            for (int i = 0; i < 8; ++i) {
                size = (size << 8) | bytes[at + 8 + i];
            }
        } else if (size == 0) {
            size = bytes.size() - at;
        }
        if (size < 8 || size > bytes.size() - at) {
            size = bytes.size() - at;  // not a box: keep it with the fragments
        }
        auto& to = (type == "ftyp" || type == "moov") ? init : media;
        to.insert(to.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                  bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
        at += size;
    }
    media.insert(media.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
}

}  // namespace

// Sorts the packets of both streams into segments by their time and writes each segment as one
// fragment when both streams have moved past it. Called from the coders' threads.
class Segmenter {
public:
    Segmenter(const SegmentMaker& maker, AVFormatContext* output, MemoryOutput& memory, std::size_t from,
              const SegmentMaker::SegmentDone& done, int videoIndex, int audioIndex)
        : _maker(maker), _plan(maker.job().plan), _output(output), _memory(memory), _next(from), _done(done),
          _videoIndex(videoIndex), _audioIndex(audioIndex) {}

    // `packet` in the output stream's time base, on the input's clock.
    void add(AVPacket* packet) {
        std::lock_guard lock(_mutex);
        if (_finished) {
            return;
        }
        AVRational base = _output->streams[packet->stream_index]->time_base;
        std::int64_t origin = av_rescale_q(_plan.origin, AV_TIME_BASE_Q, base);
        if (packet->pts == AV_NOPTS_VALUE) {
            packet->pts = packet->dts;
        }
        if (packet->pts == AV_NOPTS_VALUE) {
            return;
        }
        packet->pts -= origin;
        if (packet->dts != AV_NOPTS_VALUE) {
            packet->dts -= origin;
        }
        std::int64_t time = av_rescale_q(packet->pts, base, AV_TIME_BASE_Q);
        std::optional<std::size_t> segment;
        if (packet->stream_index == _videoIndex) {
            // A segment begins with the key frame at its boundary; what follows it in decoding
            // order belongs to it.
            if ((packet->flags & AV_PKT_FLAG_KEY) &&
                (!_videoSegment || (*_videoSegment + 1 < _plan.size() &&
                                    time >= _plan.start(*_videoSegment + 1) - _plan.halfFrame))) {
                _videoSegment = _plan.segmentAt(time + _plan.halfFrame);
            }
            segment = _videoSegment;
        } else if (time >= 0) {
            segment = _plan.segmentAt(time);
            _audioSegment = std::max(_audioSegment.value_or(0), *segment);
        }
        if (segment && *segment >= _next) {
            PacketPtr copy(av_packet_clone(packet));
            if (!copy) {
                throw std::bad_alloc();
            }
            _pending[*segment].push_back(std::move(copy));
        }
        _writeComplete(false);
    }

    // The video encoder was drained at the end of the video's segment: the segment's video is all
    // here, and the next packet, the key frame at the cut, begins the next one.
    void videoDrained() {
        std::lock_guard lock(_mutex);
        if (_finished || !_videoSegment || *_videoSegment + 1 >= _plan.size()) {
            return;
        }
        ++*_videoSegment;
        _writeComplete(false);
    }

    // The end of the input: what is left is written.
    void finish() {
        std::lock_guard lock(_mutex);
        _writeComplete(true);
    }

    bool finished() const {
        std::lock_guard lock(_mutex);
        return _finished;
    }

private:
    void _writeComplete(bool atEnd) {
        while (!_finished && _next < _plan.size()) {
            bool videoPast = atEnd || (_videoSegment && *_videoSegment > _next);
            bool audioPast = atEnd || _audioIndex < 0 || (_audioSegment && *_audioSegment > _next);
            if (!videoPast || !audioPast) {
                return;
            }
            _write(_next);
            if (!_done(_next) || _next + 1 == _plan.size()) {
                _finished = true;
            }
            ++_next;
        }
    }

    void _write(std::size_t index) {
        std::vector<PacketPtr> packets;
        if (auto found = _pending.find(index); found != _pending.end()) {
            packets = std::move(found->second);
            _pending.erase(found);
        }
        // In decoding order across both streams; each stream's own order is kept.
        std::stable_sort(packets.begin(), packets.end(), [this](const PacketPtr& a, const PacketPtr& b) {
            return av_compare_ts(a->dts, _output->streams[a->stream_index]->time_base, b->dts,
                                 _output->streams[b->stream_index]->time_base) < 0;
        });
        for (auto& packet : packets) {
            check(av_write_frame(_output, packet.get()), "Cannot write", _maker.segmentFile(index));
        }
        _init.clear();
        _media.clear();
        // The muxer writes the track boxes at its first flush and the samples only at the next.
        for (int flushes = 0; flushes < 2 && _media.empty(); ++flushes) {
            check(av_write_frame(_output, nullptr), "Cannot write", _maker.segmentFile(index));
            _memory.take(_taken);
            splitBoxes(_taken, _init, _media);
        }
        if (!_init.empty() && !fs::exists(_maker.initFile())) {
            writeAtomically(_maker.initFile(), _init);
        }
        writeAtomically(_maker.segmentFile(index), _media);
    }

    const SegmentMaker& _maker;
    const SegmentPlan& _plan;
    AVFormatContext* _output;
    MemoryOutput& _memory;
    // The bytes of the segment being written, kept for the next one's (under _mutex).
    std::vector<std::uint8_t> _taken;
    std::vector<std::uint8_t> _init;
    std::vector<std::uint8_t> _media;
    std::size_t _next;
    const SegmentMaker::SegmentDone& _done;
    int _videoIndex;
    int _audioIndex;
    mutable std::mutex _mutex;
    std::optional<std::size_t> _videoSegment;
    std::optional<std::size_t> _audioSegment;
    std::map<std::size_t, std::vector<PacketPtr>> _pending;
    bool _finished = false;
};

namespace {

// Seeks the video to `target` (microseconds, the input's clock) or the key frame before it.
void seekVideo(AVFormatContext* input, AVStream* video, std::int64_t target, const fs::path& file) {
    check(av_seek_frame(input, video->index, av_rescale_q(target, AV_TIME_BASE_Q, video->time_base),
                        AVSEEK_FLAG_BACKWARD),
          "Cannot seek in", file);
}

// Seeks a restart that starts at `startTime` (microseconds, the input's clock) to the key frame its
// first frame needs, and returns where it sought. A transcoded run's first frame is the one at its
// start less half a frame: when the index has a key frame there (the plan cuts on them where it
// can), the run starts on it, else on the key frame before. A copied run begins with the key frame
// at its cut.
std::int64_t seekToStart(AVFormatContext* input, AVStream* video, const SegmentJob& job, std::int64_t startTime) {
    const fs::path& file = job.conversion.params.inputFile;
    const std::int64_t half = job.plan.halfFrame;
    if (!job.conversion.transcodeVideo()) {
        seekVideo(input, video, startTime + half / 2, file);
        return startTime + half / 2;
    }
    // Some demuxers read their index at the first seek.
    seekVideo(input, video, startTime - half, file);
    const std::int64_t latest = av_rescale_q(startTime + half - 1, AV_TIME_BASE_Q, video->time_base);
    const int at = av_index_search_timestamp(video, latest, AVSEEK_FLAG_BACKWARD);
    const AVIndexEntry* key = at >= 0 ? avformat_index_get_entry(video, at) : nullptr;
    if (key == nullptr || !(key->flags & AVINDEX_KEYFRAME) ||
        av_rescale_q(key->timestamp, video->time_base, AV_TIME_BASE_Q) < startTime - half) {
        return startTime - half;
    }
    seekVideo(input, video, startTime + half - 1, file);
    return startTime + half - 1;
}

// The video packets a restart decodes start with the key frame it sought to: those before it in the
// file, read only for the audio stored ahead of it, are dropped.
class KeyframeStart {
public:
    explicit KeyframeStart(int videoIndex) : _videoIndex(videoIndex) {}

    // Called with the first video packet after the seek to the key frame.
    void found(const AVPacket* packet) {
        _pos = packet->pos;
        _pts = packet->pts;
    }
    bool known() const { return _pts != AV_NOPTS_VALUE || _pos >= 0; }
    // Its time stamp, in the video stream's time base.
    std::int64_t pts() const { return _pts; }
    // Whether the packets read since the last restart() have got to it.
    bool reached() const { return _reached; }
    // Reading again from a seek.
    void restart() { _reached = false; }
    // Whether a packet read from further back goes to the coders.
    bool keeps(const AVPacket* packet) {
        if (_reached || packet->stream_index != _videoIndex) {
            return true;
        }
        _reached = (_pos >= 0 && packet->pos >= 0) ? packet->pos >= _pos : packet->pts == _pts;
        return _reached;
    }

private:
    int _videoIndex;
    std::int64_t _pos = -1;
    std::int64_t _pts = AV_NOPTS_VALUE;
    bool _reached = false;
};

// Positions the input for a run that starts at `startTime` (microseconds, the input's clock) and
// returns the packets read to decide, in order. The video is decoded from the key frame that the
// run's first frame needs and no earlier. When the audio of the start is stored before that key
// frame in the file, the input is read from further back (SEEK_LEAD, doubling) for the audio alone.
std::vector<PacketPtr> readForRestart(ConversionInput& in, const SegmentJob& job, std::int64_t startTime,
                                      KeyframeStart& keyframe) {
    constexpr std::size_t MAX_PACKETS = 4096;
    constexpr std::int64_t MAX_LEAD = 8 * SEEK_LEAD;
    const fs::path& file = job.conversion.params.inputFile;
    AVFormatContext* input = in.context.get();
    AVStream* video = in.video();
    AVStream* audio = in.audio();
    std::int64_t target = seekToStart(input, video, job, startTime);
    std::vector<PacketPtr> packets;
    for (std::int64_t lead = SEEK_LEAD;; lead *= 2) {
        packets.clear();
        if (lead > SEEK_LEAD) {
            seekVideo(input, video, target, file);
        }
        // The first audio packet read decides: of the start or before it (ready), or after it (late:
        // the audio of the start is stored further back).
        bool audioReady = audio == nullptr;
        bool audioLate = false;
        keyframe.restart();
        while (packets.size() < MAX_PACKETS) {
            PacketPtr packet = makePacket();
            if (!in.read(packet.get())) {
                // The end, and no audio read after the key frame: what there is lies further back.
                if (audioReady || audioLate || lead > MAX_LEAD || target <= job.plan.origin) {
                    return packets;
                }
                audioLate = true;
                break;
            }
            AVPacket* p = packet.get();
            const bool isVideo = p->stream_index == in.videoIndex;
            if (isVideo && !keyframe.known()) {
                keyframe.found(p);
            }
            if (!keyframe.keeps(p)) {
                continue;
            }
            std::int64_t pts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
            packets.push_back(std::move(packet));
            if (pts == AV_NOPTS_VALUE) {
                continue;
            }
            std::int64_t time = av_rescale_q(pts, (isVideo ? video : audio)->time_base, AV_TIME_BASE_Q);
            if (isVideo) {
                if (audioReady || time > startTime + AUDIO_LOOKAHEAD) {
                    return packets;  // the audio of the start read, or none there
                }
                if (audioLate) {
                    break;
                }
                continue;
            }
            if (audioReady || audioLate) {
                continue;
            }
            std::int64_t length = p->duration > 0 ? av_rescale_q(p->duration, audio->time_base, AV_TIME_BASE_Q) : 0;
            // A decoder wants a frame or two before the start; a copy, every packet from it on.
            bool inTime = job.conversion.transcodeAudio() ? time + 2 * length <= startTime
                                                          : time - length < startTime || time <= startTime;
            audioReady = inTime || lead > MAX_LEAD || target <= job.plan.origin;
            audioLate = !audioReady;
            if (keyframe.reached()) {
                if (audioReady) {
                    return packets;
                }
                break;
            }
        }
        if (packets.size() >= MAX_PACKETS) {
            return packets;
        }
        // Not before the video's first frame: a seek there finds no key frame in some demuxers.
        target = std::max(startTime - lead, job.plan.origin);
    }
}

}  // namespace


SegmentOutput::SegmentOutput(const SegmentMaker& maker, std::size_t from, const SegmentMaker::SegmentDone& done)
    : _maker(maker), _job(maker.job()), _from(from), _done(done) {
    AVFormatContext* output = nullptr;
    check(avformat_alloc_output_context2(&output, nullptr, "mp4", nullptr), "Cannot write", _maker.folder());
    _output.reset(output);
    _memory = std::make_unique<MemoryOutput>(_output.get());
}

SegmentOutput::~SegmentOutput() {
    _segmenter.reset();
    _memory.reset();  // before the muxer: it holds the muxer's I/O
}

void SegmentOutput::open() {
    AVDictionary* options = nullptr;
    // Fragments cut where we say, an init segment without samples, each fragment's times its own.
    av_dict_set(&options, "movflags", "+frag_custom+dash+delay_moov+frag_discont", 0);
    int rc = avformat_write_header(_output.get(), &options);
    av_dict_free(&options);
    check(rc, "Cannot write", _maker.folder());
    // The video's stream first, then the audio's.
    _segmenter = std::make_unique<Segmenter>(_maker, _output.get(), *_memory, _from, _done, 0,
                                             _output->nb_streams > 1 ? 1 : -1);
}

void SegmentOutput::write(AVPacket* packet) { _segmenter->add(packet); }

void SegmentOutput::videoDrained() { _segmenter->videoDrained(); }

bool SegmentOutput::done() const { return _segmenter && _segmenter->finished(); }

void SegmentOutput::finish() { _segmenter->finish(); }

std::optional<ConversionOutput::Start> SegmentOutput::start() const {
    if (_from == 0) {
        return std::nullopt;
    }
    const std::int64_t time = _job.plan.origin + _job.plan.start(_from);
    // The encoder starts with the frame at the cut, less half a frame; audio exactly there.
    return Start{time - _job.plan.halfFrame, time};
}

KeyframePredicate SegmentOutput::keyframes(AVRational videoTimeBase) const {
    // Key frames at the cuts: the first frame at or after each boundary (less half a frame).
    auto nextCut = std::make_shared<std::size_t>(_from);
    return [&plan = _job.plan, nextCut, videoTimeBase](std::int64_t pts) {
        std::int64_t time = av_rescale_q(pts, videoTimeBase, AV_TIME_BASE_Q) - plan.origin;
        bool key = false;
        while (*nextCut < plan.size() && time >= plan.start(*nextCut) - plan.halfFrame) {
            key = true;
            ++*nextCut;
        }
        return key;
    };
}

std::vector<PacketPtr> SegmentOutput::seek(ConversionInput& input) {
    if (_from == 0) {
        return {};
    }
    KeyframeStart keyframe(input.videoIndex);
    auto packets = readForRestart(input, _job, _job.plan.origin + _job.plan.start(_from), keyframe);
    if (keyframe.pts() != AV_NOPTS_VALUE) {
        const std::int64_t from = av_rescale_q(keyframe.pts(), input.video()->time_base, AV_TIME_BASE_Q);
        _maker.log()->info("Restart at segment {} ({:.3f} s): video from {:.3f} s", _from,
                           static_cast<double>(_job.plan.start(_from)) / 1e6,
                           static_cast<double>(from - _job.plan.origin) / 1e6);
    }
    return packets;
}

std::optional<ConversionOutput::Span> SegmentOutput::span() const {
    return Span{_job.plan.origin, _job.plan.total()};
}

}  // namespace welmo
