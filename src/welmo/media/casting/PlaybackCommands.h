#pragma once

#include <atomic>
#include <string>

#include "welmo/media/casting/CastController.h"
#include "welmo/media/casting/CastState.h"
#include "welmo/utils/chrono/TimeUnit.h"

namespace welmo {

// The receiver's level 0.0 to 1.0 as a whole percentage, halves going to the even neighbour.
int volumePercent(VolumeLevel level);

// The files a front end plays one after another, as the playback commands move in them. Called on
// any thread (the media controls' own included); moving only chooses the entry, the front end that
// owns the queue plays it.
class QueueNavigation {
public:
    virtual ~QueueNavigation() = default;
    virtual bool canGoNext() const = 0;
    virtual bool canGoPrevious() const = 0;
    virtual void next() = 0;
    virtual void previous() = 0;
    // Where the entry playing stands, "2/10"; empty for a queue of one.
    virtual std::string place() const = 0;
};

// The playback commands of every front end: the window's buttons and keys, the command line's keys
// and the system's media controls. A command that depends on the state (play or pause, mute or
// not, the next volume level) decides on the media state its caller shows, so that a key does what
// its user sees; a relative seek starts from the controller's estimate of the position now.
// Like the controller's controls they do nothing without a connected device; with no media loaded,
// only the volume and the mute reach the receiver. Callable on any thread.
class PlaybackCommands {
public:
    // One press of a seek key.
    static constexpr TimeUnit SEEK_STEP = CastController::SEEK_DELTA;
    // One press of a volume key: a tick of the window's volume slider.
    static constexpr int VOLUME_STEP_PERCENT = 10;

    explicit PlaybackCommands(CastController& castController, QueueNavigation* queue = nullptr)
        : _castController(castController), _queue(queue) {}

    // The queue that next and previous move in; none (the default) keeps them doing nothing.
    void setQueue(QueueNavigation* queue) { _queue = queue; }

    void play();
    void pause();
    void stop();
    // Pauses what plays or buffers, plays anything else.
    void playOrPause(const CastMediaState& shown);
    // An absolute position, rounded down to whole seconds; not limited to the media's duration.
    void seek(TimeUnit position);
    // Not limited either: near the start a step back asks for a negative position.
    void seekBy(TimeUnit offset);
    void setMute(bool muted);
    void toggleMute(const CastMediaState& shown);
    // Limited to 0.0 to 1.0.
    void setVolume(VolumeLevel level);
    // The shown level in whole percents, moved by `percent` and limited to 0 to 100.
    void stepVolume(const CastMediaState& shown, int percent);
    bool canGoNext() const;
    bool canGoPrevious() const;
    void next();
    void previous();
    // The queue's place of the entry playing; empty without a queue or with one entry.
    std::string place() const;

private:
    CastController& _castController;
    std::atomic<QueueNavigation*> _queue;
};

}  // namespace welmo
