/*
 * Handles the terminal side of the commands: error lines, unbuffered keys, stop signals and
 * progress. RawTerminal and the signal thread share savedTerminal, so the settings can be put back
 * even when the process ends without running destructors. StopSignals has to be created before
 * other threads, since they inherit its signal mask.
 */
#include "welmo/cli/Terminal.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "welmo/cli/Commands.h"

namespace welmo::cli {

namespace {

// The terminal's settings before keys were read one by one.
std::optional<termios> savedTerminal;

}  // namespace

// Line breaks become spaces to keep each error on one line: "a\nb" is printed as "a b".
void printError(std::string_view command, std::string_view message) {
    std::string line(message);
    std::replace_if(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    std::cerr << "welmo-cli " << command << ": " << line << std::endl;
}

void restoreTerminal() {
    if (savedTerminal) {
        tcsetattr(STDIN_FILENO, TCSANOW, &*savedTerminal);
        // Clearing the saved settings makes a later call do nothing.
        savedTerminal.reset();
    }
}

RawTerminal::RawTerminal() {
    termios current{};
    // Fails when standard input is not a terminal; nothing is saved then, and restoring has no
    // effect.
    if (tcgetattr(STDIN_FILENO, &current) == 0) {
        savedTerminal = current;
        // Keys arrive without Enter and are not echoed. ISIG is left alone, so Ctrl-C still raises
        // SIGINT for StopSignals.
        current.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        // With both at zero a read returns at once, which leaves the waiting to poll() in read().
        current.c_cc[VMIN] = 0;
        current.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &current);
    }
}

RawTerminal::~RawTerminal() { restoreTerminal(); }

// Returns up to 64 bytes, or an empty string on timeout, error or end of input; _closed tells the
// last apart.
std::string RawTerminal::read(std::chrono::milliseconds timeout) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    std::string keys;
    if (poll(&input, 1, static_cast<int>(timeout.count())) > 0 && (input.revents & POLLIN)) {
        char buffer[64];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n > 0) {
            keys.assign(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            _closed = true;
        }
    } else if (input.revents & (POLLHUP | POLLERR)) {
        _closed = true;
    }
    return keys;
}

StopSignals::StopSignals() : cancelEvent(std::make_shared<CancelEvent>()) {
    // A shell starts background commands with SIGINT ignored, and an ignored signal is never taken.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    sigemptyset(&_signals);
    sigaddset(&_signals, SIGINT);
    sigaddset(&_signals, SIGTERM);
    // Blocked signals stay pending until sigtimedwait takes them. The watching thread starts
    // afterwards and inherits the mask.
    pthread_sigmask(SIG_BLOCK, &_signals, &_previous);
    _thread = std::thread([this] { _watch(); });
}

StopSignals::~StopSignals() {
    // The thread looks at _done after each wait of at most 100 ms, so the join is short.
    _done = true;
    _thread.join();
    pthread_sigmask(SIG_SETMASK, &_previous, nullptr);
}

void StopSignals::waitForStop() {
    std::unique_lock lock(_mutex);
    _stopped.wait(lock, [this] { return cancelEvent->isSet(); });
}

void StopSignals::_watch() {
    const timespec tick{0, 100'000'000};
    while (!_done) {
        if (sigtimedwait(&_signals, nullptr, &tick) < 0) {
            continue;
        }
        // The first signal asks for an orderly stop. One that comes when cancelEvent is already
        // set exits at once; _Exit skips destructors, hence the explicit restore.
        if (cancelEvent->isSet()) {
            restoreTerminal();
            std::_Exit(EXIT_CANCELLED);
        }
        {
            // Without the lock the event could be set between the waiter's check and its sleep,
            // and the wake-up would be lost.
            std::lock_guard lock(_mutex);
            cancelEvent->set();
        }
        _stopped.notify_all();
    }
}

ProgressBar::ProgressBar() : _terminal(isatty(STDOUT_FILENO) == 1), _start(std::chrono::steady_clock::now()) {}

void ProgressBar::show(int percentage, bool complete) {
    percentage = std::clamp(percentage, 0, 100);
    if (_terminal) {
        constexpr int WIDTH = 30;
        const int filled = percentage * WIDTH / 100;
        std::string left = "--:--";
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count();
        if (complete) {
            left = "0:00";
        } else if (percentage > 0) {
            // Assumes a steady pace: 25% after 30 s gives 30 * 75 / 25 = 90 s, shown as 1:30. At
            // 0% there is nothing to divide by, so the dashes stay.
            const auto seconds = static_cast<long>(elapsed * (100 - percentage) / percentage);
            left = fmt::format("{}:{:02}", seconds / 60, seconds % 60);
        }
        std::cout << "\rProcessing [" << std::string(filled, '#') << std::string(WIDTH - filled, '.') << "] "
                  << fmt::format("{:3}%  {} left ", percentage, left) << (complete ? "\n" : "") << std::flush;
        _open = !complete;
    } else if (percentage != _last || complete) {
        // Without a terminal there is no line to redraw, so repeated percentages are dropped to
        // keep a log short.
        std::cout << "Processing: " << percentage << "%" << std::endl;
    }
    _last = percentage;
}

void ProgressBar::finish() {
    // Ends a bar line left without its newline, so that later output starts on a fresh line.
    if (_open) {
        std::cout << std::endl;
        _open = false;
    }
}

}  // namespace welmo::cli
