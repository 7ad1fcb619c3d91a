/*
 * Exercises the cast channel against a fake receiver: connecting, heartbeats, loss, reconnection,
 * giving up and bad input. The device under test works in the background, so tests change the
 * receiver's behaviour and then poll the recorder or the receiver until the effect shows. The
 * recorder keeps the statuses the device reports, while the receiver keeps the messages and
 * connections it got, so both ends of the channel can be compared. Shortened timings let a loss
 * and its retries play out within seconds.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/fakecast/FakeCastReceiver.h"
#include "support/fakecast/StatusRecorder.h"
#include "support/fakecast/TinyHttpServer.h"
#include "welmo/media/casting/CastException.h"
#include "welmo/media/casting/cast/CastClient.h"
#include "welmo/media/casting/cast/CastProtocol.h"
#include "welmo/utils/Logging.h"

namespace welmo::cast {
namespace {

using fakecast::FakeCastReceiver;
using fakecast::StatusRecorder;
using namespace std::chrono_literals;

// Short enough for tests; the proportions of the real ones.
ChannelTimings quick() {
    // The loss limit spans four heartbeat intervals, 400 ms against 100 ms, so one late answer
    // does not count as a loss.
    ChannelTimings t;
    t.heartbeatInterval = 100ms;
    t.lostAfter = 400ms;
    t.reconnectTries = 3;
    t.reconnectDelay = 50ms;
    return t;
}

class CastChannelTest : public ::testing::Test {
protected:
    // The recorder is attached before the caller can connect, so the first CONNECTING status is
    // not missed.
    std::unique_ptr<CastDevice> device(const DeviceInfo& info, ChannelTimings timings = quick()) {
        auto d = std::make_unique<CastDevice>(info, timings);
        recorder.attach(*d);
        return d;
    }

    // Counts every report since the device was attached, so after a first connect a reconnection
    // is awaited as the second CONNECTED.
    bool waitForCount(const std::string& status, int n, std::chrono::milliseconds timeout = 5s) {
        return FakeCastReceiver::waitFor([&] { return recorder.count(status) >= n; }, timeout);
    }

    // Belongs to the fixture and therefore outlives the devices, which are locals of the tests and
    // may report until they are destroyed.
    StatusRecorder recorder;
};

TEST_F(CastChannelTest, ConnectOpensTheChannelAndWaitsForTheReceiversStatus) {
    FakeCastReceiver receiver;
    // Declared after the receiver, so the device is destroyed first, while its peer still exists.
    auto d = device(receiver.deviceInfo());
    EXPECT_FALSE(d->localAddress());
    d->connect(5s);

    EXPECT_EQ(recorder.connection(), (std::vector<std::string>{"CONNECTING", "CONNECTED"}));
    // The address the device reaches this computer on.
    EXPECT_EQ(d->localAddress(), "127.0.0.1");
    // Exactly one receiver status must be there as soon as connect returns, without further
    // waiting: connect blocks until it has arrived.
    ASSERT_EQ(recorder.receiver().size(), 1u);
    EXPECT_EQ(recorder.receiver()[0].volumeLevel, 1.0);
    EXPECT_EQ(recorder.receiver()[0].volumeMuted, false);
    EXPECT_FALSE(recorder.receiver()[0].appId.has_value());
    const auto first = receiver.received();
    // The order matters: CONNECT opens the virtual connection and has to come before the status
    // request.
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[0].ns, NS_CONNECTION);
    EXPECT_EQ(first[0].payload["type"], "CONNECT");
    EXPECT_EQ(first[0].destinationId, "receiver-0");
    EXPECT_EQ(first[1].payload["type"], "GET_STATUS");

    d->disconnect();
    EXPECT_EQ(recorder.connection().back(), "DISCONNECTED");
    EXPECT_TRUE(FakeCastReceiver::waitFor([&] { return receiver.openConnections() == 0; }));
    EXPECT_EQ(receiver.received(NS_CONNECTION, "CLOSE").size(), 1u);
    std::this_thread::sleep_for(200ms);  // long enough for a (wrong) reconnection to show
    EXPECT_EQ(receiver.connectionsAccepted(), 1);
}

TEST_F(CastChannelTest, HeartbeatPingsAndAnswersPings) {
    FakeCastReceiver receiver;
    auto d = device(receiver.deviceInfo());
    d->connect(5s);
    receiver.sendPing();
    EXPECT_TRUE(FakeCastReceiver::waitFor([&] { return !receiver.received(NS_HEARTBEAT, "PONG").empty(); }));
    // Three pings show that the heartbeat repeats and is not sent just once on connecting.
    EXPECT_TRUE(FakeCastReceiver::waitFor([&] { return receiver.received(NS_HEARTBEAT, "PING").size() >= 3; }));
    EXPECT_EQ(recorder.count("LOST"), 0);
}

// Failures while connecting raise CastException naming the device and what failed, and report FAILED.
TEST_F(CastChannelTest, ConnectFailuresRaiseAndReportFailed) {
    fakecast::TinyHttpServer plainHttp;  // speaks no TLS
    std::uint16_t closedPort = 0;
    {
        // The receiver lives only long enough to obtain a port; after the block nothing listens
        // there and a connection is refused.
        FakeCastReceiver gone;
        closedPort = gone.port();
    }
    fakecast::FakeCastOptions slow;
    // Far beyond the 500 ms that connect is given below, so the deadline decides the outcome.
    slow.readinessDelay = 3s;
    FakeCastReceiver slowReceiver(slow);
    FakeCastReceiver leaving;  // accepts, then hangs up before TLS
    leaving.setRefuseConnections(true);
    // Cuts off the scheme, the loopback host and the colon, 7 + 9 + 1 = 17 characters, which
    // leaves the port number.
    const auto httpPort = static_cast<std::uint16_t>(std::stoi(plainHttp.url("").substr(17)));

    struct Case {
        const char* name;
        std::string host;
        std::uint16_t port;
        const char* reported;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"refused", "127.0.0.1", closedPort, "FAILED", "refused"},
        {"no TLS", "127.0.0.1", httpPort, "FAILED", "TLS"},
        {"gone while connecting", "127.0.0.1", leaving.port(), "FAILED", "TLS"},
        {"not ready in time", "127.0.0.1", slowReceiver.port(), "FAILED", "did not get ready within 0.5 s"},
        {"no address", "no.such.host", 8009, "FAILED_RESOLVE", "resolve"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A recorder for each case keeps the statuses of the earlier cases out of the check at the
        // end.
        StatusRecorder statuses;
        DeviceInfo info;
        info.friendlyName = "Den";
        info.host = c.host;
        info.port = c.port;
        CastDevice d(info, quick());
        statuses.attach(d);
        try {
            d.connect(500ms);
            ADD_FAILURE() << "connect did not raise";
        } catch (const CastException& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find("'Den'"), std::string::npos) << message;
            EXPECT_NE(message.find(c.says), std::string::npos) << message;
        }
        ASSERT_FALSE(statuses.connection().empty());
        // Only the last status is compared, since CONNECTING may come before it; a host that
        // cannot be resolved has a status of its own.
        EXPECT_EQ(statuses.connection().back(), c.reported);
    }
}

TEST_F(CastChannelTest, ADroppedConnectionIsLostThenReconnectedWithItsMediaSession) {
    fakecast::TinyHttpServer http;
    http.serve("/movie.mp4", "movie", "video/mp4");
    FakeCastReceiver receiver;
    auto d = device(receiver.deviceInfo());
    d->connect(5s);
    LoadRequest request;
    request.contentUrl = http.url("/movie.mp4");
    request.title = "Up";
    d->load(request, 5s);
    // Remembered so that the reconnected channel can be shown to rejoin this session rather than
    // start a new one.
    const auto session = receiver.player().mediaSessionId;

    receiver.dropConnections();
    ASSERT_TRUE(waitForCount("CONNECTED", 2));
    EXPECT_EQ(recorder.connection(), (std::vector<std::string>{"CONNECTING", "CONNECTED", "LOST", "CONNECTED"}));
    // CONNECTED can be reported before the media status has arrived, so the session is polled for
    // separately.
    ASSERT_TRUE(FakeCastReceiver::waitFor([&] {
        auto last = recorder.lastMedia();
        return receiver.connectionsAccepted() == 2 && last && last->mediaSessionId == session;
    }));
    EXPECT_EQ(recorder.lastMedia()->title, "Up");
    // A command that reaches the player proves that the session is under control again, not merely
    // reported.
    d->pause();
    EXPECT_TRUE(FakeCastReceiver::waitFor([&] { return receiver.player().playerState == "PAUSED"; }));
}

TEST_F(CastChannelTest, AMediaSessionThatEndedWhileLostIsReportedEndedOnReconnection) {
    fakecast::TinyHttpServer http;
    http.serve("/movie.mp4", "movie", "video/mp4");
    FakeCastReceiver receiver;
    auto d = device(receiver.deviceInfo());
    d->connect(5s);
    LoadRequest request;
    request.contentUrl = http.url("/movie.mp4");
    d->load(request, 5s);

    receiver.dropConnections();
    // Stopped after the drop, so the old connection is no longer there to carry the news; the
    // device has to learn it from the new one.
    receiver.stopApp();
    ASSERT_TRUE(waitForCount("CONNECTED", 2));
    ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return recorder.lastPlayerStateIs(CastPlayerState::Idle); }));
    EXPECT_FALSE(recorder.lastMedia()->mediaSessionId.has_value());
}

TEST_F(CastChannelTest, SilenceCountsAsLossButAnsweredPingsKeepTheChannel) {
    FakeCastReceiver receiver;
    auto d = device(receiver.deviceInfo());
    d->connect(5s);
    // Pings answered for longer than lostAfter, counted by the pings themselves: a slow
    // machine makes the wait longer, never shorter.
    const auto pings = [&] { return receiver.received(NS_HEARTBEAT, "PING").size(); };
    // 400 ms / 100 ms gives 4 intervals, and 2 more make sure the limit has passed: six pings
    // beyond those already received.
    const std::size_t enough = pings() + quick().lostAfter / quick().heartbeatInterval + 2;
    ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return pings() >= enough; }));
    EXPECT_EQ(recorder.count("LOST"), 0);

    receiver.setAnswerPings(false);
    ASSERT_TRUE(waitForCount("LOST", 1));
    // Answers resume so that the next connection can last; a receiver that stays silent would be
    // lost again.
    receiver.setAnswerPings(true);
    ASSERT_TRUE(waitForCount("CONNECTED", 2));
    EXPECT_EQ(recorder.connection().back(), "CONNECTED");
    // At least two, since a slow run may need more than one attempt before the channel holds.
    EXPECT_GE(receiver.connectionsAccepted(), 2);
}

TEST_F(CastChannelTest, ReconnectionGivesUpAfterItsTries) {
    FakeCastReceiver receiver;
    auto d = device(receiver.deviceInfo());
    d->connect(5s);
    // Set before the drop, so that no reconnection attempt can slip through.
    receiver.setRefuseConnections(true);
    receiver.dropConnections();
    ASSERT_TRUE(waitForCount("FAILED", 1));
    EXPECT_EQ(recorder.connection(), (std::vector<std::string>{"CONNECTING", "CONNECTED", "LOST", "FAILED"}));
    // rfind with position 0 tests for a prefix; the rest of the reason comes from the TLS failure
    // and is left open.
    EXPECT_EQ(recorder.connectionStatuses().back().reason.rfind("gave up after 3 reconnection attempts: the TLS", 0), 0u)
        << recorder.connectionStatuses().back().reason;
    // Refused connections are counted too, as the receiver accepts them before hanging up: 1 + 3 =
    // 4.
    EXPECT_EQ(receiver.connectionsAccepted(), 1 + quick().reconnectTries);
    // Nothing left to control; nothing sent, nothing raised.
    d->play();
    d->setVolume(0.1);
    d->disconnect();
}

// A device that goes quiet (a TV switched off at the wall, a network that drops it) is lost, tried
// again and then given up: the last status is FAILED and says why.
TEST_F(CastChannelTest, GivingUpSaysWhyAndEndsFailed) {
    FakeCastReceiver receiver;
    auto d = device(receiver.deviceInfo());
    d->connect(5s);
    receiver.setAnswerPings(false);
    // New connections are still accepted but get no status for 30 s, so each retry also ends in
    // silence.
    receiver.setReadinessDelay(30s);
    ASSERT_TRUE(waitForCount("FAILED", 1, 10s));
    EXPECT_EQ(recorder.connection(), (std::vector<std::string>{"CONNECTING", "CONNECTED", "LOST", "FAILED"}));
    const auto statuses = recorder.connectionStatuses();
    // Index 2 is the LOST status, behind CONNECTING and CONNECTED; the 400 ms limit appears as 0.4
    // s.
    EXPECT_EQ(statuses[2].reason, "no answer for 0.4 s");
    EXPECT_EQ(statuses.back().state, CastConnectionState::Failed);
    EXPECT_EQ(statuses.back().reason, "gave up after 3 reconnection attempts: no answer for 0.4 s");
    EXPECT_EQ(receiver.connectionsAccepted(), 1 + quick().reconnectTries);
    d->disconnect();
    // Disconnecting after the device has given up adds no DISCONNECTED, so the failure stays the
    // final status.
    EXPECT_EQ(recorder.connection().back(), "FAILED");
}

TEST_F(CastChannelTest, MalformedFramesAreDroppedAndTheChannelGoesOn) {
    FakeCastReceiver receiver;
    auto d = device(receiver.deviceInfo());
    d->connect(5s);
    receiver.sendMalformedFrames();
    // The volume change has to travel to the receiver and back as a status, which shows that the
    // channel still works in both directions after the bad frames.
    d->setVolume(0.3);
    ASSERT_TRUE(FakeCastReceiver::waitFor([&] {
        auto last = recorder.lastReceiver();
        return last && last->volumeLevel == 0.3;
    }));
    EXPECT_EQ(recorder.count("LOST"), 0);
    EXPECT_EQ(receiver.connectionsAccepted(), 1);
}

TEST_F(CastChannelTest, AnOversizedMessageClosesTheConnectionWithAnErrorLine) {
    // The process id in the name keeps test processes that run at the same time from sharing a
    // log.
    const auto logFile = std::filesystem::temp_directory_path() /
                         ("welmo-oversized-" + std::to_string(::getpid()) + ".log");
    logging::configure(logFile, false);
    FakeCastReceiver receiver;
    auto d = device(receiver.deviceInfo());
    d->connect(5s);
    receiver.sendOversizedFrame();
    ASSERT_TRUE(waitForCount("LOST", 1));
    ASSERT_TRUE(waitForCount("CONNECTED", 2));
    EXPECT_EQ(receiver.connectionsAccepted(), 2);
    // The device goes first, so it logs nothing more once logging is reset and the file is read.
    d.reset();
    logging::reset();

    std::ifstream in(logFile);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove(logFile);
    EXPECT_NE(text.str().find("][ERROR   ]["), std::string::npos) << text.str();
    // The frame exceeds the limit of 65536 bytes by a single byte, which pins the boundary
    // exactly.
    EXPECT_NE(text.str().find("65537 bytes is larger than 65536 bytes"), std::string::npos) << text.str();
}

}  // namespace
}  // namespace welmo::cast
