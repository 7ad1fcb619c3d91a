#include "welmo/media/processing/ToneMap.h"

#include <algorithm>
#include <array>
#include <cmath>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

extern "C" {
#include <libavutil/csp.h>
#include <libavutil/rational.h>
}

namespace welmo {

HdrTransfer hdrTransfer(const std::string& transferName) {
    if (transferName == "smpte2084") {
        return HdrTransfer::Pq;
    }
    if (transferName == "arib-std-b67") {
        return HdrTransfer::Hlg;
    }
    return HdrTransfer::None;
}

const char* toString(HdrTransfer transfer) {
    switch (transfer) {
        case HdrTransfer::Pq:
            return "pq";
        case HdrTransfer::Hlg:
            return "hlg";
        default:
            return "none";
    }
}

namespace {

// The table's nodes: 64 steps of each of the input's R', G' and B' (in signal levels 0..65536;
// 32 came out 0.006 SSIM further from FFmpeg's own conversion on the tests' PQ clip, and the
// smaller table was no faster). Indexed by R'G'B'
// rather than Y'CbCr, the table's cube is the cube of valid colours, so no cell straddles the
// edge where the curve is clipped.
constexpr int SHIFT = 10;
constexpr int NODES = (65536 >> SHIFT) + 1;
constexpr int MASK = (1 << SHIFT) - 1;
// Output levels are kept in 1/64 of an 8-bit level until the last rounding.
constexpr int OUT_SHIFT = 6;
// Fixed point of the Y'CbCr to R'G'B' coefficients.
constexpr int COEFF_SHIFT = 14;
// Interpolation weights are in 1/32768 (as the vector code multiplies them).
constexpr int WEIGHT_SHIFT = 15;
// Blocks whose luma spans at most 8 levels, their channels clipped nowhere, take their darkest
// and brightest pixel's luma from the table's tetrahedron at their mean: along grey it is a
// straight line within the tetrahedron, and bends little beyond it so near (at most 6 levels off
// reading the table there, in the most saturated bright colours). Most blocks of a film are such,
// and two table reads fewer made the whole job 4% faster (see bench/tonemap).
constexpr int NEAR = 4 * 8;
// The input's largest level and its chroma's zero.
constexpr int MAX_LEVEL = 1023;
constexpr int CHROMA_ZERO = 512;

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;

Vec3 operator*(const Mat3& m, const Vec3& v) {
    return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
            m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

Mat3 operator*(const Mat3& a, const Mat3& b) {
    Mat3 m{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            m[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
        }
    }
    return m;
}

Mat3 inverse(const Mat3& m) {
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    Mat3 r{};
    r[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
    r[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
    r[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
    r[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
    r[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
    r[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
    r[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
    r[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
    r[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
    return r;
}

// Linear RGB of these primaries to CIE XYZ.
Mat3 rgbToXyz(AVColorPrimaries id) {
    const AVColorPrimariesDesc* desc = av_csp_primaries_desc_from_id(id);
    if (desc == nullptr) {
        desc = av_csp_primaries_desc_from_id(AVCOL_PRI_BT2020);
    }
    auto column = [](const AVCIExy& xy) {
        const double x = av_q2d(xy.x), y = av_q2d(xy.y);
        return Vec3{x / y, 1.0, (1.0 - x - y) / y};
    };
    const Vec3 r = column(desc->prim.r), g = column(desc->prim.g), b = column(desc->prim.b);
    const Mat3 primaries{{{r[0], g[0], b[0]}, {r[1], g[1], b[1]}, {r[2], g[2], b[2]}}};
    const Vec3 scale = inverse(primaries) * column(desc->wp);
    Mat3 m{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            m[i][j] = primaries[i][j] * scale[j];
        }
    }
    return m;
}

// SMPTE ST 2084: signal to display light, cd/m².
double pqToNits(double signal) {
    constexpr double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128;
    constexpr double c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32, c3 = 2392.0 / 4096 * 32;
    const double p = std::pow(std::clamp(signal, 0.0, 1.0), 1 / m2);
    return 10000.0 * std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1 / m1);
}

// ARIB STD-B67 (BT.2100 HLG): signal to relative scene light.
double hlgToScene(double signal) {
    constexpr double a = 0.17883277, b = 0.28466892, c = 0.55991073;
    signal = std::clamp(signal, 0.0, 1.0);
    return signal <= 0.5 ? signal * signal / 3 : (std::exp((signal - c) / a) + b) / 12;
}

// Hable's filmic curve, with its published constants.
double hable(double x) {
    constexpr double A = 0.15, B = 0.50, C = 0.10, D = 0.20, E = 0.02, F = 0.30;
    return (x * (A * x + C * B) + D * E) / (x * (A * x + B) + D * F) - E / F;
}

constexpr double SDR_WHITE_NITS = 100.0;
constexpr double DISPLAY_GAMMA = 2.4;
constexpr double BT709_KR = 0.2126, BT709_KB = 0.0722;

// The conversion of the input's light to BT.709 Y'CbCr (Y' 0..1, Cb and Cr -0.5..0.5), in two
// parts: each channel's signal to its light, then the three lights to the output.
class Curve {
public:
    Curve(const ToneMapping& mapping, AVColorPrimaries primaries)
        : _transfer(mapping.from), _peak(std::max(mapping.peakNits, 1.0) / SDR_WHITE_NITS),
          _hablePeak(hable(_peak)), _toBt709(inverse(rgbToXyz(AVCOL_PRI_BT709)) * rgbToXyz(primaries)) {}

    // The light of one channel's signal (0..1): PQ's display light in units of SDR white, up to
    // the peak; HLG's scene light.
    double light(double signal) const {
        return _transfer == HdrTransfer::Pq ? std::min(pqToNits(signal) / SDR_WHITE_NITS, _peak) : hlgToScene(signal);
    }

    Vec3 operator()(const Vec3& input) const {
        // Display light in units of SDR white, in BT.709 primaries.
        Vec3 light = _toBt709 * _displayLight(input);
        // Tone mapping of the brightest component, the others scaled with it: hues and
        // saturation stay.
        const double brightest = std::max({light[0], light[1], light[2]});
        if (brightest > 1e-9) {
            const double mapped = _peak <= 1.0 ? std::min(brightest, 1.0)
                                               : std::min(hable(brightest) / _hablePeak, 1.0);
            for (double& c : light) {
                c *= mapped / brightest;
            }
        }
        // Colours outside BT.709 have a negative component: mixed toward the grey of their
        // luminance until none is.
        const double luminance = BT709_KR * light[0] + (1 - BT709_KR - BT709_KB) * light[1] + BT709_KB * light[2];
        const double darkest = std::min({light[0], light[1], light[2]});
        if (darkest < 0) {
            const double mix = luminance > 0 ? std::min(-darkest / (luminance - darkest), 1.0) : 1.0;
            for (double& c : light) {
                c += (luminance - c) * mix;
            }
        }
        // BT.1886 display encoding, then BT.709 Y'CbCr.
        Vec3 rgb;
        for (int i = 0; i < 3; ++i) {
            rgb[i] = std::pow(std::clamp(light[i], 0.0, 1.0), 1 / DISPLAY_GAMMA);
        }
        const double outY = BT709_KR * rgb[0] + (1 - BT709_KR - BT709_KB) * rgb[1] + BT709_KB * rgb[2];
        return {outY, (rgb[2] - outY) / (2 * (1 - BT709_KB)), (rgb[0] - outY) / (2 * (1 - BT709_KR))};
    }

private:
    Vec3 _displayLight(const Vec3& light) const {
        if (_transfer == HdrTransfer::Pq) {
            return light;
        }
        // HLG: the OOTF of a display of the nominal peak, its system gamma applied to each
        // channel as SDR's own chain does. BT.2100's form on the luminance came out far less
        // saturated than FFmpeg's own conversion of the same pictures (see the tests).
        constexpr double HLG_GAMMA = 1.2;
        return {_peak * std::pow(light[0], HLG_GAMMA), _peak * std::pow(light[1], HLG_GAMMA),
                _peak * std::pow(light[2], HLG_GAMMA)};
    }

    HdrTransfer _transfer;
    double _peak;  // in units of SDR white
    double _hablePeak;
    Mat3 _toBt709;
};

std::uint16_t outLevel(double level) {
    return static_cast<std::uint16_t>(std::lround(std::clamp(level, 0.0, 255.0) * (1 << OUT_SHIFT)));
}

}  // namespace

ToneMapper::ToneMapper(const ToneMapping& mapping, AVColorPrimaries primaries, AVColorSpace matrix,
                       AVColorRange range) {
    const AVLumaCoefficients* coefficients =
        matrix == AVCOL_SPC_RGB || matrix == AVCOL_SPC_ICTCP ? nullptr : av_csp_luma_coeffs_from_avcsp(matrix);
    if (coefficients == nullptr) {
        coefficients = av_csp_luma_coeffs_from_avcsp(AVCOL_SPC_BT2020_NCL);
    }
    const double kr = av_q2d(coefficients->cr), kb = av_q2d(coefficients->cb), kg = 1 - kr - kb;
    // 10-bit levels to 0..65536 of the signal; luma as the sum of a block's four levels.
    const bool full = range == AVCOL_RANGE_JPEG;
    _black = full ? 0 : 4 * 64;
    const double lumaScale = 65536.0 / (full ? 4 * 1023.0 : 4 * 876.0);
    const double chromaScale = 65536.0 / (full ? 1023.0 : 896.0);
    auto fixed = [](double coefficient) { return static_cast<int>(std::lround(coefficient * (1 << COEFF_SHIFT))); };
    _lumaScale = fixed(lumaScale);
    _crToR = fixed(2 * (1 - kr) * chromaScale);
    _cbToG = fixed(-2 * kb * (1 - kb) / kg * chromaScale);
    _crToG = fixed(-2 * kr * (1 - kr) / kg * chromaScale);
    _cbToB = fixed(2 * (1 - kb) * chromaScale);

    const Curve curve(mapping, primaries);
    // The light of each node's level, the same along the three axes.
    std::array<double, NODES> nodeLight{};
    for (int i = 0; i < NODES; ++i) {
        nodeLight[i] = curve.light(std::min((i << SHIFT) / 65535.0, 1.0));
    }
    _nodes.resize(static_cast<std::size_t>(NODES) * NODES * NODES * 4);
    std::uint16_t* node = _nodes.data();
    for (int r = 0; r < NODES; ++r) {
        for (int g = 0; g < NODES; ++g) {
            for (int b = 0; b < NODES; ++b, node += 4) {
                const Vec3 out = curve({nodeLight[r], nodeLight[g], nodeLight[b]});
                node[0] = outLevel(16 + 219 * out[0]);
                node[1] = outLevel(128 + 224 * out[1]);
                node[2] = outLevel(128 + 224 * out[2]);
            }
        }
    }
}

void ToneMapper::map(const AVFrame& in, AVFrame& out) const {
    const int chromaRows = (in.height + 1) / 2;
    for (int row = 0; row < chromaRows; ++row) {
        _mapRow(in, out, row);
    }
}

namespace {

constexpr int B_STEP = 1, G_STEP = NODES, R_STEP = NODES * NODES;

// The rows of one chroma row of a frame: two of luma (the same one twice at an odd height's end).
struct BlockRow {
    const std::uint16_t* lumaIn[2];
    const std::uint16_t* cbIn;
    const std::uint16_t* crIn;
    std::uint8_t* lumaOut[2];
    std::uint8_t* cbOut;
    std::uint8_t* crOut;
};

// Y'CbCr to R'G'B' signal levels in fixed point.
struct Coefficients {
    int black, lumaScale, crToR, cbToG, crToG, cbToB;
};

// A signal level clipped to 0..65535.
inline int clip(int level) { return std::clamp(level, 0, 65535); }

// The product of a difference and a weight as the vector code rounds it.
inline int scaled(int difference, int weight) { return (difference * weight + (1 << (WEIGHT_SHIFT - 1))) >> WEIGHT_SHIFT; }

inline std::uint8_t rounded(int level) {
    return static_cast<std::uint8_t>(std::clamp((level + (1 << (OUT_SHIFT - 1))) >> OUT_SHIFT, 0, 255));
}

// The table's tetrahedron around a point: its corners, from the cell's first one along the axis
// of the largest fraction, then the middle one, to its last; and the three fractions.
struct Tetrahedron {
    const std::uint16_t* corner[4];
    int high, middle, low;

    // One of the node's values at the point.
    int operator()(int field) const {
        const std::uint16_t* const* c = corner;
        return c[0][field] + scaled(c[1][field] - c[0][field], high) + scaled(c[2][field] - c[1][field], middle) +
               scaled(c[3][field] - c[2][field], low);
    }
};

// Luma `lumaSum` (four levels summed) as a signal level.
inline int signal(const Coefficients& k, int lumaSum) { return ((lumaSum - k.black) * k.lumaScale) >> COEFF_SHIFT; }

// Where the table is read for luma signal `y` and these chroma terms.
inline Tetrahedron tetrahedron(const std::uint16_t* nodes, int y, int toR, int toG, int toB) {
    const int r = clip(y + toR), g = clip(y + toG), b = clip(y + toB);
    const int fr = (r & MASK) << (WEIGHT_SHIFT - SHIFT), fg = (g & MASK) << (WEIGHT_SHIFT - SHIFT),
              fb = (b & MASK) << (WEIGHT_SHIFT - SHIFT);
    const bool rg = fr > fg, gb = fg > fb, rb = fr > fb;
    const int first = rg && rb ? R_STEP : !rg && gb ? G_STEP : B_STEP;
    const int last = gb && rb ? B_STEP : rg && !gb ? G_STEP : R_STEP;
    const int high = std::max({fr, fg, fb}), low = std::min({fr, fg, fb});
    const std::uint16_t* n0 = nodes + 4 * ((r >> SHIFT) * R_STEP + (g >> SHIFT) * G_STEP + (b >> SHIFT) * B_STEP);
    const std::uint16_t* n3 = n0 + 4 * (R_STEP + G_STEP + B_STEP);
    return {{n0, n0 + 4 * first, n3 - 4 * last, n3}, high, fr + fg + fb - high - low, low};
}

// The slope, in output per quarter level, from one luma to another `distance` quarter levels
// above it; 0 where they are the same.
inline float slope(int from, int to, int distance) {
    return distance > 0 ? static_cast<float>(to - from) / static_cast<float>(distance) : 0.0F;
}

// One block: its four luma levels (top left, top right, bottom left, bottom right) and its
// chroma in, its luma and chroma out. The table is read at the block's darkest, mean and
// brightest luma; each pixel's luma lies on the lines between them, so a block across an edge
// between two levels maps each side as a block of its own level would.
inline void mapBlock(const Coefficients& k, const std::uint16_t* __restrict nodes, const int (&lumaIn)[4], int cbIn,
                     int crIn, std::uint8_t (&lumaOut)[4], std::uint8_t& cbOut, std::uint8_t& crOut) {
    const int cb = std::min(cbIn, MAX_LEVEL) - CHROMA_ZERO, cr = std::min(crIn, MAX_LEVEL) - CHROMA_ZERO;
    const int toR = (cr * k.crToR) >> COEFF_SHIFT;
    const int toG = (cb * k.cbToG + cr * k.crToG) >> COEFF_SHIFT;
    const int toB = (cb * k.cbToB) >> COEFF_SHIFT;
    int levels[4];
    int sum = 0;
    for (int i = 0; i < 4; ++i) {
        levels[i] = std::min(lumaIn[i], MAX_LEVEL);
        sum += levels[i];
    }
    const int darkest = 4 * std::min({levels[0], levels[1], levels[2], levels[3]});
    const int brightest = 4 * std::max({levels[0], levels[1], levels[2], levels[3]});
    const int meanY = signal(k, sum), darkY = signal(k, darkest), brightY = signal(k, brightest);
    const Tetrahedron mean = tetrahedron(nodes, meanY, toR, toG, toB);
    const int meanLuma = mean(0);
    int darkLuma, brightLuma;
    if (brightest - darkest <= NEAR && darkY + std::min({toR, toG, toB}) >= 0 &&
        brightY + std::max({toR, toG, toB}) <= 65535) {
        // Along grey the tetrahedron's value rises by its last corner's less its first per step.
        const int rise = mean.corner[3][0] - mean.corner[0][0];
        darkLuma = meanLuma + ((rise * (darkY - meanY)) >> SHIFT);
        brightLuma = meanLuma + ((rise * (brightY - meanY)) >> SHIFT);
    } else {
        darkLuma = tetrahedron(nodes, darkY, toR, toG, toB)(0);
        brightLuma = tetrahedron(nodes, brightY, toR, toG, toB)(0);
    }
    const float below = slope(darkLuma, meanLuma, sum - darkest);
    const float above = slope(meanLuma, brightLuma, brightest - sum);
    for (int i = 0; i < 4; ++i) {
        const int level = 4 * levels[i];
        lumaOut[i] = rounded(level <= sum ? darkLuma + static_cast<int>(static_cast<float>(level - darkest) * below)
                                          : meanLuma + static_cast<int>(static_cast<float>(level - sum) * above));
    }
    cbOut = rounded(mean(1));
    crOut = rounded(mean(2));
}

#if defined(__GNUC__) && defined(__x86_64__)
#define WELMO_TONEMAP_AVX2 1
#pragma GCC push_options
#pragma GCC target("avx2")
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // vectors passed between the kernel's own inlined helpers

// mapBlock on eight blocks at a time, the same arithmetic so the output is the same to the bit.
// Returns how many blocks from the start of the row it mapped: whole groups of eight within it.
int mapBlocksAvx2(const BlockRow& row, const Coefficients& k, int width, const std::uint16_t* nodes) {
    const int groups = width / 16;
    const __m256i black = _mm256_set1_epi32(k.black), lumaScale = _mm256_set1_epi32(k.lumaScale);
    const __m256i crToR = _mm256_set1_epi32(k.crToR), cbToG = _mm256_set1_epi32(k.cbToG);
    const __m256i crToG = _mm256_set1_epi32(k.crToG), cbToB = _mm256_set1_epi32(k.cbToB);
    const __m256i zero = _mm256_setzero_si256(), top = _mm256_set1_epi32(65535), mask = _mm256_set1_epi32(MASK);
    const __m256i maxLevel = _mm256_set1_epi16(MAX_LEVEL), chromaZero = _mm256_set1_epi32(CHROMA_ZERO);
    const __m256i ones = _mm256_set1_epi16(1), low16 = _mm256_set1_epi32(0xFFFF);
    const __m256i rStep = _mm256_set1_epi32(R_STEP), gStep = _mm256_set1_epi32(G_STEP);
    const __m256i bStep = _mm256_set1_epi32(B_STEP), allSteps = _mm256_set1_epi32(R_STEP + G_STEP + B_STEP);
    const __m256i rounding = _mm256_set1_epi32(1 << (OUT_SHIFT - 1));
    const __m256i weightRounding = _mm256_set1_epi32(1 << (WEIGHT_SHIFT - 1));
    const __m256i near = _mm256_set1_epi32(NEAR);
    // Each block's weight in the four 16-bit lanes of its node: the weights of blocks 0-3 (or
    // 4-7) two to a 128-bit half, each dword's low word repeated.
    const __m256i halves[2] = {_mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3), _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7)};
    const __m256i spread = _mm256_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13, 0, 1, 0, 1, 4, 5, 4, 5,
                                            8, 9, 8, 9, 12, 13, 12, 13);
    // A node's values, two blocks to a 128-bit half, apart: luma and Cb, then Cr.
    const __m256i fields = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    auto clip = [&](__m256i v) { return _mm256_max_epi32(_mm256_min_epi32(v, top), zero); };
    auto round = [&](__m256i v) { return _mm256_srai_epi32(_mm256_add_epi32(v, rounding), OUT_SHIFT); };
    const int* nodeDwords = reinterpret_cast<const int*>(nodes);
    const long long* nodeWords = reinterpret_cast<const long long*>(nodes);
    struct Cell {
        __m256i corner[4];
        __m256i high, middle, low;
    };
    auto signal = [&](__m256i lumaSum) {
        return _mm256_srai_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(lumaSum, black), lumaScale), COEFF_SHIFT);
    };
    auto tetrahedron = [&](__m256i y, __m256i toR, __m256i toG, __m256i toB) {
        const __m256i r = clip(_mm256_add_epi32(y, toR));
        const __m256i g = clip(_mm256_add_epi32(y, toG));
        const __m256i b = clip(_mm256_add_epi32(y, toB));
        const __m256i fr = _mm256_slli_epi32(_mm256_and_si256(r, mask), WEIGHT_SHIFT - SHIFT);
        const __m256i fg = _mm256_slli_epi32(_mm256_and_si256(g, mask), WEIGHT_SHIFT - SHIFT);
        const __m256i fb = _mm256_slli_epi32(_mm256_and_si256(b, mask), WEIGHT_SHIFT - SHIFT);
        const __m256i rg = _mm256_cmpgt_epi32(fr, fg), gb = _mm256_cmpgt_epi32(fg, fb), rb = _mm256_cmpgt_epi32(fr, fb);
        // first: R where rg && rb, else G where gb (and not rg), else B; last likewise.
        const __m256i first = _mm256_blendv_epi8(_mm256_blendv_epi8(bStep, gStep, _mm256_andnot_si256(rg, gb)), rStep,
                                                 _mm256_and_si256(rg, rb));
        const __m256i last = _mm256_blendv_epi8(_mm256_blendv_epi8(rStep, gStep, _mm256_andnot_si256(gb, rg)), bStep,
                                                _mm256_and_si256(gb, rb));
        const __m256i high = _mm256_max_epi32(_mm256_max_epi32(fr, fg), fb);
        const __m256i low = _mm256_min_epi32(_mm256_min_epi32(fr, fg), fb);
        const __m256i n0 = _mm256_add_epi32(
            _mm256_add_epi32(_mm256_mullo_epi32(_mm256_srli_epi32(r, SHIFT), rStep),
                             _mm256_mullo_epi32(_mm256_srli_epi32(g, SHIFT), gStep)),
            _mm256_srli_epi32(b, SHIFT));
        const __m256i n3 = _mm256_add_epi32(n0, allSteps);
        return Cell{{n0, _mm256_add_epi32(n0, first), _mm256_sub_epi32(n3, last), n3},
                    high,
                    _mm256_sub_epi32(_mm256_add_epi32(_mm256_add_epi32(fr, fg), fb), _mm256_add_epi32(high, low)),
                    low};
    };
    // The luma at a cell's point, in 32-bit lanes.
    auto lumaAt = [&](const Cell& c) {
        __m256i v[4];
        for (int i = 0; i < 4; ++i) {
            v[i] = _mm256_and_si256(_mm256_i32gather_epi32(nodeDwords, c.corner[i], 8), low16);
        }
        auto scaled = [&](__m256i difference, __m256i weight) {
            return _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(difference, weight), weightRounding),
                                     WEIGHT_SHIFT);
        };
        return _mm256_add_epi32(_mm256_add_epi32(v[0], scaled(_mm256_sub_epi32(v[1], v[0]), c.high)),
                                _mm256_add_epi32(scaled(_mm256_sub_epi32(v[2], v[1]), c.middle),
                                                 scaled(_mm256_sub_epi32(v[3], v[2]), c.low)));
    };
    auto slope = [&](__m256i from, __m256i to, __m256i distance) {
        const __m256 value = _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(to, from)), _mm256_cvtepi32_ps(distance));
        return _mm256_and_ps(value, _mm256_castsi256_ps(_mm256_cmpgt_epi32(distance, zero)));
    };
    for (int group = 0; group < groups; ++group) {
        const int x = group * 8;
        __m256i pixels[2];
        for (int r = 0; r < 2; ++r) {
            pixels[r] = _mm256_min_epu16(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row.lumaIn[r] + 2 * x)), maxLevel);
        }
        const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(pixels[0], ones), _mm256_madd_epi16(pixels[1], ones));
        const __m256i columnLow = _mm256_min_epu16(pixels[0], pixels[1]);
        const __m256i columnHigh = _mm256_max_epu16(pixels[0], pixels[1]);
        const __m256i darkest = _mm256_slli_epi32(
            _mm256_min_epi32(_mm256_and_si256(columnLow, low16), _mm256_srli_epi32(columnLow, 16)), 2);
        const __m256i brightest = _mm256_slli_epi32(
            _mm256_max_epi32(_mm256_and_si256(columnHigh, low16), _mm256_srli_epi32(columnHigh, 16)), 2);
        const __m256i cb = _mm256_sub_epi32(
            _mm256_cvtepu16_epi32(_mm_min_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row.cbIn + x)),
                                                _mm256_castsi256_si128(maxLevel))),
            chromaZero);
        const __m256i cr = _mm256_sub_epi32(
            _mm256_cvtepu16_epi32(_mm_min_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row.crIn + x)),
                                                _mm256_castsi256_si128(maxLevel))),
            chromaZero);
        const __m256i toR = _mm256_srai_epi32(_mm256_mullo_epi32(cr, crToR), COEFF_SHIFT);
        const __m256i toG = _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_mullo_epi32(cb, cbToG), _mm256_mullo_epi32(cr, crToG)), COEFF_SHIFT);
        const __m256i toB = _mm256_srai_epi32(_mm256_mullo_epi32(cb, cbToB), COEFF_SHIFT);
        // At the mean: all of a node's values, four blocks at a time.
        const __m256i meanY = signal(sum), darkY = signal(darkest), brightY = signal(brightest);
        const Cell mean = tetrahedron(meanY, toR, toG, toB);
        __m256i out[2], rises[2];
        for (int half = 0; half < 2; ++half) {
            auto gather = [&](__m256i index) {
                const __m128i part = half == 0 ? _mm256_castsi256_si128(index) : _mm256_extracti128_si256(index, 1);
                return _mm256_i32gather_epi64(nodeWords, part, 8);
            };
            auto weight = [&](__m256i w) {
                return _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(w, halves[half]), spread);
            };
            const __m256i v0 = gather(mean.corner[0]), v1 = gather(mean.corner[1]);
            const __m256i v2 = gather(mean.corner[2]), v3 = gather(mean.corner[3]);
            __m256i v = _mm256_add_epi16(v0, _mm256_mulhrs_epi16(_mm256_sub_epi16(v1, v0), weight(mean.high)));
            v = _mm256_add_epi16(v, _mm256_mulhrs_epi16(_mm256_sub_epi16(v2, v1), weight(mean.middle)));
            v = _mm256_add_epi16(v, _mm256_mulhrs_epi16(_mm256_sub_epi16(v3, v2), weight(mean.low)));
            out[half] = _mm256_permutevar8x32_epi32(v, fields);
            rises[half] = _mm256_permutevar8x32_epi32(_mm256_sub_epi16(v3, v0), fields);
        }
        const __m256i lumaCb = _mm256_permute2x128_si256(out[0], out[1], 0x20);
        const __m256i crAlone = _mm256_permute2x128_si256(out[0], out[1], 0x31);
        const __m256i meanLuma = _mm256_and_si256(lumaCb, low16);
        // Near blocks: along grey from the mean within its tetrahedron; the others read the table.
        const __m256i rise =
            _mm256_srai_epi32(_mm256_slli_epi32(_mm256_permute2x128_si256(rises[0], rises[1], 0x20), 16), 16);
        __m256i darkLuma = _mm256_add_epi32(
            meanLuma, _mm256_srai_epi32(_mm256_mullo_epi32(rise, _mm256_sub_epi32(darkY, meanY)), SHIFT));
        __m256i brightLuma = _mm256_add_epi32(
            meanLuma, _mm256_srai_epi32(_mm256_mullo_epi32(rise, _mm256_sub_epi32(brightY, meanY)), SHIFT));
        const __m256i lowest = _mm256_min_epi32(_mm256_min_epi32(toR, toG), toB);
        const __m256i highest = _mm256_max_epi32(_mm256_max_epi32(toR, toG), toB);
        const __m256i far = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpgt_epi32(_mm256_sub_epi32(brightest, darkest), near),
                            _mm256_cmpgt_epi32(zero, _mm256_add_epi32(darkY, lowest))),
            _mm256_cmpgt_epi32(_mm256_add_epi32(brightY, highest), top));
        if (!_mm256_testz_si256(far, far)) {
            darkLuma = _mm256_blendv_epi8(darkLuma, lumaAt(tetrahedron(darkY, toR, toG, toB)), far);
            brightLuma = _mm256_blendv_epi8(brightLuma, lumaAt(tetrahedron(brightY, toR, toG, toB)), far);
        }
        const __m256 below = slope(darkLuma, meanLuma, _mm256_sub_epi32(sum, darkest));
        const __m256 above = slope(meanLuma, brightLuma, _mm256_sub_epi32(brightest, sum));
