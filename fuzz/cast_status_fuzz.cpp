// JSON payloads straight into the receiver and media status parsers.
#include <cstdint>
#include <string_view>

#include "welmo/media/casting/cast/CastProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace welmo::cast;
    // The input is the payload itself, with no envelope to get through first.
    const auto payload = parsePayload(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!payload) return 0;
    const auto receiver = parseReceiverStatus(payload->json);
    (void)receiver.mediaApp();
    // Both parsers see each payload whatever its type, so each also meets JSON meant for the
    // other.
    for (const auto& status : parseMediaStatuses(payload->json)) {
        (void)status.images.size();
    }
    (void)errorReason(*payload);
    return 0;
}
