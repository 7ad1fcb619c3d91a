/*
 * Drives the conversation with one Cast receiver: each call or incoming message changes the
 * session's state and returns a SessionOutput holding the messages to send and the news to report.
 * A receiver status decides which application to join, joining sends CONNECT, and a pending LOAD
 * follows once the default media receiver is joined. Media statuses then settle that LOAD and keep
 * the current media session id, which the playback commands need. The joined, session and closed
 * transports are tracked apart, because a connection can end while its media session lives on.
 * Nothing here locks or waits, so the order of calls is the order of events.
 */
#include "welmo/media/casting/cast/CastSession.h"

#include <fmt/format.h>

#include "welmo/utils/Logging.h"

namespace welmo::cast {

namespace {

// Whole seconds print without a decimal: 20000 ms gives "20 s", 1500 ms gives "1.5 s".
std::string seconds(std::chrono::milliseconds ms) {
    if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
    return fmt::format("{:.1f} s", static_cast<double>(ms.count()) / 1000.0);
}

// An empty state compares unequal to each member, so a status without a player state does not
// count as active.
bool isActive(const std::optional<CastPlayerState>& state) {
    return state == CastPlayerState::Playing || state == CastPlayerState::Buffering ||
           state == CastPlayerState::Paused;
}

}  // namespace

CastSession::CastSession(std::string deviceName, std::shared_ptr<spdlog::logger> log)
    : _deviceName(std::move(deviceName)), _log(std::move(log)) {}

SessionOutput CastSession::channelOpened() {
    SessionOutput out;
    // A CONNECT holds only for the channel it went out on, so the next receiver status must find
    // no joined transport and join afresh. _sessionTransport stays, which lets that status show
    // whether the old application is still there.
    _joinedTransport.clear();
    _heardFromJoined = false;
    out.send.push_back(jsonMessage(RECEIVER_ID, NS_RECEIVER, makeGetStatus(nextRequestId())));
    return out;
}

SessionOutput CastSession::channelLost(const std::string& message) {
    SessionOutput out;
    _joinedTransport.clear();
    _heardFromJoined = false;
    // _mediaSessionId and _lastMedia are kept, so a status after reconnecting can still be matched
    // to the same session.
    endLoad(message, out);
    return out;
}

SessionOutput CastSession::close(const std::string& message) {
    SessionOutput out;
    endLoad(message, out);
    // Must come before forgetApp(), which clears the transport that CLOSE is addressed to.
    if (!_joinedTransport.empty()) out.send.push_back(jsonMessage(_joinedTransport, NS_CONNECTION, makeClose()));
    forgetApp();
    _closedTransport.clear();
    _mediaSessionId.reset();
    _lastMedia = MediaStatus{};
    return out;
}

SessionOutput CastSession::onMessage(const Message& message) {
    SessionOutput out;
    if (message.binary) return out;
    auto payload = parsePayload(message.payload);
    if (!payload) {
        if (_log) _log->warn("Dropped a message without a JSON type on {} from '{}'", message.ns, _deviceName);
        return out;
    }
    if (message.ns == NS_CONNECTION) {
        // Only a CLOSE from an application's transport matters here; one from the receiver itself
        // is ignored.
        if (payload->type == "CLOSE" && message.sourceId != RECEIVER_ID) onAppClosed(message.sourceId, out);
    } else if (message.ns == NS_RECEIVER) {
        onReceiverMessage(*payload, out);
    } else if (message.ns == NS_MEDIA) {
        // Messages from an application joined earlier, or never joined, are dropped so they cannot
        // alter the current session. Any typed payload from the joined one, even an error, proves
        // that the connection stands.
        if (!_joinedTransport.empty() && message.sourceId == _joinedTransport) {
            _heardFromJoined = true;
            onMediaMessage(*payload, out);
        }
    }
    return out;
}

void CastSession::onAppClosed(const std::string& transportId, SessionOutput& out) {
    if (_joinedTransport.empty() || transportId != _joinedTransport) return;
    if (!_heardFromJoined) {
        // The application refused the connection before it ever answered (it was still starting):
        // no media session ended. Join again once a receiver status lists it ready.
        if (_log) _log->info("The receiver application of '{}' is not taking connections yet", _deviceName);
        _joinedTransport.clear();
        _app.reset();
        // With the request id cleared, the LOAD counts as not sent, and onReceiverStatus() sends
        // it again after the next join. A LOAD already tied to a media session is left alone.
        if (_load && !_load->mediaSessionId) _load->requestId.reset();
        return;
    }
    // Another sender took over, or the user ended the application on the receiver.
    if (_log) _log->info("The receiver application of '{}' closed our media session", _deviceName);
    // Remembered so that the next receiver status, which may still list this application, does not
    // lead straight back into it.
    _closedTransport = _joinedTransport;
    _joinedTransport.clear();
    _heardFromJoined = false;
    _sessionTransport.clear();
    endMediaSession("the receiver application closed the session", out);
}

void CastSession::onReceiverMessage(const Payload& payload, SessionOutput& out) {
    if (payload.type == "RECEIVER_STATUS") {
        onReceiverStatus(parseReceiverStatus(payload.json), out);
    } else if (payload.type == "LAUNCH_ERROR") {
        // The request id is not compared: a launch error ends whichever LOAD is in flight, and
        // endLoad() does nothing when there is none.
        endLoad(fmt::format("The device '{}' could not start its media player: {}", _deviceName, errorReason(payload)),
                out);
    } else if (payload.type == "INVALID_REQUEST") {
        if (_log) {
            // Request ids start at 1, so a logged 0 means the reply carried none.
            _log->warn("'{}' refused request {}: {}", _deviceName, payload.requestId.value_or(0), errorReason(payload));
        }
    }
}

void CastSession::onReceiverStatus(const ParsedReceiverStatus& parsed, SessionOutput& out) {
    // Compared with _sessionTransport rather than _joinedTransport, so an application that
    // vanished while the channel was down is noticed too.
    if (!_sessionTransport.empty() && !parsed.lists(_sessionTransport)) {
        _joinedTransport.clear();
        _heardFromJoined = false;
        _sessionTransport.clear();
        endMediaSession("the receiver application stopped", out);
    }
    auto app = parsed.mediaApp();
    // The block lasts only while the closed application remains the media application. If "A"
    // closed the connection, a status with "A" keeps it, while one with "B" or none lifts it.
    if (!app || app->transportId != _closedTransport) _closedTransport.clear();
    _app = app;
    _startingApp = app ? std::nullopt : parsed.app(DEFAULT_MEDIA_RECEIVER_APP_ID);
    out.ready = true;
    out.reports.emplace_back(parsed.status);
    // A waiting LOAD overrides the block, since the user has asked for playback again.
    if (_app && _joinedTransport.empty() && (_load || _app->transportId != _closedTransport)) join(out);
    // Sends a LOAD that was waiting for the application. It runs after join(), so CONNECT precedes
    // LOAD in the output; a request id already set prevents a second LOAD on later statuses.
    if (_load && !_load->requestId && _app && _app->appId == DEFAULT_MEDIA_RECEIVER_APP_ID &&
        _joinedTransport == _app->transportId) {
        sendLoad(out);
    }
}

void CastSession::join(SessionOutput& out) {
    _joinedTransport = _app->transportId;
    _heardFromJoined = false;
    _sessionTransport = _joinedTransport;
    _closedTransport.clear();
    out.send.push_back(jsonMessage(_joinedTransport, NS_CONNECTION, makeConnect()));
    // Asks for media that may already be playing; any media reply also sets _heardFromJoined.
    out.send.push_back(jsonMessage(_joinedTransport, NS_MEDIA, makeGetStatus(nextRequestId())));
}

void CastSession::onMediaMessage(const Payload& payload, SessionOutput& out) {
    if (payload.type == "MEDIA_STATUS") {
        onMediaStatuses(payload, parseMediaStatuses(payload.json), out);
        return;
    }
    const bool isError = payload.type == "LOAD_FAILED" || payload.type == "LOAD_CANCELLED" ||
                         payload.type == "INVALID_REQUEST" || payload.type == "INVALID_PLAYER_STATE";
    if (!isError) return;
    // Only an error answering the LOAD itself ends it; a refused seek, say, is just logged.
    if (_load && _load->requestId && payload.requestId == _load->requestId) {
        endLoad(fmt::format("The device '{}' could not load the media: {}", _deviceName, errorReason(payload)), out,
                loadRefusalOf(payload));
    } else if (_log) {
        _log->warn("'{}' refused media request {}: {}", _deviceName, payload.requestId.value_or(0),
                   errorReason(payload));
    }
}

void CastSession::onMediaStatuses(const Payload& payload, std::vector<MediaStatus> statuses, SessionOutput& out) {
    if (statuses.empty()) {
        // Without a known session an empty list is no news, as when a freshly joined application
        // has nothing loaded.
        if (_mediaSessionId) endMediaSession("no media", out);
        return;
    }
    // Prefers the session already followed and falls back to the first. The check for a present id
    // keeps two empty ids from counting as a match.
    std::size_t pick = 0;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        if (statuses[i].mediaSessionId && statuses[i].mediaSessionId == _mediaSessionId) pick = i;
    }
    MediaStatus status = std::move(statuses[pick]);
    // Receivers leave the media description out when it has not changed.
    if (!status.contentId && status.mediaSessionId && status.mediaSessionId == _lastMedia.mediaSessionId) {
        status.contentId = _lastMedia.contentId;
        status.duration = status.duration ? status.duration : _lastMedia.duration;
        status.title = status.title ? status.title : _lastMedia.title;
        if (status.images.empty()) status.images = _lastMedia.images;
    }
    if (status.mediaSessionId) _mediaSessionId = status.mediaSessionId;
    _lastMedia = status;
    out.reports.emplace_back(status);
    if (status.playerState == CastPlayerState::Idle && status.idleReason) {
        // Finished, stopped, interrupted or failed: the session is over and takes no more commands.
        _mediaSessionId.reset();
        _lastMedia = MediaStatus{};
    }
    if (!_load || !_load->requestId) return;
    // The reply to the LOAD names the new media session; later statuses of that session count too.
    if (payload.requestId == _load->requestId) _load->mediaSessionId = status.mediaSessionId;
    if (!_load->mediaSessionId || status.mediaSessionId != _load->mediaSessionId) return;
    if (isActive(status.playerState)) {
        _load.reset();
        out.loadEnded = LoadEnd{};
    } else if (status.playerState == CastPlayerState::Idle && status.idleReason == std::optional<std::string>("ERROR")) {
        endLoad(fmt::format("The device '{}' could not play the media", _deviceName), out);
    }
}

