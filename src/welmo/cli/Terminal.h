#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "welmo/media/processing/CancelEvent.h"

namespace welmo::cli {

// "welmo-cli <command>: <message>" as one line on standard error.
void printError(std::string_view command, std::string_view message);

// Restores the terminal settings that RawTerminal changed; safe to call at any time.
void restoreTerminal();

// Reads the keys one by one, without echo, while it lives; Ctrl-C still raises SIGINT.
class RawTerminal {
public:
    RawTerminal();
    ~RawTerminal();
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

    // The keys typed within `timeout`, escape sequences kept whole.
    std::string read(std::chrono::milliseconds timeout);
    // Standard input has ended: no more keys will come.
    bool closed() const { return _closed; }

private:
    bool _closed = false;
};

// Ctrl-C and SIGTERM for one command: blocked in every thread and taken by a thread of its own.
// The first sets the cancel event (the command ends what it does, a transcode is cancelled); a
// second one ends the process at once with status 130, for the steps that cannot be cut short.
// Create it before any other thread starts.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    bool interrupted() const { return cancelEvent->isSet(); }
    // Blocks until the first signal.
    void waitForStop();

    const std::shared_ptr<CancelEvent> cancelEvent;

private:
    void _watch();

    sigset_t _signals{};
    sigset_t _previous{};
    std::atomic<bool> _done{false};
    std::mutex _mutex;
    std::condition_variable _stopped;
    std::thread _thread;
};

// The one progress bar: on a terminal "Processing [####......]  40%  0:12 left" redrawn on one
// line of standard output; otherwise a line "Processing: 40%" for each new percentage.
class ProgressBar {
public:
    ProgressBar();

    void show(int percentage, bool complete);
    // Ends a line that a cancelled or failed run left open.
    void finish();

private:
    bool _terminal;
    bool _open = false;
    int _last = -1;
    std::chrono::steady_clock::time_point _start;
};

}  // namespace welmo::cli