#pragma GCC unroll 2
        for (int rr = 0; rr < 2; ++rr) {
            __m256i mapped[2];
            for (int c = 0; c < 2; ++c) {
                const __m256i level = _mm256_slli_epi32(
                    c == 0 ? _mm256_and_si256(pixels[rr], low16) : _mm256_srli_epi32(pixels[rr], 16), 2);
                // From the darkest up to the mean, or from the mean up.
                const __m256i upper = _mm256_cmpgt_epi32(level, sum);
                const __m256i from = _mm256_blendv_epi8(darkest, sum, upper);
                const __m256 rate = _mm256_blendv_ps(below, above, _mm256_castsi256_ps(upper));
                const __m256i change =
                    _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(level, from)), rate));
                mapped[c] = round(_mm256_add_epi32(_mm256_blendv_epi8(darkLuma, meanLuma, upper), change));
            }
            // Each even pixel beside its odd one, clamped to 0..255 by the packing (the levels
            // fit in 16 bits).
            const __m256i words = _mm256_packus_epi32(_mm256_unpacklo_epi32(mapped[0], mapped[1]),
                                                      _mm256_unpackhi_epi32(mapped[0], mapped[1]));
            const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0b1000);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row.lumaOut[rr] + 2 * x), _mm256_castsi256_si128(packed));
        }
        for (int c = 0; c < 2; ++c) {
            const __m256i level = round(c == 0 ? _mm256_srli_epi32(lumaCb, 16) : _mm256_and_si256(crAlone, low16));
            const __m256i words = _mm256_packus_epi32(level, level);
            const __m256i bytes = _mm256_packus_epi16(words, words);
            const __m256i gathered = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0));
            _mm_storel_epi64(reinterpret_cast<__m128i*>((c == 0 ? row.cbOut : row.crOut) + x),
                             _mm256_castsi256_si128(gathered));
        }
    }
    return groups * 8;
}
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

}  // namespace

