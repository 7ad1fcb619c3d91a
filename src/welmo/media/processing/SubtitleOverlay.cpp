/*
 * Draws picture subtitles from a file onto video frames, in the frame's own Y'CbCr. The
 * constructor opens the stream and its decoder. From then on draw moves the shown event along to
 * the frame's time, converts its bitmaps into planes for that frame and blends them in. One
 * decoded event is held ahead of the current one, so a picture is known before it is due. Time
 * runs forward only, so going back needs seek, which drops both events and restarts the reading.
 * Events are timed in microseconds, frames in the video's time base.
 */
#include "welmo/media/processing/SubtitleOverlay.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "welmo/media/processing/MediaException.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace welmo {

namespace fs = std::filesystem;
using namespace ffmpeg;

namespace {

constexpr const char* CANNOT_DRAW = "Cannot draw the subtitles of";
// A seek reads the subtitles from this long before its point, so that the one on screen there,
// which began earlier, is found.
constexpr std::int64_t SEEK_LOOKBACK_US = 30'000'000;

// Finds the wanted subtitle stream, or fails with the number of subtitle streams the file has, so
// that a wrong choice can be corrected from the message.
int subtitleStreamIndex(const AVFormatContext* input, StreamId stream, const fs::path& file) {
    int index = findStream(input, AVMEDIA_TYPE_SUBTITLE, stream);
    if (index < 0) {
        fail("Cannot use", file,
             "it has no subtitle stream " + std::to_string(stream) + " (subtitle streams: " +
                 std::to_string(countStreams(input, AVMEDIA_TYPE_SUBTITLE)) + ")");
    }
    return index;
}

// The demuxer skips every stream but the subtitles.
void readOnly(AVFormatContext* input, int streamIndex) {
    // The setting belongs to the streams of this one input context, so seek has to apply it again
    // after reopening the file.
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        input->streams[i]->discard = static_cast<int>(i) == streamIndex ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
}

// Studio-range or full-range Y'CbCr of an sRGB colour, by the matrix of the frame's colour space.
struct Yuv {
    // Code values from 0 to 255; u holds Cb and v holds Cr.
    int y;
    int u;
    int v;
};

// Ignores the top (alpha) byte. Colour spaces not tested for below use the 0.299/0.114 weights,
// and a range other than JPEG counts as studio range. Opaque red in BT.709 studio range has luma
// 54.2, which gives y = 16 + 46.6 = 63, u = 102 and v = 240.
Yuv toYuv(std::uint32_t argb, AVColorSpace space, AVColorRange range) {
    double r = (argb >> 16) & 0xff;
    double g = (argb >> 8) & 0xff;
    double b = argb & 0xff;
    double kr = 0.299;
    double kb = 0.114;
    if (space == AVCOL_SPC_BT709) {
        kr = 0.2126;
        kb = 0.0722;
    } else if (space == AVCOL_SPC_BT2020_NCL || space == AVCOL_SPC_BT2020_CL) {
        kr = 0.2627;
        kb = 0.0593;
    }
    double luma = kr * r + (1 - kr - kb) * g + kb * b;
    double cb = (b - luma) / (2 * (1 - kb));
    double cr = (r - luma) / (2 * (1 - kr));
    bool full = range == AVCOL_RANGE_JPEG;
    double yScale = full ? 1.0 : 219.0 / 255.0;
    double cScale = full ? 1.0 : 224.0 / 255.0;
    // Rounding can leave the byte range: full-range pure red has a Cr of about 128 + 127.5, which
    // may round to 256 and would wrap to 0 in a byte.
    auto clamp = [](double value) { return std::clamp(static_cast<int>(std::lround(value)), 0, 255); };
    return {clamp((full ? 0 : 16) + luma * yScale), clamp(128 + cb * cScale), clamp(128 + cr * cScale)};
}

// Mixes value over row by alpha; the 127 makes the division round to nearest. Value 235 at alpha
// 128 over 16 gives (30080 + 2032 + 127) / 255 = 126. Alpha 255 yields the value exactly, and
// alpha 0 leaves the byte untouched.
void blend(std::uint8_t* row, const std::uint8_t* value, const std::uint8_t* alpha, int count) {
    for (int i = 0; i < count; ++i) {
        unsigned a = alpha[i];
        if (a != 0) {
            row[i] = static_cast<std::uint8_t>((value[i] * a + row[i] * (255 - a) + 127) / 255);
        }
    }
}

}  // namespace

