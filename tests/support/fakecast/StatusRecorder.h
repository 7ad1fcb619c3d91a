/*
 * Collects what a device's three listeners report into lists a test can inspect while the device
 * keeps running. One mutex guards all the lists, and the readers return copies, so a result does
 * not change as further statuses arrive. Attach before the action under test, since nothing
 * earlier is recorded.
 */
#pragma once

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "welmo/media/casting/cast/CastClient.h"

namespace welmo::fakecast {

// Records every status a device reports, in order; read safely from the test thread. Connection
// statuses are kept as the client's texts ("CONNECTED", ...) too.
class StatusRecorder {
public:
    // The listeners capture this recorder by pointer, so it must outlive any call the device may
    // still make to them.
    void attach(cast::CastDevice& device) {
        device.setConnectionStatusListener([this](const cast::ConnectionStatus& s) {
            std::lock_guard lock(_mutex);
            // Both lists grow under one lock, so entry i of each describes the same status.
            _connection.emplace_back(toString(s.state));
            _connectionStatuses.push_back(s);
        });
        device.setReceiverStatusListener([this](const cast::ReceiverStatus& s) {
            std::lock_guard lock(_mutex);
            _receiver.push_back(s);
        });
        device.setMediaStatusListener([this](const cast::MediaStatus& s) {
            std::lock_guard lock(_mutex);
            _media.push_back(s);
        });
    }

    std::vector<std::string> connection() const {
        std::lock_guard lock(_mutex);
        return _connection;
    }
    // The statuses with their reasons.
    std::vector<cast::ConnectionStatus> connectionStatuses() const {
        std::lock_guard lock(_mutex);
        return _connectionStatuses;
    }
    int count(const std::string& status) const {
        std::lock_guard lock(_mutex);
        return static_cast<int>(std::count(_connection.begin(), _connection.end(), status));
    }
    std::vector<cast::ReceiverStatus> receiver() const {
        std::lock_guard lock(_mutex);
        return _receiver;
    }
    std::optional<cast::ReceiverStatus> lastReceiver() const {
        std::lock_guard lock(_mutex);
        if (_receiver.empty()) return std::nullopt;
        return _receiver.back();
    }
    std::vector<cast::MediaStatus> media() const {
        std::lock_guard lock(_mutex);
        return _media;
    }
    std::optional<cast::MediaStatus> lastMedia() const {
        std::lock_guard lock(_mutex);
        if (_media.empty()) return std::nullopt;
        return _media.back();
    }
    bool lastPlayerStateIs(CastPlayerState state) const {
        // lastMedia takes the lock itself; holding it here too would deadlock, as the mutex is not
        // recursive. With no media status yet the result is false.
        auto last = lastMedia();
        return last && last->playerState == state;
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _connection;
    std::vector<cast::ConnectionStatus> _connectionStatuses;
    std::vector<cast::ReceiverStatus> _receiver;
    std::vector<cast::MediaStatus> _media;
};

}  // namespace welmo::fakecast