void CastSession::endMediaSession(const std::string& reason, SessionOutput& out) {
    // A LOAD not yet sent survives the end of the old session, because it still waits for an
    // application to get ready.
    if (_load && _load->requestId) {
        endLoad(fmt::format("The device '{}' ended the media session: {}", _deviceName, reason), out);
    }
    // Avoids reporting idle again when no session was known.
    if (!_mediaSessionId && !_lastMedia.mediaSessionId) return;
    _mediaSessionId.reset();
    MediaStatus idle;
    idle.playerState = CastPlayerState::Idle;
    _lastMedia = MediaStatus{};
    out.reports.emplace_back(idle);
}

SessionOutput CastSession::load(const LoadRequest& request) {
    SessionOutput out;
    // The fresh entry has no request id, so a late reply to a replaced LOAD no longer matches.
    _load = Load{request, std::nullopt, std::nullopt};
    // Another application that speaks media is not used for loading; the default receiver is
    // launched instead.
    if (_app && _app->appId == DEFAULT_MEDIA_RECEIVER_APP_ID) {
        if (_joinedTransport.empty()) join(out);
        sendLoad(out);
    } else if (_startingApp) {
        // Nothing is sent now: onReceiverStatus() sends the LOAD once the application is listed as
        // ready.
        if (_log) _log->info("Waiting for the media receiver on '{}' to get ready", _deviceName);
    } else {
        if (_log) _log->info("Launching the media receiver on '{}'", _deviceName);
        out.send.push_back(jsonMessage(RECEIVER_ID, NS_RECEIVER, makeLaunch(DEFAULT_MEDIA_RECEIVER_APP_ID, nextRequestId())));
    }
    return out;
}

