/*
 * Converts between message bodies and the byte stream of a channel, where each body follows its
 * length. encodeFrame builds one outgoing frame, and FrameReader::feed does the reverse, keeping
 * an unfinished frame in _buffer until later calls complete it.
 */
#include "welmo/media/casting/cast/Framing.h"

#include <stdexcept>

namespace welmo::cast {

std::string encodeFrame(std::string_view body) {
    if (body.size() > MAX_MESSAGE_SIZE) {
        throw std::length_error("cast message of " + std::to_string(body.size()) + " bytes is too large");
    }
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string frame;
    frame.reserve(4 + body.size());
    // The highest byte goes first: a 300-byte body gets the prefix 00 00 01 2c.
    frame.push_back(static_cast<char>((n >> 24) & 0xff));
    frame.push_back(static_cast<char>((n >> 16) & 0xff));
    frame.push_back(static_cast<char>((n >> 8) & 0xff));
    frame.push_back(static_cast<char>(n & 0xff));
    frame.append(body);
    return frame;
}

std::vector<std::string> FrameReader::feed(const void* data, std::size_t size) {
    std::vector<std::string> bodies;
    if (_oversized) {
        return bodies;
    }
    _buffer.append(static_cast<const char*>(data), size);
    std::size_t pos = 0;
    while (_buffer.size() - pos >= 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(_buffer.data() + pos);
        const std::uint32_t n = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
        if (n > MAX_MESSAGE_SIZE) {
            _oversized = true;
            _refusedLength = n;
            _buffer.clear();
            // Bodies cut earlier in this same call are still returned.
            return bodies;
        }
        // The loop condition guarantees 4 bytes past pos, so this subtraction cannot wrap.
        if (_buffer.size() - pos - 4 < n) {
            break;
        }
        bodies.emplace_back(_buffer, pos + 4, n);
        pos += 4 + n;
    }
    _buffer.erase(0, pos);
    return bodies;
}

}  // namespace welmo::cast
