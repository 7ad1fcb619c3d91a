/*
 * Checks the pure functions of the Cast protocol without a connection: framing, the protobuf
 * envelope, JSON payloads, receiver and media statuses, error texts and the LOAD message. They are
 * tested in about the order in which incoming data passes through them: FrameReader cuts the byte
 * stream into bodies, decodeMessage opens each envelope, parsePayload reads its JSON, and the
 * status parsers turn that into typed values. Malformed input is expected to give an empty result
 * or absent fields, not an exception; only encoding an oversized frame throws.
 */
#include <gtest/gtest.h>

#include "CastMessage.pb.h"
#include "welmo/media/casting/cast/CastProtocol.h"
#include "welmo/media/casting/cast/Framing.h"

namespace welmo::cast {
namespace {

using nlohmann::json;

// Builds the length prefix independently of encodeFrame: four bytes, most significant first, so 5
// becomes 0 0 0 5.
std::string header(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

TEST(FrameReaderTest, YieldsTheSameFramesWhateverTheSplit) {
    // The bodies cover the edge cases: an empty one, one whose length of 300 needs two bytes of
    // the prefix, and one of zero bytes, which must not be taken for the end of the text.
    const std::vector<std::string> bodies = {"", "hello", std::string(300, 'x'), std::string(70, '\0')};
    std::string stream;
    for (const auto& b : bodies) stream += encodeFrame(b);
    ASSERT_EQ(stream.substr(0, 4), header(0));
    // The first body is empty, so its frame is just the 4 byte prefix and the next prefix starts
    // at offset 4.
    ASSERT_EQ(stream.substr(4, 4), header(5));
    // Chunks of 1 to 3 bytes split the prefix itself; larger ones can end a frame and begin the
    // next in the same call. A chunk of 9 holds the whole empty frame, the prefix of hello and its
    // first letter.
    for (std::size_t chunk = 1; chunk <= 9; ++chunk) {
        SCOPED_TRACE(chunk);
        FrameReader reader;
        std::vector<std::string> got;
        for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
            const auto n = std::min(chunk, stream.size() - pos);
            // One call may complete no frame, one or several, so the results are gathered over all
            // calls before comparing.
            for (auto& b : reader.feed(stream.data() + pos, n)) got.push_back(b);
        }
        EXPECT_EQ(got, bodies);
        // The stream ends exactly at the end of a frame, so no byte may be left waiting.
        EXPECT_EQ(reader.buffered(), 0u);
    }
}

TEST(FrameReaderTest, RefusesLengthsAboveTheLimitAndStaysShut) {
    FrameReader atLimit;
    // A body of exactly the maximum size must still pass; the refusal starts one byte above it.
    const std::string largest = header(MAX_MESSAGE_SIZE) + std::string(MAX_MESSAGE_SIZE, 'a');
    EXPECT_EQ(atLimit.feed(largest.data(), largest.size()).size(), 1u);
    EXPECT_FALSE(atLimit.oversized());

    FrameReader reader;
    // A good frame comes before the refused prefix and another after it: the first must still be
    // delivered, while the later one is lost, because a refused length leaves no way to tell where
    // the next frame begins.
    const std::string stream = encodeFrame("ok") + header(MAX_MESSAGE_SIZE + 1) + "rest" + encodeFrame("later");
    const auto got = reader.feed(stream.data(), stream.size());
    EXPECT_EQ(got, std::vector<std::string>{"ok"});
    EXPECT_TRUE(reader.oversized());
    EXPECT_EQ(reader.refusedLength(), MAX_MESSAGE_SIZE + 1);
    const std::string more = encodeFrame("more");
    // The refusal is permanent: even a well-formed frame in a later call yields nothing.
    EXPECT_TRUE(reader.feed(more.data(), more.size()).empty());

    EXPECT_THROW(encodeFrame(std::string(MAX_MESSAGE_SIZE + 1, 'a')), std::length_error);
}

TEST(CastMessageTest, EnvelopesRoundTripAndIncompleteOnesAreRefused) {
    for (const bool binary : {false, true}) {
        // The binary payload contains a zero byte, so its length is given explicitly and the round
        // trip shows that it is not cut off there.
        const Message m{"sender-0", "receiver-0", NS_RECEIVER, binary ? std::string("\x00\x01", 2) : "{}", binary};
        const auto back = decodeMessage(encodeMessage(m));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->sourceId, m.sourceId);
        EXPECT_EQ(back->destinationId, m.destinationId);
        EXPECT_EQ(back->ns, m.ns);
        EXPECT_EQ(back->payload, m.payload);
        EXPECT_EQ(back->binary, binary);
    }

