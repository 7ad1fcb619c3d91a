/*
 * Builds a desk and a TV in two linked network namespaces and runs real programs on the desk's
 * side. The constructor works in dependency order: links and routes, the desk's own name files,
 * receiver and responder, X server, session bus. The first step found to fail sets the error and
 * returns, leaving later members null, so callers check `ok()` before anything else. Programs
 * started afterwards all go through `deskOptions()`, which ties them to the same namespace,
 * display, bus and scratch folders.
 */
#include "support/e2e/CastWorld.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/Files.h"
#include "support/TestPaths.h"

namespace welmo::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* IP = "/usr/sbin/ip";

using test::readFile;

bool quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

CastWorld::CastWorld(fakecast::FakeCastOptions receiverOptions, DeskNetwork network)
    : _lab(std::make_unique<fakecast::NetnsLab>()) {
    const bool tunnel = network == DeskNetwork::FullTunnelVpn;
    _desk = _lab->addNamespace("d");
    _tv = _lab->addNamespace("t");
    _lab->link(_desk, DESK_ADDRESS, _tv, TV_ADDRESS);
    // The tunnel is a second desk link into a namespace that has no route to the TV.
    if (tunnel) {
        _lab->link(_desk, TUNNEL_ADDRESS, _lab->addNamespace("v"), "10.79.8.5");
    }
    if (!_lab->ok()) {
        _error = "network namespaces unavailable: " + _lab->error();
        return;
    }
    // The gateway is the far end of one of the links just made, so the links must exist before the
    // route is added. The TV's subnet stays directly reachable in both cases.
    const std::string gateway = tunnel ? "10.79.8.5" : TV_ADDRESS;
    if (!quietly(std::string(IP) + " -n " + _desk + " route add default via " + gateway)) {
        _error = "cannot add the desk's default route";
        return;
    }
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // `ip netns exec` bind-mounts the files in this folder over their namesakes in /etc, so the
    // machine's own files stay untouched.
    _hostsDir = fs::path("/etc/netns") / _desk;
    std::error_code ec;
    fs::create_directories(_hostsDir, ec);
    std::ofstream hosts(_hostsDir / "hosts");
    hosts << "127.0.0.1 localhost\n";
    if (tunnel) {
        // A name the hosts file lacks goes to a resolver that refuses at once.
        std::ofstream(_hostsDir / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    } else {
        hosts << DESK_ADDRESS << " " << host << "\n";
    }
    // Closing flushes the buffered lines, so the file is complete before the first program is
    // launched in the namespace.
    hosts.close();

    receiverOptions.bindAddress = TV_ADDRESS;
    // A socket belongs to the network namespace it was created in, so receiver and responder are
    // constructed inside the TV's, where TV_ADDRESS exists. The receiver comes first because the
    // announcement is made from it.
    fakecast::NetnsLab::runIn(_tv, [&] {
        _receiver = std::make_unique<fakecast::FakeCastReceiver>(receiverOptions);
        _responder = std::make_unique<fakecast::FakeMdnsResponder>(
            fakecast::FakeMdnsResponder::Options{true, "", TV_ADDRESS});
        _responder->addDevice(fakecast::announcementOf(*_receiver));
    });

    _display = std::make_unique<VirtualDisplay>(launcher());
    if (!_display->ok()) {
        _error = "Xvfb did not start in the desk's namespace";
        return;
    }
    // dbus-daemon listens on an abstract socket, which belongs to the network namespace.
    std::vector<std::string> argv = launcher();
    for (const char* arg : {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}) {
        argv.emplace_back(arg);
    }
    ProcessOptions bus;
    // Process takes the executable separately, so the arguments start at the second element.
    bus.args.assign(argv.begin() + 1, argv.end());
    bus.timeout = 30min;
    _bus = std::make_unique<Process>(argv.front(), bus);
    // The newline shows that the whole address has arrived; without waiting for it, a partly
    // written one could be taken. The check for a dead process ends the wait early when the daemon
    // fails to start.
    if (!_bus->waitFor([&] { return _bus->out().find('\n') != std::string::npos || !_bus->running(); }, 10s) ||
        !_bus->running()) {
        _error = "dbus-daemon did not start: " + _bus->err();
        return;
    }
    _busAddress = _bus->out().substr(0, _bus->out().find('\n'));
}

CastWorld::~CastWorld() {
    // Bus, display, responder and receiver all live in the namespaces, so they end before the lab
    // is released.
    _bus.reset();
    _display.reset();
    _responder.reset();
    _receiver.reset();
    _lab.reset();
    if (!_hostsDir.empty()) {
        std::error_code ec;
        fs::remove_all(_hostsDir, ec);
        fs::remove(_hostsDir.parent_path(), ec);  // only when no other namespace keeps files there
    }
}

std::vector<std::string> CastWorld::launcher() const { return {IP, "netns", "exec", _desk}; }

ProcessOptions CastWorld::deskOptions(std::vector<std::string> argv, std::chrono::milliseconds timeout) const {
    ProcessOptions options;
    options.args = launcher();
    options.args.insert(options.args.end(), argv.begin(), argv.end());
    // Drops the leading `ip` path, which the callers pass as the executable: for a program P the
    // arguments become netns, exec, the desk's name, P and its own arguments.
    options.args.erase(options.args.begin());
    options.env = {{"HOME", home().string()},
                   {"TMPDIR", tmp().string()},
                   {"XDG_RUNTIME_DIR", _runtime.path().string()},
                   {"DISPLAY", _display ? _display->display() : ""},
                   {"DBUS_SESSION_BUS_ADDRESS", _busAddress},
                   {"QT_QPA_PLATFORM", "xcb"},
                   // No OpenGL on the virtual server; its driver would also be unloaded before the leak check.
                   {"QT_XCB_GL_INTEGRATION", "none"}};
    options.timeout = timeout;
    return options;
}

fs::path CastWorld::logFile() const { return home() / ".config/welmo/welmo.log"; }

std::string CastWorld::log() const { return readFile(logFile()); }

std::vector<fs::path> CastWorld::runFolders() const {
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(tmp())) {
        // With position 0, rfind tests for a prefix only: "welmo-a" matches, "my-welmo-a" does
        // not.
        if (entry.is_directory() && entry.path().filename().string().rfind("welmo-", 0) == 0) {
            folders.push_back(entry.path());
        }
    }
    return folders;
}

std::unique_ptr<Process> CastWorld::startApp(std::vector<std::string> args) const {
    args.insert(args.begin(), (binaryDir() / "src/welmo/welmo").string());
    return startProgram(std::move(args));
}

std::unique_ptr<Process> CastWorld::startProgram(std::vector<std::string> argv) const {
    return std::make_unique<Process>(IP, deskOptions(std::move(argv), 5min));
}

bool CastWorld::waitForLog(const std::string& text, std::chrono::milliseconds limit, std::size_t from) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const std::string written = log();
        // Passing the log's size before an action as `from` makes older lines not count: with 100
        // bytes and `from` 100, nothing matches until the log grows.
        if (written.size() > from && written.find(text, from) != std::string::npos) {
            return true;
        }
        // The deadline is tested after the search, so even a zero limit reads the log once.
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
}

bool CastWorld::deskConnects(const std::string& address, int port) const {
    return fakecast::NetnsLab::connects(_desk, address, port);
}

ProcessResult CastWorld::playerctl(std::vector<std::string> args) const {
    args.insert(args.begin(), "/usr/bin/playerctl");
    return runProcess(IP, deskOptions(std::move(args), 15s));
}

}  // namespace welmo::test
