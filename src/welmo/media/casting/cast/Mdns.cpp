/*
 * Builds the query that asks for cast devices and turns the answers into device entries.
 * parseDnsPacket walks the raw bytes with Reader, whose reads fail instead of running past the
 * end, and gives up on the whole packet at the first malformed field. DeviceCollector::add takes
 * parsed packets, gathers their records by lower-case name across calls, and emits a device
 * through parseTxt and deviceFromTxt once its instance has both SRV and TXT. The collector's maps
 * are changed without locking, so calls on one object must not overlap.
 */
#include "welmo/media/casting/cast/Mdns.h"

#include <algorithm>
#include <charconv>

#include "welmo/utils/Text.h"

namespace welmo::cast {

namespace {

// A cursor over big-endian bytes that it does not own. A failed integer read leaves the position
// where it was.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : _data(data), _size(size) {}

    bool u8(std::uint8_t& out) {
        if (_pos + 1 > _size) return false;
        out = _data[_pos++];
        return true;
    }
    bool u16(std::uint16_t& out) {
        if (_pos + 2 > _size) return false;
        out = static_cast<std::uint16_t>((_data[_pos] << 8) | _data[_pos + 1]);
        _pos += 2;
        return true;
    }
    bool u32(std::uint32_t& out) {
        if (_pos + 4 > _size) return false;
        out = (std::uint32_t{_data[_pos]} << 24) | (std::uint32_t{_data[_pos + 1]} << 16) |
              (std::uint32_t{_data[_pos + 2]} << 8) | std::uint32_t{_data[_pos + 3]};
        _pos += 4;
        return true;
    }

    // A possibly compressed name. Pointers must go backwards, which rules out loops.
    bool name(std::string& out) { return nameAt(_pos, out, true); }

    // Reads labels from pos into dotted text. After a pointer, reading goes on elsewhere in the
    // packet, but pos must end up just behind the name's own bytes, so `after` is fixed at the
    // first jump and later jumps leave it alone.
    bool nameAt(std::size_t& pos, std::string& out, bool advance) {
        out.clear();
        std::size_t cursor = pos;
        std::size_t after = 0;
        bool jumped = false;
        std::size_t limit = cursor;  // a pointer must point before this
        for (int steps = 0; steps < 128; ++steps) {
            if (cursor >= _size) return false;
            const std::uint8_t len = _data[cursor];
            if (len == 0) {
                if (!jumped) after = cursor + 1;
                if (advance) pos = after;
                return true;
            }
            if ((len & 0xc0) == 0xc0) {
                if (cursor + 1 >= _size) return false;
                // The low 6 bits of this byte and the 8 of the next form an offset from the packet
                // start: c0 0c leads to offset 12.
                const std::size_t target = (std::size_t{len & 0x3fu} << 8) | _data[cursor + 1];
                if (target >= limit) return false;
                if (!jumped) after = cursor + 2;
                jumped = true;
                // Each jump lowers the limit, so a chain of pointers strictly descends and must
                // end.
                limit = target;
                cursor = target;
                continue;
            }
            // A plain label has both top bits clear, which keeps its length to 63 at most; the two
            // mixed patterns are refused.
            if ((len & 0xc0) != 0) return false;
            if (cursor + 1 + len > _size) return false;
            if (!out.empty()) out.push_back('.');
            out.append(reinterpret_cast<const char*>(_data + cursor + 1), len);
            if (out.size() > 255) return false;
            cursor += 1 + len;
        }
        return false;
    }

    std::size_t pos() const { return _pos; }
    // Does no bounds check: callers compare with remaining() first, because a position past _size
    // would make remaining() wrap to a huge number.
    void skip(std::size_t n) { _pos += n; }
    std::size_t remaining() const { return _size - _pos; }
    const std::uint8_t* data() const { return _data; }

private:
    const std::uint8_t* _data;
    std::size_t _size;
    std::size_t _pos = 0;
};

// Writes each label behind its length byte, then a closing zero: "_tcp.local" becomes 4 "_tcp" 5
// "local" 0. Labels are cut to 63 bytes, since larger values would set the bits that mark a
// pointer. A trailing dot adds no empty label.
void putName(std::string& out, const std::string& name) {
    std::size_t start = 0;
    while (start < name.size()) {
        auto dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        const auto len = std::min<std::size_t>(dot - start, 63);
        out.push_back(static_cast<char>(len));
        out.append(name, start, len);
        start = dot + 1;
    }
    out.push_back('\0');
}

void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xff));
}

}  // namespace

