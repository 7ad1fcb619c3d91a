/*
 * Turns the commands of buttons, keys and media controls into calls on the cast controller or on
 * an optional queue. The playback and volume commands hold no state of their own: where a choice
 * is needed, it is made from the media state passed in. Only the queue pointer can change, and it
 * may be null.
 */
#include "welmo/media/casting/PlaybackCommands.h"

#include <algorithm>
#include <cmath>

namespace welmo {

int volumePercent(VolumeLevel level) {
    // nearbyint rounds in the current mode, which is to nearest with ties to even.
    return static_cast<int>(std::nearbyint(level * 100));
}

void PlaybackCommands::play() { _castController.play(); }

void PlaybackCommands::pause() { _castController.pause(); }

void PlaybackCommands::stop() { _castController.stop(); }

void PlaybackCommands::playOrPause(const CastMediaState& shown) {
    if (shown.isPlaying()) {
        _castController.pause();
    } else {
        _castController.play();
    }
}

void PlaybackCommands::seek(TimeUnit position) { _castController.seek(position); }

void PlaybackCommands::seekBy(TimeUnit offset) { _castController.seekBy(offset); }

void PlaybackCommands::setMute(bool muted) { _castController.setMute(muted); }

// Flips the device's mute as shown, not the stream's own.
void PlaybackCommands::toggleMute(const CastMediaState& shown) { _castController.setMute(!shown.volumeMuted); }

void PlaybackCommands::setVolume(VolumeLevel level) { _castController.setVolume(std::clamp(level, 0.0, 1.0)); }

void PlaybackCommands::stepVolume(const CastMediaState& shown, int percent) {
    // From whole percents, so that steps land on the ticks the window's slider shows.
    const int level = std::clamp(volumePercent(shown.volumeLevel) + percent, 0, 100);
    // A shown 0.96 stepped by 10 gives 106, limited to 100 and sent as 1.0.
    _castController.setVolume(level / 100.0);
}

bool PlaybackCommands::canGoNext() const {
    // Loads the atomic pointer once, so the null check and the call see the same queue even if
    // setQueue runs in between. The queue is not owned here and must outlive a call already using
    // it.
    QueueNavigation* queue = _queue;
    return queue != nullptr && queue->canGoNext();
}

bool PlaybackCommands::canGoPrevious() const {
    QueueNavigation* queue = _queue;
    return queue != nullptr && queue->canGoPrevious();
}

void PlaybackCommands::next() {
    if (QueueNavigation* queue = _queue) {
        queue->next();
    }
}

void PlaybackCommands::previous() {
    if (QueueNavigation* queue = _queue) {
        queue->previous();
    }
}

std::string PlaybackCommands::place() const {
    QueueNavigation* queue = _queue;
    return queue != nullptr ? queue->place() : std::string();
}

}  // namespace welmo