    // Complete except for the payload. The second message is copied from it, gets a payload and
    // loses its namespace, so each of the two lacks just one thing.
    wire::CastMessage noPayload;
    noPayload.set_protocol_version(wire::CastMessage::CASTV2_1_0);
    noPayload.set_source_id("a");
    noPayload.set_destination_id("b");
    noPayload.set_namespace_(NS_MEDIA);
    noPayload.set_payload_type(wire::CastMessage::STRING);
    wire::CastMessage noNamespace = noPayload;
    noNamespace.clear_namespace_();
    noNamespace.set_payload_utf8("{}");
    // The partial form of serialising is needed because the usual one checks that all required
    // fields are set, and these messages are incomplete on purpose.
    const std::vector<std::string> refused = {
        "", "\x0a\xff\xff garbage", noPayload.SerializePartialAsString(), noNamespace.SerializePartialAsString()};
    for (const auto& bytes : refused) EXPECT_FALSE(decodeMessage(bytes).has_value());
}

TEST(CastPayloadTest, NeedsAnObjectWithATextType) {
    // An absent type means that the whole payload is refused; an absent requestId means only that
    // the payload carries no usable one.
    struct Case {
        const char* text;
        std::optional<std::string> type;
        std::optional<std::int64_t> requestId;
    };
    // A requestId of 1.5 or "7" is dropped and the message kept, whereas a type that is not text,
    // a top-level array, broken JSON or empty input refuses the payload altogether.
    const std::vector<Case> cases = {
        {R"({"type":"PING"})", "PING", std::nullopt},
        {R"({"type":"MEDIA_STATUS","requestId":7})", "MEDIA_STATUS", 7},
        {R"({"type":"X","requestId":1.5})", "X", std::nullopt},
        {R"({"type":"X","requestId":"7"})", "X", std::nullopt},
        {R"({"type":3})", std::nullopt, std::nullopt},
        {R"(["type","PING"])", std::nullopt, std::nullopt},
        {R"({"type":"PING")", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto p = parsePayload(c.text);
        EXPECT_EQ(p.has_value(), c.type.has_value());
        if (p) {
            EXPECT_EQ(p->type, *c.type);
            EXPECT_EQ(p->requestId, c.requestId);
        }
    }
}

TEST(CastStatusTest, ReceiverStatusFindsTheMediaApplication) {
    // The application listed first does not speak the media namespace and the second one does, so
    // the displayed application and the media application are different entries.
    const json payload = json::parse(R"({"type":"RECEIVER_STATUS","requestId":1,"status":{
        "volume":{"level":0.3,"muted":true},
        "applications":[
          {"appId":"E8C28D3C","displayName":"Backdrop","sessionId":"s0","transportId":"t0","iconUrl":"http://i/b.png",
           "namespaces":[{"name":"urn:x-cast:com.google.cast.sse"}]},
          {"appId":"CC1AD845","displayName":"Default Media Receiver","sessionId":"s1","transportId":"t1",
           "namespaces":[{"name":"urn:x-cast:com.google.cast.media"}]}]}})");
    const auto parsed = parseReceiverStatus(payload);
    EXPECT_EQ(parsed.status.volumeLevel, 0.3);
    EXPECT_EQ(parsed.status.volumeMuted, true);
    EXPECT_EQ(parsed.status.displayName, "Backdrop");  // what the receiver shows first
    EXPECT_EQ(parsed.status.iconUrl, "http://i/b.png");
    // The media application is chosen by what it is and speaks, not by its place in the list.
    ASSERT_TRUE(parsed.mediaApp().has_value());
    EXPECT_EQ(parsed.mediaApp()->transportId, "t1");

