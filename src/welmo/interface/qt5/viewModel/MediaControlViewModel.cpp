#include "welmo/interface/qt5/viewModel/MediaControlViewModel.h"

#include "ui_MediaControlView.h"
#include "welmo/interface/qt5/viewModel/ViewBase.h"

#include <cmath>

#include <fmt/format.h>
#include <QStyle>

#include "welmo/Services.h"
#include "welmo/interface/qt5/UiServices.h"
#include "welmo/interface/qt5/service/MediaControlService.h"
#include "welmo/interface/qt5/service/UiStateService.h"
#include "welmo/interface/qt5/viewModel/VideoPreviewViewModel.h"
#include "welmo/media/casting/CastController.h"

namespace welmo {

class MediaControlViewModel::View : public ViewBase<QWidget, Ui_MediaControlView> {
public:
    using ViewBase::ViewBase;

    QIcon icon(QStyle::StandardPixmap pixmap) const { return style()->standardIcon(pixmap); }
};

std::string formatTime(TimeUnit position) {
    constexpr TimeUnit::NumericValue DAY = 24 * 3600;
    TimeUnit::NumericValue seconds = Seconds(position).value() % DAY;
    if (seconds < 0) {
        seconds += DAY;
    }
    return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

int volumePercent(VolumeLevel level) {
    // nearbyint rounds in the current mode, which is to nearest with ties to even.
    return static_cast<int>(std::nearbyint(level * 100));
}

MediaControlViewModel::MediaControlViewModel(QWidget* parent, UiServices& uiServices,
                                             VideoPreviewViewModel& videoPreviewViewModel)
    : ViewModelBase(uiServices, new View(parent)),
      _view(static_cast<View*>(view())),
      _videoPreviewViewModel(videoPreviewViewModel) {
    uiServices.uiEventObserver.registerListener(this, [this](const UiEvent& uiEvent) { _onUiEvent(uiEvent); });

    _videoPreviewViewModel.setMuteCallback([this](bool muted) { _onLocalMute(muted); });
    _videoPreviewViewModel.setVolumeCallback([this](int volume) { _onLocalVolume(volume); });

    _view->buttonSeekBack->setIcon(_view->icon(QStyle::SP_MediaSeekBackward));
    _view->buttonPlayPause->setIcon(_view->icon(QStyle::SP_MediaPlay));
    _view->buttonStop->setIcon(_view->icon(QStyle::SP_MediaStop));
    _view->buttonSeekFront->setIcon(_view->icon(QStyle::SP_MediaSeekForward));
    _view->buttonMuteLocal->setIcon(_view->icon(QStyle::SP_MediaVolume));
    _view->buttonMuteRemote->setIcon(_view->icon(QStyle::SP_MediaVolume));

    _videoPositionUpdater = new QTimer(_view);
    _videoPositionUpdater->setObjectName(QStringLiteral("_videoPositionUpdater"));
    _videoPositionUpdater->setInterval(static_cast<int>(Milliseconds(Seconds(1)).value()));
    QObject::connect(_videoPositionUpdater, &QTimer::timeout, &_signalContext, [this] { _signalVideoPositionUpdate(); });
    _videoPositionUpdater->start();

    const auto onClick = [this](QPushButton* button, void (MediaControlViewModel::*handler)()) {
        QObject::connect(button, &QPushButton::clicked, &_signalContext, [this, handler] { (this->*handler)(); });
    };
    const auto onRelease = [this](QSlider* slider, void (MediaControlViewModel::*handler)()) {
        QObject::connect(slider, &QSlider::sliderReleased, &_signalContext, [this, handler] { (this->*handler)(); });
    };
    onClick(_view->buttonPlayPause, &MediaControlViewModel::_signalClickedPlayPause);
    onClick(_view->buttonStop, &MediaControlViewModel::_signalClickedStop);
    onClick(_view->buttonSeekFront, &MediaControlViewModel::_signalClickedSeekForward);
    onClick(_view->buttonSeekBack, &MediaControlViewModel::_signalClickedSeekBackward);
    onRelease(_view->sliderSeek, &MediaControlViewModel::_signalSeekPosition);
    onClick(_view->buttonMuteRemote, &MediaControlViewModel::_signalClickedMuteRemote);
    onRelease(_view->sliderVolumeRemote, &MediaControlViewModel::_signalSetVolumeRemote);
    onClick(_view->buttonMuteLocal, &MediaControlViewModel::_signalClickedMuteLocal);
    onRelease(_view->sliderVolumeLocal, &MediaControlViewModel::_signalSetVolumeLocal);
    onClick(_view->buttonDisconnect, &MediaControlViewModel::_signalClickedDisconnect);

    _view->hide();
}

MediaControlViewModel::~MediaControlViewModel() {
    uiServices().uiEventObserver.unregisterListener(this);
    _videoPreviewViewModel.setMuteCallback(nullptr);
    _videoPreviewViewModel.setVolumeCallback(nullptr);
}

const CastState& MediaControlViewModel::_castState() const { return uiServices().uiStateService.castState(); }

const CastMediaState& MediaControlViewModel::_mediaState() const { return _castState().mediaState; }

void MediaControlViewModel::_onUiEvent(const UiEvent& uiEvent) {
    const bool streaming = uiEvent.state == UiState::Streaming;
    _view->setVisible(streaming);
    _videoPreviewViewModel.enable(streaming);
    _videoPreviewViewModel.setPlayerState(_mediaState().playerState);
    if (uiEvent.state == UiState::Closing) {
        _videoPreviewViewModel.cleanup();
    }
    _view->buttonPlayPause->setIcon(
        _view->icon(_mediaState().isPlaying() ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
    _updateVideoPosition(_mediaState().adjustedPosition(), _mediaState().duration);
    const int level = volumePercent(_mediaState().volumeLevel);
    _view->sliderVolumeRemote->setSliderPosition(level);
    _view->buttonMuteRemote->setIcon(_view->icon(_mediaState().volumeMuted || level == 0 ? QStyle::SP_MediaVolumeMuted
                                                                                          : QStyle::SP_MediaVolume));
}

void MediaControlViewModel::_updateVideoPosition(TimeUnit position, TimeUnit duration) {
    _view->labelTime->setText(QString::fromStdString(formatTime(position) + " / " + formatTime(duration)));
    _view->sliderSeek->setRange(0, static_cast<int>(Seconds(duration).value()));
    _view->sliderSeek->setSliderPosition(static_cast<int>(Seconds(position).value()));
    _videoPreviewViewModel.updateVideoPosition(position);
}

void MediaControlViewModel::_onLocalMute(bool muted) {
    _view->buttonMuteLocal->setIcon(_view->icon(muted ? QStyle::SP_MediaVolumeMuted : QStyle::SP_MediaVolume));
}

void MediaControlViewModel::_onLocalVolume(int volume) { _view->sliderVolumeLocal->setValue(volume); }

void MediaControlViewModel::_signalClickedPlayPause() { uiServices().mediaControlService.playOrPause(); }

void MediaControlViewModel::_signalClickedStop() { uiServices().mediaControlService.stop(); }

void MediaControlViewModel::_signalClickedSeekForward() { uiServices().mediaControlService.seekForward(); }

void MediaControlViewModel::_signalClickedSeekBackward() { uiServices().mediaControlService.seekBackward(); }

void MediaControlViewModel::_signalSeekPosition() {
    uiServices().mediaControlService.seek(Seconds(_view->sliderSeek->value()));
}

void MediaControlViewModel::_signalClickedMuteRemote() {
    uiServices().mediaControlService.setMute(!_mediaState().volumeMuted);
}

void MediaControlViewModel::_signalSetVolumeRemote() {
    uiServices().mediaControlService.setVolume(_view->sliderVolumeRemote->value() / 100.0);
}

void MediaControlViewModel::_signalClickedMuteLocal() {
    _videoPreviewViewModel.setMuted(!_videoPreviewViewModel.muted());
}

void MediaControlViewModel::_signalSetVolumeLocal() {
    _videoPreviewViewModel.setVolume(_view->sliderVolumeLocal->value());
}

void MediaControlViewModel::_signalClickedDisconnect() {
    services().castController.quit();
    services().castController.disconnect();
}

void MediaControlViewModel::_signalVideoPositionUpdate() {
    if (_mediaState().playerState == CastPlayerState::Playing) {
        _updateVideoPosition(_mediaState().adjustedPosition(), _mediaState().duration);
    }
}

}  // namespace welmo