// Goes by FFmpeg's codec description, so it needs no decoder in this build. A codec without a
// description counts as not being a picture codec.
bool isPictureSubtitleCodec(AVCodecID codec) {
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codec);
    return descriptor != nullptr && descriptor->type == AVMEDIA_TYPE_SUBTITLE &&
           (descriptor->props & AV_CODEC_PROP_BITMAP_SUB) != 0;
}

SubtitleOverlay::SubtitleOverlay(const BurnInSubtitles& subtitles, AVRational videoTimeBase, int videoWidth,
                                 int videoHeight)
    : _file(subtitles.file), _input(openInput(subtitles.file)), _packet(makePacket()), _videoTimeBase(videoTimeBase) {
    _streamIndex = subtitleStreamIndex(_input.get(), subtitles.stream, _file);
    AVStream* stream = _input->streams[_streamIndex];
    // Checked before the decoder is looked up, so that a text stream is reported as text and not
    // as a missing decoder or as subtitles that never appear.
    if (!isPictureSubtitleCodec(stream->codecpar->codec_id)) {
        fail(CANNOT_DRAW, _file,
             std::string("its subtitle stream is text (") + avcodec_get_name(stream->codecpar->codec_id) + ")");
    }
    readOnly(_input.get(), _streamIndex);
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (codec == nullptr) {
        fail(CANNOT_DRAW, _file, std::string("no decoder for codec '") + avcodec_get_name(stream->codecpar->codec_id) + "'");
    }
    _decoder.reset(avcodec_alloc_context3(codec));
    if (!_decoder) {
        throw std::bad_alloc();
    }
    check(avcodec_parameters_to_context(_decoder.get(), stream->codecpar), CANNOT_DRAW, _file);
    // The decoder needs the packet time base to fill in subtitle.pts in microseconds, which _read
    // prefers to the packet's own time stamp.
    _decoder->pkt_timebase = stream->time_base;
    check(avcodec_open2(_decoder.get(), codec, nullptr), CANNOT_DRAW, _file);
    // The stream's own canvas (a Blu-ray presentation, a DVD index's size) when it has one, else
    // the picture of the video it belongs to.
    _canvasWidth = stream->codecpar->width > 0 ? stream->codecpar->width : videoWidth;
    _canvasHeight = stream->codecpar->height > 0 ? stream->codecpar->height : videoHeight;
    // _prepare divides by both sizes when it scales positions, so neither may be zero.
    if (_canvasWidth <= 0 || _canvasHeight <= 0) {
        fail(CANNOT_DRAW, _file, "the size of the picture is unknown");
    }
}

SubtitleOverlay::~SubtitleOverlay() = default;

