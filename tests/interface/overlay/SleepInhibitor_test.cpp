/*
 * Feeds hand-made cast states to a SleepInhibitor and checks what it then asks for over D-Bus. The
 * tests walk down its choices: the login manager on a private system bus, a screen saver on the
 * session bus when no login manager answers, and a single log message when there is neither. The
 * fixture points the system bus address at a missing socket, so a test that wants a system bus
 * creates its own. Answers come in their own time, so the tests poll with eventually() before they
 * check.
 */
#include "welmo/interface/overlay/inhibit/SleepInhibitor.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include "support/DbusSession.h"
#include "support/LoginManager.h"
#include "support/LogCapture.h"
#include "support/Process.h"

namespace welmo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using test::FakeLoginManager;
using test::PrivateSystemBus;

// A desktop screen saver's inhibitor on the session bus.
class FakeScreenSaver {
public:
    // The event loop starts last, after both methods are registered, so that no call is handled by
    // a half-built object.
    FakeScreenSaver() : _bus(sdbus::createSessionBusConnection("org.freedesktop.ScreenSaver")) {
        _object = sdbus::createObject(*_bus, "/org/freedesktop/ScreenSaver");
        _object->registerMethod("Inhibit")
            .onInterface("org.freedesktop.ScreenSaver")
            .implementedAs([this](const std::string& who, const std::string& why) {
                // Handlers run on the event loop's thread while the test reads calls() on its own,
                // hence the lock.
                std::lock_guard lock(_mutex);
                _calls.push_back("Inhibit " + who + "|" + why);
                // A fixed cookie, so that "UnInhibit 42" proves the inhibitor gave back the very
                // one it got.
                return std::uint32_t{42};
            });
        _object->registerMethod("UnInhibit")
            .onInterface("org.freedesktop.ScreenSaver")
            .implementedAs([this](std::uint32_t cookie) {
                std::lock_guard lock(_mutex);
                _calls.push_back("UnInhibit " + std::to_string(cookie));
            });
        _object->finishRegistration();
        _bus->enterEventLoopAsync();
    }
    // Stops the handlers before the members they use through `this` are destroyed.
    ~FakeScreenSaver() { _bus->leaveEventLoop(); }

    std::vector<std::string> calls() const {
        std::lock_guard lock(_mutex);
        return _calls;
    }

private:
    // Declared before _object, so that the object is destroyed while its connection still exists.
    std::unique_ptr<sdbus::IConnection> _bus;
    std::unique_ptr<sdbus::IObject> _object;
    mutable std::mutex _mutex;
    std::vector<std::string> _calls;
};

// Checks at once, then every 20 ms: 250 rounds give up after about 5 seconds. It returns false
// instead of failing, so the caller must assert the result.
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 250; ++i) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

CastState playingOn(const std::string& device, CastPlayerState player = CastPlayerState::Playing) {
    CastState state;
    state.connection = CastConnectionState::Connected;
    state.deviceName = device;
    state.mediaState.playerState = player;
    return state;
}

// The stream has ended but the connection stays up, unlike a default CastState, where the
// connection is gone too.
CastState idleOn(const std::string& device) {
    CastState state = playingOn(device, CastPlayerState::Unknown);
    state.mediaState.idleReason = "FINISHED";
    return state;
}

class SleepInhibitorTest : public ::testing::Test {
protected:
    SleepInhibitorTest() { ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1); }
    test::DbusSession session;
};

TEST_F(SleepInhibitorTest, TheLoginManagerHoldsTheLockWhileAStreamPlays) {
    PrivateSystemBus system;
    FakeLoginManager login;
    SleepInhibitor inhibitor("Welmo");
    inhibitor.onCastEvent(playingOn("Living Room"));
    ASSERT_TRUE(eventually([&] { return inhibitor.held(); }));
    EXPECT_THAT(login.calls(), ElementsAre("sleep:idle|Welmo|Casting to Living Room|block"));
    EXPECT_FALSE(login.released(0));
    // Paused and buffering still play; the same state again asks nothing more.
    inhibitor.onCastEvent(playingOn("Living Room", CastPlayerState::Paused));
    inhibitor.onCastEvent(playingOn("Living Room", CastPlayerState::Buffering));
    // The end of the stream must release the lock although the device is still connected.
    inhibitor.onCastEvent(idleOn("Living Room"));
    ASSERT_TRUE(eventually([&] { return login.released(0); }));
    EXPECT_FALSE(inhibitor.held());
    // Still one call after three playing states, so Paused and Buffering took no second lock.
    EXPECT_EQ(login.calls().size(), 1u);

    // Taken again for the next stream, and let go when the inhibitor goes.
    {
        SleepInhibitor again("Welmo");
        again.onCastEvent(playingOn("Den"));
        ASSERT_TRUE(eventually([&] { return login.calls().size() == 2; }));
        EXPECT_EQ(login.calls()[1], "sleep:idle|Welmo|Casting to Den|block");
    }
    EXPECT_TRUE(eventually([&] { return login.released(1); }));
}

TEST_F(SleepInhibitorTest, WithoutALoginManagerTheScreenSaverIsAsked) {
    PrivateSystemBus system;  // a system bus where nobody answers for the login manager
    FakeScreenSaver saver;
    SleepInhibitor inhibitor("Welmo");
    inhibitor.onCastEvent(playingOn("Living Room"));
    // Waits for the cookie first; the release below has to send it back.
    ASSERT_TRUE(eventually([&] { return inhibitor.held(); }));
    inhibitor.onCastEvent(CastState());  // the connection gone
    ASSERT_TRUE(eventually([&] { return saver.calls().size() == 2; }));
    EXPECT_THAT(saver.calls(), ElementsAre("Inhibit Welmo|Casting to Living Room", "UnInhibit 42"));
}

TEST_F(SleepInhibitorTest, WithNeitherItCastsOnAndSaysSoOnce) {
    SleepInhibitor inhibitor("Welmo");
    test::LogCapture log(inhibitor);
    // Two streams end and a third starts, yet the count below must be exactly one.
    for (int i = 0; i < 2; ++i) {
        inhibitor.onCastEvent(playingOn("Living Room"));
        inhibitor.onCastEvent(idleOn("Living Room"));
    }
    inhibitor.onCastEvent(playingOn("Living Room"));
    ASSERT_TRUE(eventually([&] {
        const auto lines = log.lines();
        return std::any_of(lines.begin(), lines.end(),
                           [](const std::string& line) { return line.find("Cannot keep") != std::string::npos; });
    }));
    // Withdraws the wish directly, without a cast state.
    inhibitor.want(std::nullopt);
    EXPECT_FALSE(inhibitor.held());
    EXPECT_EQ(log.count("Cannot keep the computer awake while casting: neither the login manager nor a screen saver "
                        "takes an inhibitor"),
              1);
}

}  // namespace
}  // namespace welmo