// Needs _load set and a joined transport. The id is stored so that replies can be matched to this
// LOAD.
void CastSession::sendLoad(SessionOutput& out) {
    const std::int64_t requestId = nextRequestId();
    _load->requestId = requestId;
    if (_log) _log->info("Loading '{}' on '{}'", _load->request.contentUrl, _deviceName);
    out.send.push_back(
        jsonMessage(_joinedTransport, NS_MEDIA, makeLoad(_load->request, _app ? _app->sessionId : "", requestId)));
}

SessionOutput CastSession::cancelLoad(const std::string& message) {
    // Sends nothing to the receiver, so a LOAD already sent may still start playing and be
    // reported.
    SessionOutput out;
    endLoad(message, out);
    return out;
}

SessionOutput CastSession::appWaitExpired(std::chrono::milliseconds waited) {
    SessionOutput out;
    // Taken: the LOAD went to an application that has answered.
    if (_load && _load->requestId && _heardFromJoined) return out;
    if (_load) {
        endLoad(fmt::format("The device '{}' did not get its media player ready within {}", _deviceName,
                            seconds(waited)),
                out);
    }
    return out;
}

// Sets loadEnded only if a LOAD was in flight, so callers need not check first.
void CastSession::endLoad(std::string message, SessionOutput& out, std::optional<LoadRefusal> refusal) {
    if (!_load) return;
    _load.reset();
    out.loadEnded = LoadEnd{std::move(message), std::move(refusal)};
}

