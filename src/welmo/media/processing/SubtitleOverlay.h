#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "welmo/media/processing/FfmpegUtils.h"
#include "welmo/media/processing/MetaData.h"

struct AVPixFmtDescriptor;

namespace welmo {

// A picture subtitle stream (DVD, DVB, Blu-ray) to draw into the video: the stream of `file`
// counted among its subtitle streams (a `.sup` or `.idx` file holds one, StreamId 0).
struct BurnInSubtitles {
    std::filesystem::path file;
    StreamId stream = 0;

    bool operator==(const BurnInSubtitles&) const = default;
};

// Whether the codec of a subtitle stream is one of pictures.
bool isPictureSubtitleCodec(AVCodecID codec);

// Draws the pictures of a picture subtitle stream onto video frames, in the order of the frames.
// Reads the stream with a demuxer of its own, only as far as the frames drawn have got, so a long
// film's subtitles are never all in memory.
class SubtitleOverlay {
public:
    // `videoTimeBase` is the time base of the frames' time stamps, `videoWidth` x `videoHeight`
    // the source picture that the subtitles are placed on when the stream gives no size of its own.
    // Throws MediaException when the stream cannot be read or is not one of pictures.
    SubtitleOverlay(const BurnInSubtitles& subtitles, AVRational videoTimeBase, int videoWidth, int videoHeight);
    ~SubtitleOverlay();

    SubtitleOverlay(const SubtitleOverlay&) = delete;
    SubtitleOverlay& operator=(const SubtitleOverlay&) = delete;

    // Draws the subtitle on screen at frame->pts onto the frame (planar 8-bit YUV at any size;
    // the pictures are scaled from the source picture to it). Frames come in time order.
    void draw(AVFrame* frame);

    // Starts again at `pts` (video time base), with the subtitle that began before it (looked for
    // in the 30 s before). Not while frames are being drawn.
    void seek(std::int64_t pts);

private:
    // One plane of a picture at the frames' size: the values and their alpha, per sample.
    struct Plane {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        std::vector<std::uint8_t> value;
        std::vector<std::uint8_t> alpha;
    };
    struct Picture {
        Plane luma;
        Plane u;
        Plane v;
    };
    // A subtitle rectangle as decoded: palette indices and the palette (ARGB).
    struct Bitmap {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        std::vector<std::uint8_t> indices;
        std::vector<std::uint32_t> palette;
    };
    // What is on screen from `start` until `end` or the next event (microseconds).
    struct Event {
        std::int64_t start = 0;
        std::int64_t end = INT64_MAX;
        std::vector<Bitmap> bitmaps;
        // Made for the frame geometry below on first use.
        std::vector<Picture> pictures;
        int preparedWidth = 0;
        int preparedHeight = 0;
        int preparedFormat = -1;
    };

    // A rectangle on the frame, which may reach past its edges.
    struct Area {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
    };

    std::optional<Event> _read();
    void _advance(std::int64_t pts);
    void _prepare(Event& event, const AVFrame* frame);
    // The bitmap as RGBA at `width` x `height`.
    std::vector<std::uint8_t> _rgba(const Bitmap& bitmap, int width, int height) const;
    // The RGBA pictured at `area` on frames like `frame`, clipped to them; nothing when none of it is on them.
    static std::optional<Picture> _picture(const std::vector<std::uint8_t>& rgba, Area area, const AVFrame* frame,
                                           const AVPixFmtDescriptor* desc);
    static void _chroma(Picture& picture, const std::vector<std::uint8_t>& cb, const std::vector<std::uint8_t>& cr,
                        int chromaW, int chromaH);

    std::filesystem::path _file;
    ffmpeg::InputPtr _input;
    ffmpeg::CodecContextPtr _decoder;
    ffmpeg::PacketPtr _packet;
    int _streamIndex = -1;
    AVRational _videoTimeBase;
    int _canvasWidth = 0;
    int _canvasHeight = 0;
    bool _ended = false;
    std::optional<Event> _current;
    std::optional<Event> _next;
};

}  // namespace welmo
