#pragma once

#include <functional>
#include <string>
#include <utility>

#include <QMediaPlayer>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include "welmo/media/casting/CastState.h"
#include "welmo/interface/qt5/viewModel/ViewModelBase.h"
#include "welmo/utils/Loggable.h"
#include "welmo/utils/chrono/TimeUnit.h"

class QVideoWidget;

namespace welmo {

// The black area at the top of the main window: the application icon until a stream starts, then
// the streamed movie played locally, muted at first, following the receiver's player state and
// position. The media control panel drives it; it listens to nothing itself.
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

    // Without a player (after cleanup) reads give false and 0, writes do nothing.
    bool muted() const;
    void setMuted(bool muted);
    int volume() const;
    void setVolume(int volume);

    void setMuteCallback(MuteCallback callback) { _muteCallback = std::move(callback); }
    void setVolumeCallback(VolumeCallback callback) { _volumeCallback = std::move(callback); }

    // The current player, null after cleanup; and the widget it draws on.
    QMediaPlayer* mediaPlayer() const { return _mediaPlayer; }
    QVideoWidget* videoWidget() const { return _videoWidget; }

private:
    void _resetMediaPlayer(bool init = true);
    void _reloadMedia(bool enabled);
    bool _hasMedia() const;
    // The whole seconds the preview may stand at without being moved, both ends included.
    std::pair<TimeUnit, TimeUnit> _designateAcceptablePositionRange(TimeUnit position) const;
    void _signalOnMediaPlayerError();
    void _signalOnMuted(bool muted);
    void _signalOnVolume(int volume);

    View* _view;
    CastPlayerState _lastPlayerState = CastPlayerState::Unknown;
    MuteCallback _muteCallback;
    VolumeCallback _volumeCallback;
    QVideoWidget* _videoWidget;
    QPointer<QMediaPlayer> _mediaPlayer;
    // The receiver of the player's notifications: the view and the player belong to the main
    // window and may outlive this object, whose handlers then must not run.
    QObject _signalContext;
};

// The name of a QMediaPlayer::Error value; "Unknown(<code>)" for any other value.
std::string mediaPlayerErrorToStr(int errorCode);

}  // namespace welmo
