/*
 * Translates between the bytes on a Cast connection, the JSON inside them and the plain structs
 * the client works with. Incoming bytes pass through decodeMessage, then parsePayload, and the
 * resulting JSON goes to the status parsers or the error functions. Outgoing requests are built by
 * the make functions, wrapped by jsonMessage and serialized by encodeMessage. The functions keep
 * no state between calls, so request and session ids come from the caller. Fields that are missing
 * or of the wrong type are treated as absent rather than raising an error.
 */
#include "welmo/media/casting/cast/CastProtocol.h"

#include "CastMessage.pb.h"

namespace welmo::cast {

namespace {

using nlohmann::json;

// Like the lookups below, it accepts any JSON value as `object`, since find is meaningful on
// objects only. A value of another type counts as absent: the text "true" or the number 1 gives
// nothing.
std::optional<bool> boolAt(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

// Integers are accepted too, so a level sent as 1 reads as 1.0.
std::optional<double> numberAt(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// Only numbers written as integers count: 12 is accepted, while 12.0 is a floating-point value to
// the parser and gives nothing.
std::optional<std::int64_t> integerAt(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

std::optional<std::string> textAt(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Returns a reference into the caller's JSON, which must outlive it, or a shared null value when
// there is no such object. As the lookups accept null, they can be chained without a test at each
// level.
const json& objectAt(const json& object, const char* key) {
    static const json none;
    if (!object.is_object()) return none;
    auto it = object.find(key);
    if (it == object.end() || !it->is_object()) return none;
    return *it;
}

// The null returned for a missing array has no elements, so callers can loop over the result
// directly.
const json& arrayAt(const json& object, const char* key) {
    static const json none;
    if (!object.is_object()) return none;
    auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return none;
    return *it;
}

MediaStatus parseOneMediaStatus(const json& entry) {
    MediaStatus status;
    // Without this field the support flags keep the defaults MediaStatus gives them.
    if (auto commands = integerAt(entry, "supportedMediaCommands")) {
        const auto bits = static_cast<std::uint64_t>(*commands);
        status.supportsPause = (bits & COMMAND_PAUSE) != 0;
        status.supportsSeek = (bits & COMMAND_SEEK) != 0;
        status.supportsStreamVolume = (bits & COMMAND_STREAM_VOLUME) != 0;
        status.supportsStreamMute = (bits & COMMAND_STREAM_MUTE) != 0;
        status.supportsSkipForward = (bits & COMMAND_SKIP_FORWARD) != 0;
        status.supportsSkipBackward = (bits & COMMAND_SKIP_BACKWARD) != 0;
        status.supportsQueueNext = (bits & COMMAND_QUEUE_NEXT) != 0;
        status.supportsQueuePrevious = (bits & COMMAND_QUEUE_PREV) != 0;
    }
    const json& volume = objectAt(entry, "volume");
    status.volumeMuted = boolAt(volume, "muted");
    status.volumeLevel = numberAt(volume, "level");
    // A state word outside the protocol's counts as absent.
    if (auto state = textAt(entry, "playerState")) status.playerState = castPlayerStateFromString(*state);
    if (status.playerState == CastPlayerState::Unknown) status.playerState.reset();
    status.idleReason = textAt(entry, "idleReason");
    status.currentTime = numberAt(entry, "currentTime");
    status.mediaSessionId = integerAt(entry, "mediaSessionId");
    const json& media = objectAt(entry, "media");
    status.contentId = textAt(media, "contentId");
    status.duration = numberAt(media, "duration");
    const json& metadata = objectAt(media, "metadata");
    status.title = textAt(metadata, "title");
    // Images keep the receiver's order, and an entry without a textual url is left out.
    for (const json& image : arrayAt(metadata, "images")) {
        if (auto url = textAt(image, "url")) status.images.push_back(*url);
    }
    return status;
}

}  // namespace

std::string encodeMessage(const Message& message) {
    wire::CastMessage m;
    m.set_protocol_version(wire::CastMessage::CASTV2_1_0);
    m.set_source_id(message.sourceId);
    m.set_destination_id(message.destinationId);
    m.set_namespace_(message.ns);
    // The payload type tells the reader which of the two payload fields to look at, so both are
    // chosen together and the other stays unset.
    if (message.binary) {
        m.set_payload_type(wire::CastMessage::BINARY);
        m.set_payload_binary(message.payload);
    } else {
        m.set_payload_type(wire::CastMessage::STRING);
        m.set_payload_utf8(message.payload);
    }
    return m.SerializeAsString();
}

std::optional<Message> decodeMessage(std::string_view bytes) {
    wire::CastMessage m;
    // Required fields are checked here rather than by ParseFromArray, which logs each failure.
    if (!m.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())) || !m.IsInitialized()) {
        return std::nullopt;
    }
    Message message;
    message.sourceId = m.source_id();
    message.destinationId = m.destination_id();
    message.ns = m.namespace_();
    message.binary = m.payload_type() == wire::CastMessage::BINARY;
    if (message.binary) {
        // The payload must sit in the field its type announces; a BINARY message carrying only
        // text is rejected. A field that is present but empty is accepted.
        if (!m.has_payload_binary()) return std::nullopt;
        message.payload = m.payload_binary();
    } else {
        if (!m.has_payload_utf8()) return std::nullopt;
        message.payload = m.payload_utf8();
    }
    return message;
}

std::optional<Payload> parsePayload(std::string_view utf8) {
    // The last argument turns exceptions off, so malformed text yields a discarded value, tested
    // on the next line. Valid JSON that is no object, such as [1], is refused as well.
    json parsed = json::parse(utf8.begin(), utf8.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    auto type = textAt(parsed, "type");
    if (!type) return std::nullopt;
    Payload payload;
    payload.type = std::move(*type);
    payload.requestId = integerAt(parsed, "requestId");
    // Moved last, because the lookups above still read from it. The stored JSON keeps its own type
    // and requestId, as those lookups made copies.
    payload.json = std::move(parsed);
    return payload;
}

// The default media receiver wins over the list order: with another media application first and
// the default one second, the second is returned. Only without it does the first application that
// speaks media count. Both passes need a transportId, without which the application could not be
// addressed.
std::optional<ReceiverApp> ParsedReceiverStatus::mediaApp() const {
    for (const auto& app : apps) {
        if (app.appId == DEFAULT_MEDIA_RECEIVER_APP_ID && app.speaksMedia && !app.transportId.empty()) return app;
    }
    for (const auto& app : apps) {
        if (app.speaksMedia && !app.transportId.empty()) return app;
    }
    return std::nullopt;
}

std::optional<ReceiverApp> ParsedReceiverStatus::app(std::string_view appId) const {
    for (const auto& app : apps) {
        if (app.appId == appId) return app;
    }
    return std::nullopt;
}

bool ParsedReceiverStatus::lists(std::string_view transportId) const {
    for (const auto& app : apps) {
        // parseReceiverStatus stores a missing transportId as empty text, so an empty argument
        // must not match, or it would find such an application.
        if (!transportId.empty() && app.transportId == transportId) return true;
    }
    return false;
}

// The same fields are kept in two forms: in `apps` a missing text becomes empty, while in `status`
// it stays absent.
ParsedReceiverStatus parseReceiverStatus(const json& payload) {
    ParsedReceiverStatus parsed;
    const json& status = objectAt(payload, "status");
    const json& volume = objectAt(status, "volume");
    parsed.status.volumeLevel = numberAt(volume, "level");
    parsed.status.volumeMuted = boolAt(volume, "muted");
    for (const json& entry : arrayAt(status, "applications")) {
        if (!entry.is_object()) continue;
        ReceiverApp app;
        app.appId = textAt(entry, "appId").value_or("");
        app.displayName = textAt(entry, "displayName").value_or("");
        app.sessionId = textAt(entry, "sessionId").value_or("");
        app.transportId = textAt(entry, "transportId").value_or("");
        for (const json& ns : arrayAt(entry, "namespaces")) {
            // A namespace entry without a name gives an empty optional, which never equals the one
            // holding NS_MEDIA.
            if (textAt(ns, "name") == std::optional<std::string>(NS_MEDIA)) app.speaksMedia = true;
        }
        // The summary describes the first usable application, and the test must come before the
        // push_back below. As entries that are not objects were skipped, a list of null and one
        // application takes its summary from the application.
        if (parsed.apps.empty()) {
            parsed.status.appId = textAt(entry, "appId");
            parsed.status.displayName = textAt(entry, "displayName");
            parsed.status.iconUrl = textAt(entry, "iconUrl");
            parsed.status.sessionId = textAt(entry, "sessionId");
            parsed.status.transportId = textAt(entry, "transportId");
        }
        parsed.apps.push_back(std::move(app));
    }
    return parsed;
}

// Gives an empty list when `status` is missing or no array.
std::vector<MediaStatus> parseMediaStatuses(const json& payload) {
    std::vector<MediaStatus> statuses;
    for (const json& entry : arrayAt(payload, "status")) {
        if (entry.is_object()) statuses.push_back(parseOneMediaStatus(entry));
    }
    return statuses;
}

namespace {

// What the receiver's detailed error codes mean for someone casting from this computer.
std::optional<std::string> meaningOf(std::int64_t code) {
    // Code 103 and the whole range from 300 to 399 share one explanation, so 315 reads like 103
    // while 400 has none.
    if (code == 103 || (code >= 300 && code < 400)) {
        return "the receiver could not fetch the movie: it could not reach this computer (a firewall or a VPN "
               "may be in the way)";
    }
    if (code == 104) return "the receiver cannot play the movie's format";
    if (code == 102) return "the receiver could not decode the movie";
    return std::nullopt;
}

}  // namespace

// Builds a message from whatever the receiver supplied. LOAD_FAILED with code 104 and no reason
// gives "LOAD_FAILED (error 104): the receiver cannot play the movie's format"; with neither field
// only the type remains.
std::string errorReason(const Payload& payload) {
    std::string reason = payload.type;
    const auto text = textAt(payload.json, "reason");
    const auto code = integerAt(payload.json, "detailedErrorCode");
    if (text && code) {
        reason += " (" + *text + ", error " + std::to_string(*code) + ")";
    } else if (text) {
        reason += " (" + *text + ")";
    } else if (code) {
        reason += " (error " + std::to_string(*code) + ")";
    }
    if (code) {
        if (auto meaning = meaningOf(*code)) reason += ": " + *meaning;
    }
    return reason;
}

// Both members of the refusal may be absent: the type alone makes it one.
std::optional<LoadRefusal> loadRefusalOf(const Payload& payload) {
    if (payload.type != "LOAD_FAILED") return std::nullopt;
    return LoadRefusal{integerAt(payload.json, "detailedErrorCode"), textAt(payload.json, "reason")};
}

Message jsonMessage(std::string destinationId, std::string ns, const json& payload) {
    // The text is written compactly, and bytes that are not valid UTF-8 are replaced. By default
    // dump throws on them, so a badly encoded title would make the whole request fail.
    return {SENDER_ID, std::move(destinationId), std::move(ns),
            payload.dump(-1, ' ', false, json::error_handler_t::replace), false};
}

json makeConnect() { return {{"type", "CONNECT"}, {"origin", json::object()}}; }
json makeClose() { return {{"type", "CLOSE"}}; }
json makePing() { return {{"type", "PING"}}; }
json makePong() { return {{"type", "PONG"}}; }

json makeGetStatus(std::int64_t requestId) { return {{"type", "GET_STATUS"}, {"requestId", requestId}}; }

json makeLaunch(const std::string& appId, std::int64_t requestId) {
    return {{"type", "LAUNCH"}, {"appId", appId}, {"requestId", requestId}};
}

// This STOP names an application's session, whereas one built by makeMediaCommand names a media
// session; the two ids are not interchangeable.
json makeStop(const std::string& sessionId, std::int64_t requestId) {
    return {{"type", "STOP"}, {"sessionId", sessionId}, {"requestId", requestId}};
}

// The volume object holds the level alone, so the request says nothing about muting;
// makeSetVolumeMuted likewise leaves out the level.
json makeSetVolumeLevel(double level, std::int64_t requestId) {
    return {{"type", "SET_VOLUME"}, {"volume", {{"level", level}}}, {"requestId", requestId}};
}

json makeSetVolumeMuted(bool muted, std::int64_t requestId) {
    return {{"type", "SET_VOLUME"}, {"volume", {{"muted", muted}}}, {"requestId", requestId}};
}

json makeLoad(const LoadRequest& request, const std::string& sessionId, std::int64_t requestId) {
    json metadata = {{"metadataType", 0}, {"title", request.title}};
    if (request.thumbnailUrl) {
        metadata["images"] = json::array({json{{"url", *request.thumbnailUrl}}});
    }
    json media = {
        {"contentId", request.contentUrl},
        {"contentType", request.contentType},
        {"streamType", request.streamType},
        {"metadata", metadata},
    };
    // Optional values are omitted when unset rather than sent as null.
    if (request.duration) media["duration"] = *request.duration;
    if (request.hlsSegmentFormat) media["hlsSegmentFormat"] = *request.hlsSegmentFormat;
    if (request.hlsVideoSegmentFormat) media["hlsVideoSegmentFormat"] = *request.hlsVideoSegmentFormat;
    json load = {
        {"type", "LOAD"},
        {"requestId", requestId},
        {"autoplay", request.autoplay},
        {"currentTime", request.currentTime},
    };
    if (!sessionId.empty()) load["sessionId"] = sessionId;
    // The track is described in the media and switched on in the load request, and both places
    // must use the same id. A text style is sent only along with subtitles.
    if (request.subtitlesUrl) {
        media["tracks"] = json::array({json{
            {"trackId", SUBTITLES_TRACK_ID},
            {"type", "TEXT"},
            {"subtype", "SUBTITLES"},
            {"trackContentId", *request.subtitlesUrl},
            {"trackContentType", request.subtitlesMime},
            {"name", "Subtitles"},
        }});
        load["activeTrackIds"] = json::array({SUBTITLES_TRACK_ID});
        if (request.textTrackStyle) media["textTrackStyle"] = makeTextTrackStyle(*request.textTrackStyle);
    }
    // Moved in last, because the tracks and the style above are added to `media` itself; anything
    // added after this would not reach the request.
    load["media"] = std::move(media);
    return load;
}

json makeMediaCommand(const std::string& type, std::int64_t mediaSessionId, std::int64_t requestId) {
    return {{"type", type}, {"mediaSessionId", mediaSessionId}, {"requestId", requestId}};
}

json makeSeek(std::int64_t mediaSessionId, double seconds, std::int64_t requestId) {
    return {{"type", "SEEK"}, {"mediaSessionId", mediaSessionId}, {"currentTime", seconds}, {"requestId", requestId}};
}

json makeTextTrackStyle(const TextTrackStyle& style) {
    json out = {
        {"fontScale", style.fontScale},
        {"foregroundColor", style.foregroundColor},
        {"backgroundColor", style.backgroundColor},
        {"edgeType", style.edgeType},
        {"windowType", style.windowType},
        {"fontGenericFamily", style.fontGenericFamily},
    };
    // Without an edge the color has no use, so it is left out.
    if (style.edgeType != "NONE") out["edgeColor"] = style.edgeColor;
    return out;
}

// Uses the same style object as makeLoad, so a style changed during playback has the same form as
// one sent at loading.
json makeEditTracksStyle(std::int64_t mediaSessionId, const TextTrackStyle& style, std::int64_t requestId) {
    return {{"type", "EDIT_TRACKS_INFO"},
            {"mediaSessionId", mediaSessionId},
            {"textTrackStyle", makeTextTrackStyle(style)},
            {"requestId", requestId}};
}

}  // namespace welmo::cast
