#pragma once

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>

namespace welmo {

// A frame size. The ordering is partial: a is less than b when either dimension of a is smaller,
// so 2560x800 and 1920x1080 are each less than the other and neither is greater.
class Resolution {
public:
    constexpr Resolution(int width, int height) noexcept : _width(width), _height(height) {}

    constexpr int width() const noexcept { return _width; }
    constexpr int height() const noexcept { return _height; }

    constexpr bool operator==(const Resolution&) const noexcept = default;

    friend constexpr bool operator<(const Resolution& a, const Resolution& b) noexcept {
        return a._width < b._width || a._height < b._height;
    }
    // Both dimensions at least as large, one of them larger.
    friend constexpr bool operator>(const Resolution& a, const Resolution& b) noexcept {
        return !(a < b) && a != b;
    }
    friend constexpr bool operator<=(const Resolution& a, const Resolution& b) noexcept {
        return a < b || a == b;
    }
    friend constexpr bool operator>=(const Resolution& a, const Resolution& b) noexcept { return !(a < b); }

    // Scales down to the bound's width, then to its height, keeping the aspect ratio; a dimension
    // equal to the bound goes through its step. Results are truncated, not made even.
    Resolution shrinkToFit(const Resolution& boundingSize) const noexcept;

    // "1920x1080"
    std::string toString() const;

private:
    int _width;
    int _height;
};

std::ostream& operator<<(std::ostream& out, const Resolution& resolution);

// The default maximum size of a transcode.
inline constexpr Resolution FULL_HD{1920, 1080};

}  // namespace welmo

template <>
struct std::hash<welmo::Resolution> {
    std::size_t operator()(const welmo::Resolution& r) const noexcept {
        return std::hash<long long>{}((static_cast<long long>(r.width()) << 32) ^ static_cast<unsigned>(r.height()));
    }
};
