/*
 * Translates between MPRIS and the cast controller. Queries are answered from a fresh snapshot of
 * the cast state, with times converted to MPRIS units, while playback commands go through
 * `_playbackCommands`, which also knows the queue. Because nothing is cached here, two queries in
 * a row can see different states.
 */
#include "welmo/interface/overlay/mpris/MprisCastController.h"

#include <fstream>
#include <stdexcept>

#include "welmo/interface/overlay/mpris/MprisTime.h"
#include "welmo/media/casting/CastController.h"
#include "welmo/settings/Settings.h"

namespace welmo {

MprisCastController::MprisCastController(Settings& settings, CastController& castController)
    : MprisAdapter(settings.appName()),
      _settings(settings),
      _castController(castController),
      _playbackCommands(castController),
      _desktopFilePath(settings.persistentStoragePath() / (settings.package() + ".desktop")) {
    writeDesktopFile();
}

// Closing before the test makes a failed final flush count as an error too. The exception leaves
// the constructor, and MediaOverlayMpris builds its adapter outside its own try block, so it
// passes through there as well.
void MprisCastController::writeDesktopFile() const {
    std::ofstream out(_desktopFilePath, std::ios::binary | std::ios::trunc);
    out << "[Desktop Entry]\nEncoding=UTF-8\nName=" << _settings.appName() << "\nIcon=" << _settings.appIconPath().string()
        << "\n";
    out.close();
    if (!out) {
        throw std::runtime_error("Could not write the desktop entry file '" + _desktopFilePath.string() + "'");
    }
}

CastState MprisCastController::state() const { return _castController.castStateSnapshot(); }

// The prefixes are added from the inside out: title "Film" at place "2/10" on a lost connection
// gives "[Connection Lost] 2/10 Film". Without a media title the application's name stands alone,
// with no place, though it can still carry the lost mark.
std::string MprisCastController::streamTitle(const CastState& state) const {
    std::string title = state.mediaState.title.empty() ? _settings.appName() : state.mediaState.title;
    if (const std::string place = _playbackCommands.place(); !place.empty() && !state.mediaState.title.empty()) {
        title = place + " " + title;
    }
    if (state.connection == CastConnectionState::Lost) {
        title = "[Connection Lost] " + title;
    }
    return title;
}

// The media's own image comes first, then its icon, then the application's icon, so there is a
// picture to offer even with nothing loaded.
std::string MprisCastController::artUrl(const CastState& state) const {
    if (!state.mediaState.imageUrl.empty()) {
        return state.mediaState.imageUrl;
    }
    if (!state.mediaState.iconUrl.empty()) {
        return state.mediaState.iconUrl;
    }
    return _settings.appIconPath().string();
}

MprisMetadata MprisCastController::metadata() {
    // One snapshot serves the whole record, so title, length and address belong to the same
    // moment.
    const CastState current = state();
    MprisMetadata metadata;
    metadata.title = streamTitle(current);
    // The id is built from the displayed title, so it also changes when the place or the lost mark
    // does.
    metadata.trackId = MprisService::enforceLength("/track/" + MprisService::sanitizeName(metadata.title));
    metadata.length = castTimeToMprisTime(current.mediaState.duration);
    metadata.artUrl = artUrl(current);
    metadata.url = current.mediaState.contentUrl;
    metadata.artist = current.deviceName;
    return metadata;
}

// MPRIS expects the entry without its ".desktop" suffix. Just the last extension goes:
// "/data/a.b.desktop" becomes "/data/a.b". The copy leaves the member's path whole.
std::string MprisCastController::desktopEntry() {
    std::filesystem::path entry = _desktopFilePath;
    return entry.replace_extension().string();
}

std::vector<std::string> MprisCastController::supportedMimeTypes() { return _castController.supportedMimeTypes(); }

bool MprisCastController::canPause() { return state().capabilities.canPause; }
bool MprisCastController::canSeek() { return state().capabilities.canSeek; }
bool MprisCastController::isMuted() { return state().mediaState.volumeMuted; }
double MprisCastController::volume() { return state().mediaState.volumeLevel; }

MprisPlaybackStatus MprisCastController::playbackStatus() {
    // Both tests look at one copy; a state that is neither playing nor paused is reported as
    // Stopped.
    const CastMediaState media = state().mediaState;
    if (media.isPlaying()) {
        return MprisPlaybackStatus::Playing;
    }
    if (media.isPaused()) {
        return MprisPlaybackStatus::Paused;
    }
    return MprisPlaybackStatus::Stopped;
}

std::int64_t MprisCastController::position() { return castTimeToMprisTime(state().mediaState.adjustedPosition()); }

void MprisCastController::quit() { _castController.quit(); }
void MprisCastController::setMute(bool value) { _playbackCommands.setMute(value); }
void MprisCastController::setVolume(double value) { _playbackCommands.setVolume(value); }
void MprisCastController::play() { _playbackCommands.play(); }
void MprisCastController::pause() { _playbackCommands.pause(); }
// The toggle needs the state at this moment to choose between play and pause.
void MprisCastController::playPause() { _playbackCommands.playOrPause(state().mediaState); }
void MprisCastController::resume() { _playbackCommands.play(); }
void MprisCastController::stop() { _playbackCommands.stop(); }
// `seek` takes an absolute position and `seekBy` an offset from the current one, in microseconds.
void MprisCastController::seek(std::int64_t position) { _playbackCommands.seek(mprisTimeToCastTime(position)); }
void MprisCastController::seekBy(std::int64_t offset) { _playbackCommands.seekBy(Microseconds(offset)); }

}  // namespace welmo