// Returns the next decoded event in file order, or nothing at the end of the file, which it
// records in _ended. Read errors throw, while packets that yield no subtitle are passed over. An
// event without bitmaps is returned too, because it clears the screen.
std::optional<SubtitleOverlay::Event> SubtitleOverlay::_read() {
    while (true) {
        int rc = av_read_frame(_input.get(), _packet.get());
        if (rc == AVERROR_EOF) {
            _ended = true;
            return std::nullopt;
        }
        check(rc, "Cannot read", _file);
        if (_packet->stream_index != _streamIndex) {
            av_packet_unref(_packet.get());
            continue;
        }
        AVSubtitle subtitle{};
        int got = 0;
        rc = avcodec_decode_subtitle2(_decoder.get(), &subtitle, &got, _packet.get());
        // Copied out first, because av_packet_unref resets the packet's fields.
        std::int64_t packetPts = _packet->pts;
        std::int64_t packetDuration = _packet->duration;
        AVRational timeBase = _input->streams[_streamIndex]->time_base;
        av_packet_unref(_packet.get());
        if (rc < 0 || got == 0) {
            continue;  // a damaged or partial packet: the next one brings the picture
        }
        Event event;
        std::int64_t pts = subtitle.pts;
        // Without a time from the decoder the packet's own is used, converted to microseconds;
        // with neither, the event counts from 0.
        if (pts == AV_NOPTS_VALUE) {
            pts = packetPts == AV_NOPTS_VALUE ? 0 : av_rescale_q(packetPts, timeBase, AV_TIME_BASE_Q);
        }
        // Display times are milliseconds after pts. With pts 10,000,000, start 500 and end 2500,
        // the event runs from 10.5 s to 12.5 s.
        event.start = pts + std::int64_t{subtitle.start_display_time} * 1000;
        // An end that is not after the start, or UINT32_MAX, means the decoder knows none. The
        // packet's duration then serves if there is a picture to end; otherwise event.end is left
        // as it was constructed.
        if (subtitle.end_display_time > subtitle.start_display_time && subtitle.end_display_time != UINT32_MAX) {
            event.end = pts + std::int64_t{subtitle.end_display_time} * 1000;
        } else if (subtitle.num_rects > 0 && packetDuration > 0) {
            event.end = pts + av_rescale_q(packetDuration, timeBase, AV_TIME_BASE_Q);
        }
        for (unsigned i = 0; i < subtitle.num_rects; ++i) {
            const AVSubtitleRect* rect = subtitle.rects[i];
            if (rect->type != SUBTITLE_BITMAP || rect->w <= 0 || rect->h <= 0 || rect->data[0] == nullptr ||
                rect->data[1] == nullptr) {
                continue;
            }
            Bitmap bitmap{rect->x, rect->y, rect->w, rect->h, {}, {}};
            bitmap.indices.resize(static_cast<std::size_t>(rect->w) * rect->h);
            // Copied row by row, because linesize may be larger than the width; the copy has no
            // padding.
            for (int row = 0; row < rect->h; ++row) {
                std::copy_n(rect->data[0] + static_cast<std::ptrdiff_t>(row) * rect->linesize[0], rect->w,
                            bitmap.indices.begin() + static_cast<std::ptrdiff_t>(row) * rect->w);
            }
            // The palette: native-endian ARGB, as many entries as the picture uses (at most 256).
            bitmap.palette.assign(256, 0);
            // The palette keeps all 256 entries, so any byte is a valid index in _rgba; those
            // beyond nb_colors stay 0, which is fully transparent.
            int colors = std::clamp(rect->nb_colors, 0, 256);
            std::copy_n(reinterpret_cast<const std::uint32_t*>(rect->data[1]), colors, bitmap.palette.begin());
            event.bitmaps.push_back(std::move(bitmap));
        }
        avsubtitle_free(&subtitle);
        return event;
    }
}

// Brings _current to the state at pts, given in the video time base. Frames must come in rising
// order, since a replaced event is not kept.
void SubtitleOverlay::_advance(std::int64_t pts) {
    // Compares across the two time bases without converting either: pts 250 at 1/25 has reached
    // 10,000,000 us.
    auto reached = [&](std::int64_t us) { return av_compare_ts(pts, _videoTimeBase, us, AV_TIME_BASE_Q) >= 0; };
    if (!_next && !_ended) {
        _next = _read();
    }
    // A new picture replaces the one on screen (and an empty one just clears it).
    while (_next && reached(_next->start)) {
        _current = std::move(_next);
        _next.reset();
        if (!_ended) {
            _next = _read();
        }
    }
    // Tested after the loop, as an event just taken up may be over already: for a frame at 20 s,
    // one lasting from 10 s to 12 s is taken up and dropped in the same call. The end is
    // exclusive, and INT64_MAX means the event stays until the next one.
    if (_current && _current->end != INT64_MAX && reached(_current->end)) {
        _current.reset();
    }
}

