/*
 * Starts Xvfb through a launcher prefix and drives its windows by running xdotool with that same
 * prefix. The server picks its own display number and prints it; that number becomes `_display`,
 * which each xdotool run receives as DISPLAY. Window searches return an id that `focus()` takes,
 * and focus has to be set before keys or text are sent.
 */
#include "support/e2e/VirtualDisplay.h"

#include <csignal>
#include <thread>

namespace welmo::test {

using namespace std::chrono_literals;

namespace {

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

VirtualDisplay::VirtualDisplay(std::vector<std::string> launcher, std::string screen) : _launcher(std::move(launcher)) {
    std::vector<std::string> argv = _launcher;
    // `-displayfd 1` makes the server choose a free number and write it to standard output once it
    // is ready, which avoids clashes between tests running at once.
    for (const char* arg : {"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0"}) {
        argv.emplace_back(arg);
    }
    argv.push_back(std::move(screen));
    ProcessOptions options;
    options.args.assign(argv.begin() + 1, argv.end());
    options.timeout = 30min;
    _server = std::make_unique<Process>(argv.front(), options);
    _server->waitFor([&] { return _server->out().find('\n') != std::string::npos || !_server->running(); }, 20s);
    const std::string out = _server->out();
    // Output "99" with its newline gives ":99". A server that has already ended leaves the display
    // empty, so `ok()` is false.
    if (out.find('\n') != std::string::npos && _server->running()) {
        _display = ":" + firstLine(out);
    }
}

VirtualDisplay::~VirtualDisplay() {
    if (_server && _server->running()) {
        // SIGTERM lets the server remove its lock file and socket, which a kill would leave
        // behind; `wait()` kills it only if the limit passes first.
        _server->signal(SIGTERM);
        _server->wait(5s);
    }
}

ProcessResult VirtualDisplay::xdotool(std::vector<std::string> args, std::chrono::milliseconds limit) const {
    std::vector<std::string> argv = _launcher;
    argv.emplace_back("/usr/bin/xdotool");
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.args.assign(argv.begin() + 1, argv.end());
    const std::string program = argv.front();
    options.env["DISPLAY"] = _display;
    options.timeout = limit;
    return runProcess(program, options);
}

std::optional<std::string> VirtualDisplay::waitForWindow(const std::string& title,
                                                          std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The body runs before the deadline is looked at, so a zero limit still searches once, which
    // `hasWindow()` relies on. One search may itself outlast a short limit.
    do {
        // The search takes a regular expression; titles are matched whole and literally.
        std::string pattern = "^";
        // The title "Save (1)?" becomes the pattern "^Save \(1\)\?$".
        for (const char c : title) {
            if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
                pattern += '\\';
            }
            pattern += c;
        }
        pattern += "$";
        const auto found = xdotool({"search", "--onlyvisible", "--name", pattern});
        if (found.exitCode == 0 && !found.out.empty()) {
            return firstLine(found.out);
        }
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

bool VirtualDisplay::hasWindow(const std::string& title) const { return waitForWindow(title, 0ms).has_value(); }

bool VirtualDisplay::focus(const std::string& window) const {
    return xdotool({"windowfocus", "--sync", window}).exitCode == 0;
}

bool VirtualDisplay::key(const std::vector<std::string>& keys) const {
    std::vector<std::string> args = {"key", "--delay", "60"};
    args.insert(args.end(), keys.begin(), keys.end());
    return xdotool(args).exitCode == 0;
}

bool VirtualDisplay::type(const std::string& text) const {
    // At 20 ms a character, 500 characters would use up the default 10 s, hence the longer limit.
    return xdotool({"type", "--delay", "20", text}, 60s).exitCode == 0;
}

}  // namespace welmo::test
