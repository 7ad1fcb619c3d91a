// DNS packets from the network into the parser and the device collector.
#include <cstdint>
#include <cstdlib>

#include "welmo/media/casting/cast/Mdns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace welmo::cast;
    const auto packet = parseDnsPacket(data, size);
    if (!packet) return 0;
    for (const auto& record : packet->records) {
        if (record.name.size() > 255 || record.target.size() > 255) std::abort();
    }
    DeviceCollector collector;
    const auto first = collector.add(*packet, "192.0.2.1");
    // Feeding the same answer again adds nothing.
    if (!collector.add(*packet, "192.0.2.1").empty() || collector.devices().size() != first.size()) std::abort();
    return 0;
}
