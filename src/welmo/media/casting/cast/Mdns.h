#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "welmo/media/casting/cast/CastTypes.h"

// The DNS-SD side of discovery: building the query and reading answers into devices.
// No sockets here, so tests and fuzzers feed packets directly.
namespace welmo::cast {

inline constexpr const char* CAST_SERVICE_NAME = "_googlecast._tcp.local";
inline constexpr const char* MDNS_GROUP = "224.0.0.251";
inline constexpr std::uint16_t MDNS_PORT = 5353;

// The "ca" bit of a multizone (speaker) group.
inline constexpr std::uint32_t CAPABILITY_MULTIZONE_GROUP = 1u << 5;

namespace dns {
inline constexpr std::uint16_t TYPE_A = 1;
inline constexpr std::uint16_t TYPE_PTR = 12;
inline constexpr std::uint16_t TYPE_TXT = 16;
inline constexpr std::uint16_t TYPE_SRV = 33;
inline constexpr std::uint16_t CLASS_IN = 1;
// Top bit of a question's class: "unicast response requested"; of a record's: "cache flush".
inline constexpr std::uint16_t CLASS_TOP_BIT = 0x8000;
}  // namespace dns

struct DnsQuestion {
    std::string name;
    std::uint16_t type = 0;
    std::uint16_t cls = 0;
};

struct DnsRecord {
    std::string name;  // dotted, without the trailing dot
    std::uint16_t type = 0;
    std::uint16_t cls = 0;
    std::uint32_t ttl = 0;
    std::string target;             // PTR: the instance; SRV: the host
    std::uint16_t port = 0;         // SRV
    std::vector<std::string> txt;   // TXT strings
    std::string address;            // A, dotted quad
};

struct DnsPacket {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    bool isResponse() const { return (flags & 0x8000) != 0; }
    std::vector<DnsQuestion> questions;
    std::vector<DnsRecord> records;  // answers, authority and additional records together
};

// Nothing when the packet is malformed (truncated, bad labels, pointer loops).
std::optional<DnsPacket> parseDnsPacket(const std::uint8_t* data, std::size_t size);

// One question for `name` of `type`; `unicastResponse` sets the QU bit.
std::string buildDnsQuery(const std::string& name, std::uint16_t type, std::uint16_t id, bool unicastResponse);

// "key=value" strings to a map with lower-case keys; a string without '=' maps to "".
std::map<std::string, std::string> parseTxt(const std::vector<std::string>& strings);

// The device described by a TXT record (fn, md, id, ca); host and port are left to the caller.
DeviceInfo deviceFromTxt(const std::map<std::string, std::string>& txt);

// Gathers PTR, SRV, TXT and A records from any number of answers into devices, listed in the order
// in which each became complete. An answer without an A record for the SRV host uses the address
// the answer came from.
class DeviceCollector {
public:
    // Returns the devices that this packet completed.
    std::vector<DeviceInfo> add(const DnsPacket& packet, const std::string& sourceAddress);
    const std::vector<DeviceInfo>& devices() const { return _devices; }

private:
    struct Instance {
        std::optional<DnsRecord> srv;
        std::optional<DnsRecord> txt;
        std::string srvSource;
        bool complete = false;
    };
    std::vector<std::string> _order;             // instance names (lower case) as first seen
    std::map<std::string, Instance> _instances;  // by lower-case instance name
    std::map<std::string, std::string> _hosts;   // lower-case host name -> address
    std::vector<DeviceInfo> _devices;
};

}  // namespace welmo::cast
