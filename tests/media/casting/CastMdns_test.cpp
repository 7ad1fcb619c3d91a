/*
 * Checks the mDNS layer without any network: parsing DNS packets, collecting their records into
 * devices, reading capabilities from TXT entries, and building the query. Packet assembles
 * responses byte by byte, parse() hands them to parseDnsPacket, and the result goes into a
 * DeviceCollector, which returns the devices that each answer completed. Building the bytes by
 * hand keeps the expected wire format independent of the code under test, and allows broken
 * packets too.
 */
#include <gtest/gtest.h>

#include "welmo/media/casting/cast/Mdns.h"

namespace welmo::cast {
namespace {

// Builds DNS responses by hand, names uncompressed unless a pointer is spelled out.
class Packet {
public:
    // Writes the 12 byte DNS header: id, flags, then the counts of questions, answers, authority
    // and additional records. 0x8400 marks an authoritative response. The answer count is only a
    // claim, so a caller must add exactly that many records for the packet to parse.
    explicit Packet(int records) {
        u16(0);
        u16(0x8400);
        u16(0);
        u16(static_cast<std::uint16_t>(records));
        u16(0);
        u16(0);
    }
    // DNS numbers are big-endian, so the high byte goes first: 0x8400 becomes 0x84, 0x00.
    Packet& u16(std::uint16_t v) {
        bytes.push_back(static_cast<char>(v >> 8));
        bytes.push_back(static_cast<char>(v));
        return *this;
    }
    // Each label is written as a length byte and its text, and a zero byte ends the name:
    // abc.local becomes 3 abc 5 local 0. Lengths are not checked, so labels must stay within DNS's
    // 63 characters.
    Packet& name(const std::string& dotted) {
        std::size_t start = 0;
        while (start < dotted.size()) {
            auto dot = dotted.find('.', start);
            if (dot == std::string::npos) dot = dotted.size();
            bytes.push_back(static_cast<char>(dot - start));
            bytes += dotted.substr(start, dot - start);
            start = dot + 1;
        }
        bytes.push_back('\0');
        return *this;
    }
    Packet& record(const std::string& owner, std::uint16_t type, const std::string& data) {
        name(owner);
        // The pair 0 and 120 forms the 32 bit time to live, 120 seconds. The data length follows,
        // taken from the finished data.
        u16(type).u16(dns::CLASS_IN).u16(0).u16(120).u16(static_cast<std::uint16_t>(data.size()));
        bytes += data;
        return *this;
    }
    Packet& ptr(const std::string& instance) {
        Packet data(0);
        // The helper packet serves only as a byte buffer here; its header is dropped so that the
        // data holds nothing but the name.
        data.bytes.clear();
        data.name(instance);
        return record(CAST_SERVICE_NAME, dns::TYPE_PTR, data.bytes);
    }
    Packet& srv(const std::string& instance, std::uint16_t port, const std::string& host) {
        Packet data(0);
        data.bytes.clear();
        // SRV data is priority, weight, port and target host, in this order; the first two play no
        // part in these tests and stay 0.
        data.u16(0).u16(0).u16(port).name(host);
        return record(instance, dns::TYPE_SRV, data.bytes);
    }
    Packet& txt(const std::string& instance, const std::vector<std::string>& strings) {
        std::string data;
        // Every TXT string is preceded by one length byte, so a string may have at most 255
        // characters.
        for (const auto& s : strings) data += static_cast<char>(s.size()) + s;
        return record(instance, dns::TYPE_TXT, data);
    }
    // quad holds the four raw address bytes, not dotted text.
    Packet& a(const std::string& host, const std::string& quad) {
        return record(host, dns::TYPE_A, std::string(quad.begin(), quad.end()));
    }
    std::optional<DnsPacket> parse() const {
        return parseDnsPacket(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    // Public, so that tests can change single bytes or cut the packet short.
    std::string bytes;
};

const std::string TV = "TV-1._googlecast._tcp.local";

Packet fullAnswer() {
    // The calls return a reference to the temporary, so std::move is what makes the return a move
    // and not a copy. The 4 matches the four records added.
    return std::move(Packet(4)
                         .ptr(TV)
                         .txt(TV, {"id=abc", "FN=Living Room", "md=Chromecast", "ca=4101", "flag"})
                         .srv(TV, 8009, "abc.local")
                         .a("abc.local", std::string("\x0a\x00\x00\x07", 4)));
}

TEST(MdnsTest, AnAnswerBecomesADevice) {
    const auto packet = fullAnswer().parse();
    ASSERT_TRUE(packet.has_value());
    DeviceCollector collector;
    // The sender's address differs from the one in the A record, so the host check below shows
    // that the record takes precedence.
    const auto found = collector.add(*packet, "10.0.0.99");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].friendlyName, "Living Room");  // TXT keys ignore letter case
    EXPECT_EQ(found[0].modelName, "Chromecast");
    EXPECT_EQ(found[0].uuid, "abc");
    EXPECT_EQ(found[0].host, "10.0.0.7");
    EXPECT_EQ(found[0].port, 8009);
    EXPECT_EQ(found[0].capabilities, 4101u);
    EXPECT_TRUE(found[0].playsVideo());
    // The same answer again adds nothing.
    EXPECT_TRUE(collector.add(*packet, "10.0.0.99").empty());
    EXPECT_EQ(collector.devices().size(), 1u);
}

TEST(MdnsTest, RecordsSpreadOverAnswersCompleteInTheOrderTheyArrive) {
    const std::string other = "TV-2._googlecast._tcp.local";
    DeviceCollector collector;
    // A PTR only names an instance; a device is complete once both its SRV and its TXT record have
    // arrived, so neither packet here yields one.
    EXPECT_TRUE(collector.add(*Packet(2).ptr(TV).ptr(other).parse(), "10.0.0.1").empty());
    EXPECT_TRUE(collector.add(*Packet(1).srv(other, 8010, "two.local").parse(), "10.0.0.2").empty());
    // This brings both missing records of the first device at once, so it completes before the
    // other, whose SRV came earlier but whose TXT is still outstanding.
    auto second = collector.add(*Packet(2).srv(TV, 8009, "one.local").txt(TV, {"fn=One"}).parse(), "10.0.0.1");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].host, "10.0.0.1");  // no A record: where the answer came from
    auto third = collector.add(*Packet(1).txt(other, {"fn=Two"}).parse(), "10.0.0.2");
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0].host, "10.0.0.2");
    ASSERT_EQ(collector.devices().size(), 2u);
    // The list follows the order of completion and not that of the SRV records.
    EXPECT_EQ(collector.devices()[0].friendlyName, "One");
    EXPECT_EQ(collector.devices()[1].friendlyName, "Two");

    // Queries and records of other services are not devices.
    DeviceCollector fresh;
    Packet asQuery = fullAnswer();
    // Byte 2 is the high byte of the flags, and its top bit tells a response from a query. The
    // packet still parses, but the collector must ignore it.
    asQuery.bytes[2] = 0;  // the response bit cleared
    EXPECT_TRUE(fresh.add(*asQuery.parse(), "x").empty());
    EXPECT_TRUE(fresh.add(*Packet(1).srv("x._http._tcp.local", 80, "h.local").parse(), "x").empty());
}

