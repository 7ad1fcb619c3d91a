// Under ThreadSanitizer GCC warns (-Wtsan) wherever Asio's handlers are instantiated: their fenced
// blocks use std::atomic_thread_fence, which it cannot instrument. The handlers also run under the
// scheduler's mutex, which it does see. This must come before the first include.
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "support/fakecast/FakeMdnsResponder.h"

#include <map>
#include <mutex>
#include <thread>

#include <asio.hpp>

namespace welmo::fakecast {

namespace {

using asio::ip::udp;

constexpr std::uint16_t TYPE_A = 1, TYPE_PTR = 12, TYPE_TXT = 16, TYPE_SRV = 33;
// In a record's class field the top bit tells caches to replace what they hold for that name and
// type. It is ORed into the class of the TXT, SRV and A records, which belong to one device, and
// left off the PTR record, which many devices share.
constexpr std::uint16_t CLASS_IN = 1, CACHE_FLUSH = 0x8000;
constexpr const char* SERVICE = "_googlecast._tcp.local";

// A DNS message writer with name compression, written separately from the client's parser.
class Writer {
public:
    void u16(std::uint16_t v) {
        _out.push_back(static_cast<char>(v >> 8));
        _out.push_back(static_cast<char>(v));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    // Writes one label at a time and remembers where each remaining suffix began. A suffix seen
    // before becomes a two-byte pointer that ends the name. With the service name first written at
    // offset 12, its next use is just 0xc00c, and an instance name is its own first label followed
    // by 0xc00c. Label lengths are not checked here, so callers must keep them within the 63 bytes
    // DNS allows.
    void name(const std::string& dotted) {
        std::string rest = dotted;
        while (!rest.empty()) {
            auto known = _offsets.find(rest);
            if (known != _offsets.end()) {
                u16(static_cast<std::uint16_t>(0xc000 | known->second));
                return;
            }
            // A pointer has 14 bits for the offset, so later positions are not remembered. The
            // offset is taken before the length byte is appended, since a pointer must lead to
            // that byte.
            if (_out.size() < 0x3fff) _offsets[rest] = _out.size();
            const auto dot = rest.find('.');
            const std::string label = rest.substr(0, dot);
            _out.push_back(static_cast<char>(label.size()));
            _out += label;
            rest = dot == std::string::npos ? "" : rest.substr(dot + 1);
        }
        // The root label ends only names written out in full; one that ended in a pointer has
        // already returned.
        _out.push_back('\0');
    }
    // Record header; returns where the data length goes.
    std::size_t record(const std::string& owner, std::uint16_t type, std::uint16_t cls, std::uint32_t ttl) {
        name(owner);
        u16(type);
        u16(cls);
        u32(ttl);
        const std::size_t at = _out.size();
        u16(0);
        return at;
    }
    // The data length is known only after the data is written, because compression shortens names
    // inside it. The two placeholder bytes are not counted: four address bytes after them give
    // size - at - 2 = 4.
    void endRecord(std::size_t at) {
        const std::size_t len = _out.size() - at - 2;
        _out[at] = static_cast<char>(len >> 8);
        _out[at + 1] = static_cast<char>(len);
    }
    std::string& bytes() { return _out; }

private:
    std::string _out;
    std::map<std::string, std::size_t> _offsets;
};

std::string answerFor(const AnnouncedDevice& d, std::uint16_t id, const std::string& question) {
    const std::string instance = "Chromecast-" + d.uuid + "." + SERVICE;
    const std::string host = d.uuid + ".local";
    Writer w;
    w.u16(id);
    w.u16(0x8400);  // response, authoritative
    const bool echo = !question.empty();
    // The four counts are questions, answers, authority and additional records. They must match
    // what is written below: one PTR answer, then TXT and SRV, plus A when the device has an
    // address record.
    w.u16(echo ? 1 : 0);
    w.u16(1);
    w.u16(0);
    w.u16(d.withAddressRecord ? 3 : 2);
    if (echo) {
        w.name(question);
        w.u16(TYPE_PTR);
        w.u16(CLASS_IN);
    }
    auto at = w.record(SERVICE, TYPE_PTR, CLASS_IN, 120);
    w.name(instance);
    w.endRecord(at);

    at = w.record(instance, TYPE_TXT, CLASS_IN | CACHE_FLUSH, 4500);
    // Each TXT entry is a length byte followed by its text, so a single entry may hold at most 255
    // bytes, including its key.
    for (const std::string& kv : std::vector<std::string>{"id=" + d.uuid, "cd=" + d.uuid.substr(0, 8), "rm=", "ve=05", "md=" + d.modelName,
          "ic=/setup/icon.png", "fn=" + d.friendlyName, "ca=" + std::to_string(d.capabilities), "st=0",
          std::string("bs=FA8FCA000000"), std::string("nf=1"), std::string("rs=")}) {
        w.bytes().push_back(static_cast<char>(kv.size()));
        w.bytes() += kv;
    }
    w.endRecord(at);

    at = w.record(instance, TYPE_SRV, CLASS_IN | CACHE_FLUSH, 120);
    // Priority and weight come before the port in SRV data; with one target per instance both can
    // be zero.
    w.u16(0);
    w.u16(0);
    w.u16(d.port);
    w.name(host);
    w.endRecord(at);

    if (d.withAddressRecord) {
        at = w.record(host, TYPE_A, CLASS_IN | CACHE_FLUSH, 120);
        // The address must be in dotted IPv4 form, as the parser throws on anything else.
        const auto bytes = asio::ip::make_address_v4(d.address).to_bytes();
        w.bytes().append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        w.endRecord(at);
    }
    return w.bytes();
}

struct Question {
    std::uint16_t id = 0;
    std::string name;
    std::uint16_t type = 0;
    bool unicast = false;
};

// Reads the first question of a query (uncompressed names only, as queries carry).
std::optional<Question> readQuestion(const std::uint8_t* p, std::size_t n) {
    // The header takes 12 bytes, and the top bit of the third marks a response. Skipping responses
    // also keeps the responder from reacting to multicast answers, its own included.
    if (n < 12 || (p[2] & 0x80) != 0) return std::nullopt;
    const int count = (p[4] << 8) | p[5];
    if (count < 1) return std::nullopt;
    Question q;
    q.id = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
    std::size_t i = 12;
    while (i < n && p[i] != 0) {
        const std::size_t len = p[i];
        // A compression pointer starts with a byte of at least 0xc0, so it is rejected here along
        // with labels that run past the packet.
        if (len > 63 || i + 1 + len > n) return std::nullopt;
        if (!q.name.empty()) q.name += '.';
        q.name.append(reinterpret_cast<const char*>(p + i + 1), len);
        i += 1 + len;
    }
    // Five bytes must remain: the closing zero, two of type and two of class. This also catches a
    // name that reached the end of the packet without its zero.
    if (i + 5 > n) return std::nullopt;
    q.type = static_cast<std::uint16_t>((p[i + 1] << 8) | p[i + 2]);
    q.unicast = (p[i + 3] & 0x80) != 0;
    return q;
}

}  // namespace

class FakeMdnsResponder::Impl {
public:
    // The socket is opened and bound on the calling thread, so it belongs to that thread's network
    // namespace, and a failure throws to the caller before the worker thread exists. The first
    // receive is queued before the thread starts.
    explicit Impl(Options options) : _options(std::move(options)), _socket(_io), _work(asio::make_work_guard(_io)) {
        if (_options.multicast) {
            _socket.open(udp::v4());
            // Must be set before the bind, so that 5353 can be shared with another mDNS socket
            // that also allows it.
            _socket.set_option(udp::socket::reuse_address(true));
            _socket.bind(udp::endpoint(asio::ip::address_v4::any(), 5353));
            const auto group = asio::ip::make_address_v4("224.0.0.251");
            const auto iface = asio::ip::make_address_v4(_options.interfaceAddress);
            _socket.set_option(asio::ip::multicast::join_group(group, iface));
            _socket.set_option(asio::ip::multicast::outbound_interface(iface));
        } else {
            _socket.open(udp::v4());
            _socket.bind(udp::endpoint(asio::ip::make_address_v4(_options.bindAddress), 0));
        }
        // Unicast mode binds port 0, so the port the system chose has to be read back.
        _port = _socket.local_endpoint().port();
        receive();
        _thread = std::thread([this] { _io.run(); });
    }