    // Another application that speaks the media namespace serves when the default one is absent.
    const json other = json::parse(R"({"status":{"applications":[
          {"appId":"ABCDEF01","sessionId":"s2","transportId":"t2","namespaces":[{"name":"urn:x-cast:com.google.cast.media"}]}]}})");
    ASSERT_TRUE(parseReceiverStatus(other).mediaApp().has_value());
    EXPECT_EQ(parseReceiverStatus(other).mediaApp()->transportId, "t2");

    // Items of the wrong type count as absent.
    const json odd = json::parse(R"({"status":{"volume":{"level":"loud","muted":1},"applications":{"appId":"x"}}})");
    // Here the level is text, muted is a number and applications is an object where a list is
    // expected. Each one is dropped by itself, and the parser must not throw.
    const auto oddParsed = parseReceiverStatus(odd);
    EXPECT_FALSE(oddParsed.status.volumeLevel.has_value());
    EXPECT_FALSE(oddParsed.status.volumeMuted.has_value());
    EXPECT_FALSE(oddParsed.status.appId.has_value());
    EXPECT_FALSE(oddParsed.mediaApp().has_value());
}

TEST(CastStatusTest, MediaStatusItemsAndSupportedCommands) {
    // Two entries: the first is full and has an image without a url, the second has only the few
    // members of an idle player.
    const json payload = json::parse(R"({"type":"MEDIA_STATUS","requestId":0,"status":[{
        "mediaSessionId":4,"playerState":"BUFFERING","currentTime":12.9,"supportedMediaCommands":51,
        "volume":{"level":0.8,"muted":false},
        "media":{"contentId":"http://h/movie.mp4","duration":5400.5,
                 "metadata":{"title":"Up","images":[{"url":"http://h/a.png"},{"nourl":1},{"url":"http://h/b.png"}]}}},
        {"mediaSessionId":5,"playerState":"IDLE","idleReason":"FINISHED"}]})");
    const auto statuses = parseMediaStatuses(payload);
    ASSERT_EQ(statuses.size(), 2u);
    const auto& s = statuses[0];
    EXPECT_EQ(s.mediaSessionId, 4);
    EXPECT_EQ(s.playerState, CastPlayerState::Buffering);
    EXPECT_EQ(s.currentTime, 12.9);
    EXPECT_EQ(s.duration, 5400.5);
    EXPECT_EQ(s.title, "Up");
    EXPECT_EQ(s.contentId, "http://h/movie.mp4");
    // The image without a url is skipped and the order of the others is kept.
    EXPECT_EQ(s.images, (std::vector<std::string>{"http://h/a.png", "http://h/b.png"}));
    EXPECT_EQ(s.volumeLevel, 0.8);
    // 51 = pause + seek + skip forward + skip backward
    EXPECT_EQ(s.supportsPause, true);
    // The mask is 51 = 1 + 2 + 16 + 32. The bits 4 and 8, stream volume and mute, are clear and so
    // are the queue bits, which gives false for them and not an absent value.
    EXPECT_EQ(s.supportsSeek, true);
    EXPECT_EQ(s.supportsStreamVolume, false);
    EXPECT_EQ(s.supportsStreamMute, false);
    EXPECT_EQ(s.supportsSkipForward, true);
    EXPECT_EQ(s.supportsSkipBackward, true);
    EXPECT_EQ(s.supportsQueueNext, false);
    EXPECT_EQ(s.supportsQueuePrevious, false);
    EXPECT_EQ(statuses[1].idleReason, "FINISHED");
    EXPECT_FALSE(statuses[1].contentId.has_value());
    // Without a command mask the flags stay unset: unknown is kept apart from unsupported.
    EXPECT_FALSE(statuses[1].supportsPause.has_value());

    EXPECT_TRUE(parseMediaStatuses(json::parse(R"({"status":[]})")).empty());
    // A status that is a single object and not a list counts as having no entries.
    EXPECT_TRUE(parseMediaStatuses(json::parse(R"({"status":{"mediaSessionId":1}})")).empty());
    // An entry whose members have the wrong types is still returned, but with those fields empty;
    // the text "4" is not converted to a number.
    const auto odd = parseMediaStatuses(json::parse(R"({"status":[{"mediaSessionId":"4","currentTime":"3"}]})"));
    ASSERT_EQ(odd.size(), 1u);
    EXPECT_FALSE(odd[0].mediaSessionId.has_value());
    EXPECT_FALSE(odd[0].currentTime.has_value());
}

