#pragma once

#include <functional>

#include <QRunnable>
#include <QThreadPool>

#include "welmo/interface/qt5/service/InterfaceScheduler.h"
#include "welmo/utils/Loggable.h"

namespace welmo {

// One started task on a pool thread. An error escaping the task is fatal for the application
// (see InterfaceScheduler::reportUnhandledError). The pool deletes the worker after its run.
class Worker : public QRunnable, public Loggable {
public:
    using Callback = std::function<void()>;

    Worker(InterfaceScheduler& interfaceScheduler, Callback callback);

    void run() override;

private:
    InterfaceScheduler& _interfaceScheduler;
    Callback _callback;
};

// Runs blocking work off the interface thread, on a pool of its own (not Qt's global one), with
// Qt's default thread limit. Results go back to the interface through the scheduler.
class BackgroundRunner {
public:
    using Callback = std::function<void()>;

    explicit BackgroundRunner(InterfaceScheduler& interfaceScheduler);
    // Waits for the tasks still running.
    ~BackgroundRunner();

    BackgroundRunner(const BackgroundRunner&) = delete;
    BackgroundRunner& operator=(const BackgroundRunner&) = delete;

    // Interface thread. Starts the task on the pool and returns at once.
    void execute(Callback callback);

    // Waits up to `msecs` (-1: no limit) for every started task to end; true when none is left.
    bool waitForDone(int msecs = -1);

private:
    InterfaceScheduler& _interfaceScheduler;
    QThreadPool _pool;
};

}  // namespace welmo
