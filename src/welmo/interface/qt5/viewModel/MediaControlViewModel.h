#pragma once

#include <string>

#include <QAction>
#include <QList>
#include <QTimer>
#include <QWidget>

#include "welmo/interface/qt5/service/UiEvent.h"
#include "welmo/interface/qt5/viewModel/ViewModelBase.h"
#include "welmo/media/casting/CastState.h"
#include "welmo/utils/chrono/TimeUnit.h"

namespace welmo {

class VideoPreviewViewModel;

// The playback strip of the main window, shown only while streaming: transport buttons, the
// position slider and time, Disconnect, and the volume and mute of the receiver and of the
// preview. It mirrors the receiver on every interface event and once a second while it plays,
// and drives the preview.
class MediaControlViewModel : public ViewModelBase {
public:
    // The form's widget; its generated widgets are reached by object name from outside.
    class View;

    MediaControlViewModel(QWidget* parent, UiServices& uiServices, VideoPreviewViewModel& videoPreviewViewModel);
    ~MediaControlViewModel();

    // The panel's keys (Space, Left/Right, Up/Down, M, S) as actions for the window's menu. They
    // act only while the panel is shown and no text field has the focus; Space also leaves a
    // focused button alone.
    const QList<QAction*>& playbackActions() const { return _playbackActions; }

private:
    const CastState& _castState() const;
    const CastMediaState& _mediaState() const;

    // Where the receiver is now, as far as its last status tells.
    TimeUnit _shownPosition() const;
    void _onUiEvent(const UiEvent& uiEvent);
    void _updateVideoPosition(TimeUnit position, TimeUnit duration);
    void _onLocalMute(bool muted);
    void _onLocalVolume(int volume);

    void _signalClickedPlayPause();
    void _signalClickedStop();
    void _signalClickedSeekForward();
    void _signalClickedSeekBackward();
    void _signalSeekPosition();
    void _signalClickedMuteRemote();
    void _signalSetVolumeRemote();
    void _signalClickedMuteLocal();
    void _signalSetVolumeLocal();
    void _signalClickedDisconnect();
    void _signalClickedNext();
    void _signalClickedPrevious();
    void _updateQueueButtons();
    void _signalVideoPositionUpdate();

    QAction* _addPlaybackAction(const QString& text, Qt::Key key, void (MediaControlViewModel::*handler)());
    void _updatePlaybackActions();
    void _volumeUpRemote();
    void _volumeDownRemote();

    View* _view;
    // The receiver of every connection: the view belongs to the main window and may outlive this
    // object, whose handlers then must not run.
    QObject _signalContext;
    VideoPreviewViewModel& _videoPreviewViewModel;
    QTimer* _videoPositionUpdater;
    QList<QAction*> _playbackActions;
    QAction* _playPauseAction = nullptr;
    bool _streaming = false;
};

// Whole seconds as a time of day, "%H:%M:%S"; hours wrap at 24.
std::string formatTime(TimeUnit position);

}  // namespace welmo
