/*
 * Scales a resolution down to fit inside another while keeping its proportions, and formats
 * resolutions as text.
 */
#include "welmo/media/processing/Resolution.h"

namespace welmo {

Resolution Resolution::shrinkToFit(const Resolution& boundingSize) const noexcept {
    int width = _width;
    int height = _height;
    if (width >= boundingSize._width) {
        double ratio = static_cast<double>(boundingSize._width) / width;
        width = boundingSize._width;
        height = static_cast<int>(height * ratio);
    }
    // Tests the height already scaled by the width step: 1000x2000 in 500x500 becomes 500x1000,
    // then 250x500. Fractions are cut off, not rounded.
    if (height >= boundingSize._height) {
        double ratio = static_cast<double>(boundingSize._height) / height;
        height = boundingSize._height;
        width = static_cast<int>(width * ratio);
    }
    return {width, height};
}

std::string Resolution::toString() const { return std::to_string(_width) + "x" + std::to_string(_height); }

std::ostream& operator<<(std::ostream& out, const Resolution& resolution) { return out << resolution.toString(); }

}  // namespace welmo
