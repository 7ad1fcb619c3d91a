// Arbitrary conversations with the session: one step a line, its first character the step
// ('R' receiver message, 'M'<n> message of application web-<n>, 'C'<n> its CLOSE, then the calls
// L load, X cancel, T ready time-out, O channel opened, D channel lost, Q leave, S quit, V volume,
// P pause, K seek). Checks what the session must always keep to.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "welmo/media/casting/cast/CastSession.h"

namespace {

using namespace welmo::cast;

void check(bool condition) {
    if (!condition) std::abort();
}

void checkOutput(const SessionOutput& out, bool loadBefore, const CastSession& session) {
    for (const auto& message : out.send) {
        check(message.sourceId == SENDER_ID);
        check(!message.destinationId.empty());
        const auto payload = parsePayload(message.payload);
        check(payload.has_value());
        // Media requests go to an application, never to the receiver itself.
        if (message.ns == NS_MEDIA) check(message.destinationId != RECEIVER_ID);
    }
    // Only a LOAD in flight can end, and once ended it is gone.
    if (out.loadEnded) {
        check(loadBefore);
        check(!session.loadInFlight());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    CastSession session("Fuzz");
    std::size_t start = 0;
    for (int steps = 0; start < input.size() && steps < 200; ++steps) {
        std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        const std::string_view line = input.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        const std::string rest(line.substr(1));
        const std::string transport = "web-" + std::string(rest.empty() ? "1" : rest.substr(0, 1));
        const std::string body = rest.empty() ? std::string() : rest.substr(1);
        const bool loadBefore = session.loadInFlight();
        SessionOutput out;
        switch (line[0]) {
            case 'R': out = session.onMessage({RECEIVER_ID, SENDER_ID, NS_RECEIVER, rest}); break;
            case 'M': out = session.onMessage({transport, SENDER_ID, NS_MEDIA, body}); break;
            case 'C': out = session.onMessage({transport, SENDER_ID, NS_CONNECTION, R"({"type":"CLOSE"})"}); break;
            case 'L': {
                LoadRequest request;
                request.contentUrl = rest;
                out = session.load(request);
                check(session.loadInFlight());
                break;
            }
            case 'X': out = session.cancelLoad("cancelled"); break;
            case 'T': out = session.appWaitExpired(std::chrono::seconds(15)); break;
            case 'O': out = session.channelOpened(); break;
            case 'D': out = session.channelLost("lost"); break;
            case 'Q':
                out = session.close("closed");
                check(!session.loadInFlight());
                break;
            case 'S': out = session.quitApp(); break;
            case 'V': out = session.setVolume(static_cast<double>(rest.size()) / 10.0); break;
            case 'P': out = session.mediaCommand("PAUSE"); break;
            case 'K': out = session.seek(static_cast<double>(rest.size())); break;
            default: continue;
        }
        checkOutput(out, loadBefore, session);
    }
    return 0;
}
