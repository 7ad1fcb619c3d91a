/*
 * Exercises the service that holds the current interface and cast state and passes changes on to
 * listeners. A dispatch is either queued on the interface scheduler or, on request, carried out
 * before the call returns. Cast notifications come from a foreign thread and take effect in the
 * interface thread, where each produces one interface event, even if the state stays the same. The
 * fixture collects the events in `received` and the log lines in `logs`, and the tests compare
 * both with what the service reports.
 */
#include "welmo/interface/qt5/service/UiStateService.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "support/LogCapture.h"
#include "support/qt/QtTestApp.h"
#include "welmo/interface/qt5/service/InterfaceScheduler.h"
#include "welmo/utils/Logging.h"

namespace welmo {
namespace {

using test::LogCapture;

class UiStateServiceTest : public test::QtTest {
protected:
    void SetUp() override {
        test::QtTest::SetUp();
        scheduler = std::make_unique<InterfaceScheduler>();
        // The service is given references to the scheduler and both observers, so these have to
        // exist first and outlive it. The observers are plain members declared ahead of it.
        service = std::make_unique<UiStateService>(*scheduler, uiEventObserver, castEventObserver);
        uiEventObserver.registerListener(this, [this](const UiEvent& event) { received.push_back(event); });
        logs = std::make_unique<LogCapture>(*service);
    }

    void TearDown() override {
        // The log capture is attached to the service and is released before it; the service in
        // turn goes before its scheduler.
        logs.reset();
        service.reset();
        scheduler.reset();
    }

    // Notifies from a thread of its own, as the cast client does, and waits for the event.
    void castEvent(const CastState& state) {
        // Counts from the events already received, so the helper works in the middle of a test. It
        // waits for exactly one more, as one notification must lead to one event.
        const auto before = received.size();
        std::thread([&] { castEventObserver.notify(state); }).join();
        ASSERT_TRUE(test::processEventsUntil([&] { return received.size() == before + 1; }));
    }

