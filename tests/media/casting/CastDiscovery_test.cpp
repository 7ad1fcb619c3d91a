/*
 * Runs discoverDevices against fake mDNS responders and checks which devices it lists, in which
 * order, and when it stops searching. The first five tests take their options from the responder,
 * which directs the search at it; the last two build Linux network namespaces and use plain
 * options, so that the search has to find the interfaces itself. Answer delays set the order of
 * arrival, and each test's time-out is chosen against them.
 */
#include <gtest/gtest.h>

#include "support/fakecast/FakeMdnsResponder.h"
#include "support/fakecast/NetnsLab.h"
#include "welmo/media/casting/cast/CastClient.h"

namespace welmo::cast {
namespace {

using fakecast::AnnouncedDevice;
using fakecast::FakeMdnsResponder;
using fakecast::NetnsLab;
using namespace std::chrono_literals;

// The uuid is derived from the name, so that a test can tell that both fields belong to the same
// device.
AnnouncedDevice announced(const std::string& name, std::uint32_t ca, const std::string& address,
                          std::chrono::milliseconds delay = 0ms, const std::string& model = "Chromecast") {
    AnnouncedDevice d;
    d.friendlyName = name;
    d.modelName = model;
    d.uuid = "uuid-" + name;
    d.capabilities = ca;
    d.address = address;
    d.port = 8009;
    d.answerDelay = delay;
    return d;
}

// Keeps the order of the list, so comparing the result checks the order of the answers as well as
// the names.
std::vector<std::string> names(const std::vector<DeviceInfo>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(d.friendlyName);
    return out;
}

TEST(CastDiscoveryTest, ListsDevicesInTheOrderTheyAnsweredWithWhatTheyAnnounce) {
    FakeMdnsResponder responder({});
    responder.addDevice(announced("Bedroom", 4101, "127.0.0.1", 300ms));
    responder.addDevice(announced("Kitchen speaker", 4, "127.0.0.2", 0ms, "Google Home"));
    responder.addDevice(announced("Whole house", 2084, "127.0.0.3", 150ms, "Google Cast Group"));

    // The devices were added as bedroom, kitchen, whole house, but answer after 300, 0 and 150 ms.
    // The expected list follows the answers, and 1500 ms leaves time for the slowest.
    const auto devices = discoverDevices(responder.discoveryOptions(1500ms));

    ASSERT_EQ(names(devices), (std::vector<std::string>{"Kitchen speaker", "Whole house", "Bedroom"}));
    EXPECT_EQ(devices[0].modelName, "Google Home");
    EXPECT_EQ(devices[0].uuid, "uuid-Kitchen speaker");
    EXPECT_EQ(devices[0].host, "127.0.0.2");
    EXPECT_EQ(devices[0].port, 8009);
    EXPECT_EQ(devices[0].capabilities, 4u);
    EXPECT_FALSE(devices[0].isGroup);
    // Bit 1 of the capabilities stands for video output: 4 lacks it, while 4101 = 4096 + 4 + 1 has
    // it. 2084 = 2048 + 32 + 4 has the group bit 32 and no video.
    EXPECT_FALSE(devices[0].playsVideo());
    EXPECT_TRUE(devices[1].isGroup);
    EXPECT_FALSE(devices[1].playsVideo());
    EXPECT_FALSE(devices[2].isGroup);
    EXPECT_TRUE(devices[2].playsVideo());
}

TEST(CastDiscoveryTest, StopsAsSoonAsTheNamedDeviceAnswered) {
    FakeMdnsResponder responder({});
    responder.addDevice(announced("Bedroom", 4101, "127.0.0.1", 100ms));
    // The attic's 3 seconds fall within the 10 second limit, so only an early stop can keep it off
    // the list.
    responder.addDevice(announced("Attic", 4101, "127.0.0.1", 3000ms));
    DiscoveryOptions options = responder.discoveryOptions(10s);
    options.stopWhenFound = "Bedroom";

    // Had the search gone on, the attic would be listed too.
    EXPECT_EQ(names(discoverDevices(options)), std::vector<std::string>{"Bedroom"});
}

TEST(CastDiscoveryTest, NamesMustMatchExactlyToStopEarly) {
    FakeMdnsResponder responder({});
    responder.addDevice(announced("Bedroom", 4101, "127.0.0.1", 0ms));
    responder.addDevice(announced("Attic", 4101, "127.0.0.1", 300ms));
    DiscoveryOptions options = responder.discoveryOptions(1000ms);
    // Differs from the announced name in letter case only, so the search must run its full second
    // and still pick up the attic after 300 ms.
    options.stopWhenFound = "bedroom";
    EXPECT_EQ(names(discoverDevices(options)), (std::vector<std::string>{"Bedroom", "Attic"}));
}

TEST(CastDiscoveryTest, SkipsMalformedAnswersAndListsARepeatedDeviceOnce) {
    FakeMdnsResponder responder({});
    // The length is given explicitly because the data contains zero bytes, at which a plain C
    // string would end.
    responder.addRawAnswer(std::string("\x00\x00\x84\x00\x00\x00\x00\x05", 8));  // claims records it lacks
    responder.addDevice(announced("Bedroom", 4101, "127.0.0.1"));
    // The query is repeated after a second; the second round of answers must not add duplicates.
    const auto devices = discoverDevices(responder.discoveryOptions(1500ms));
    // Without a second query the check for duplicates below would prove nothing, so the test first
    // makes sure that there was one.
    EXPECT_GE(responder.queriesReceived(), 2);
    EXPECT_EQ(names(devices), std::vector<std::string>{"Bedroom"});
}

TEST(CastDiscoveryTest, NothingAnsweringGivesAnEmptyList) {
    FakeMdnsResponder responder({});
    EXPECT_TRUE(discoverDevices(responder.discoveryOptions(300ms)).empty());
}

// Real multicast: a querier namespace joined by veth links to two namespaces with one responder each.
TEST(CastDiscoveryTest, FindsDevicesOverMulticastOnEveryInterface) {
    NetnsLab lab;
    const auto querier = lab.addNamespace("q");
    const auto left = lab.addNamespace("l");
    const auto right = lab.addNamespace("r");
    lab.link(querier, "10.77.1.1", left, "10.77.1.2");
    lab.link(querier, "10.77.2.1", right, "10.77.2.2");
    // Creating namespaces needs rights that a build machine may not grant, so the test is skipped
    // there and does not fail.
    if (!lab.ok()) GTEST_SKIP() << "network namespaces unavailable: " << lab.error();

    // Declared outside the lambdas so that the responders live on after runIn returns; a socket
    // stays in the network namespace in which it was created.
    std::unique_ptr<FakeMdnsResponder> leftResponder, rightResponder;
    NetnsLab::runIn(left, [&] {
        leftResponder = std::make_unique<FakeMdnsResponder>(
            FakeMdnsResponder::Options{true, "", "10.77.1.2"});
        leftResponder->addDevice(announced("Left TV", 4101, "10.77.1.2"));
    });
    NetnsLab::runIn(right, [&] {
        rightResponder = std::make_unique<FakeMdnsResponder>(
            FakeMdnsResponder::Options{true, "", "10.77.2.2"});
        // The 200 ms delay makes the right device answer second, which fixes the order that is
        // compared below.
        auto device = announced("Right TV", 4101, "10.77.2.2", 200ms);
        device.withAddressRecord = false;
        rightResponder->addDevice(device);
    });

    std::vector<DeviceInfo> devices;
    NetnsLab::runIn(querier, [&] {
        DiscoveryOptions options;
        options.timeout = 1500ms;
        devices = discoverDevices(options);
    });

    ASSERT_EQ(names(devices), (std::vector<std::string>{"Left TV", "Right TV"}));
    EXPECT_EQ(devices[0].host, "10.77.1.2");
    // No A record: the address the answer came from.
    EXPECT_EQ(devices[1].host, "10.77.2.2");
    leftResponder.reset();
    rightResponder.reset();
}

TEST(CastDiscoveryTest, NoUsableInterfaceGivesAnEmptyListAtOnce) {
    NetnsLab lab;
    const auto lonely = lab.addNamespace("n");
    if (!lab.ok()) GTEST_SKIP() << "network namespaces unavailable: " << lab.error();
    // Starts with one entry, so that an empty list at the end can only come from the assignment in
    // the lambda.
    std::vector<DeviceInfo> devices{DeviceInfo{}};
    const auto start = std::chrono::steady_clock::now();
    NetnsLab::runIn(lonely, [&] {
        DiscoveryOptions options;
        options.timeout = 5s;
        devices = discoverDevices(options);
    });
    EXPECT_TRUE(devices.empty());
    // The bound lies far below the 5 second time-out: the search must notice that it has nowhere
    // to send and return without waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace welmo::cast
