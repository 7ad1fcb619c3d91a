#include "welmo/interface/qt5/service/InterfaceScheduler.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <typeinfo>

#include <QApplication>
#include <QMetaObject>
#include <spdlog/spdlog.h>

#include "welmo/interface/qt5/Dialogs.h"
#include "welmo/utils/ThrowTrace.h"

namespace welmo {
namespace {

std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        return type != nullptr ? "exception of type " + unqualifiedTypeName(type->name()) : "unknown error";
    }
}

}  // namespace

InterfaceScheduler::InterfaceScheduler() = default;

InterfaceScheduler::~InterfaceScheduler() = default;

void InterfaceScheduler::schedule(Callback callback) {
    std::lock_guard lock(_mutex);
    _queue.push_back(std::move(callback));
    if (!_wakeUpPending) {
        _postWakeUp();
    }
}

std::size_t InterfaceScheduler::pending() const {
    std::lock_guard lock(_mutex);
    return _queue.size();
}

// With _mutex held.
void InterfaceScheduler::_postWakeUp() {
    _wakeUpPending = true;
    // Queued: the call is delivered by the event loop of the thread this object lives in.
    QMetaObject::invokeMethod(this, &InterfaceScheduler::_process, Qt::QueuedConnection);
}

void InterfaceScheduler::_process() {
    Callback task;
    {
        std::lock_guard lock(_mutex);
        _wakeUpPending = false;
        if (_queue.empty()) {
            return;
        }
        task = std::move(_queue.front());
        _queue.pop_front();
        // The next task gets its own pass of the loop, so input and paint events interleave, and it
        // still runs when this one waits in a modal dialog's loop.
        if (!_queue.empty()) {
            _postWakeUp();
        }
    }
    try {
        task();
    } catch (...) {
        reportUnhandledError(*this, std::current_exception());
    }
}

void InterfaceScheduler::reportUnhandledError(const Loggable& source, std::exception_ptr error) {
    // Read on the thread that caught the error, which is the one that threw it, and before anything
    // else here could throw.
    const std::string trace = lastThrowTrace();
    source.log()->critical("Unhandled error in background task! Exception: {}\n{}", describe(error), trace);
    schedule(&notifyCritical);
}

void notifyCritical() {
    static std::atomic<bool> shown{false};
    if (shown.exchange(true)) {
        return;
    }
    try {
        // A message box needs the widget application; without one the process just ends.
        if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr) {
            dialogCriticalError(CRITICAL_ERROR_MESSAGE);
        }
    } catch (...) {
        // The process ends all the same.
    }
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    std::fflush(nullptr);
    // At once: no orderly shut-down on this path, and no destructor may run under live threads.
    std::_Exit(1);
}

}  // namespace welmo
