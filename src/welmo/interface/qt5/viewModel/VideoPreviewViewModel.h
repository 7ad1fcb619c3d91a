#pragma once

#include <functional>
#include <string>
#include <utility>

#include <QMediaPlayer>
#include <QObject>
#include <QThread>
#include <QWidget>

#include "welmo/media/casting/CastState.h"
#include "welmo/interface/qt5/viewModel/ViewModelBase.h"
#include "welmo/utils/Loggable.h"
#include "welmo/utils/chrono/TimeUnit.h"

namespace welmo {

class PreviewVideoWidget;

// The black area at the top of the main window: the application icon until a stream starts, then
// the streamed movie played locally, muted at first, following the receiver's player state and
// position. The media control panel drives it; it listens to nothing itself.
//
// The players live on a thread of their own: making, loading, unloading and stopping one can hold
// its thread for seconds (the audio and video back ends set up and tear down their pipelines), so
// the interface thread only hands requests over and draws the frames it is given.
class VideoPreviewViewModel : public Loggable, public ViewModelBase {
public:
    // The tolerated drift, in whole seconds, between the preview and the receiver.
    static constexpr int POSITION_DELTA = 1;

    using MuteCallback = std::function<void(bool)>;
    using VolumeCallback = std::function<void(int)>;

    // The form's widget; its generated widgets are reached by object name from outside.
    class View;

    VideoPreviewViewModel(QWidget* parent, UiServices& uiServices);
    ~VideoPreviewViewModel() override;

    // Shows the video while streaming, the logo otherwise, and loads or unloads the movie.
    void enable(bool state);
    void setPlayerState(CastPlayerState state);
    // Jumps to the receiver's position when the preview is more than POSITION_DELTA away.
    void updateVideoPosition(TimeUnit position);
    // Releases the player for good.
    void cleanup();

    // The player's mute and volume as last set or reported; without a player (after cleanup)
    // reads give false and 0, writes do nothing.
    bool muted() const;
    void setMuted(bool muted);
    int volume() const;
    void setVolume(int volume);

    void setMuteCallback(MuteCallback callback) { _muteCallback = std::move(callback); }
    void setVolumeCallback(VolumeCallback callback) { _volumeCallback = std::move(callback); }

    // The widget the movie is drawn on.
    QWidget* videoWidget() const;
    // Runs `look` on the players' thread with the current player (null after cleanup), once what
    // was asked of it before is done, and waits for it: for tests.
    void inspectPlayer(const std::function<void(QMediaPlayer*)>& look) const;

private:
    // On the players' thread.
    // `tell`: the player's mute and volume reach the callbacks.
    void _resetMediaPlayer(bool init = true, bool tell = true);
    void _signalOnMediaPlayerError();

    void _reloadMedia(bool enabled);
    bool _hasMedia() const { return _loaded; }
    // Hands `task` to the players' thread; it runs there after those handed over before.
    void _onPlayerThread(std::function<void()> task) const;
    // The whole seconds the preview may stand at without being moved, both ends included.
    std::pair<TimeUnit, TimeUnit> _designateAcceptablePositionRange(TimeUnit position) const;
    void _signalOnMuted(bool muted);
    void _signalOnVolume(int volume);

    View* _view;
    CastPlayerState _lastPlayerState = CastPlayerState::Unknown;
    MuteCallback _muteCallback;
    VolumeCallback _volumeCallback;
    PreviewVideoWidget* _videoWidget;
    // The interface thread's view of the player: whether it was given the movie, whether it was
    // released, its mute and volume as last set or reported.
    bool _loaded = false;
    bool _released = false;
    bool _muted = true;
    int _volume = 100;
    // The receiver of the player's notifications on the interface thread: the view belongs to the
    // main window and may outlive this object, whose handlers then must not run.
    QObject _signalContext;

    QThread _playerThread;
    // On the players' thread: the parent of the players, and the current one.
    QObject* _playerContext;
    QMediaPlayer* _mediaPlayer = nullptr;
};

// The name of a QMediaPlayer::Error value; "Unknown(<code>)" for any other value.
std::string mediaPlayerErrorToStr(int errorCode);

}  // namespace welmo
