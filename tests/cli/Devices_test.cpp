/*
 * Runs the built command-line program's devices command as a child process against fake mDNS
 * responders and checks its exact output and exit status. A test announces its devices on a
 * responder bound to a port of its own, hands that port to the program as the discovery target,
 * and compares the tab-separated lines printed when the search time is over. The profile test adds
 * a fake receiver that serves device information over its own port and a home folder with a
 * settings file. The multicast test passes no target and instead puts the responder and the
 * program into two linked network namespaces.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/MediaFixtures.h"
#include "support/Process.h"
#include "support/fakecast/FakeCastReceiver.h"
#include "support/fakecast/FakeMdnsResponder.h"
#include "support/fakecast/NetnsLab.h"
#include "welmo/media/session/ReceiverTable.h"

namespace welmo {
namespace {

using namespace std::chrono_literals;
using fakecast::AnnouncedDevice;
using fakecast::FakeMdnsResponder;

const std::string CLI = std::string(WELMO_BINARY_DIR) + "/src/welmo/welmo-cli";

// Runs the program to its end and returns its output and exit status. The empty home is static, so
// calls that pass no home share one folder for the whole test process; a test that needs settings
// passes its own.
test::ProcessResult runCli(std::vector<std::string> args, const std::filesystem::path& home = {}) {
    static const test::TempDir emptyHome;
    test::ProcessOptions options;
    options.args = std::move(args);
    // The devices' settings of the test's own home, not the user's.
    options.env["HOME"] = (home.empty() ? emptyHome.path() : home).string();
    // Far longer than the one second a search is given here, so reaching it means the program
    // hangs.
    options.timeout = 20s;
    return test::runProcess(CLI, options);
}

// Keeps the search off the real network by aiming it at the responder's loopback port. The seconds
// stay a string because they go to the command line unchanged, fractions included.
test::ProcessResult devices(const FakeMdnsResponder& responder, const std::string& seconds = "1") {
    return runCli({"devices", "--discovery-target", "127.0.0.1:" + std::to_string(responder.port()),
                   "--discovery-timeout", seconds});
}

// Builds an announcement on loopback. Callers change the address or the answer delay afterwards
// where a test needs it, before handing the device to a responder.
AnnouncedDevice device(std::string name, std::string model, std::uint32_t capabilities, std::string uuid) {
    AnnouncedDevice d;
    d.friendlyName = std::move(name);
    d.modelName = std::move(model);
    d.capabilities = capabilities;
    d.uuid = std::move(uuid);
    d.address = "127.0.0.1";
    d.port = 8009;
    return d;
}

TEST(DevicesTest, ListsNameModelAndVideoSupportInAnswerOrder) {
    FakeMdnsResponder responder{FakeMdnsResponder::Options{}};
    responder.addDevice(device("Living Room", "Chromecast Ultra", 4101, "11111111111111111111111111111111"));
    auto speaker = device("Kitchen", "Google Home", cast::DeviceInfo::CAPABILITY_AUDIO_OUT,
                          "22222222222222222222222222222222");
    // The delays of 0, 150 and 300 ms fix the order of the answers, which the expected output
    // depends on; all three fall within the one second of the search.
    speaker.answerDelay = 150ms;
    responder.addDevice(speaker);
    // 4101 has bit 5 clear, so the flag adds 32 and gives 4133. The other bits equal those of the
    // Living Room device, which plays video, so bit 5 or the model name must be what makes this
    // one print "no".
    auto group = device("Whole House", "Google Cast Group", 4101 | (1u << 5), "33333333333333333333333333333333");
    group.answerDelay = 300ms;
    responder.addDevice(group);

    const auto result = devices(responder);
    ASSERT_EQ(result.exitCode, 0) << result.describe();
    // The whole output is compared, so the tabs, the order and the missing profile field of
    // devices that play no video are all part of the format.
    EXPECT_EQ(result.out,
              "Living Room\tmodel: Chromecast Ultra\tplays video: yes\tprofile: table row 4k-stick\n"
              "Kitchen\tmodel: Google Home\tplays video: no\n"
              "Whole House\tmodel: Google Cast Group\tplays video: no\n");
    EXPECT_EQ(result.err, "");
}

// Where each profile comes from: the device information where the mDNS name is shared, and the
// user's setting before anything the device tells.
TEST(DevicesTest, TellsWhereEachProfileComesFrom) {
    // The model names as the table has them: one that several rows share, one of a single row.
    const ReceiverTable table = ReceiverTable::load(std::filesystem::path(WELMO_BINARY_DIR) / "assets" / "receivers.json");
    const std::string shared = table.rows().front().models.front();
    // The first row's first model name has to stand in several rows; otherwise the table alone
    // would settle the profile and the device information would not be needed.
    ASSERT_GT(table.rowsFor(shared).size(), 1u);
    const auto& rows = table.rows();
    const auto row = std::find_if(rows.begin(), rows.end(), [](const ReceiverModel& r) { return r.id == "4k-stick"; });
    ASSERT_NE(row, rows.end());
    const std::string unique = row->models.front();
    FakeMdnsResponder responder{FakeMdnsResponder::Options{}};
    fakecast::FakeCastReceiver::Options options;
    options.friendlyName = "Study";
    // The announcement carries the ambiguous name while the device information carries the one of
    // the 4k-stick row, so the expected row can only be reached through the latter.
    options.modelName = shared;
    options.deviceInformation = fakecast::FakeCastReceiver::deviceInformationOf("Study", unique);
    fakecast::FakeCastReceiver study(options);
    responder.addDevice(fakecast::announcementOf(study));
    responder.addDevice(device("Den", unique, 4101, "44444444444444444444444444444444"));
    test::TempDir home;
    std::filesystem::create_directories(home / ".config/welmo");
    // Settings are keyed by the friendly name. Den announces a model that the table knows, yet the
    // setting has to win; the refused codec shows up as a learned conversion although it is also
    // listed under plays.
    test::writeFile(home / ".config/welmo/settings.json",
                    R"({"devices": {"Den": {"profile": "custom", "plays": ["hevc", "ac3"], "refused": ["hevc"]}}})");
    const auto result = runCli({"devices", "--discovery-target", "127.0.0.1:" + std::to_string(responder.port()),
                                "--discovery-timeout", "1", "--device-information-port",
                                std::to_string(study.informationPort())},
                               home.path());
    ASSERT_EQ(result.exitCode, 0) << result.describe();
    EXPECT_EQ(result.out,
              "Study\tmodel: " + shared + "\tplays video: yes\tprofile: device information (table row 4k-stick)\n" +
                  "Den\tmodel: " + unique + "\tplays video: yes\tprofile: setting (plays hevc,ac3), learned: converts hevc\n");
}

TEST(DevicesTest, SaysSoWhenNothingAnswers) {
    FakeMdnsResponder responder{FakeMdnsResponder::Options{}};
    const auto result = devices(responder, "0.5");
    ASSERT_EQ(result.exitCode, 0) << result.describe();
    EXPECT_EQ(result.out, "No Cast devices found.\n");
    // An empty result would also come from a program that never searched, so at least one query
    // must have arrived.
    EXPECT_GE(responder.queriesReceived(), 1);
}

TEST(DevicesTest, RefusesAMalformedTarget) {
    // In turn: no port, port zero, a port above 65535, and no host. Each is a usage error, status
    // 2, with nothing on standard output.
    for (const char* target : {"127.0.0.1", "127.0.0.1:0", "127.0.0.1:70000", ":5353"}) {
        SCOPED_TRACE(target);
        const auto result = runCli({"devices", "--discovery-target", target});
        EXPECT_EQ(result.exitCode, 2) << result.describe();
        EXPECT_EQ(result.out, "");
    }
}

// Without a target the search goes to the mDNS group: a namespace of the test with a responder
// behind a veth link, and the command run inside the querier's namespace.
TEST(DevicesTest, SearchesOverMulticastByDefault) {
    fakecast::NetnsLab lab;
    const auto querier = lab.addNamespace("cq");
    const auto tv = lab.addNamespace("ct");
    lab.link(querier, "10.78.1.1", tv, "10.78.1.2");
    if (!lab.ok()) {
        GTEST_SKIP() << "network namespaces unavailable: " << lab.error();
    }
    std::unique_ptr<FakeMdnsResponder> responder;
    // A socket belongs to the network namespace it is opened in, so the responder has to be
    // constructed inside the TV's namespace.
    fakecast::NetnsLab::runIn(tv, [&] {
        responder = std::make_unique<FakeMdnsResponder>(FakeMdnsResponder::Options{true, "", "10.78.1.2"});
        auto announced = device("Bedroom", "Chromecast", 4101, "44444444444444444444444444444444");
        // Replaces the loopback address set by the helper, which inside the querier's namespace
        // would mean the querier itself.
        announced.address = "10.78.1.2";
        responder->addDevice(announced);
    });
    test::ProcessOptions options;
    options.args = {"netns", "exec", querier, CLI, "devices", "--discovery-timeout", "1"};
    options.timeout = 20s;
    const auto result = test::runProcess("/usr/sbin/ip", options);
    EXPECT_EQ(result.exitCode, 0) << result.describe();
    // Three table rows share this model name and no device information is at hand, so the safe
    // profile is chosen and the reason names the rows.
    EXPECT_EQ(result.out, "Bedroom\tmodel: Chromecast\tplays video: yes\tprofile: safe: model 'Chromecast' is shared by "
                          "stick-1,stick-3,tv-stick-4k\n");
    // Ends the responder while the lab that holds its namespace still exists.
    responder.reset();
}

}  // namespace
}  // namespace welmo
