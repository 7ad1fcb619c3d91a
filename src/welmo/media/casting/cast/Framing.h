#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace welmo::cast {

// Largest message body accepted or sent on a channel.
inline constexpr std::size_t MAX_MESSAGE_SIZE = 64 * 1024;

// A 4-byte big-endian length followed by that many bytes.
std::string encodeFrame(std::string_view body);

// Cuts a byte stream into frame bodies. Bytes may arrive in any split; a length above
// MAX_MESSAGE_SIZE puts the reader in the oversized state, after which it yields nothing.
class FrameReader {
public:
    // Appends bytes; returns the bodies that became complete, in order.
    std::vector<std::string> feed(const void* data, std::size_t size);

    bool oversized() const { return _oversized; }
    // The refused length, when oversized.
    std::uint32_t refusedLength() const { return _refusedLength; }
    // Bytes held for an incomplete frame.
    std::size_t buffered() const { return _buffer.size(); }

private:
    std::string _buffer;
    bool _oversized = false;
    std::uint32_t _refusedLength = 0;
};

}  // namespace welmo::cast