// Fills event.pictures for this frame size and format. The result stays with the event, so the
// costly scaling and conversion is not repeated for each frame that shows it.
void SubtitleOverlay::_prepare(Event& event, const AVFrame* frame) {
    if (event.preparedWidth == frame->width && event.preparedHeight == frame->height &&
        event.preparedFormat == frame->format) {
        return;
    }
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    // draw blends one byte per sample, so other depths are refused, as are RGB, palette and
    // non-planar formats.
    if (desc == nullptr || (desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) || !(desc->flags & AV_PIX_FMT_FLAG_PLANAR) ||
        desc->nb_components < 3 || desc->comp[0].depth != 8) {
        fail(CANNOT_DRAW, _file,
             std::string("pictures in ") + (desc ? desc->name : "an unknown format") + " are not supported");
    }
    event.pictures.clear();
    for (const Bitmap& bitmap : event.bitmaps) {
        // The rectangle on the frame: its place on the source picture, scaled.
        auto scaleX = [&](int x) { return static_cast<int>(std::lround(static_cast<double>(x) * frame->width / _canvasWidth)); };
        auto scaleY = [&](int y) { return static_cast<int>(std::lround(static_cast<double>(y) * frame->height / _canvasHeight)); };
        Area area{scaleX(bitmap.x), scaleY(bitmap.y), 0, 0};
        // Both edges are scaled and then subtracted, so neighbouring rectangles still meet. From a
        // 1920 canvas to a 1280 frame, x 101 and width 101 give edges 67 and 135, so 68 wide;
        // scaling the width alone gives 67 and leaves a gap.
        area.width = scaleX(bitmap.x + bitmap.width) - area.x;
        area.height = scaleY(bitmap.y + bitmap.height) - area.y;
        // A rectangle can round away to nothing on a small frame, and the scaler cannot produce an
        // empty picture.
        if (area.width <= 0 || area.height <= 0) {
            continue;
        }
        if (auto picture = _picture(_rgba(bitmap, area.width, area.height), area, frame, desc)) {
            event.pictures.push_back(std::move(*picture));
        }
    }
    event.preparedWidth = frame->width;
    event.preparedHeight = frame->height;
    event.preparedFormat = frame->format;
}

