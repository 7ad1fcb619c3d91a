/*
 * Runs tasks on a private thread pool, each wrapped in a Worker that names its thread, calls the
 * task and passes an escaping exception to the interface scheduler. Workers keep a reference to
 * that scheduler, so it must outlive the last task.
 */
#include "welmo/interface/qt5/service/BackgroundRunner.h"

#include <atomic>
#include <string>

#include <QThread>

#include "welmo/utils/Logging.h"

namespace welmo {
namespace {

std::atomic<int> g_workerThreads{0};
thread_local bool t_named = false;

// Pool threads are Qt's; each gets a stable name the first time it runs one of our tasks.
void nameWorkerThread() {
    if (t_named) {
        return;
    }
    t_named = true;
    // The counter is raised first, so names start at worker-1; a thread that replaces an expired
    // one gets the next number.
    std::string name = "worker-" + std::to_string(++g_workerThreads);
    logging::setThreadName(name);
    QThread::currentThread()->setObjectName(QString::fromStdString(name));
}

}  // namespace

Worker::Worker(InterfaceScheduler& interfaceScheduler, Callback callback)
    : _interfaceScheduler(interfaceScheduler), _callback(std::move(callback)) {}

void Worker::run() {
    nameWorkerThread();
    try {
        _callback();
    } catch (...) {
        _interfaceScheduler.reportUnhandledError(*this, std::current_exception());
    }
}

BackgroundRunner::BackgroundRunner(InterfaceScheduler& interfaceScheduler) : _interfaceScheduler(interfaceScheduler) {}

BackgroundRunner::~BackgroundRunner() { _pool.waitForDone(); }

// The pool owns the worker from here; when its threads are all busy the task waits in the pool's
// queue.
void BackgroundRunner::execute(Callback callback) { _pool.start(new Worker(_interfaceScheduler, std::move(callback))); }

bool BackgroundRunner::waitForDone(int msecs) { return _pool.waitForDone(msecs); }

}  // namespace welmo