std::optional<DnsPacket> parseDnsPacket(const std::uint8_t* data, std::size_t size) {
    Reader r(data, size);
    DnsPacket packet;
    std::uint16_t qd = 0, an = 0, ns = 0, ar = 0;
    if (!r.u16(packet.id) || !r.u16(packet.flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar)) {
        return std::nullopt;
    }
    for (int i = 0; i < qd; ++i) {
        DnsQuestion q;
        if (!r.name(q.name) || !r.u16(q.type) || !r.u16(q.cls)) return std::nullopt;
        packet.questions.push_back(std::move(q));
    }
    // Three 16-bit counts add up to at most 196605, so the sum is taken as int and not in 16 bits.
    const int total = an + ns + ar;
    for (int i = 0; i < total; ++i) {
        DnsRecord rec;
        std::uint16_t rdlength = 0;
        if (!r.name(rec.name) || !r.u16(rec.type) || !r.u16(rec.cls) || !r.u32(rec.ttl) || !r.u16(rdlength)) {
            return std::nullopt;
        }
        // Must come before `end` is used, so that the inner reader cannot reach beyond the packet.
        if (rdlength > r.remaining()) return std::nullopt;
        const std::size_t start = r.pos();
        const std::size_t end = start + rdlength;
        // The record data is read through a reader that ends where it ends, but names inside may
        // point anywhere earlier in the packet.
        Reader inner(data, end);
        inner.skip(start);
        bool ok = true;
        switch (rec.type) {
            case dns::TYPE_PTR:
                ok = inner.name(rec.target);
                break;
            case dns::TYPE_SRV: {
                std::uint16_t priority = 0, weight = 0;
                // Priority and weight are read only to get past them; neither is kept.
                ok = inner.u16(priority) && inner.u16(weight) && inner.u16(rec.port) && inner.name(rec.target);
                break;
            }
            case dns::TYPE_TXT:
                while (ok && inner.remaining() > 0) {
                    std::uint8_t len = 0;
                    // A string length that overruns the record data fails the packet, while a zero
                    // length is legal and adds nothing.
                    ok = inner.u8(len) && len <= inner.remaining();
                    if (ok && len > 0) {
                        rec.txt.emplace_back(reinterpret_cast<const char*>(data + inner.pos()), len);
                        inner.skip(len);
                    }
                }
                break;
            case dns::TYPE_A:
                ok = rdlength == 4;
                if (ok) {
                    rec.address = std::to_string(data[start]) + "." + std::to_string(data[start + 1]) + "." +
                                  std::to_string(data[start + 2]) + "." + std::to_string(data[start + 3]);
                }
                break;
            default:
                break;
        }
        if (!ok) return std::nullopt;
        // Moves by the declared length, not by what the inner reader consumed, so unknown types
        // and unread trailing bytes are stepped over too.
        r.skip(rdlength);
        packet.records.push_back(std::move(rec));
    }
    return packet;
}

std::string buildDnsQuery(const std::string& name, std::uint16_t type, std::uint16_t id, bool unicastResponse) {
    std::string out;
    put16(out, id);
    put16(out, 0);  // a standard query
    // The four counts: one question and no records in the other sections.
    put16(out, 1);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    putName(out, name);
    put16(out, type);
    // With the unicast bit, the class goes out as 0x8001 instead of 0x0001.
    put16(out, static_cast<std::uint16_t>(dns::CLASS_IN | (unicastResponse ? dns::CLASS_TOP_BIT : 0)));
    return out;
}

