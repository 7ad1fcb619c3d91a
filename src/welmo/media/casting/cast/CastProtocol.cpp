#include "welmo/media/casting/cast/CastProtocol.h"

#include "CastMessage.pb.h"

namespace welmo::cast {

namespace {

using nlohmann::json;

std::optional<bool> boolAt(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::optional<double> numberAt(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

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

const json& objectAt(const json& object, const char* key) {
    static const json none;
    if (!object.is_object()) return none;
    auto it = object.find(key);
    if (it == object.end() || !it->is_object()) return none;
    return *it;
}

const json& arrayAt(const json& object, const char* key) {
    static const json none;
    if (!object.is_object()) return none;
    auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return none;
    return *it;
}

MediaStatus parseOneMediaStatus(const json& entry) {
    MediaStatus status;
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
    status.playerState = textAt(entry, "playerState");
    status.idleReason = textAt(entry, "idleReason");
    status.currentTime = numberAt(entry, "currentTime");
    status.mediaSessionId = integerAt(entry, "mediaSessionId");
    const json& media = objectAt(entry, "media");
    status.contentId = textAt(media, "contentId");
    status.duration = numberAt(media, "duration");
    const json& metadata = objectAt(media, "metadata");
    status.title = textAt(metadata, "title");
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
        if (!m.has_payload_binary()) return std::nullopt;
        message.payload = m.payload_binary();
    } else {
        if (!m.has_payload_utf8()) return std::nullopt;
        message.payload = m.payload_utf8();
    }
    return message;
}

std::optional<Payload> parsePayload(std::string_view utf8) {
    json parsed = json::parse(utf8.begin(), utf8.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    auto type = textAt(parsed, "type");
    if (!type) return std::nullopt;
    Payload payload;
    payload.type = std::move(*type);
    payload.requestId = integerAt(parsed, "requestId");
    payload.json = std::move(parsed);
    return payload;
}

std::optional<ReceiverApp> ParsedReceiverStatus::mediaApp() const {
    for (const auto& app : apps) {
        if (app.appId == DEFAULT_MEDIA_RECEIVER_APP_ID && !app.transportId.empty()) return app;
    }
    for (const auto& app : apps) {
        if (app.speaksMedia && !app.transportId.empty()) return app;
    }
    return std::nullopt;
}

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
            if (textAt(ns, "name") == std::optional<std::string>(NS_MEDIA)) app.speaksMedia = true;
        }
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

std::vector<MediaStatus> parseMediaStatuses(const json& payload) {
    std::vector<MediaStatus> statuses;
    for (const json& entry : arrayAt(payload, "status")) {
        if (entry.is_object()) statuses.push_back(parseOneMediaStatus(entry));
    }
    return statuses;
}

std::string errorReason(const Payload& payload) {
    std::string reason = payload.type;
    if (auto text = textAt(payload.json, "reason")) {
        reason += " (" + *text + ")";
    } else if (auto code = integerAt(payload.json, "detailedErrorCode")) {
        reason += " (error " + std::to_string(*code) + ")";
    }
    return reason;
}

json makeLoad(const LoadRequest& request, std::int64_t requestId) {
    json metadata = {{"metadataType", 0}, {"title", request.title}};
    if (request.thumbnailUrl) {
        metadata["images"] = json::array({json{{"url", *request.thumbnailUrl}}});
    }
    json media = {
        {"contentId", request.contentUrl},
        {"contentType", request.contentType},
        {"streamType", "BUFFERED"},
        {"metadata", metadata},
    };
    json load = {
        {"type", "LOAD"},
        {"requestId", requestId},
        {"autoplay", request.autoplay},
        {"currentTime", 0},
    };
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
    }
    load["media"] = std::move(media);
    return load;
}

json makeMediaCommand(const std::string& type, std::int64_t mediaSessionId, std::int64_t requestId) {
    return {{"type", type}, {"mediaSessionId", mediaSessionId}, {"requestId", requestId}};
}

json makeSeek(std::int64_t mediaSessionId, double seconds, std::int64_t requestId) {
    return {{"type", "SEEK"}, {"mediaSessionId", mediaSessionId}, {"currentTime", seconds}, {"requestId", requestId}};
}

}  // namespace welmo::cast