// Expands palette indices to R, G, B, A bytes; 0x80FF0000 becomes 255, 0, 0, 128. Scaling has to
// come after this, since indices cannot be interpolated.
std::vector<std::uint8_t> SubtitleOverlay::_rgba(const Bitmap& bitmap, int width, int height) const {
    // RGBA at the source size, then scaled when the frame's size differs.
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(bitmap.width) * bitmap.height * 4);
    for (std::size_t i = 0; i < bitmap.indices.size(); ++i) {
        std::uint32_t argb = bitmap.palette[bitmap.indices[i]];
        rgba[i * 4] = (argb >> 16) & 0xff;
        rgba[i * 4 + 1] = (argb >> 8) & 0xff;
        rgba[i * 4 + 2] = argb & 0xff;
        rgba[i * 4 + 3] = (argb >> 24) & 0xff;
    }
    if (width == bitmap.width && height == bitmap.height) {
        return rgba;
    }
    SwsPtr sws(sws_getContext(bitmap.width, bitmap.height, AV_PIX_FMT_RGBA, width, height, AV_PIX_FMT_RGBA,
                              SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!sws) {
        fail(CANNOT_DRAW, _file, "cannot scale a subtitle picture");
    }
    std::vector<std::uint8_t> scaled(static_cast<std::size_t>(width) * height * 4);
    const std::uint8_t* src[4] = {rgba.data(), nullptr, nullptr, nullptr};
    int srcStride[4] = {bitmap.width * 4, 0, 0, 0};
    std::uint8_t* dst[4] = {scaled.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {width * 4, 0, 0, 0};
    sws_scale(sws.get(), src, srcStride, 0, bitmap.height, dst, dstStride);
    return scaled;
}

std::optional<SubtitleOverlay::Picture> SubtitleOverlay::_picture(const std::vector<std::uint8_t>& rgba, Area area,
                                                                  const AVFrame* frame, const AVPixFmtDescriptor* desc) {
    // Clipped to the frame.
    int left = std::max(0, -area.x);
    int top = std::max(0, -area.y);
    // The four bounds are positions inside the scaled picture. With area.x -10, width 100 and a
    // frame 50 wide, left is 10 and right 60, so luma starts at 0 and is 50 wide. draw relies on
    // this clipping and checks no bounds itself.
    int right = std::min(area.width, frame->width - area.x);
    int bottom = std::min(area.height, frame->height - area.y);
    if (right <= left || bottom <= top) {
        return std::nullopt;
    }
    Picture picture;
    Plane& luma = picture.luma;
    luma.x = area.x + left;
    luma.y = area.y + top;
    luma.width = right - left;
    luma.height = bottom - top;
    luma.value.resize(static_cast<std::size_t>(luma.width) * luma.height);
    luma.alpha.resize(luma.value.size());
    // The colour of each luma sample, for the chroma planes.
    std::vector<std::uint8_t> cb(luma.value.size());
    std::vector<std::uint8_t> cr(luma.value.size());
    for (int row = 0; row < luma.height; ++row) {
        for (int col = 0; col < luma.width; ++col) {
            // The source still has the unclipped width, so its rows are area.width apart, while
            // the planes use luma.width.
            const std::uint8_t* px = &rgba[(static_cast<std::size_t>(row + top) * area.width + col + left) * 4];
            std::size_t at = static_cast<std::size_t>(row) * luma.width + col;
            std::uint32_t argb = (std::uint32_t{px[3]} << 24) | (std::uint32_t{px[0]} << 16) |
                                 (std::uint32_t{px[1]} << 8) | px[2];
            const Yuv colour = toYuv(argb, frame->colorspace, frame->color_range);
            luma.value[at] = static_cast<std::uint8_t>(colour.y);
            luma.alpha[at] = px[3];
            cb[at] = static_cast<std::uint8_t>(colour.u);
            cr[at] = static_cast<std::uint8_t>(colour.v);
        }
    }
    _chroma(picture, cb, cr, desc->log2_chroma_w, desc->log2_chroma_h);
    return picture;
}

// Chroma per sample: the alpha-weighted colour of the pixels it covers, with their mean alpha.
void SubtitleOverlay::_chroma(Picture& picture, const std::vector<std::uint8_t>& cb, const std::vector<std::uint8_t>& cr,
                              int chromaW, int chromaH) {
    const Plane& luma = picture.luma;
    // Starts round down and ends round up, so partly covered chroma samples are included. With
    // halved width, luma x 5 and width 4 give samples 2 to 4, which span luma 4 to 9.
    int cx0 = luma.x >> chromaW;
    int cy0 = luma.y >> chromaH;
    int cx1 = (luma.x + luma.width + (1 << chromaW) - 1) >> chromaW;
    int cy1 = (luma.y + luma.height + (1 << chromaH) - 1) >> chromaH;
    for (Plane* plane : {&picture.u, &picture.v}) {
        plane->x = cx0;
        plane->y = cy0;
        plane->width = cx1 - cx0;
        plane->height = cy1 - cy0;
        plane->value.assign(static_cast<std::size_t>(plane->width) * plane->height, 128);
        plane->alpha.assign(plane->value.size(), 0);
    }
    const int block = 1 << (chromaW + chromaH);
    for (int cy = cy0; cy < cy1; ++cy) {
        for (int cx = cx0; cx < cx1; ++cx) {
            unsigned alphaSum = 0;
            unsigned uSum = 0;
            unsigned vSum = 0;
            for (int y = cy << chromaH; y < (cy + 1) << chromaH; ++y) {
                for (int x = cx << chromaW; x < (cx + 1) << chromaW; ++x) {
                    int lx = x - luma.x;
                    int ly = y - luma.y;
                    // Pixels outside the picture add nothing but still count in block, so they act
                    // as transparent ones.
                    if (lx < 0 || ly < 0 || lx >= luma.width || ly >= luma.height) {
                        continue;
                    }
                    std::size_t at = static_cast<std::size_t>(ly) * luma.width + lx;
                    unsigned a = luma.alpha[at];
                    alphaSum += a;
                    uSum += a * cb[at];
                    vSum += a * cr[at];
                }
            }
            std::size_t at = static_cast<std::size_t>(cy - cy0) * picture.u.width + (cx - cx0);
            // With four pixels per sample and two of them opaque, alpha is (510 + 2) / 4 = 128.
            // The colour is divided by alphaSum instead, so transparent pixels fade the edge
            // without tinting it.
            picture.u.alpha[at] = picture.v.alpha[at] = static_cast<std::uint8_t>((alphaSum + block / 2) / block);
            // A fully transparent sample would divide by zero; it keeps the neutral 128, which
            // blend skips at alpha 0.
            if (alphaSum > 0) {
                picture.u.value[at] = static_cast<std::uint8_t>((uSum + alphaSum / 2) / alphaSum);
                picture.v.value[at] = static_cast<std::uint8_t>((vSum + alphaSum / 2) / alphaSum);
            }
        }
    }
}

// Expects frame->pts in the video time base given to the constructor. A frame without a time
// stamp, or with nothing to show, is left as it is and not copied.
void SubtitleOverlay::draw(AVFrame* frame) {
    if (frame->pts == AV_NOPTS_VALUE) {
        return;
    }
    _advance(frame->pts);
    if (!_current || _current->bitmaps.empty()) {
        return;
    }
    _prepare(*_current, frame);
    if (_current->pictures.empty()) {
        return;
    }
    check(av_frame_make_writable(frame), CANNOT_DRAW, _file);  // the decoder may still refer to it
    for (const Picture& picture : _current->pictures) {
        const Plane* planes[3] = {&picture.luma, &picture.u, &picture.v};
        for (int p = 0; p < 3; ++p) {
            const Plane& plane = *planes[p];
            for (int row = 0; row < plane.height; ++row) {
                std::size_t at = static_cast<std::size_t>(row) * plane.width;
                // Taken after the frame was made writable, which can replace its buffers.
                // Positions count in samples of the plane itself, so luma and chroma share this
                // loop.
                std::uint8_t* target = frame->data[p] + static_cast<std::ptrdiff_t>(plane.y + row) * frame->linesize[p] + plane.x;
                blend(target, &plane.value[at], &plane.alpha[at], plane.width);
            }
        }
    }
}

// Only repositions the reading. The next draw reads forward through the events before its frame
// and keeps the last one that has started.
void SubtitleOverlay::seek(std::int64_t pts) {
    std::int64_t target = av_rescale_q(pts, _videoTimeBase, AV_TIME_BASE_Q) - SEEK_LOOKBACK_US;
    AVRational timeBase = _input->streams[_streamIndex]->time_base;
    // Kept from going below 0: a seek to 10 s reads from 0, one to 100 s from 70 s.
    std::int64_t streamTarget = av_rescale_q(std::max<std::int64_t>(target, 0), AV_TIME_BASE_Q, timeBase);
    if (avformat_seek_file(_input.get(), _streamIndex, INT64_MIN, streamTarget, streamTarget, 0) < 0) {
        // A subtitle file without an index (a bare .sup) is read again from its start.
        _input = openInput(_file);
        readOnly(_input.get(), _streamIndex);
    }
    // The decoder stays open across the seek, so what it holds from packets before the jump must
    // be dropped.
    avcodec_flush_buffers(_decoder.get());
    _current.reset();
    _next.reset();
    // Left set after an earlier end of file, this would stop _advance from reading at all.
    _ended = false;
}

}  // namespace welmo
