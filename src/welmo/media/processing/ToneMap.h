#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace welmo {

// The HDR transfers whose pictures are mapped to SDR.
enum class HdrTransfer { None, Pq, Hlg };

// The HDR transfer of FFmpeg's transfer name ("smpte2084", "arib-std-b67"); None for any other.
HdrTransfer hdrTransfer(const std::string& transferName);

// "pq", "hlg", or "none".
const char* toString(HdrTransfer transfer);

// HDR video to be mapped to SDR.
struct ToneMapping {
    HdrTransfer from = HdrTransfer::None;
    // The brightest light of the video, mapped to SDR white, in cd/m².
    double peakNits = 0;

    bool operator==(const ToneMapping&) const = default;
};

// Maps HDR video to SDR BT.709 (8-bit 4:2:0, limited range): the light is tone-mapped with Hable's
// filmic curve on the largest of R, G and B (so hues and saturation are kept), BT.2020 colours
// outside BT.709 are brought in by mixing them toward their grey of the same luminance, and the
// result is encoded for a BT.1886 display. The whole curve is sampled once into a 3D table over
// the input's R'G'B'. Each 2x2 block of a frame reads it by tetrahedral interpolation at three
// points: its chroma and luma at its mean luma, and its luma at its darkest and brightest
// pixel's; each pixel's luma lies on the lines between them. The cost per pixel is a few table
// reads whatever the curve.
class ToneMapper {
public:
    // The format frames are mapped from: 4:2:0 at 10 bits, HDR10's own depth.
    static constexpr AVPixelFormat INPUT_FORMAT = AV_PIX_FMT_YUV420P10;
    static constexpr AVPixelFormat OUTPUT_FORMAT = AV_PIX_FMT_YUV420P;

    // The peak assumed when the video does not give its light level, and HLG's nominal display peak.
    static constexpr double DEFAULT_PEAK_NITS = 1000.0;

    // The table for `mapping` of video with these primaries, matrix and range (unspecified ones
    // are taken to be BT.2020's and limited).
    ToneMapper(const ToneMapping& mapping, AVColorPrimaries primaries, AVColorSpace matrix, AVColorRange range);

    // Writes `out` (OUTPUT_FORMAT, allocated, the size of `in`) from `in` (INPUT_FORMAT).
    void map(const AVFrame& in, AVFrame& out) const;

private:
    // The luma rows of one chroma row.
    void _mapRow(const AVFrame& in, AVFrame& out, int chromaRow) const;

    // Y'CbCr to R'G'B' in fixed point: the black level (of four luma levels summed), the luma
    // scale and the chroma terms.
    int _black = 0;
    int _lumaScale = 0;
    int _crToR = 0, _cbToG = 0, _crToG = 0, _cbToB = 0;
    // Node [r][g][b], four values: the output's luma, Cb and Cr in 1/64 of an 8-bit level, and
    // 0 (so that a node is read in one 64-bit load).
    std::vector<std::uint16_t> _nodes;
};

}  // namespace welmo