    UiEventObserver uiEventObserver;
    CastEventObserver castEventObserver;
    std::unique_ptr<InterfaceScheduler> scheduler;
    std::unique_ptr<UiStateService> service;
    std::unique_ptr<LogCapture> logs;
    std::vector<UiEvent> received;
};

TEST_F(UiStateServiceTest, AsynchronousDispatchTakesEffectWhenTheSchedulerRunsIt) {
    const UiEvent probing{UiState::VideoProbe, Progress{false, {}, {}}};
    // The join guarantees that the dispatch call has finished, and this thread has not run its
    // event loop since. The two checks that follow therefore see the queued state without a race.
    std::thread([&] { service->dispatch(probing); }).join();
    EXPECT_EQ(service->uiEvent(), UiEvent{});
    EXPECT_TRUE(received.empty());

    ASSERT_TRUE(test::processEventsUntil([&] { return !received.empty(); }));
    EXPECT_EQ(service->uiEvent(), probing);
    EXPECT_EQ(received, std::vector<UiEvent>{probing});
    // No cast event has arrived, so the device and media parts show the defaults of the cast
    // state.
    EXPECT_EQ(logs->lines(), std::vector<std::string>{"UiState=VideoProbe, DeviceState=Disconnected, MediaState=Unknown"});
}

TEST_F(UiStateServiceTest, SynchronousDispatchNotifiesBeforeReturning) {
    auto cancel = std::make_shared<CancelEvent>();
    const UiEvent transcoding{UiState::AvProcessing, Progress{false, 40, cancel}};
    // With true as second argument the checks need no event loop in between: state, listeners and
    // log line are done on return.
    service->dispatch(transcoding, true);
    EXPECT_EQ(service->uiEvent(), transcoding);
    EXPECT_EQ(received, std::vector<UiEvent>{transcoding});
    EXPECT_EQ(logs->lines().size(), 1u);
}

TEST_F(UiStateServiceTest, DispatchesFromTwoThreadsKeepTheirQueueOrder) {
    service->dispatch(UiEvent{UiState::Preprocessing, {}});
    // Joining before the third dispatch fixes the order in which the calls are made. Without it
    // the worker could queue its event after Streaming.
    std::thread([&] { service->dispatch(UiEvent{UiState::Connecting, {}}); }).join();
    service->dispatch(UiEvent{UiState::Streaming, {}});
    ASSERT_TRUE(test::processEventsUntil([&] { return received.size() == 3; }));
    EXPECT_EQ(received[0].state, UiState::Preprocessing);
    EXPECT_EQ(received[1].state, UiState::Connecting);
    EXPECT_EQ(received[2].state, UiState::Streaming);
}

struct TransitionCase {
    UiState before;
    CastConnectionState connection;
    UiState after;
};

// Adds the table of cases to the common fixture, so each row runs with a service of its own.
class UiStateTransitionTest : public UiStateServiceTest, public ::testing::WithParamInterface<TransitionCase> {};

TEST_P(UiStateTransitionTest, CastEventMovesOnlyBetweenStreamingAndIdle) {
    const auto& c = GetParam();
    auto cancel = std::make_shared<CancelEvent>();
    // 12 % and a flag make this progress differ from the default one, so the checks below can tell
    // kept progress from reset progress.
    const UiEvent start{c.before, Progress{false, 12, cancel}};
    service->dispatch(start, true);
    // Drops the event of the setup dispatch, so that the single one expected below is the cast
    // event's.
    received.clear();

    CastState state;
    state.connection = c.connection;
    castEvent(state);

    // One event is due even when the state does not change, because listeners also show details of
    // the cast state.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], service->uiEvent());
    if (c.after == c.before) {
        EXPECT_EQ(service->uiEvent(), start);  // progress kept as it was
    } else {
        EXPECT_EQ(service->uiEvent(), (UiEvent{c.after, {}}));  // default progress
    }
    EXPECT_EQ(service->castState().connection, c.connection);
}

// Lost does not end streaming, while Disconnected and Failed do. From Idle, Connecting and Lost
// both lead to Streaming, but Disconnected leaves it Idle. AvProcessing and Connecting belong to a
// running workflow and stay as they are, whether the connection drops or comes up.
INSTANTIATE_TEST_SUITE_P(
    Cases, UiStateTransitionTest,
    ::testing::Values(TransitionCase{UiState::Streaming, CastConnectionState::Lost, UiState::Streaming},
                      TransitionCase{UiState::Streaming, CastConnectionState::Disconnected, UiState::Idle},
                      TransitionCase{UiState::Streaming, CastConnectionState::Failed, UiState::Idle},
                      TransitionCase{UiState::Idle, CastConnectionState::Connecting, UiState::Streaming},
                      TransitionCase{UiState::Idle, CastConnectionState::Lost, UiState::Streaming},
                      TransitionCase{UiState::Idle, CastConnectionState::Disconnected, UiState::Idle},
                      TransitionCase{UiState::AvProcessing, CastConnectionState::Disconnected, UiState::AvProcessing},
                      TransitionCase{UiState::Connecting, CastConnectionState::Connected, UiState::Connecting}));

TEST_F(UiStateServiceTest, CastEventIsCopiedAndLoggedWithCapitalisedStates) {
    CastState live;
    live.connection = CastConnectionState::Connected;
    live.deviceName = "Living Room";
    live.mediaState.playerState = CastPlayerState::Playing;
    live.mediaState.title = "clip";
    castEvent(live);

    // castEvent() has already waited for delivery, so these changes come after the service took
    // its state. If it kept a reference to the sender's object, the next two checks would see the
    // new title and connection.
    live.mediaState.title = "changed by the controller";
    live.connection = CastConnectionState::Disconnected;
    EXPECT_EQ(service->castState().mediaState.title, "clip");
    EXPECT_EQ(service->castState().connection, CastConnectionState::Connected);
    EXPECT_EQ(service->uiEvent().state, UiState::Streaming);
    EXPECT_EQ(logs->lines(), std::vector<std::string>{"UiState=Streaming, DeviceState=Connected, MediaState=Playing"});
}

}  // namespace
}  // namespace welmo
