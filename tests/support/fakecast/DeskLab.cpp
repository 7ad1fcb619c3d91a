/*
 * Builds a desk namespace and links it to any number of TVs and dead ends, each in a namespace of
 * its own. Errors are kept as text: once one is set, `run()` executes no further commands, and
 * callers check `ok()`. The desk's name files are written at construction, and the hosts file
 * again whenever its own addresses change. Links must be added before a default route that goes
 * through them.
 */
#include "support/fakecast/DeskLab.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace welmo::fakecast {

namespace fs = std::filesystem;

namespace {

const char* IP = "/usr/sbin/ip";

std::string ownHostName() {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
}

}  // namespace

// Needs a responder, which a TV has only when its link was made.
std::string DeskLab::Tv::discoveryTarget() const { return tvAddress + ":" + std::to_string(responder->port()); }

DeskLab::DeskLab() {
    _desk = _lab.addNamespace("d");
    if (!_lab.ok()) {
        _error = "network namespaces unavailable: " + _lab.error();
        return;
    }
    // `ip netns exec` puts these over the desk's /etc/hosts and /etc/resolv.conf. A name the
    // hosts file lacks is asked of a resolver that refuses at once, not of the machine's own.
    _etc = fs::path("/etc/netns") / _desk;
    std::error_code ec;
    fs::create_directories(_etc, ec);
    std::ofstream(_etc / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    writeEtc();
}

DeskLab::~DeskLab() {
    // `_lab` is a member and is destroyed after this body, so clearing here gives the right order.
    _tvs.clear();  // receivers and responders go before their namespaces
    if (!_etc.empty()) {
        std::error_code ec;
        fs::remove_all(_etc, ec);
        fs::remove(_etc.parent_path(), ec);  // only when no other namespace keeps files there
    }
}

bool DeskLab::run(const std::string& command) {
    if (!ok()) return false;
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        _error = "'" + command + "' failed";
        return false;
    }
    return true;
}

void DeskLab::writeEtc() {
    // Opening truncates the file, so each call writes the full list anew. Two addresses give two
    // lines with the same host name, in the order they were set.
    std::ofstream hosts(_etc / "hosts");
    hosts << "127.0.0.1 localhost\n";
    for (const auto& address : _ownNameAddresses) {
        hosts << address << " " << ownHostName() << "\n";
    }
}

DeskLab::Tv& DeskLab::addTv(const std::string& name, const std::string& deskAddress, const std::string& tvAddress,
                            FakeCastOptions options) {
    auto tv = std::make_unique<Tv>();
    tv->name = name;
    // The count of TVs so far makes the name unique: t0, then t1. This holds because a TV is added
    // to the list even when its link failed.
    tv->ns = _lab.addNamespace("t" + std::to_string(_tvs.size()));
    tv->deskAddress = deskAddress;
    tv->tvAddress = tvAddress;
    _lab.link(_desk, deskAddress, tv->ns, tvAddress);
    _deskAddresses.push_back(deskAddress);
    if (!_lab.ok()) {
        _error = _lab.error();
    } else {
        options.friendlyName = name;
        options.bindAddress = tvAddress;
        // Both objects are created inside the TV's namespace so that their sockets belong to it
        // and can bind `tvAddress`.
        NetnsLab::runIn(tv->ns, [&] {
            tv->receiver = std::make_unique<FakeCastReceiver>(options);
            tv->responder = std::make_unique<FakeMdnsResponder>(FakeMdnsResponder::Options{false, tvAddress, ""});
            tv->responder->addDevice(announcementOf(*tv->receiver));
        });
    }
    // The list holds pointers, so the returned reference stays valid when later TVs make the
    // vector grow. After a failure, receiver and responder are null in the returned TV.
    _tvs.push_back(std::move(tv));
    return *_tvs.back();
}

void DeskLab::addDeadEnd(const std::string& deskAddress, const std::string& peerAddress) {
    // Dead ends have a counter of their own, as they are not kept in a list whose size could
    // number them.
    const std::string nowhere = _lab.addNamespace("n" + std::to_string(_deadEnds++));
    _lab.link(_desk, deskAddress, nowhere, peerAddress);
    _deskAddresses.push_back(deskAddress);
    if (!_lab.ok()) _error = _lab.error();
}

void DeskLab::setDefaultRoute(const std::string& via) {
    // `replace` works with or without an existing default route, so the route can be switched
    // during a test.
    run(std::string(IP) + " -n " + _desk + " route replace default via " + via);
}

void DeskLab::setOwnNameAddresses(const std::vector<std::string>& addresses) {
    _ownNameAddresses = addresses;
    // After a failure the addresses are stored but no file is written, as the folder may not
    // exist.
    if (ok()) writeEtc();
}

std::unique_ptr<test::Process> DeskLab::startOnDesk(std::vector<std::string> argv,
                                                    std::chrono::milliseconds timeout) const {
    test::ProcessOptions options;
    // The `ip` executable is passed separately below, so the arguments begin with its subcommand.
    options.args = {"netns", "exec", _desk};
    options.args.insert(options.args.end(), argv.begin(), argv.end());
    options.timeout = timeout;
    return std::make_unique<test::Process>(IP, options);
}

bool DeskLab::deskConnects(const std::string& address, int port) const {
    return NetnsLab::connects(_desk, address, port);
}

}  // namespace welmo::fakecast
