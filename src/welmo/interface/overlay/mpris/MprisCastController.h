#pragma once

#include <filesystem>

#include "welmo/interface/overlay/mpris/MprisService.h"
#include "welmo/media/casting/CastState.h"
#include "welmo/media/casting/PlaybackCommands.h"

namespace welmo {

class CastController;
class Settings;

// Answers the MPRIS service from the cast controller's state and turns its commands into the
// playback commands. Writes the desktop entry file the player names, at every start.
class MprisCastController : public MprisAdapter {
public:
    MprisCastController(Settings& settings, CastController& castController);

    const std::filesystem::path& desktopFilePath() const { return _desktopFilePath; }
    void setQueue(QueueNavigation* queue) { _playbackCommands.setQueue(queue); }

    // The media title (or the application's name), after the queue's place of the entry when
    // media plays from a queue of several ("2/10 Title"), marked while the connection is lost.
    std::string streamTitle(const CastState& state) const;
    std::string artUrl(const CastState& state) const;

    MprisMetadata metadata() override;
    std::string desktopEntry() override;
    std::vector<std::string> supportedMimeTypes() override;
    bool canQuit() override { return true; }
    bool canControl() override { return true; }
    bool canPlay() override { return true; }
    bool canPause() override;
    bool canSeek() override;
    bool canGoNext() override { return _playbackCommands.canGoNext(); }
    bool canGoPrevious() override { return _playbackCommands.canGoPrevious(); }
    bool isMuted() override;
    double volume() override;
    MprisPlaybackStatus playbackStatus() override;
    std::int64_t position() override;
    bool isPlaylist() override { return false; }
    bool isRepeating() override { return false; }
    bool isShuffle() override { return false; }

    void quit() override;
    void setMute(bool value) override;
    // Values outside 0.0 to 1.0 are limited to that range.
    void setVolume(double value) override;
    void play() override;
    void pause() override;
    void playPause() override;
    void resume() override;
    void stop() override;
    void seek(std::int64_t position) override;
    void seekBy(std::int64_t offset) override;
    void next() override { _playbackCommands.next(); }
    void previous() override { _playbackCommands.previous(); }
    void setRepeating(bool) override {}
    void setShuffle(bool) override {}
    void setLoopStatus(const std::string&) override {}
    void onSettingsChanged() override {}

private:
    CastState state() const;
    void writeDesktopFile() const;

    Settings& _settings;
    CastController& _castController;
    PlaybackCommands _playbackCommands;
    std::filesystem::path _desktopFilePath;
};

}  // namespace welmo
