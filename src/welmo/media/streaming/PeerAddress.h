#pragma once

#include <optional>
#include <string>

namespace welmo {

// One text form per address, so that addresses from the socket and from elsewhere compare equal:
// IPv4 in dotted form (also when given as IPv4-mapped IPv6), IPv6 in its shortest form.
// Nothing when `text` is not a numeric address.
std::optional<std::string> canonicalAddress(const std::string& text);

// True for a loopback address and for an address of one of this computer's network interfaces.
// Reads the interfaces afresh on each call (they come and go); callers that see many requests
// should test cheaper things first.
bool isOwnAddress(const std::string& address);

}  // namespace welmo
