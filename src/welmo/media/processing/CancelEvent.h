#pragma once

#include <atomic>

namespace welmo {

// A flag that starts clear and stays set once set. Set from any thread, tested without blocking;
// shared between whoever may abort a run and the run that polls it (usually via shared_ptr).
class CancelEvent {
public:
    void set() noexcept { _set.store(true, std::memory_order_release); }
    bool isSet() const noexcept { return _set.load(std::memory_order_acquire); }

private:
    std::atomic<bool> _set{false};
};

}  // namespace welmo