void CastSession::forgetApp() {
    _app.reset();
    _startingApp.reset();
    _joinedTransport.clear();
    _heardFromJoined = false;
    _sessionTransport.clear();
}

SessionOutput CastSession::quitApp() {
    SessionOutput out;
    // An application still starting can be stopped too, as it already has a session id.
    const auto& app = _app ? _app : _startingApp;
    if (app) out.send.push_back(jsonMessage(RECEIVER_ID, NS_RECEIVER, makeStop(app->sessionId, nextRequestId())));
    return out;
}

SessionOutput CastSession::setVolume(double level) {
    SessionOutput out;
    // Volume belongs to the receiver, so this works with no application joined.
    out.send.push_back(jsonMessage(RECEIVER_ID, NS_RECEIVER, makeSetVolumeLevel(level, nextRequestId())));
    return out;
}

SessionOutput CastSession::setVolumeMuted(bool muted) {
    SessionOutput out;
    out.send.push_back(jsonMessage(RECEIVER_ID, NS_RECEIVER, makeSetVolumeMuted(muted, nextRequestId())));
    return out;
}

SessionOutput CastSession::mediaCommand(const std::string& type) {
    SessionOutput out;
    // Both are checked because the session id outlives a lost channel, while the transport does
    // not.
    if (!_mediaSessionId || _joinedTransport.empty()) return out;
    out.send.push_back(jsonMessage(_joinedTransport, NS_MEDIA, makeMediaCommand(type, *_mediaSessionId, nextRequestId())));
    return out;
}

SessionOutput CastSession::seek(double position) {
    SessionOutput out;
    if (!_mediaSessionId || _joinedTransport.empty()) return out;
    out.send.push_back(jsonMessage(_joinedTransport, NS_MEDIA, makeSeek(*_mediaSessionId, position, nextRequestId())));
    return out;
}

SessionOutput CastSession::setTextTrackStyle(const TextTrackStyle& style) {
    SessionOutput out;
    if (!_mediaSessionId || _joinedTransport.empty()) return out;
    out.send.push_back(
        jsonMessage(_joinedTransport, NS_MEDIA, makeEditTracksStyle(*_mediaSessionId, style, nextRequestId())));
    return out;
}

}  // namespace welmo::cast
