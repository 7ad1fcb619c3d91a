/*
 * Searches the local network, or one given host, for Cast receivers with mDNS queries and blocks
 * the caller until the search ends. One io_context, run on the calling thread, drives a receive on
 * each socket, a deadline timer and a resend timer, so the handlers share their state without
 * locks. Datagrams go from a socket through the DNS parser into the collector, whose devices are
 * the result. The deadline or the wanted device's name ends the search by cancelling the timers
 * and closing the sockets, which leaves the io_context without work.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>
#include <random>

#include <asio.hpp>

#include "welmo/media/casting/cast/CastClient.h"
#include "welmo/media/casting/cast/Mdns.h"
#include "welmo/utils/Logging.h"

namespace welmo::cast {

namespace {

using asio::ip::udp;

// Multicast queries are repeated at these offsets from the start, since a datagram may be lost.
constexpr std::chrono::milliseconds QUERY_SCHEDULE[] = {
    std::chrono::milliseconds(0), std::chrono::milliseconds(1000), std::chrono::milliseconds(3000),
    std::chrono::milliseconds(7000)};

// Lists the IPv4 addresses of interfaces that are up and can multicast. An interface with two such
// addresses gives two entries. When the system call fails the list is empty, which the search
// treats as having no interface.
std::vector<asio::ip::address_v4> multicastInterfaces() {
    std::vector<asio::ip::address_v4> result;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return result;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        // An entry may come without an address, so the null test must stand before the family is
        // read.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_MULTICAST) == 0) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        const auto address = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
        if (std::find(result.begin(), result.end(), address) == result.end()) result.push_back(address);
    }
    freeifaddrs(list);
    return result;
}

class Querier {
public:
    Querier(const DiscoveryOptions& options)
        : _options(options), _log(logging::getLogger("Discovery")), _deadline(_io), _resend(_io) {
        std::random_device rd;
        _queryId = static_cast<std::uint16_t>(rd());
    }

    // Made for one call per object: neither the stop flag nor the socket list is reset afterwards.
    std::vector<DeviceInfo> run() {
        if (_options.targetHost) {
            openUnicast();
        } else {
            openMulticast();
        }
        if (_sockets.empty()) {
            _log->info("No interface to search for Cast devices on");
            return {};
        }
        for (auto& entry : _sockets) receive(*entry);
        _deadline.expires_after(_options.timeout);
        _deadline.async_wait([this](const asio::error_code& ec) {
            // Cancelling the timer also runs this handler, but with an error, so only a real
            // expiry stops the search.
            if (!ec) stop();
        });
        sendQueries(0);
        _io.run();
        return _collector.devices();
    }

private:
    struct Socket {
        explicit Socket(asio::io_context& io) : socket(io) {}
        udp::socket socket;
        udp::endpoint destination;
        udp::endpoint sender;
        std::array<std::uint8_t, 9000> buffer{};
    };

    // On failure it logs and adds no socket, and run() then returns an empty list. Only a literal
    // IPv4 address is taken, as no name is looked up.
    void openUnicast() {
        asio::error_code ec;
        const auto address = asio::ip::make_address(*_options.targetHost, ec);
        if (ec || !address.is_v4()) {
            _log->warn("Cannot search at '{}': not an IPv4 address", *_options.targetHost);
            return;
        }
        auto entry = std::make_unique<Socket>(_io);
        entry->socket.open(udp::v4(), ec);
        // Port 0 lets the system pick a free port. A loopback target gets a socket bound to that
        // same loopback address.
        if (!ec) entry->socket.bind(udp::endpoint(address.is_loopback() ? address : asio::ip::address_v4::any(), 0), ec);
        if (ec) {
            _log->warn("Cannot open a socket to search at {}: {}", *_options.targetHost, ec.message());
            return;
        }
        entry->destination = udp::endpoint(address, _options.targetPort);
        _sockets.push_back(std::move(entry));
    }

    // Opens one socket for each interface address. An interface that fails at some step is logged
    // and skipped, and the search goes on with the others.
    void openMulticast() {
        const auto group = asio::ip::make_address_v4(MDNS_GROUP);
        for (const auto& address : multicastInterfaces()) {
            asio::error_code ec;
            auto entry = std::make_unique<Socket>(_io);
            entry->socket.open(udp::v4(), ec);
            if (!ec) entry->socket.bind(udp::endpoint(address, 0), ec);
            // Without this the system would choose the outgoing interface by its own routing, and
            // the queries of several sockets could all leave through the same one.
            if (!ec) entry->socket.set_option(asio::ip::multicast::outbound_interface(address), ec);
            if (!ec) entry->socket.set_option(asio::ip::multicast::hops(255), ec);
            if (ec) {
                _log->warn("Cannot search on interface {}: {}", address.to_string(), ec.message());
                continue;
            }
            entry->destination = udp::endpoint(group, _options.targetPort);
            _sockets.push_back(std::move(entry));
        }
    }

    // Sends one round on every socket and arms the timer for the next. A failed send is logged
    // only, so the other sockets and later rounds still get their turn.
    void sendQueries(std::size_t round) {
        // The question asks for unicast answers: they come straight back to our ephemeral port.
        const auto query = std::make_shared<std::string>(
            buildDnsQuery(CAST_SERVICE_NAME, dns::TYPE_PTR, _queryId, true));
        for (auto& entry : _sockets) {
            asio::error_code ec;
            entry->socket.send_to(asio::buffer(*query), entry->destination, 0, ec);
            if (ec) _log->warn("Query to {} failed: {}", entry->destination.address().to_string(), ec.message());
        }
        if (round + 1 < std::size(QUERY_SCHEDULE)) {
            // Counted from the start, not from now, so delays do not add up: after the round at
            // 1000 ms the next comes at 3000 ms. With a timeout of 2 s only the rounds at 0 and
            // 1000 ms go out.
            _resend.expires_at(_start + QUERY_SCHEDULE[round + 1]);
            _resend.async_wait([this, round](const asio::error_code& ec) {
                if (!ec) sendQueries(round + 1);
            });
        }
    }

    // Starts the next receive only after handle() is done, because each socket has a single buffer
    // and sender that the next datagram overwrites.
    void receive(Socket& entry) {
        entry.socket.async_receive_from(
            asio::buffer(entry.buffer), entry.sender, [this, &entry](const asio::error_code& ec, std::size_t n) {
                // A receive that completed just before stop() can still be queued without an
                // error, hence the flag besides the error code.
                if (ec == asio::error::operation_aborted || _stopped) return;
                if (!ec) handle(entry, n);
                if (!_stopped) receive(entry);
            });
    }

    void handle(Socket& entry, std::size_t size) {
        auto packet = parseDnsPacket(entry.buffer.data(), size);
        if (!packet) {
            _log->debug("Ignored a malformed answer from {}", entry.sender.address().to_string());
            return;
        }
        for (const auto& device : _collector.add(*packet, entry.sender.address().to_string())) {
            _log->info("Found '{}' ({}) at {}:{}", device.friendlyName, device.modelName, device.host, device.port);
            // The name must match exactly, case included. The loop still logs the packet's other
            // devices, and the result keeps all those collected so far.
            if (_options.stopWhenFound && device.friendlyName == *_options.stopWhenFound) {
                stop();
            }
        }
    }

    // Closes the sockets but keeps their entries, since handlers still to run refer to them.
    void stop() {
        _stopped = true;
        _deadline.cancel();
        _resend.cancel();
        for (auto& entry : _sockets) {
            asio::error_code ec;
            entry->socket.close(ec);
        }
    }

    // A reference: the options must outlive the search.
    const DiscoveryOptions& _options;
    std::shared_ptr<spdlog::logger> _log;
    // Declared before the timers and sockets, so it is built before them and destroyed after them,
    // as they need it.
    asio::io_context _io;
    asio::steady_timer _deadline;
    asio::steady_timer _resend;
    std::chrono::steady_clock::time_point _start = std::chrono::steady_clock::now();
    // Held by pointer so that a Socket keeps its address while a pending receive refers to it.
    std::vector<std::unique_ptr<Socket>> _sockets;
    DeviceCollector _collector;
    std::uint16_t _queryId = 0;
    bool _stopped = false;
};

}  // namespace

std::vector<DeviceInfo> discoverDevices(const DiscoveryOptions& options) {
    std::vector<DeviceInfo> devices = Querier(options).run();
    // A given port replaces that of each device found; otherwise the devices stay as collected.
    if (options.informationPort) {
        for (DeviceInfo& device : devices) {
            device.informationPort = *options.informationPort;
        }
    }
    return devices;
}

}  // namespace welmo::cast
