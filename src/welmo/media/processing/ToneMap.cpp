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

// The table's nodes: 64 steps of each of the input's R', G' and B' (32 came out 0.005 SSIM further
// from FFmpeg's own conversion, for 5% less time). Indexed by R'G'B' rather than Y'CbCr, the
// table's cube is the cube of valid colours, so no cell straddles the edge where the curve is
// clipped: 64 steps of Y'CbCr chroma came out further from the curve evaluated for each pixel
// than 32 of R'G'B'.
constexpr int SHIFT = 10;
constexpr int NODES = (65536 >> SHIFT) + 1;
constexpr int MASK = (1 << SHIFT) - 1;
// Output levels are kept in 1/64 of an 8-bit level until the last rounding.
constexpr int OUT_SHIFT = 6;
// Fixed point of the Y'CbCr to R'G'B' coefficients.
constexpr int COEFF_SHIFT = 14;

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
    // 16-bit levels to 0..65536 of the signal: limited range is the 8-bit one shifted left by 8.
    const bool full = range == AVCOL_RANGE_JPEG;
    _black = full ? 0 : 16 << 8;
    const double lumaScale = 65536.0 / (full ? 65535.0 : 219 << 8);
    const double chromaScale = 65536.0 / (full ? 65535.0 : 224 << 8);
    auto fixed = [](double coefficient) { return static_cast<int>(std::lround(coefficient * (1 << COEFF_SHIFT))); };
    _lumaScale = fixed(lumaScale);
    _crToR = fixed(2 * (1 - kr) * chromaScale);
    _cbToG = fixed(-2 * kb * (1 - kb) / kg * chromaScale);
    _crToG = fixed(-2 * kr * (1 - kr) / kg * chromaScale);
    _cbToB = fixed(2 * (1 - kb) * chromaScale);

    const Curve curve(mapping, primaries);
    // The light of each node's level, the same along the three axes.
    std::array<double, NODES> nodeLight{};
    for (int node = 0; node < NODES; ++node) {
        nodeLight[node] = curve.light(std::min((node << SHIFT) / 65535.0, 1.0));
    }
    _luma.resize(static_cast<std::size_t>(NODES) * NODES * NODES);
    _chroma.resize(_luma.size() * 2);
    std::size_t node = 0;
    for (int r = 0; r < NODES; ++r) {
        for (int g = 0; g < NODES; ++g) {
            for (int b = 0; b < NODES; ++b, ++node) {
                const Vec3 out = curve({nodeLight[r], nodeLight[g], nodeLight[b]});
                _luma[node] = outLevel(16 + 219 * out[0]);
                _chroma[2 * node] = outLevel(128 + 224 * out[1]);
                _chroma[2 * node + 1] = outLevel(128 + 224 * out[2]);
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

constexpr std::ptrdiff_t B_STEP = 1, G_STEP = NODES, R_STEP = NODES * NODES;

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

// Trilinear interpolation of one output in a table of `stride` values per node (the output at
// offset 0), at signal levels 0..65535. Without branches: the tetrahedral kind reads half the
// corners but picks its tetrahedron by comparisons that go either way on the many near-grey
// pixels, and ran slower.
[[gnu::always_inline]] inline int interpolate(const std::uint16_t* __restrict table, std::ptrdiff_t stride, int r,
                                              int g, int b) {
    const std::uint16_t* n = table + stride * ((r >> SHIFT) * R_STEP + (g >> SHIFT) * G_STEP + (b >> SHIFT) * B_STEP);
    const int fr = r & MASK, fg = g & MASK, fb = b & MASK;
    auto at = [n, stride](std::ptrdiff_t offset) { return static_cast<int>(n[stride * offset]); };
    auto lerp = [](int low, int high, int fraction) { return low + (((high - low) * fraction) >> SHIFT); };
    const int g0 = lerp(lerp(at(0), at(B_STEP), fb), lerp(at(G_STEP), at(G_STEP + B_STEP), fb), fg);
    const int g1 = lerp(lerp(at(R_STEP), at(R_STEP + B_STEP), fb),
                        lerp(at(R_STEP + G_STEP), at(R_STEP + G_STEP + B_STEP), fb), fg);
    return (lerp(g0, g1, fr) + (1 << (OUT_SHIFT - 1))) >> OUT_SHIFT;
}

#if defined(__GNUC__) && defined(__x86_64__)
#define WELMO_TONEMAP_AVX2 1
#pragma GCC push_options
#pragma GCC target("avx2")
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // vectors passed between the kernel's own inlined helpers

// The same arithmetic as the scalar loop of ToneMapper::_mapRow, on eight 4:2:0 blocks at a
// time (the table's corners read by gathers), so its output is the same to the bit. Returns how
// many blocks from the start of the row it mapped: whole groups of eight within the row.
int mapBlocksAvx2(const BlockRow& row, const Coefficients& k, int width,
                                                  const std::uint16_t* luma, const std::uint16_t* chroma) {
    const int groups = width / 16;
    const __m256i black = _mm256_set1_epi32(k.black), lumaScale = _mm256_set1_epi32(k.lumaScale);
    const __m256i crToR = _mm256_set1_epi32(k.crToR), cbToG = _mm256_set1_epi32(k.cbToG);
    const __m256i crToG = _mm256_set1_epi32(k.crToG), cbToB = _mm256_set1_epi32(k.cbToB);
    const __m256i half = _mm256_set1_epi32(32768), low16 = _mm256_set1_epi32(0xFFFF);
    const __m256i zero = _mm256_setzero_si256(), top = _mm256_set1_epi32(65535), mask = _mm256_set1_epi32(MASK);
    const __m256i rStep = _mm256_set1_epi32(R_STEP), gStep = _mm256_set1_epi32(G_STEP);
    const __m256i rounding = _mm256_set1_epi32(1 << (OUT_SHIFT - 1));
    auto clip = [&](__m256i v) { return _mm256_max_epi32(_mm256_min_epi32(v, top), zero); };
    auto lerp = [](__m256i lo, __m256i hi, __m256i f) {
        return _mm256_add_epi32(lo, _mm256_srai_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(hi, lo), f), SHIFT));
    };
    auto round = [&](__m256i v) { return _mm256_srai_epi32(_mm256_add_epi32(v, rounding), OUT_SHIFT); };
    // The cell's first node and the fractions within it.
    struct Cell {
        __m256i node, fr, fg, fb;
    };
    auto cell = [&](__m256i r, __m256i g, __m256i b) {
        const __m256i node = _mm256_add_epi32(
            _mm256_add_epi32(_mm256_mullo_epi32(_mm256_srai_epi32(r, SHIFT), rStep),
                             _mm256_mullo_epi32(_mm256_srai_epi32(g, SHIFT), gStep)),
            _mm256_srai_epi32(b, SHIFT));
        return Cell{node, _mm256_and_si256(r, mask), _mm256_and_si256(g, mask), _mm256_and_si256(b, mask)};
    };
    auto lumaAt = [&](const Cell& c) {
        // Each gather reads a node and the one after it along B.
        auto pair = [&](std::ptrdiff_t offset) {
            return _mm256_i32gather_epi32(reinterpret_cast<const int*>(luma),
                                          _mm256_add_epi32(c.node, _mm256_set1_epi32(static_cast<int>(offset))), 2);
        };
        const __m256i p0 = pair(0), pG = pair(G_STEP), pR = pair(R_STEP), pRG = pair(R_STEP + G_STEP);
        auto blend = [&](__m256i p) { return lerp(_mm256_and_si256(p, low16), _mm256_srli_epi32(p, 16), c.fb); };
        const __m256i g0 = lerp(blend(p0), blend(pG), c.fg);
        const __m256i g1 = lerp(blend(pR), blend(pRG), c.fg);
        return round(lerp(g0, g1, c.fr));
    };
    for (int group = 0; group < groups; ++group) {
        const int x = group * 8;
        const __m256i cb = _mm256_sub_epi32(
            _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row.cbIn + x))), half);
        const __m256i cr = _mm256_sub_epi32(
            _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row.crIn + x))), half);
        const __m256i toR = _mm256_srai_epi32(_mm256_mullo_epi32(cr, crToR), COEFF_SHIFT);
        const __m256i toG = _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_mullo_epi32(cb, cbToG), _mm256_mullo_epi32(cr, crToG)), COEFF_SHIFT);
        const __m256i toB = _mm256_srai_epi32(_mm256_mullo_epi32(cb, cbToB), COEFF_SHIFT);
        __m256i lumaSum = zero;
        for (int r = 0; r < 2; ++r) {
            const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row.lumaIn[r] + 2 * x));
            __m256i mapped[2];
            for (int c = 0; c < 2; ++c) {
                const __m256i level = c == 0 ? _mm256_and_si256(pixels, low16) : _mm256_srli_epi32(pixels, 16);
                const __m256i y = _mm256_srai_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(level, black), lumaScale),
                                                    COEFF_SHIFT);
                lumaSum = _mm256_add_epi32(lumaSum, y);
                mapped[c] = lumaAt(cell(clip(_mm256_add_epi32(y, toR)), clip(_mm256_add_epi32(y, toG)),
                                        clip(_mm256_add_epi32(y, toB))));
            }
            const __m256i pairs = _mm256_or_si256(mapped[0], _mm256_slli_epi32(mapped[1], 8));
            const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(pairs, pairs), 0b1000);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row.lumaOut[r] + 2 * x), _mm256_castsi256_si128(packed));
        }
        const __m256i y = _mm256_srai_epi32(lumaSum, 2);
        const Cell c = cell(clip(_mm256_add_epi32(y, toR)), clip(_mm256_add_epi32(y, toG)),
                            clip(_mm256_add_epi32(y, toB)));
        // Each gather reads both chroma values of a node.
        auto node = [&](std::ptrdiff_t offset) {
            const __m256i index = _mm256_add_epi32(c.node, _mm256_set1_epi32(static_cast<int>(offset)));
            return _mm256_i32gather_epi32(reinterpret_cast<const int*>(chroma), _mm256_slli_epi32(index, 1), 2);
        };
        const __m256i n[8] = {node(0),      node(B_STEP),          node(G_STEP),          node(G_STEP + B_STEP),
                              node(R_STEP), node(R_STEP + B_STEP), node(R_STEP + G_STEP), node(R_STEP + G_STEP + B_STEP)};
        for (int k2 = 0; k2 < 2; ++k2) {
            auto at = [&](int i) { return k2 == 0 ? _mm256_and_si256(n[i], low16) : _mm256_srli_epi32(n[i], 16); };
            const __m256i g0 = lerp(lerp(at(0), at(1), c.fb), lerp(at(2), at(3), c.fb), c.fg);
            const __m256i g1 = lerp(lerp(at(4), at(5), c.fb), lerp(at(6), at(7), c.fb), c.fg);
            const __m256i level = round(lerp(g0, g1, c.fr));
            const __m256i words = _mm256_packus_epi32(level, level);
            const __m256i bytes = _mm256_packus_epi16(words, words);
            const __m256i gathered = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0));
            _mm_storel_epi64(reinterpret_cast<__m128i*>((k2 == 0 ? row.cbOut : row.crOut) + x),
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
    const std::uint16_t* const* lumaIn = row.lumaIn;
    const std::uint16_t* cbIn = row.cbIn;
    const std::uint16_t* crIn = row.crIn;
    std::uint8_t* const* lumaOut = row.lumaOut;
    std::uint8_t* cbOut = row.cbOut;
    std::uint8_t* crOut = row.crOut;

    // Locals: the stores through byte pointers would otherwise make the compiler read the
    // members again after each pixel.
    const int black = _black, lumaScale = _lumaScale;
    const int crToR = _crToR, cbToG = _cbToG, crToG = _crToG, cbToB = _cbToB;
    const std::uint16_t* __restrict luma = _luma.data();
    const std::uint16_t* __restrict chroma = _chroma.data();
    const int width = in.width;
    const int chromaWidth = (width + 1) / 2;
    int x = 0;
#ifdef WELMO_TONEMAP_AVX2
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        x = mapBlocksAvx2(row, Coefficients{black, lumaScale, crToR, cbToG, crToG, cbToB}, width, luma, chroma);
    }
