/*
 * Reduces numeric addresses to one text form and tells whether one belongs to this computer. Both
 * sides of that test are formatted by inet_ntop, so plain string equality decides it, and no state
 * is kept between calls.
 */
#include "welmo/media/streaming/PeerAddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace welmo {
namespace {

std::string toText(int family, const void* address) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, address, text, sizeof text);
    return text;
}

}  // namespace

std::optional<std::string> canonicalAddress(const std::string& text) {
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return toText(AF_INET, &v4);
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
            return toText(AF_INET, &v4);
        }
        return toText(AF_INET6, &v6);
    }
    return std::nullopt;
}

bool isOwnAddress(const std::string& address) {
    std::optional<std::string> wanted = canonicalAddress(address);
    if (!wanted) {
        return false;
    }
    // The whole 127.x.x.x range counts as loopback, and matching it here spares the walk over the
    // interfaces.
    if (wanted->rfind("127.", 0) == 0 || *wanted == "::1") {
        return true;
    }
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0) {
        return false;
    }
    bool found = false;
    for (ifaddrs* entry = interfaces; entry != nullptr && !found; entry = entry->ifa_next) {
        // getifaddrs can list an interface without an address, so the pointer is tested before its
        // family is read.
        if (entry->ifa_addr == nullptr) {
            continue;
        }
        if (entry->ifa_addr->sa_family == AF_INET) {
            found = toText(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr) == *wanted;
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            found = toText(AF_INET6, &reinterpret_cast<sockaddr_in6*>(entry->ifa_addr)->sin6_addr) == *wanted;
        }
    }
    ::freeifaddrs(interfaces);
    return found;
}

}  // namespace welmo
