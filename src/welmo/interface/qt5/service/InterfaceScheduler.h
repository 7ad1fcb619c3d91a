#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <mutex>

#include <QObject>

#include "welmo/utils/Loggable.h"

namespace welmo {

// Runs tasks handed in from any thread on the interface thread, one per pass of the event loop,
// in the order they were scheduled. The interface thread never waits for a task: scheduling posts
// a wake-up to the event loop, so a task runs as soon as the loop is free, also inside the nested
// loop of a modal dialog.
class InterfaceScheduler : public QObject, public Loggable {
    Q_OBJECT
public:
    using Callback = std::function<void()>;

    // Must be built on the interface thread, after the Qt application object exists.
    InterfaceScheduler();
    ~InterfaceScheduler() override;

    InterfaceScheduler(const InterfaceScheduler&) = delete;
    InterfaceScheduler& operator=(const InterfaceScheduler&) = delete;

    // Any thread. Appends the task and returns at once; never blocks, never fails.
    void schedule(Callback callback);

    // Tasks waiting to run (for tests and the benchmark).
    std::size_t pending() const;

    // The fatal path for an error that escaped a task, on whichever thread it was caught: one
    // critical line with the message and the trace, then `notifyCritical` on the interface thread.
    void reportUnhandledError(const Loggable& source, std::exception_ptr error);

private:
    // Runs the oldest task, after posting the wake-up for the next one so that a task blocked in a
    // modal dialog does not hold the queue.
    void _process();
    void _postWakeUp();

    mutable std::mutex _mutex;
    std::deque<Callback> _queue;
    bool _wakeUpPending = false;
};

// Shows the critical-error dialog, then ends the process with status 1 whether or not it could be
// shown. Interface thread only; never returns.
[[noreturn]] void notifyCritical();

}  // namespace welmo
