// The frame reader must cut any byte stream the same way whatever the split, and never take more
// than the limit.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "welmo/media/casting/cast/Framing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = 1 + data[0] % 16;
    ++data;
    --size;

    welmo::cast::FrameReader whole;
    const auto expected = whole.feed(data, size);

    welmo::cast::FrameReader pieces;
    std::vector<std::string> got;
    for (std::size_t pos = 0; pos < size; pos += chunk) {
        const std::size_t n = pos + chunk <= size ? chunk : size - pos;
        for (auto& body : pieces.feed(data + pos, n)) got.push_back(std::move(body));
    }
    if (got != expected || whole.oversized() != pieces.oversized()) std::abort();
    for (const auto& body : got) {
        if (body.size() > welmo::cast::MAX_MESSAGE_SIZE) std::abort();
        // A body must survive being framed again.
        const std::string again = welmo::cast::encodeFrame(body);
        welmo::cast::FrameReader reader;
        const auto back = reader.feed(again.data(), again.size());
        if (back.size() != 1 || back[0] != body) std::abort();
    }
    return 0;
}