    ~Impl() {
        // Closing runs on the worker thread, which alone uses the socket and timers once it has
        // started. The pending receive then ends with an error and is not renewed, the cancelled
        // timers finish, and with the work guard gone run() returns and the join completes.
        asio::post(_io, [this] {
            asio::error_code ec;
            _socket.close(ec);
            // Cancelling only queues the handlers, so their erasing from the list cannot disturb
            // this loop.
            for (auto& t : _timers) t->cancel();
        });
        _work.reset();
        _thread.join();
    }

    void addDevice(AnnouncedDevice device) {
        std::lock_guard lock(_mutex);
        _devices.push_back(std::move(device));
    }

    void addRawAnswer(std::string bytes) {
        std::lock_guard lock(_mutex);
        _raw.push_back(std::move(bytes));
    }

    std::uint16_t port() const { return _port; }
    const std::string& bindAddress() const { return _options.bindAddress; }
    int queries() const {
        std::lock_guard lock(_mutex);
        return _queries;
    }

private:
    void receive() {
        // One receive is pending at a time and is renewed only after the packet is handled, so the
        // buffer and sender stay unchanged during onPacket. An error ends the chain.
        _socket.async_receive_from(asio::buffer(_buffer), _sender, [this](const asio::error_code& ec, std::size_t n) {
            if (ec) return;
            onPacket(n);
            receive();
        });
    }

