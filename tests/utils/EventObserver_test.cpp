/*
 * Tests how EventObserver keeps its listeners and passes events to them: order, replacement,
 * removal, errors and changes made from inside a callback. Listeners are identified by address, so
 * a Recorder or a plain int can serve as the key, while the callback registered with it does the
 * work.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "welmo/utils/EventObserver.h"

namespace welmo {
namespace {

struct Event {
    int value = 0;
};

struct Recorder {
    std::vector<std::string>* calls;
    std::string name;
    // The callback keeps `this`, so the Recorder must outlive its use by the observer. Name A, tag
    // 2 and value 7 give "A2:7".
    EventObserver<Event>::Callback callback(const std::string& tag) {
        return [this, tag](const Event& e) { calls->push_back(name + tag + ":" + std::to_string(e.value)); };
    }
};

TEST(EventObserver, NotifiesInFirstRegistrationOrder) {
    std::vector<std::string> calls;
    Recorder a{&calls, "A"}, b{&calls, "B"};
    EventObserver<Event> observer;
    observer.notify(Event{0});  // empty registry: nothing happens
    observer.registerListener(&a, a.callback("1"));
    observer.registerListener(&b, b.callback("1"));
    // Registering `a` again replaces its callback but keeps its first place, so A2 comes before B1
    // and the size stays 2.
    observer.registerListener(&a, a.callback("2"));
    observer.notify(Event{7});
    EXPECT_EQ(calls, (std::vector<std::string>{"A2:7", "B1:7"}));
    EXPECT_EQ(observer.size(), 2u);
}

TEST(EventObserver, UnregisterStopsEventsAndIgnoresStrangers) {
    std::vector<std::string> calls;
    Recorder a{&calls, "A"}, b{&calls, "B"}, stranger{&calls, "S"};
    EventObserver<Event> observer;
    observer.registerListener(&a, a.callback(""));
    observer.registerListener(&b, b.callback(""));
    observer.unregisterListener(&stranger);
    observer.unregisterListener(&a);
    observer.notify(Event{1});
    EXPECT_EQ(calls, (std::vector<std::string>{"B:1"}));
    EXPECT_FALSE(observer.isRegistered(&a));
    // Coming back after leaving puts the listener last.
    observer.registerListener(&a, a.callback(""));
    calls.clear();
    observer.notify(Event{2});
    EXPECT_EQ(calls, (std::vector<std::string>{"B:2", "A:2"}));
}

TEST(EventObserver, EveryListenerGetsTheSameObject) {
    EventObserver<Event> observer;
    int first = 0, second = 0;
    std::vector<const Event*> seen;
    observer.registerListener(&first, [&](const Event& e) { seen.push_back(&e); });
    observer.registerListener(&second, [&](const Event& e) { seen.push_back(&e); });
    // A named object, so that its address can be compared with what both callbacks received.
    const Event live{3};
    observer.notify(live);
    EXPECT_EQ(seen, (std::vector<const Event*>{&live, &live}));
}

TEST(EventObserver, AnErrorStopsTheNotificationAndReachesTheCaller) {
    EventObserver<Event> observer;
    int a = 0, b = 0;
    bool secondCalled = false;
    // Registered first, so its throw comes before `b` has had its turn.
    observer.registerListener(&a, [](const Event&) { throw std::runtime_error("boom"); });
    observer.registerListener(&b, [&](const Event&) { secondCalled = true; });
    EXPECT_THROW(observer.notify(Event{}), std::runtime_error);
    EXPECT_FALSE(secondCalled);
}

TEST(EventObserver, ACallbackMayChangeTheRegistry) {
    EventObserver<Event> observer;
    int a = 0, b = 0;
    int bCalls = 0;
    observer.registerListener(&a, [&](const Event&) { observer.unregisterListener(&b); });
    observer.registerListener(&b, [&](const Event&) { ++bCalls; });
    observer.notify(Event{});  // b still runs from the snapshot taken before the change
    // `b` is no longer registered, so its count stays 1.
    observer.notify(Event{});
    EXPECT_EQ(bCalls, 1);
}

TEST(EventObserver, LogsUnderItsOwnName) {
    EventObserver<Event> observer;
    // rfind() with position 0 matches only at the start, so a result of 0 means that the name
    // begins with this prefix.
    EXPECT_EQ(observer.loggerName().rfind("EventObserver:(0x", 0), 0u) << observer.loggerName();
}

}  // namespace
}  // namespace welmo
