#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/fakecast/FakeCastReceiver.h"
#include "welmo/media/casting/cast/CastClient.h"

namespace welmo::fakecast {

// A device as announced over DNS-SD for _googlecast._tcp.local.
struct AnnouncedDevice {
    std::string friendlyName;
    std::string modelName = "Chromecast";
    std::string uuid;
    std::uint32_t capabilities = 4101;
    std::string address;  // IPv4 of the A record
    std::uint16_t port = 8009;
    std::chrono::milliseconds answerDelay{0};
    bool withAddressRecord = true;  // without it, the querier must use the answer's source address
};

// The announcement of a fake receiver: its name, model, id, capabilities, address and port.
AnnouncedDevice announcementOf(const FakeCastReceiver& receiver);

// Answers PTR queries for the Cast service with one packet per device (PTR answer; SRV, TXT and A
// additional records, with name compression). Unicast mode binds a loopback port and answers the
// asker directly; multicast mode binds 5353, joins 224.0.0.251 on one interface and answers the
// asker directly when it asked from another port or set the unicast-response bit, else the group.
// Build a multicast responder on a thread that has entered the network namespace it serves.
class FakeMdnsResponder {
public:
    struct Options {
        bool multicast = false;
        std::string bindAddress = "127.0.0.1";  // unicast mode
        std::string interfaceAddress;           // multicast mode: where to join the group
    };

    explicit FakeMdnsResponder(Options options);
    ~FakeMdnsResponder();
    FakeMdnsResponder(const FakeMdnsResponder&) = delete;
    FakeMdnsResponder& operator=(const FakeMdnsResponder&) = delete;

    void addDevice(AnnouncedDevice device);
    // Sends this datagram first in every answer (for malformed-packet tests).
    void addRawAnswer(std::string bytes);

    std::uint16_t port() const;
    int queriesReceived() const;
    // A search that asks this (unicast) responder alone and ends after `timeout`.
    cast::DiscoveryOptions discoveryOptions(std::chrono::milliseconds timeout) const;

private:
    class Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace welmo::fakecast
