#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/Process.h"
#include "support/fakecast/FakeCastReceiver.h"
#include "support/fakecast/FakeMdnsResponder.h"
#include "support/fakecast/NetnsLab.h"

namespace welmo::fakecast {

// A sender's computer on a network shaped like a user's: the desk, a namespace of its own with its
// own hosts file; receivers ("TVs"), each in a namespace linked to an interface of the desk and
// able to reach nothing but that link; and desk interfaces that lead where no receiver is (a VPN
// tunnel, a container bridge). Interfaces are made in the order of the calls, so the first one
// made is the first one the system lists. Needs root; `ok()` says whether it worked.
class DeskLab {
public:
    struct Tv {
        std::string name;
        std::string ns;
        std::string deskAddress;  // the desk's end of the TV's link
        std::string tvAddress;
        std::unique_ptr<FakeCastReceiver> receiver;
        std::unique_ptr<FakeMdnsResponder> responder;

        // For `--discovery-target`: the TV's own unicast responder.
        std::string discoveryTarget() const;
    };

    DeskLab();
    ~DeskLab();
    DeskLab(const DeskLab&) = delete;
    DeskLab& operator=(const DeskLab&) = delete;

    bool ok() const { return _error.empty(); }
    const std::string& error() const { return _error; }
    const std::string& desk() const { return _desk; }
    // Every address given to a desk interface so far, loopback aside.
    const std::vector<std::string>& deskAddresses() const { return _deskAddresses; }

    // A receiver called `name` on a new link: `deskAddress` at the desk's end, `tvAddress` at its
    // own (one /24).
    Tv& addTv(const std::string& name, const std::string& deskAddress, const std::string& tvAddress,
              FakeCastOptions options = {});
    // A desk interface with `deskAddress` whose other end (`peerAddress`) has nothing behind it.
    void addDeadEnd(const std::string& deskAddress, const std::string& peerAddress);
    // The desk's default route, through the link whose far end is `via`.
    void setDefaultRoute(const std::string& via);
    // What the desk's own host name resolves to, in this order; none: it does not resolve.
    void setOwnNameAddresses(const std::vector<std::string>& addresses);

    // Runs a program (full path first) on the desk.
    std::unique_ptr<test::Process> startOnDesk(std::vector<std::string> argv,
                                               std::chrono::milliseconds timeout) const;
    // Whether a TCP connection from the desk to address:port is accepted (refused ones fail at once).
    bool deskConnects(const std::string& address, int port) const;

private:
    void writeEtc();
    bool run(const std::string& command);

    NetnsLab _lab;
    std::string _desk;
    std::filesystem::path _etc;
    std::vector<std::string> _ownNameAddresses;
    std::vector<std::string> _deskAddresses;
    std::vector<std::unique_ptr<Tv>> _tvs;
    int _deadEnds = 0;
    std::string _error;
};

}  // namespace welmo::fakecast
