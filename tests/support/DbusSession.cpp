/*
 * Starts a private dbus-daemon, reads its address from the first line it prints, and points
 * DBUS_SESSION_BUS_ADDRESS there until the destructor restores the earlier state.
 */
#include "support/DbusSession.h"

#include <cstdlib>
#include <stdexcept>

namespace welmo::test {

DbusSession::DbusSession() {
    ProcessOptions options;
    options.args = {"--session", "--nofork", "--nopidfile", "--print-address=1"};
    options.timeout = std::chrono::minutes(30);
    _daemon = std::make_unique<Process>("/usr/bin/dbus-daemon", std::move(options));
    // Waiting for the line feed ensures the address has arrived whole; output may come in pieces.
    const bool started = _daemon->waitFor([this] { return _daemon->out().find('\n') != std::string::npos; },
                                          std::chrono::seconds(10));
    if (!started) {
        throw std::runtime_error("dbus-daemon did not start: " + _daemon->err());
    }
    const std::string out = _daemon->out();
    _address = out.substr(0, out.find('\n'));
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        _hadPrevious = true;
        _previousAddress = previous;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", _address.c_str(), 1);
}

DbusSession::~DbusSession() {
    if (_hadPrevious) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", _previousAddress.c_str(), 1);
    } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    _daemon.reset();
}

}  // namespace welmo::test
