/*
 * Plays scripted conversations against a CastSession and checks each answer, without a network:
 * the session takes a message or a call and returns a SessionOutput with the messages to send, the
 * reports and, if a load ended, how. run() carries out the Steps of a Conversation in order on one
 * new session and compares each output with what the step expects. Messages sent so far are kept
 * in a History, because a reply must carry the id of the request it answers. The last test also
 * reads payload fields directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "welmo/media/casting/cast/CastProtocol.h"
#include "welmo/media/casting/cast/CastSession.h"

namespace welmo::cast {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// What went out so far, for replies that must name a request's id.
using History = std::vector<Message>;

// One step of a conversation: a message from the receiver or a call, and what the session must
// answer. `sent` lists "destination namespace TYPE", `reported` "receiver" or "media STATE".
struct Step {
    const char* what;
    // Gets the history as it stood before this step, so it can name a request sent by an earlier
    // step but not one it causes itself.
    std::function<SessionOutput(CastSession&, const History&)> act;
    // Compared whole and in order: a missing, extra or swapped message fails the step.
    std::vector<std::string> sent;
    std::vector<std::string> reported = {};
    // Nothing: the LOAD in flight goes on; "": its media became active; else a part of the message.
    std::optional<std::string> loadEnded = std::nullopt;
    // What the receiver said of the media it refused with LOAD_FAILED; nothing for any other end.
    std::optional<LoadRefusal> refusal = std::nullopt;
};

struct Conversation {
    const char* name;
    std::vector<Step> steps;
};

// An unknown namespace comes back whole, so the failure text still shows where an unexpected
// message went.
std::string shortNamespace(const std::string& ns) {
    if (ns == NS_CONNECTION) return "connection";
    if (ns == NS_HEARTBEAT) return "heartbeat";
    if (ns == NS_RECEIVER) return "receiver";
    if (ns == NS_MEDIA) return "media";
    return ns;
}

// A payload without a type reads as "?", while one that is not valid JSON makes the parse throw
// and so fails the test.
std::string describe(const Message& m) {
    return m.destinationId + " " + shortNamespace(m.ns) + " " + json::parse(m.payload).value("type", "?");
}

std::string describe(const std::variant<ReceiverStatus, MediaStatus>& report) {
    if (std::holds_alternative<ReceiverStatus>(report)) return "receiver";
    const auto& media = std::get<MediaStatus>(report);
    return "media " + std::string(media.playerState ? toString(*media.playerState) : "-");
}

// The id of the last request of this type that went out.
std::int64_t idOf(const History& history, const std::string& type) {
    // Newest first: when the session has sent its LOAD a second time, the reply has to carry the
    // second id, not the first.
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        const json payload = json::parse(it->payload);
        if (payload.value("type", "") == type) return payload.value("requestId", std::int64_t{-1});
    }
    // Records the failure without stopping, as a fatal assertion cannot be used in a function that
    // returns a value.
    ADD_FAILURE() << "no " << type << " went out";
    return -1;
}

// An application is ready when it lists the media namespace; while it starts, the list is empty.
// The session id is built from the transport, so web-1 and web-2 differ in both ids.
json app(bool ready, const std::string& transport = "web-1") {
    return {{"appId", DEFAULT_MEDIA_RECEIVER_APP_ID},
            {"displayName", "Default Media Receiver"},
            {"sessionId", "session-of-" + transport},
            {"transportId", transport},
            {"namespaces", ready ? json::array({{{"name", NS_MEDIA}}}) : json::array()}};
}

Message fromReceiver(json payload) { return {RECEIVER_ID, SENDER_ID, NS_RECEIVER, payload.dump()}; }

// The id is fixed at 0 instead of that of a GET_STATUS or LAUNCH, so the session has to act on the
// list of applications and not on which request was answered.
Message receiverStatus(json apps) {
    return fromReceiver({{"type", "RECEIVER_STATUS"},
                         {"requestId", 0},
                         {"status", {{"volume", {{"level", 0.6}, {"muted", false}}}, {"applications", apps}}}});
}

Message fromApp(json payload, const std::string& transport = "web-1") {
    return {transport, SENDER_ID, NS_MEDIA, payload.dump()};
}

Message closeFrom(const std::string& transport) { return {transport, SENDER_ID, NS_CONNECTION, R"({"type":"CLOSE"})"}; }

// The status is a list holding one media session, which is why a test below edits status[0].
json mediaStatus(const std::string& state, std::int64_t requestId, std::int64_t session = 7) {
    return {{"type", "MEDIA_STATUS"},
            {"requestId", requestId},
            {"status", {{{"mediaSessionId", session}, {"playerState", state}, {"currentTime", 0}}}}};
}

// Steps used in several conversations.
Step incoming(const char* what, Message message, std::vector<std::string> sent, std::vector<std::string> reported,
              std::optional<std::string> loadEnded = std::nullopt) {
    // Captured by value, since the step runs after this call has returned and may be copied into
    // several conversations.
    return {what, [message](CastSession& s, const History&) { return s.onMessage(message); }, std::move(sent),
            std::move(reported), std::move(loadEnded)};
}

// What goes out depends on the state: a LAUNCH with no application listed, nothing while one is
// starting, a LOAD once joined, or a join and a LOAD when the application is ready but had closed
// its connection.
Step loadMovie(std::vector<std::string> sent) {
    return {"load", [](CastSession& s, const History&) {
                LoadRequest request;
                request.contentUrl = "http://192.0.2.1:8000/movie.mp4";
                request.title = "Movie";
                return s.load(request);
            },
            std::move(sent)};
}

Step loadReply(const std::string& state, std::vector<std::string> reported, std::optional<std::string> loadEnded) {
    // The id is looked up when the step runs, because no LOAD has been sent yet while the
    // conversation is being built.
    return {"the reply to the LOAD",
            [state](CastSession& s, const History& h) { return s.onMessage(fromApp(mediaStatus(state, idOf(h, "LOAD")))); },
            {},
            std::move(reported),
            std::move(loadEnded)};
}

const std::vector<std::string> JOIN = {"web-1 connection CONNECT", "web-1 media GET_STATUS"};
// The waiting LOAD follows in the same output, without an answer to GET_STATUS.
const std::vector<std::string> JOIN_AND_LOAD = {"web-1 connection CONNECT", "web-1 media GET_STATUS",
                                                "web-1 media LOAD"};

// Stops early only where a load should have ended and did not; other failed checks let the steps
// go on, and the caller's loop continues with its next conversation either way.
void run(const Conversation& conversation) {
    SCOPED_TRACE(conversation.name);
    CastSession session("Den");
    History history;
    for (const Step& step : conversation.steps) {
        SCOPED_TRACE(step.what);
        const SessionOutput out = step.act(session, history);
        std::vector<std::string> sent;
        for (const auto& m : out.send) {
            EXPECT_EQ(m.sourceId, SENDER_ID);
            sent.push_back(describe(m));
            history.push_back(m);
        }
        std::vector<std::string> reported;
        for (const auto& r : out.reports) reported.push_back(describe(r));
        EXPECT_EQ(sent, step.sent);
        EXPECT_EQ(reported, step.reported);
        if (!step.loadEnded) {
            // The text after << is evaluated only when the check fails, so the empty optional is
            // not read on success.
            EXPECT_FALSE(out.loadEnded) << out.loadEnded->message;
            continue;
        }
        ASSERT_TRUE(out.loadEnded);
        const std::string& message = out.loadEnded->message;
        // An empty text has to be compared exactly: find("") succeeds in any message and would let
        // a failed load pass as a good one.
        if (step.loadEnded->empty()) {
            EXPECT_EQ(message, "");
        } else {
            EXPECT_NE(message.find(*step.loadEnded), std::string::npos) << message;
        }
        EXPECT_EQ(out.loadEnded->refusal.has_value(), step.refusal.has_value());
        if (out.loadEnded->refusal && step.refusal) {
            EXPECT_EQ(out.loadEnded->refusal->detailedErrorCode, step.refusal->detailedErrorCode);
            EXPECT_EQ(out.loadEnded->refusal->reason, step.refusal->reason);
        }
    }
}

// The session holds a LOAD back until the application lists the media namespace. In the first
// conversation LAUNCH is sent, two statuses without namespaces cause nothing, and the ready one
// brings CONNECT, GET_STATUS and LOAD together. In the third, web-1 closes before it has answered
// anything: the load stays alive, and the next ready status makes the session join and send the
// LOAD again.
TEST(CastSessionTest, TheMediaReceiverIsLoadedOnlyOnceItTakesConnections) {
    // The time-out arrives as a call, so no test waits for it. Before the application is ready it
    // ends the load for good: when web-1 turns ready later, only the join goes out. Once the
    // application has answered and has the LOAD, the same call changes nothing.
    const Conversation conversations[] = {
        {"launched, listed while it starts, then ready",
         {
             {"the channel opens", [](CastSession& s, const History&) { return s.channelOpened(); },
              {"receiver-0 receiver GET_STATUS"}},
             incoming("nothing running", receiverStatus(json::array()), {}, {"receiver"}),
             loadMovie({"receiver-0 receiver LAUNCH"}),
             incoming("listed without namespaces", receiverStatus({app(false)}), {}, {"receiver"}),
             incoming("still starting", receiverStatus({app(false)}), {}, {"receiver"}),
             incoming("ready", receiverStatus({app(true)}), JOIN_AND_LOAD, {"receiver"}),
             loadReply("BUFFERING", {"media BUFFERING"}, ""),
         }},
        {"a load while the receiver already starts the application launches nothing more",
         {
             incoming("starting", receiverStatus({app(false)}), {}, {"receiver"}),
             loadMovie({}),
             incoming("ready", receiverStatus({app(true)}), JOIN_AND_LOAD, {"receiver"}),
             loadReply("PLAYING", {"media PLAYING"}, ""),
         }},
        {"a CLOSE from an application that never answered ends no session",
         {
             incoming("listed ready", receiverStatus({app(true)}), JOIN, {"receiver"}),
             loadMovie({"web-1 media LOAD"}),
             incoming("turned away", closeFrom("web-1"), {}, {}),
             incoming("ready again", receiverStatus({app(true)}), JOIN_AND_LOAD, {"receiver"}),
             loadReply("PLAYING", {"media PLAYING"}, ""),
         }},
        {"not ready within the ready time-out",
         {
             loadMovie({"receiver-0 receiver LAUNCH"}),
             incoming("starting", receiverStatus({app(false)}), {}, {"receiver"}),
             {"time is up", [](CastSession& s, const History&) { return s.appWaitExpired(15s); }, {}, {},
              "The device 'Den' did not get its media player ready within 15 s"},
             incoming("ready after all", receiverStatus({app(true)}), JOIN, {"receiver"}),
         }},
        {"the time-out does not end a load the application has taken",
         {
             incoming("ready", receiverStatus({app(true)}), JOIN, {"receiver"}),
             incoming("it answers", fromApp({{"type", "MEDIA_STATUS"}, {"requestId", 2}, {"status", json::array()}}), {},
                      {}),
             loadMovie({"web-1 media LOAD"}),
             {"time is up", [](CastSession& s, const History&) { return s.appWaitExpired(15s); }, {}, {}},
             loadReply("PLAYING", {"media PLAYING"}, ""),
         }},
    };
    for (const auto& c : conversations) run(c);
}

// Once the application has sent a media status, its going away is reported as "media IDLE", ahead
// of the receiver report if a receiver status revealed it. After its CLOSE the session does not
// join it again just because it is listed as ready; a new load is needed for that. In the test
// above, the load still pending was what brought the session back.
TEST(CastSessionTest, TheMediaSessionEndsWhenItsApplicationGoes) {
    const Step playing = incoming("its media plays", fromApp(mediaStatus("PLAYING", 2)), {}, {"media PLAYING"});
    // Losing the channel ends the load in flight with the caller's text but reports no end of the
    // media. After the reconnect PAUSE goes out although no new media status has come, so the
    // media session known before the loss still counts. A new transport, web-2, is instead another
    // application: the old media ends and the new one is joined.
    const Conversation conversations[] = {
        {"the application closes a connection it had answered on",
         {
             incoming("ready", receiverStatus({app(true)}), JOIN, {"receiver"}),
             playing,
             incoming("closed", closeFrom("web-1"), {}, {"media IDLE"}),
             {"pause", [](CastSession& s, const History&) { return s.mediaCommand("PAUSE"); }, {}},
             incoming("listed again: not joined unasked", receiverStatus({app(true)}), {}, {"receiver"}),
             loadMovie(JOIN_AND_LOAD),
         }},
        {"the application stops under a LOAD in flight",
         {
             incoming("ready", receiverStatus({app(true)}), JOIN, {"receiver"}),
             playing,
             loadMovie({"web-1 media LOAD"}),
             incoming("gone", receiverStatus(json::array()), {}, {"media IDLE", "receiver"},
                      "The device 'Den' ended the media session: the receiver application stopped"),
         }},
        {"another application replaces it",
         {
             incoming("ready", receiverStatus({app(true)}), JOIN, {"receiver"}),
             playing,
             incoming("replaced", receiverStatus({app(true, "web-2")}),
                      {"web-2 connection CONNECT", "web-2 media GET_STATUS"}, {"media IDLE", "receiver"}),
         }},
        {"the channel is lost and comes back",
         {
             incoming("ready", receiverStatus({app(true)}), JOIN, {"receiver"}),
             playing,
             loadMovie({"web-1 media LOAD"}),
             {"lost", [](CastSession& s, const History&) { return s.channelLost("Lost the connection"); }, {}, {},
              "Lost the connection"},
             {"back", [](CastSession& s, const History&) { return s.channelOpened(); },
              {"receiver-0 receiver GET_STATUS"}},
             incoming("still there", receiverStatus({app(true)}), JOIN, {"receiver"}),
             {"pause", [](CastSession& s, const History&) { return s.mediaCommand("PAUSE"); }, {"web-1 media PAUSE"}},
         }},
    };
    for (const auto& c : conversations) run(c);
}

// Only LOAD_FAILED comes with a LoadRefusal; the other failures end the load with a text alone. An
// answer with another id, 999 here, leaves the load running until its own reply arrives.
TEST(CastSessionTest, RefusalsEndTheLoadWithTheirReason) {
    const Step ready = incoming("ready", receiverStatus({app(true)}), JOIN, {"receiver"});
    // The last argument stays empty for an end that is no refusal of the media. LoadRefusal{} is
    // different: a refusal that gave neither code nor reason.
    const auto refusal = [](json reply, const char* says, std::optional<LoadRefusal> said = std::nullopt) {
        return Step{"refused",
                    [reply](CastSession& s, const History& h) {
                        json payload = reply;
                        payload["requestId"] = idOf(h, "LOAD");
                        return s.onMessage(fromApp(payload));
                    },
                    {},
                    {},
                    says,
                    std::move(said)};
    };
    // The text puts the reason before the code, as in "GENERIC_LOAD_ERROR, error 905", and gives
    // just the code when there is no reason, as with 103. A LAUNCH_ERROR ends the load too, though
    // no LOAD has gone out yet.
    const Conversation conversations[] = {
        {"the receiver could not fetch the movie",
         {ready, loadMovie({"web-1 media LOAD"}),
          refusal({{"type", "LOAD_FAILED"}, {"detailedErrorCode", 103}, {"itemId", 1}},
                  "The device 'Den' could not load the media: LOAD_FAILED (error 103): the receiver could not fetch "
                  "the movie: it could not reach this computer",
                  LoadRefusal{103, std::nullopt})}},
        {"a reason text and a code",
         {ready, loadMovie({"web-1 media LOAD"}),
          refusal({{"type", "LOAD_FAILED"}, {"reason", "GENERIC_LOAD_ERROR"}, {"detailedErrorCode", 905}},
                  "LOAD_FAILED (GENERIC_LOAD_ERROR, error 905)", LoadRefusal{905, "GENERIC_LOAD_ERROR"})}},
        {"neither", {ready, loadMovie({"web-1 media LOAD"}), refusal({{"type", "LOAD_FAILED"}}, "LOAD_FAILED", LoadRefusal{})}},
        // Not a refusal of the media: no LOAD_FAILED.
        {"cancelled",
         {ready, loadMovie({"web-1 media LOAD"}), refusal({{"type", "LOAD_CANCELLED"}}, "LOAD_CANCELLED")}},
        {"an invalid request",
         {ready, loadMovie({"web-1 media LOAD"}),
          refusal({{"type", "INVALID_REQUEST"}, {"reason", "INVALID_PARAMS"}}, "INVALID_REQUEST (INVALID_PARAMS)")}},
        {"the media receiver cannot start",
         {loadMovie({"receiver-0 receiver LAUNCH"}),
          incoming("launch error", fromReceiver({{"type", "LAUNCH_ERROR"}, {"reason", "NOT_ALLOWED"}, {"requestId", 1}}),
                   {}, {}, "could not start its media player: LAUNCH_ERROR (NOT_ALLOWED)")}},
        {"a refusal of another request leaves the load alone",
         {ready, loadMovie({"web-1 media LOAD"}),
          incoming("refused", fromApp({{"type", "INVALID_REQUEST"}, {"reason", "INVALID_COMMAND"}, {"requestId", 999}}),
                   {}, {}),
          loadReply("PLAYING", {"media PLAYING"}, "")}},
        {"a media session that fails at once",
         {ready, loadMovie({"web-1 media LOAD"}),
          {"idle with an error",
           [](CastSession& s, const History& h) {
               json reply = mediaStatus("IDLE", idOf(h, "LOAD"));
               // The answer is an ordinary media status, so the idle reason is what marks the
               // failure. The state is still reported, and the load ends in the same step.
               reply["status"][0]["idleReason"] = "ERROR";
               return s.onMessage(fromApp(reply));
           },
           {},
           {"media IDLE"},
           "The device 'Den' could not play the media"}}},
    };
    for (const auto& c : conversations) run(c);
}

// With web-1 joined, each step after that must give an empty output, whether the message comes
// from web-9, which is not joined, or is a malformed one from web-1 itself. PAUSE and seek yield
// nothing because no media status has named a media session to address.
TEST(CastSessionTest, WhatComesFromElsewhereCountsForNothing) {
    const Conversation conversations[] = {
        {"strangers and garbage",
         {
             incoming("ready", receiverStatus({app(true)}), JOIN, {"receiver"}),
             incoming("media of an application not joined", fromApp(mediaStatus("PLAYING", 0), "web-9"), {}, {}),
             incoming("a CLOSE from an application not joined", closeFrom("web-9"), {}, {}),
             incoming("not JSON", Message{"web-1", SENDER_ID, NS_MEDIA, "{\"type\": "}, {}, {}),
             incoming("no type", fromApp({{"status", json::array()}}), {}, {}),
             incoming("a namespace of no concern", Message{"web-1", SENDER_ID, "urn:x-cast:other", R"({"type":"X"})"},
                      {}, {}),
             {"pause without a media session", [](CastSession& s, const History&) { return s.mediaCommand("PAUSE"); },
              {}},
             {"seek without a media session", [](CastSession& s, const History&) { return s.seek(3); }, {}},
         }},
    };
    for (const auto& c : conversations) run(c);
}

// Volume and mute go to the device, so they work before anything runs; quitApp() needs an
// application, though one still starting is enough. close() sends CLOSE to the application and
// ends the load in flight with the text it is given.
TEST(CastSessionTest, ControlsAndLeaving) {
    const Conversation conversations[] = {
        {"receiver controls need no media session",
         {
             {"volume", [](CastSession& s, const History&) { return s.setVolume(0.3); },
              {"receiver-0 receiver SET_VOLUME"}},
             {"mute", [](CastSession& s, const History&) { return s.setVolumeMuted(true); },
              {"receiver-0 receiver SET_VOLUME"}},
             {"quit with nothing running", [](CastSession& s, const History&) { return s.quitApp(); }, {}},
             incoming("starting", receiverStatus({app(false)}), {}, {"receiver"}),
             {"quit a starting application", [](CastSession& s, const History&) { return s.quitApp(); },
              {"receiver-0 receiver STOP"}},
         }},
        {"media controls and leaving",
         {
             incoming("ready", receiverStatus({app(true)}), JOIN, {"receiver"}),
             incoming("playing", fromApp(mediaStatus("PLAYING", 2)), {}, {"media PLAYING"}),
             {"seek", [](CastSession& s, const History&) { return s.seek(42); }, {"web-1 media SEEK"}},
             {"stop", [](CastSession& s, const History&) { return s.mediaCommand("STOP"); }, {"web-1 media STOP"}},
             loadMovie({"web-1 media LOAD"}),
             {"leave", [](CastSession& s, const History&) { return s.close("closed"); }, {"web-1 connection CLOSE"}, {},
              "closed"},
             {"nothing left to control", [](CastSession& s, const History&) { return s.mediaCommand("PLAY"); }, {}},
         }},
    };
    for (const auto& c : conversations) run(c);

    // The payloads the controls carry.
    CastSession session("Den");
    const auto volume = json::parse(session.setVolume(0.3).send.at(0).payload);
    // Comparing the whole object shows that a level goes out without a mute flag, and below the
    // mute without a level, so neither command overwrites the other's setting.
    EXPECT_EQ(volume["volume"], json({{"level", 0.3}}));
    const auto mute = json::parse(session.setVolumeMuted(true).send.at(0).payload);
    EXPECT_EQ(mute["volume"], json({{"muted", true}}));
    session.onMessage(receiverStatus({app(true)}));
    // Names media session 11, not the builder's usual 7, so the SEEK has to take its id from this
    // status.
    session.onMessage(fromApp(mediaStatus("PLAYING", 2, 11)));
    const auto seek = json::parse(session.seek(42.5).send.at(0).payload);
    EXPECT_EQ(seek["mediaSessionId"], 11);
    EXPECT_EQ(seek["currentTime"], 42.5);
    EXPECT_EQ(json::parse(session.quitApp().send.at(0).payload)["sessionId"], "session-of-web-1");
    LoadRequest request;
    request.contentUrl = "http://192.0.2.1:8000/movie.mp4";
    // The application still counts as joined after quitApp(), as no status has dropped it yet, so
    // the LOAD is the first message, with no CONNECT or LAUNCH before it.
    const auto load = json::parse(session.load(request).send.at(0).payload);
    EXPECT_EQ(load["sessionId"], "session-of-web-1");
    EXPECT_EQ(load["media"]["contentId"], request.contentUrl);
}

}  // namespace
}  // namespace welmo::cast