std::map<std::string, std::string> parseTxt(const std::vector<std::string>& strings) {
    std::map<std::string, std::string> map;
    for (const auto& s : strings) {
        const auto eq = s.find('=');
        // Without '=', eq is npos and substr yields the whole string as the key. Only the first
        // '=' splits, so "fn=a=b" gives "fn" the value "a=b".
        std::string key = asciiLowerCase(s.substr(0, eq));
        if (key.empty()) continue;
        // The first occurrence of a key counts.
        map.try_emplace(std::move(key), eq == std::string::npos ? std::string() : s.substr(eq + 1));
    }
    return map;
}

DeviceInfo deviceFromTxt(const std::map<std::string, std::string>& txt) {
    DeviceInfo info;
    auto get = [&](const char* key) {
        auto it = txt.find(key);
        return it == txt.end() ? std::string() : it->second;
    };
    info.friendlyName = get("fn");
    info.modelName = get("md");
    info.uuid = get("id");
    const std::string ca = get("ca");
    std::uint32_t bits = 0;
    auto [ptr, ec] = std::from_chars(ca.data(), ca.data() + ca.size(), bits);
    // The whole value must be a decimal number that fits 32 bits; otherwise, as when "ca" is
    // absent, no capability is set. "37" is 32 + 4 + 1, so bit 5 is set and the device counts as a
    // group.
    info.capabilities = (ec == std::errc() && ptr == ca.data() + ca.size()) ? bits : 0;
    info.isGroup = (info.capabilities & CAPABILITY_MULTIZONE_GROUP) != 0 || info.modelName == "Google Cast Group";
    return info;
}

// PTR records are handled in a pass of their own, because SRV and TXT are accepted only for known
// instances and may stand before the PTR in the same packet.
std::vector<DeviceInfo> DeviceCollector::add(const DnsPacket& packet, const std::string& sourceAddress) {
    std::vector<DeviceInfo> completed;
    if (!packet.isResponse()) return completed;
    const std::string service = asciiLowerCase(CAST_SERVICE_NAME);
    for (const auto& rec : packet.records) {
        if (rec.type == dns::TYPE_PTR && asciiLowerCase(rec.name) == service) {
            const std::string key = asciiLowerCase(rec.target);
            // Only a newly inserted key joins _order, so repeated announcements do not list an
            // instance twice.
            if (_instances.try_emplace(key).second) _order.push_back(key);
        }
    }
    for (const auto& rec : packet.records) {
        const std::string key = asciiLowerCase(rec.name);
        // The cache-flush bit is masked off first, so class 0x8001 still matches. Addresses are
        // kept for all hosts, as the SRV naming one may come in a later packet.
        if (rec.type == dns::TYPE_A && (rec.cls & ~dns::CLASS_TOP_BIT) == dns::CLASS_IN) {
            _hosts[key] = rec.address;
            continue;
        }
        auto it = _instances.find(key);
        // Once complete, an instance ignores further records; before that, a newer SRV or TXT
        // replaces the older one.
        if (it == _instances.end() || it->second.complete) continue;
        if (rec.type == dns::TYPE_SRV) {
            it->second.srv = rec;
            it->second.srvSource = sourceAddress;
        } else if (rec.type == dns::TYPE_TXT) {
            it->second.txt = rec;
        }
    }
    for (const auto& key : _order) {
        Instance& instance = _instances[key];
        if (instance.complete || !instance.srv || !instance.txt) continue;
        // Set before the device is built, so each instance is reported once. A host address that
        // arrives later does not alter the stored device.
        instance.complete = true;
        DeviceInfo info = deviceFromTxt(parseTxt(instance.txt->txt));
        if (info.friendlyName.empty()) {
            // Fall back to the instance label.
            const auto& name = instance.txt->name;
            // Taken from the record's name, not from the lower-case key, so the label keeps its
            // letter case.
            info.friendlyName = name.substr(0, name.find('.'));
        }
        auto host = _hosts.find(asciiLowerCase(instance.srv->target));
        info.host = host != _hosts.end() ? host->second : instance.srvSource;
        info.port = instance.srv->port;
        _devices.push_back(info);
        completed.push_back(std::move(info));
    }
    return completed;
}

}  // namespace welmo::cast
