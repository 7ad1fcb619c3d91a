#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "welmo/media/casting/CastState.h"
#include "welmo/utils/Loggable.h"

namespace sdbus {
class IConnection;
}

namespace welmo {

// Keeps the computer from sleeping and idling while a stream plays: an inhibitor lock of the login
// manager on the system bus ("sleep:idle", mode "block"), else the desktop screen saver's inhibitor
// on the session bus; without either the cast goes on and one INFO line says so. The D-Bus calls
// are made on a thread of its own, so cast events (on the Cast client's threads) never wait.
class SleepInhibitor : public Loggable {
public:
    // `who` names the program to the login manager.
    explicit SleepInhibitor(std::string who);
    // Releases what is held.
    ~SleepInhibitor() override;
    SleepInhibitor(const SleepInhibitor&) = delete;
    SleepInhibitor& operator=(const SleepInhibitor&) = delete;

    // Held while media is loaded (playing, buffering or paused) on a connected device, released
    // otherwise.
    void onCastEvent(const CastState& state);
    // Holds for the device, or releases with nothing.
    void want(std::optional<std::string> deviceName);
    // Something is held now.
    bool held() const { return _held; }

private:
    void _work();
    void _take(const std::string& deviceName);
    void _release();
    bool _takeFromLoginManager(const std::string& why);
    bool _takeFromScreenSaver(const std::string& why);

    const std::string _who;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::optional<std::string> _wanted;
    bool _quit = false;
    std::atomic<bool> _held{false};

    // The worker's alone.
    std::optional<std::string> _heldFor;
    int _lockFd = -1;
    std::unique_ptr<sdbus::IConnection> _sessionBus;
    std::optional<std::uint32_t> _cookie;
    bool _toldUnavailable = false;
    std::thread _thread;
};

}  // namespace welmo
