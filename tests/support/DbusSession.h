#pragma once

#include <memory>
#include <string>

#include "support/Process.h"

namespace welmo::test {

// A private session bus for one test: its own dbus-daemon, whose address is put in
// DBUS_SESSION_BUS_ADDRESS for the test process (and the children it starts) while it lives.
class DbusSession {
public:
    DbusSession();
    ~DbusSession();
    DbusSession(const DbusSession&) = delete;
    DbusSession& operator=(const DbusSession&) = delete;

    const std::string& address() const { return _address; }

private:
    std::unique_ptr<Process> _daemon;
    std::string _address;
    std::string _previousAddress;
    bool _hadPrevious = false;
};

}  // namespace welmo::test