#endif
    for (; x < chromaWidth; ++x) {
        // What the block's chroma adds to each of R', G' and B', in signal levels.
        const int cb = cbIn[x] - 32768, cr = crIn[x] - 32768;
        const int toR = (cr * crToR) >> COEFF_SHIFT;
        const int toG = (cb * cbToG + cr * crToG) >> COEFF_SHIFT;
        const int toB = (cb * cbToB) >> COEFF_SHIFT;
        const int columns[2] = {2 * x, std::min(2 * x + 1, width - 1)};
        int lumaSum = 0;
        for (int r = 0; r < 2; ++r) {
            for (int c = 0; c < 2; ++c) {
                const int y = ((lumaIn[r][columns[c]] - black) * lumaScale) >> COEFF_SHIFT;
                lumaSum += y;
                lumaOut[r][columns[c]] = static_cast<std::uint8_t>(
                    interpolate(luma, 1, clip(y + toR), clip(y + toG), clip(y + toB)));
            }
        }
        // The block's chroma at its mean luma.
        const int y = lumaSum >> 2;
        const int red = clip(y + toR), green = clip(y + toG), blue = clip(y + toB);
        cbOut[x] = static_cast<std::uint8_t>(interpolate(chroma, 2, red, green, blue));
        crOut[x] = static_cast<std::uint8_t>(interpolate(chroma + 1, 2, red, green, blue));
    }
}

}  // namespace welmo