TEST(MdnsTest, CapabilitiesAndModelTellGroupsAndAudioOnlyDevices) {
    struct Case {
        std::string ca;
        std::string md;
        std::uint32_t capabilities;
        bool isGroup;
        bool playsVideo;
    };
    // Bit 1 means video output and bit 32 a group: 4101 = 4096 + 4 + 1 plays video, 2084 = 2048 +
    // 32 + 4 is a group, and 33 = 32 + 1 has both, where the group wins. Text that is not entirely
    // a number counts as 0, so 12x does not become 12.
    const std::vector<Case> cases = {
        {"4101", "Chromecast", 4101, false, true},
        {"5", "Chromecast", 5, false, true},
        {"4", "Google Home", 4, false, false},
        {"2084", "Google Cast Group", 2084, true, false},
        {"2052", "Google Cast Group", 2052, true, false},  // a group told by its model alone
        {"33", "Odd", 33, true, false},                     // the group bit with video out
        {"12x", "Chromecast", 0, false, false},
        {"", "Chromecast", 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ca + " " + c.md);
        const auto info = deviceFromTxt(parseTxt({"ca=" + c.ca, "md=" + c.md}));
        EXPECT_EQ(info.capabilities, c.capabilities);
        EXPECT_EQ(info.isGroup, c.isGroup);
        EXPECT_EQ(info.playsVideo(), c.playsVideo);
    }
}

