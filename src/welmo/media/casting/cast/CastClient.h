#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "welmo/media/casting/cast/CastTypes.h"

// The Cast protocol client: mDNS discovery and one TLS connection per device.
// Network failures raise welmo::CastException with a message naming what failed and the device.
namespace welmo::cast {

struct DiscoveryOptions {
    std::chrono::milliseconds timeout{10'000};
    // Stop as soon as a device with exactly this friendly name has answered.
    std::optional<std::string> stopWhenFound;
    // Where queries go. Unset: the mDNS group 224.0.0.251:5353 on every IPv4 interface that is up
    // and multicast-capable. Tests aim it at a responder on loopback (unicast query and answer).
    std::optional<std::string> targetHost;
    std::uint16_t targetPort = 5353;
    // Where the devices found publish their device information; unset: the protocol's port.
    // Tests aim it at a fake receiver's.
    std::optional<std::uint16_t> informationPort;
};

// Devices in the order they answered. An empty list when nothing answered or no interface is usable.
std::vector<DeviceInfo> discoverDevices(const DiscoveryOptions& options);

// How the channel watches its connection. The defaults are the protocol's; tests shorten them.
struct ChannelTimings {
    std::chrono::milliseconds heartbeatInterval{5'000};  // a PING this often
    std::chrono::milliseconds lostAfter{15'000};         // lost after this long without hearing anything
    int reconnectTries = 5;                              // then FAILED
    std::chrono::milliseconds reconnectDelay{1'000};     // before each try
};

class CastDevice {
public:
    using ReceiverStatusListener = std::function<void(const ReceiverStatus&)>;
    using MediaStatusListener = std::function<void(const MediaStatus&)>;
    using ConnectionStatusListener = std::function<void(const ConnectionStatus&)>;

    explicit CastDevice(DeviceInfo info, ChannelTimings timings = {});
    // Closes the channel without calling the listeners again.
    ~CastDevice();
    CastDevice(const CastDevice&) = delete;
    CastDevice& operator=(const CastDevice&) = delete;

    const DeviceInfo& info() const;
    // The address of this computer on the connection to the device (the current or last one);
    // nothing before the first connection. Any thread.
    std::optional<std::string> localAddress() const;

    // Listeners are called on the client's I/O thread (one per device). Set them before `connect`.
    // A listener must not call `connect`, `load` or `disconnect` (they wait for that thread).
    void setReceiverStatusListener(ReceiverStatusListener listener);
    void setMediaStatusListener(MediaStatusListener listener);
    void setConnectionStatusListener(ConnectionStatusListener listener);

    // Opens the channel and waits until the receiver has reported its status (the device is ready),
    // at most `timeout`; raises CastException when that fails. Lost connections are retried a bounded
    // number of times and reported LOST, then CONNECTED or FAILED.
    void connect(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Closes the channel; reports DISCONNECTED.
    void disconnect();

    // Receiver channel.
    void quitApp();
    void setVolume(double level);
    void setVolumeMuted(bool muted);

    // Launches the default media receiver when it is not running, loads the media and waits until the
    // media session is active, at most `timeout`. LOAD_CANCELLED, INVALID_REQUEST and the time-out
    // raise CastException with the reason; LOAD_FAILED raises LoadRefused, with what the receiver said.
    void load(const LoadRequest& request, std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Media channel; without an active media session (none loaded, or it went idle, or the receiver
    // application ended it) these do nothing.
    void play();
    void pause();
    void stop();
    void seek(double seconds);
    // Changes the look of the loaded media's text track (EDIT_TRACKS_INFO).
    void setTextTrackStyle(const TextTrackStyle& style);

private:
    class Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace welmo::cast
