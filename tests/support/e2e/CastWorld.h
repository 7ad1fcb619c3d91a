#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/Process.h"
#include "support/e2e/VirtualDisplay.h"
#include "support/fakecast/FakeCastReceiver.h"
#include "support/fakecast/FakeMdnsResponder.h"
#include "support/fakecast/NetnsLab.h"

namespace welmo::test {

// A user's computer and a TV on a small network of the test's own: two network namespaces joined
// by a veth link. The TV's namespace holds the fake receiver and its mDNS responder; the desk's
// holds a virtual X server, a session bus and the real welmo, run with a scratch HOME and TMPDIR.
// Needs root; `ok()` says whether the network could be made.
class CastWorld {
public:
    static constexpr const char* DESK_ADDRESS = "10.79.1.1";
    static constexpr const char* TV_ADDRESS = "10.79.1.2";

    // How the desk reaches the world. Plain: its host name and its default route both lead to the
    // TV's link. FullTunnelVpn: the default route leaves through a tunnel the TV is not behind,
    // and the host name does not resolve.
    enum class DeskNetwork { Plain, FullTunnelVpn };
    static constexpr const char* TUNNEL_ADDRESS = "10.79.8.6";

    explicit CastWorld(fakecast::FakeCastOptions receiverOptions = {}, DeskNetwork network = DeskNetwork::Plain);
    ~CastWorld();
    CastWorld(const CastWorld&) = delete;
    CastWorld& operator=(const CastWorld&) = delete;

    bool ok() const { return _error.empty(); }
    const std::string& error() const { return _error; }

    fakecast::FakeCastReceiver& receiver() { return *_receiver; }
    const VirtualDisplay& display() const { return *_display; }
    const std::filesystem::path& home() const { return _home.path(); }
    const std::filesystem::path& tmp() const { return _tmp.path(); }
    std::filesystem::path logFile() const;
    std::string log() const;
    // The run folders ("welmo-*") in the scratch TMPDIR.
    std::vector<std::filesystem::path> runFolders() const;

    // The real welmo in the desk's namespace, on the virtual display and the private bus.
    std::unique_ptr<Process> startApp(std::vector<std::string> args = {}) const;
    // Any program (full path first) run the same way, e.g. welmo-cli.
    std::unique_ptr<Process> startProgram(std::vector<std::string> argv) const;
    // Waits until `text` shows up in the log after byte `from`; true when it did.
    bool waitForLog(const std::string& text, std::chrono::milliseconds limit, std::size_t from = 0) const;
    // Whether a TCP connection from the desk to address:port is accepted.
    bool deskConnects(const std::string& address, int port) const;
    // playerctl on the private bus, from the desk.
    ProcessResult playerctl(std::vector<std::string> args) const;

private:
    std::vector<std::string> launcher() const;
    ProcessOptions deskOptions(std::vector<std::string> argv, std::chrono::milliseconds timeout) const;

    ScratchDir _home{"welmo-e2e-home-"};
    ScratchDir _tmp{"welmo-e2e-tmp-"};
    ScratchDir _runtime{"welmo-e2e-run-"};
    std::unique_ptr<fakecast::NetnsLab> _lab;
    std::string _desk;
    std::string _tv;
    std::filesystem::path _hostsDir;
    std::unique_ptr<fakecast::FakeCastReceiver> _receiver;
    std::unique_ptr<fakecast::FakeMdnsResponder> _responder;
    std::unique_ptr<VirtualDisplay> _display;
    std::unique_ptr<Process> _bus;
    std::string _busAddress;
    std::string _error;
};

}  // namespace welmo::test
