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

// The two-line message of the critical-error dialog.
inline constexpr const char* CRITICAL_ERROR_MESSAGE =
    "Application encountered a CRITICAL error!\n(Shutting down due to high severity.)";

// Shows the critical-error dialog, then ends the process at once with status 1, whether or not the
// dialog could be shown; the event loop is not resumed. Interface thread only. A second call while
// the dialog is open returns at once: the first one ends the process.
void notifyCritical();

}  // namespace welmo
