// Envelope decoding, then the payload and status parsing that follows it on the channel.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "welmo/media/casting/cast/CastProtocol.h"

// The results of the parsers are thrown away: apart from the round trip, an input fails only by
// crashing one of them.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace welmo::cast;
    const auto message = decodeMessage(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!message) return 0;
    // Compares decoded fields, not bytes, so input that spells the same message differently still
    // passes.
    const auto again = decodeMessage(encodeMessage(*message));
    if (!again || again->payload != message->payload || again->ns != message->ns ||
        again->sourceId != message->sourceId || again->destinationId != message->destinationId ||
        again->binary != message->binary) {
        std::abort();
    }
    // Only text payloads go on to the JSON parsers.
    if (message->binary) return 0;
    if (auto payload = parsePayload(message->payload)) {
        (void)parseReceiverStatus(payload->json).mediaApp();
        (void)parseMediaStatuses(payload->json);
        (void)errorReason(*payload);
    }
    return 0;
}
