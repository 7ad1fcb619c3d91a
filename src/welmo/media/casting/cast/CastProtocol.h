#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "welmo/media/casting/CastException.h"
#include "welmo/media/casting/cast/CastTypes.h"

// Messages of the Cast channel: the protobuf envelope and the JSON payloads of the four namespaces
// this client speaks. Pure functions, kept apart from the sockets so tests and fuzzers call them.
namespace welmo::cast {

inline constexpr const char* NS_CONNECTION = "urn:x-cast:com.google.cast.tp.connection";
inline constexpr const char* NS_HEARTBEAT = "urn:x-cast:com.google.cast.tp.heartbeat";
inline constexpr const char* NS_RECEIVER = "urn:x-cast:com.google.cast.receiver";
inline constexpr const char* NS_MEDIA = "urn:x-cast:com.google.cast.media";

inline constexpr const char* SENDER_ID = "sender-0";
inline constexpr const char* RECEIVER_ID = "receiver-0";
inline constexpr const char* DEFAULT_MEDIA_RECEIVER_APP_ID = "CC1AD845";

// The id of the one text track a LOAD carries.
inline constexpr int SUBTITLES_TRACK_ID = 1;

// Bits of a media status's supportedMediaCommands.
inline constexpr std::uint32_t COMMAND_PAUSE = 1;
inline constexpr std::uint32_t COMMAND_SEEK = 2;
inline constexpr std::uint32_t COMMAND_STREAM_VOLUME = 4;
inline constexpr std::uint32_t COMMAND_STREAM_MUTE = 8;
inline constexpr std::uint32_t COMMAND_SKIP_FORWARD = 16;
inline constexpr std::uint32_t COMMAND_SKIP_BACKWARD = 32;
inline constexpr std::uint32_t COMMAND_QUEUE_NEXT = 64;
inline constexpr std::uint32_t COMMAND_QUEUE_PREV = 128;

struct Message {
    std::string sourceId;
    std::string destinationId;
    std::string ns;
    std::string payload;  // UTF-8 JSON, or the bytes of a binary payload
    bool binary = false;
};

// The serialised envelope (the body of one frame).
std::string encodeMessage(const Message& message);
// Nothing when the bytes are not a complete envelope.
std::optional<Message> decodeMessage(std::string_view bytes);

// A JSON payload: an object with a text "type" and, when present, an integral "requestId".
struct Payload {
    std::string type;
    std::optional<std::int64_t> requestId;
    nlohmann::json json;
};

// Nothing when the text is not such an object.
std::optional<Payload> parsePayload(std::string_view utf8);

// An application running on the receiver, as its status lists it.
struct ReceiverApp {
    std::string appId;
    std::string displayName;
    std::string sessionId;
    std::string transportId;
    // Lists the media namespace. A receiver lists a starting application before it takes
    // connections; it is ready once it names its namespaces.
    bool speaksMedia = false;
};

struct ParsedReceiverStatus {
    ReceiverStatus status;
    std::vector<ReceiverApp> apps;
    // The application the media channel talks to: the default media receiver, else the first
    // application; either only once it speaks the media namespace.
    std::optional<ReceiverApp> mediaApp() const;
    // The listed application with this id, ready or not.
    std::optional<ReceiverApp> app(std::string_view appId) const;
    bool lists(std::string_view transportId) const;
};

// From a RECEIVER_STATUS payload. Items of the wrong type count as absent.
ParsedReceiverStatus parseReceiverStatus(const nlohmann::json& payload);

// From a MEDIA_STATUS payload: one entry per media session listed (usually none or one).
std::vector<MediaStatus> parseMediaStatuses(const nlohmann::json& payload);

// The reason a receiver gives in an error reply (LOAD_FAILED, INVALID_REQUEST, LAUNCH_ERROR, ...):
// the type, the reason text and the detailed error code where given, and what a known code means.
std::string errorReason(const Payload& payload);
// What a LOAD_FAILED payload says of the refused media; nothing for any other payload.
std::optional<LoadRefusal> loadRefusalOf(const Payload& payload);

// A message from this sender.
Message jsonMessage(std::string destinationId, std::string ns, const nlohmann::json& payload);

// Transport namespaces.
nlohmann::json makeConnect();
nlohmann::json makeClose();
nlohmann::json makePing();
nlohmann::json makePong();

// Receiver namespace.
nlohmann::json makeGetStatus(std::int64_t requestId);
nlohmann::json makeLaunch(const std::string& appId, std::int64_t requestId);
nlohmann::json makeStop(const std::string& sessionId, std::int64_t requestId);
nlohmann::json makeSetVolumeLevel(double level, std::int64_t requestId);
nlohmann::json makeSetVolumeMuted(bool muted, std::int64_t requestId);

// Media namespace (GET_STATUS is makeGetStatus).
nlohmann::json makeLoad(const LoadRequest& request, const std::string& sessionId, std::int64_t requestId);
nlohmann::json makeMediaCommand(const std::string& type, std::int64_t mediaSessionId, std::int64_t requestId);
nlohmann::json makeSeek(std::int64_t mediaSessionId, double seconds, std::int64_t requestId);
// The media's textTrackStyle object.
nlohmann::json makeTextTrackStyle(const TextTrackStyle& style);
// EDIT_TRACKS_INFO that changes the text track style alone; the active tracks stay.
nlohmann::json makeEditTracksStyle(std::int64_t mediaSessionId, const TextTrackStyle& style, std::int64_t requestId);

}  // namespace welmo::cast
