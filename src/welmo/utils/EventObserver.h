#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "welmo/utils/Loggable.h"

namespace welmo {

// A registry of listeners for events of type E. Each listener, keyed by its address, holds one
// callback; `notify` calls every callback in registration order, synchronously, on the calling
// thread, with the very object it was given (no copy). A listener that keeps the event past its
// callback, or uses it on another thread, copies it.
//
// `register` is a C++ keyword, hence registerListener / unregisterListener.
template <typename E>
class EventObserver : public Loggable {
public:
    using Event = E;
    using Callback = std::function<void(const E&)>;

    EventObserver() = default;
    EventObserver(const EventObserver&) = delete;
    EventObserver& operator=(const EventObserver&) = delete;

    // Registering again replaces the callback; the listener keeps the place of its first registration.
    void registerListener(const void* listener, Callback callback) {
        std::lock_guard lock(_mutex);
        auto it = find(listener);
        if (it != _callbacks.end()) {
            it->second = std::move(callback);
        } else {
            _callbacks.emplace_back(listener, std::move(callback));
        }
    }

    // Unknown listeners are ignored.
    void unregisterListener(const void* listener) {
        std::lock_guard lock(_mutex);
        auto it = find(listener);
        if (it != _callbacks.end()) {
            _callbacks.erase(it);
        }
    }

    // An error raised by a callback propagates to the caller; the callbacks after it are skipped.
    void notify(const E& event) const {
        // Callbacks run on a snapshot and outside the lock, so one may (un)register without deadlock.
        std::vector<Callback> snapshot;
        {
            std::lock_guard lock(_mutex);
            snapshot.reserve(_callbacks.size());
            for (const auto& entry : _callbacks) {
                snapshot.push_back(entry.second);
            }
        }
        for (const auto& callback : snapshot) {
            callback(event);
        }
    }

    bool isRegistered(const void* listener) const {
        std::lock_guard lock(_mutex);
        return const_cast<EventObserver*>(this)->find(listener) != _callbacks.end();
    }

    std::size_t size() const {
        std::lock_guard lock(_mutex);
        return _callbacks.size();
    }

private:
    using Entry = std::pair<const void*, Callback>;

    typename std::vector<Entry>::iterator find(const void* listener) {
        return std::find_if(_callbacks.begin(), _callbacks.end(),
                            [listener](const Entry& entry) { return entry.first == listener; });
    }

    mutable std::mutex _mutex;
    std::vector<Entry> _callbacks;
};

}  // namespace welmo