    void onPacket(std::size_t n) {
        auto q = readQuestion(_buffer.data(), n);
        if (!q || q->type != TYPE_PTR || q->name != SERVICE) return;
        std::vector<AnnouncedDevice> devices;
        std::vector<std::string> raw;
        {
            // Copies are taken so that sending happens without the lock and does not hold up a
            // test thread adding devices.
            std::lock_guard lock(_mutex);
            ++_queries;
            devices = _devices;
            raw = _raw;
        }
        // Legacy unicast (another source port) and QU questions are answered to the asker.
        const bool direct = !_options.multicast || q->unicast || _sender.port() != 5353;
        const udp::endpoint to = direct ? _sender : udp::endpoint(asio::ip::make_address_v4("224.0.0.251"), 5353);
        const bool legacy = _sender.port() != 5353;
        for (const auto& bytes : raw) sendTo(std::make_shared<std::string>(bytes), to);
        for (const auto& device : devices) {
            // An asker on another port gets its id and question back, as a plain DNS client
            // expects: id 7 from port 40000 is answered with id 7. An asker on 5353 gets id 0 and
            // no question.
            auto bytes = std::make_shared<std::string>(answerFor(device, legacy ? q->id : 0, legacy ? q->name : ""));
            if (device.answerDelay.count() == 0) {
                sendTo(bytes, to);
                continue;
            }
            // The wait must not block the worker, which still has queries to read. The handler
            // keeps the timer and bytes alive and holds its own copy of the destination, because
            // the next packet overwrites the sender. The list lets the destructor cancel it.
            auto timer = std::make_shared<asio::steady_timer>(_io, device.answerDelay);
            _timers.push_back(timer);
            timer->async_wait([this, timer, bytes, to](const asio::error_code& ec) {
                std::erase(_timers, timer);
                if (!ec) sendTo(bytes, to);
            });
        }
    }

    void sendTo(const std::shared_ptr<std::string>& bytes, const udp::endpoint& to) {
        // Taking the error code keeps a failed send from throwing out of the worker thread; the
        // datagram is simply dropped.
        asio::error_code ec;
        _socket.send_to(asio::buffer(*bytes), to, 0, ec);
    }

    Options _options;
    // Declared before the socket, the work guard and the timers, which all refer to it and so must
    // be destroyed first.
    asio::io_context _io;
    udp::socket _socket;
    asio::executor_work_guard<asio::io_context::executor_type> _work;
    std::thread _thread;
    std::uint16_t _port = 0;
    std::array<std::uint8_t, 9000> _buffer{};
    udp::endpoint _sender;
    std::vector<std::shared_ptr<asio::steady_timer>> _timers;

    // Guards the devices, raw answers and query count, which test threads and the worker share.
    // The buffer, sender and timers need no lock, as they belong to the worker once it runs.
    mutable std::mutex _mutex;
    std::vector<AnnouncedDevice> _devices;
    std::vector<std::string> _raw;
    int _queries = 0;
};

AnnouncedDevice announcementOf(const FakeCastReceiver& receiver) {
    const auto info = receiver.deviceInfo();
    AnnouncedDevice device;
    device.friendlyName = info.friendlyName;
    device.modelName = info.modelName;
    device.uuid = info.uuid;
    device.capabilities = info.capabilities;
    device.address = info.host;
    device.port = info.port;
    return device;
}

FakeMdnsResponder::FakeMdnsResponder(Options options) : _impl(std::make_unique<Impl>(std::move(options))) {}
FakeMdnsResponder::~FakeMdnsResponder() = default;
void FakeMdnsResponder::addDevice(AnnouncedDevice device) { _impl->addDevice(std::move(device)); }
void FakeMdnsResponder::addRawAnswer(std::string bytes) { _impl->addRawAnswer(std::move(bytes)); }
std::uint16_t FakeMdnsResponder::port() const { return _impl->port(); }
int FakeMdnsResponder::queriesReceived() const { return _impl->queries(); }

cast::DiscoveryOptions FakeMdnsResponder::discoveryOptions(std::chrono::milliseconds timeout) const {
    cast::DiscoveryOptions options;
    options.timeout = timeout;
    // This is the unicast bind address; a multicast responder does not bind it.
    options.targetHost = _impl->bindAddress();
    options.targetPort = port();
    return options;
}

}  // namespace welmo::fakecast