void ToneMapper::_mapRow(const AVFrame& in, AVFrame& out, int chromaRow) const {
    auto row16 = [](const AVFrame& frame, int plane, int row) {
        return reinterpret_cast<const std::uint16_t*>(frame.data[plane] +
                                                      static_cast<std::ptrdiff_t>(row) * frame.linesize[plane]);
    };
    auto row8 = [](AVFrame& frame, int plane, int row) {
        return frame.data[plane] + static_cast<std::ptrdiff_t>(row) * frame.linesize[plane];
    };
    const int top = 2 * chromaRow;
    const int bottom = std::min(top + 1, in.height - 1);
    const BlockRow row{{row16(in, 0, top), row16(in, 0, bottom)}, row16(in, 1, chromaRow), row16(in, 2, chromaRow),
                       {row8(out, 0, top), row8(out, 0, bottom)}, row8(out, 1, chromaRow), row8(out, 2, chromaRow)};
    const Coefficients k{_black, _lumaScale, _crToR, _cbToG, _crToG, _cbToB};
    const int width = in.width;
    const int chromaWidth = (width + 1) / 2;
    int x = 0;
#ifdef WELMO_TONEMAP_AVX2
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        x = mapBlocksAvx2(row, k, width, _nodes.data());
    }
#endif
    for (; x < chromaWidth; ++x) {
        const int columns[2] = {2 * x, std::min(2 * x + 1, width - 1)};
        const int lumaIn[4] = {row.lumaIn[0][columns[0]], row.lumaIn[0][columns[1]], row.lumaIn[1][columns[0]],
                               row.lumaIn[1][columns[1]]};
        std::uint8_t lumaOut[4];
        mapBlock(k, _nodes.data(), lumaIn, row.cbIn[x], row.crIn[x], lumaOut, row.cbOut[x],
                 row.crOut[x]);
        // At an odd width's or height's end the repeated pixel is written twice, the same.
        row.lumaOut[0][columns[0]] = lumaOut[0];
        row.lumaOut[0][columns[1]] = lumaOut[1];
        row.lumaOut[1][columns[0]] = lumaOut[2];
        row.lumaOut[1][columns[1]] = lumaOut[3];
    }
}

}  // namespace welmo
