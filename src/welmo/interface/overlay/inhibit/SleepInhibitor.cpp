/*
 * Holds a sleep inhibitor while a cast has media loaded. Callers just record the device they want
 * under the mutex and wake the worker thread, which compares that with what it holds and makes the
 * D-Bus calls with the mutex released. The login manager is asked first, the screen saver second.
 * The held lock, connection and cookie belong to the worker, so they need no locking.
 */
#include "welmo/interface/overlay/inhibit/SleepInhibitor.h"

#include <unistd.h>

#include <utility>

#include <sdbus-c++/sdbus-c++.h>

#include "welmo/utils/Logging.h"

namespace welmo {

namespace {

constexpr const char* LOGIN_SERVICE = "org.freedesktop.login1";
constexpr const char* LOGIN_PATH = "/org/freedesktop/login1";
constexpr const char* LOGIN_MANAGER = "org.freedesktop.login1.Manager";
constexpr const char* SCREEN_SAVER = "org.freedesktop.ScreenSaver";
constexpr const char* SCREEN_SAVER_PATH = "/org/freedesktop/ScreenSaver";

}  // namespace

// The thread starts in the body, once the other members are built, because `_work` uses them at
// once.
SleepInhibitor::SleepInhibitor(std::string who) : _who(std::move(who)) {
    _thread = std::thread(&SleepInhibitor::_work, this);
}

// The flag is set under the mutex so that the worker cannot miss it between its test and its
// sleep. The worker releases what it holds before the join returns.
SleepInhibitor::~SleepInhibitor() {
    {
        std::lock_guard lock(_mutex);
        _quit = true;
    }
    _changed.notify_all();
    _thread.join();
}

void SleepInhibitor::onCastEvent(const CastState& state) {
    // A device without a name gives an empty string, which still means hold; nullopt means
    // release.
    const bool plays = state.isConnectedOrRecoverable() && !state.mediaState.isStopped();
    want(plays ? std::optional<std::string>(state.deviceName.value_or("")) : std::nullopt);
}

void SleepInhibitor::want(std::optional<std::string> deviceName) {
    {
        std::lock_guard lock(_mutex);
        // Repeated cast events for the same device end here without waking the worker.
        if (_wanted == deviceName) {
            return;
        }
        _wanted = std::move(deviceName);
    }
    _changed.notify_all();
}

void SleepInhibitor::_work() {
    logging::setThreadName("inhibit");
    std::unique_lock lock(_mutex);
    for (;;) {
        // Compares states rather than counting events. A change made during the D-Bus calls is
        // seen here before the next sleep, and a wish that was withdrawn and restored in the
        // meantime costs no call.
        _changed.wait(lock, [this] { return _quit || _wanted != _heldFor; });
        if (_quit) {
            break;
        }
        const std::optional<std::string> wanted = _wanted;
        lock.unlock();
        // Going from one device to another releases first, then takes a lock that names the new
        // one.
        if (_heldFor) {
            _release();
        }
        if (wanted) {
            _take(*wanted);
        }
        lock.lock();
    }
    lock.unlock();
    if (_heldFor) {
        _release();
    }
}

void SleepInhibitor::_take(const std::string& deviceName) {
    // Set even when both attempts fail; otherwise the worker's wait would end at once and it would
    // retry without pause. The next attempt comes when the wanted device changes.
    _heldFor = deviceName;
    const std::string why = "Casting to " + deviceName;
    if (_takeFromLoginManager(why) || _takeFromScreenSaver(why)) {
        _held = true;
        return;
    }
    if (!std::exchange(_toldUnavailable, true)) {
        log()->info("Cannot keep the computer awake while casting: neither the login manager nor a screen saver "
                    "takes an inhibitor");
    }
}

bool SleepInhibitor::_takeFromLoginManager(const std::string& why) {
    try {
        auto bus = sdbus::createSystemBusConnection();
        auto manager = sdbus::createProxy(*bus, LOGIN_SERVICE, LOGIN_PATH);
        // UnixFd closes its descriptor when destroyed, so `release` below must hand it to
        // `_lockFd` or the lock would end with this scope. The bus connection may close.
        sdbus::UnixFd lock;
        manager->callMethod("Inhibit")
            .onInterface(LOGIN_MANAGER)
            .withArguments(std::string("sleep:idle"), _who, why, std::string("block"))
            .storeResultsTo(lock);
        // The lock lasts as long as this descriptor is open.
        _lockFd = lock.release();
        log()->info("Keeping the computer awake: {}", why);
        return true;
    } catch (const sdbus::Error& e) {
        log()->debug("The login manager takes no inhibitor: {}", e.getMessage());
        return false;
    }
}

bool SleepInhibitor::_takeFromScreenSaver(const std::string& why) {
    try {
        auto bus = sdbus::createSessionBusConnection();
        auto saver = sdbus::createProxy(*bus, SCREEN_SAVER, SCREEN_SAVER_PATH);
        std::uint32_t cookie = 0;
        saver->callMethod("Inhibit").onInterface(SCREEN_SAVER).withArguments(_who, why).storeResultsTo(cookie);
        // Screen savers drop the inhibitors of a client that leaves the bus: the connection stays.
        _cookie = cookie;
        _sessionBus = std::move(bus);
        log()->info("Keeping the screen awake: {}", why);
        return true;
    } catch (const sdbus::Error& e) {
        log()->debug("No screen saver takes an inhibitor: {}", e.getMessage());
        return false;
    }
}

// After a failed take neither branch applies and just the bookkeeping is cleared, which lets the
// worker's wait settle.
void SleepInhibitor::_release() {
    if (_lockFd >= 0) {
        ::close(_lockFd);
        _lockFd = -1;
        log()->info("The computer may sleep again");
    }
    if (_sessionBus && _cookie) {
        try {
            auto saver = sdbus::createProxy(*_sessionBus, SCREEN_SAVER, SCREEN_SAVER_PATH);
            saver->callMethod("UnInhibit").onInterface(SCREEN_SAVER).withArguments(*_cookie);
        } catch (const sdbus::Error& e) {
            log()->warn("Could not release the screen saver's inhibitor: {}", e.getMessage());
        }
        log()->info("The screen may sleep again");
    }
    _cookie.reset();
    _sessionBus.reset();
    _heldFor.reset();
    _held = false;
}

}  // namespace welmo
