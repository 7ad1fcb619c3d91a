#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "support/Process.h"

namespace welmo::test {

// A bus of its own that plays the system bus: a dbus-daemon with a configuration that lets
// anyone own any name, its address in DBUS_SYSTEM_BUS_ADDRESS while it lives.
class PrivateSystemBus {
public:
    PrivateSystemBus() {
        std::ofstream(_dir.path() / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:dir=)" << _dir.path().string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
        test::ProcessOptions options;
        options.args = {"--config-file=" + (_dir.path() / "bus.conf").string(), "--nofork", "--nopidfile",
                        "--print-address=1"};
        options.timeout = std::chrono::minutes(10);
        _daemon = std::make_unique<test::Process>("/usr/bin/dbus-daemon", std::move(options));
        if (!_daemon->waitFor([this] { return _daemon->out().find('\n') != std::string::npos; }, std::chrono::seconds(10))) {
            throw std::runtime_error("dbus-daemon did not start: " + _daemon->err());
        }
        const std::string out = _daemon->out();
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", out.substr(0, out.find('\n')).c_str(), 1);
    }
    ~PrivateSystemBus() { ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1); }

private:
    test::ScratchDir _dir{"welmo-bus-"};
    std::unique_ptr<test::Process> _daemon;
};

// What a login manager does with inhibitors: each Inhibit gets the write end of a pipe, and the
// lock lasts until every copy of it is closed.
class FakeLoginManager {
public:
    FakeLoginManager() : _bus(sdbus::createSystemBusConnection("org.freedesktop.login1")) {
        _object = sdbus::createObject(*_bus, "/org/freedesktop/login1");
        _object->registerMethod("Inhibit")
            .onInterface("org.freedesktop.login1.Manager")
            .implementedAs([this](const std::string& what, const std::string& who, const std::string& why,
                                  const std::string& mode) {
                int ends[2];
                if (::pipe(ends) != 0) {
                    throw sdbus::Error("org.freedesktop.DBus.Error.Failed", "no pipe");
                }
                std::lock_guard lock(_mutex);
                _calls.push_back(what + "|" + who + "|" + why + "|" + mode);
                _readEnds.push_back(ends[0]);
                return sdbus::UnixFd(ends[1], sdbus::adopt_fd);
            });
        _object->finishRegistration();
        _bus->enterEventLoopAsync();
    }
    ~FakeLoginManager() {
        _bus->leaveEventLoop();
        for (int fd : _readEnds) ::close(fd);
    }

    std::vector<std::string> calls() const {
        std::lock_guard lock(_mutex);
        return _calls;
    }
    // The lock of the call has been let go: its pipe's write end is closed everywhere.
    bool released(std::size_t call) const {
        std::lock_guard lock(_mutex);
        pollfd item{_readEnds.at(call), POLLIN, 0};
        return ::poll(&item, 1, 0) == 1 && (item.revents & POLLHUP) != 0;
    }

private:
    std::unique_ptr<sdbus::IConnection> _bus;
    std::unique_ptr<sdbus::IObject> _object;
    mutable std::mutex _mutex;
    std::vector<std::string> _calls;
    std::vector<int> _readEnds;
};

}  // namespace welmo::test