TEST(MdnsTest, CompressedNamesAreFollowedAndBadPointersRefused) {
    // The SRV owner points back at the PTR's target (offset of the PTR data).
    Packet packet(2);
    packet.ptr(TV);
    // An encoded name is two bytes longer than its dotted text: each dot turns into a length byte,
    // and the first length and the final zero are added. The PTR's data ends the packet so far, so
    // subtracting that size gives its offset.
    const std::size_t ptrData = packet.bytes.size() - (TV.size() + 2);
    // The two top bits of 0xc000 mark a compression pointer; the other 14 bits are the offset from
    // the start of the packet.
    packet.u16(static_cast<std::uint16_t>(0xc000 | ptrData)).u16(dns::TYPE_SRV).u16(dns::CLASS_IN).u16(0).u16(120);
    // The data length of 8 covers priority, weight, port and a two byte pointer. Offset 12 is the
    // first byte after the header, where the PTR's owner, the service name, was written.
    packet.u16(8).u16(0).u16(0).u16(9000).u16(static_cast<std::uint16_t>(0xc000 | 12));  // host: the service name
    const auto parsed = packet.parse();
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(parsed->records.size(), 2u);
    EXPECT_EQ(parsed->records[1].name, TV);
    EXPECT_EQ(parsed->records[1].target, CAST_SERVICE_NAME);
    EXPECT_EQ(parsed->records[1].port, 9000);

    // The first pointer would loop for ever if it were followed blindly; the second holds the
    // largest offset that 14 bits allow, 16383, far past the end of this packet.
    for (const std::uint16_t pointer : {std::uint16_t(0xc000 | 12), std::uint16_t(0xc000 | 0x3fff)}) {
        Packet bad(1);
        bad.u16(pointer);  // at offset 12: points at itself, or beyond the end
        bad.u16(dns::TYPE_A).u16(dns::CLASS_IN).u16(0).u16(0).u16(0);
        EXPECT_FALSE(bad.parse().has_value());
    }
}

TEST(MdnsTest, EveryTruncationIsRefused) {
    const std::string bytes = fullAnswer().bytes;
    // Stops one byte short of the full packet, which is valid. The header promises four records,
    // so every shorter prefix lacks part of something.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        EXPECT_FALSE(parseDnsPacket(reinterpret_cast<const std::uint8_t*>(bytes.data()), n).has_value()) << n;
    }
}

TEST(MdnsTest, TheQueryAsksForTheCastServiceWithUnicastAnswers) {
    const std::string query = buildDnsQuery(CAST_SERVICE_NAME, dns::TYPE_PTR, 0x1234, true);
    const auto parsed = parseDnsPacket(reinterpret_cast<const std::uint8_t*>(query.data()), query.size());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_FALSE(parsed->isResponse());
    EXPECT_EQ(parsed->id, 0x1234);
    ASSERT_EQ(parsed->questions.size(), 1u);
    EXPECT_EQ(parsed->questions[0].name, CAST_SERVICE_NAME);
    EXPECT_EQ(parsed->questions[0].type, dns::TYPE_PTR);
    // In a question, the top bit of the class asks for the answer to be sent by unicast; it must
    // be added to the class and not replace it.
    EXPECT_EQ(parsed->questions[0].cls, dns::CLASS_IN | dns::CLASS_TOP_BIT);
}

}  // namespace
}  // namespace welmo::cast