TEST(CastStatusTest, ErrorRepliesGiveTheirReason) {
    // With neither a reason nor a code the text is just the message type; the parentheses appear
    // only when there is something to put in them.
    EXPECT_EQ(errorReason(*parsePayload(R"({"type":"LOAD_FAILED","requestId":3})")), "LOAD_FAILED");
    EXPECT_EQ(errorReason(*parsePayload(R"({"type":"LOAD_FAILED","reason":"NOT_SUPPORTED"})")),
              "LOAD_FAILED (NOT_SUPPORTED)");
    EXPECT_EQ(errorReason(*parsePayload(R"({"type":"LOAD_FAILED","detailedErrorCode":104})")),
              "LOAD_FAILED (error 104): the receiver cannot play the movie's format");
    // Both the reason text and the code, and what a code of the network kind means here.
    EXPECT_EQ(errorReason(*parsePayload(R"({"type":"LOAD_FAILED","reason":"GENERIC_LOAD_ERROR","detailedErrorCode":905})")),
              "LOAD_FAILED (GENERIC_LOAD_ERROR, error 905)");
    // These codes share one explanation, because each of them means that the receiver could not
    // fetch the movie over the network.
    for (const char* code : {"103", "301", "311"}) {
        SCOPED_TRACE(code);
        const std::string reason =
            errorReason(*parsePayload(std::string(R"({"type":"LOAD_FAILED","detailedErrorCode":)") + code + "}"));
        // A result of 0 from rfind at position 0 means that the text starts with this prefix, so
        // the code must come before the explanation.
        EXPECT_EQ(reason.rfind(std::string("LOAD_FAILED (error ") + code + "): ", 0), 0u) << reason;
        EXPECT_NE(reason.find("could not reach this computer (a firewall or a VPN"), std::string::npos) << reason;
    }
}

// A whole file's LOAD leaves the segmented stream's members out; a segmented one carries them
// beside everything a whole file's has.
TEST(CastLoadTest, TheSegmentedStreamMembersAreThereOnlyWhenSet) {
    // Sets the subtitles and the thumbnail too, so that the tracks and metadata compared at the
    // end hold real content.
    LoadRequest whole;
    whole.contentUrl = "http://10.0.0.2:8000/t/media/movie";
    whole.title = "Up";
    whole.subtitlesUrl = "http://10.0.0.2:8000/t/media/subtitles";
    whole.thumbnailUrl = "http://10.0.0.2:8000/t/media/thumbnail";
    const json plain = makeLoad(whole, "s-1", 7);
    for (const char* member : {"duration", "hlsSegmentFormat", "hlsVideoSegmentFormat"}) {
        EXPECT_FALSE(plain["media"].contains(member)) << member;
    }

    // Copied from the whole-file request, so any difference between the two messages comes only
    // from the members changed here.
    LoadRequest segmented = whole;
    segmented.contentUrl = "http://10.0.0.2:8000/t/media/hls/playlist.m3u8";
    segmented.contentType = "application/vnd.apple.mpegurl";
    segmented.duration = 5400.25;
    segmented.hlsSegmentFormat = "fmp4";
    segmented.hlsVideoSegmentFormat = "fmp4";
    const json load = makeLoad(segmented, "s-1", 8);
    const json& media = load["media"];
    EXPECT_EQ(media["contentId"], segmented.contentUrl);
    EXPECT_EQ(media["contentType"], "application/vnd.apple.mpegurl");
    EXPECT_EQ(media["streamType"], "BUFFERED");
    // 5400.25 has an exact binary form, so it can be compared for equality without rounding.
    EXPECT_EQ(media["duration"], 5400.25);
    EXPECT_EQ(media["hlsSegmentFormat"], "fmp4");
    EXPECT_EQ(media["hlsVideoSegmentFormat"], "fmp4");
    // The rest as for the whole file.
    for (const char* member : {"metadata", "tracks"}) {
        // Compared with the plain message and not with literals, so both kinds of load have to
        // stay in step when these members change.
        EXPECT_EQ(media[member], plain["media"][member]) << member;
    }
    EXPECT_EQ(load["activeTrackIds"], plain["activeTrackIds"]);
}

}  // namespace
}  // namespace welmo::cast
