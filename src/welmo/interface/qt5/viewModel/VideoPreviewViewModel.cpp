/*
 * Plays the local movie file in step with the receiver, or shows the logo when there is no stream.
 * enable() swaps logo and video and loads the media, after which setPlayerState and
 * updateVideoPosition copy the receiver's state and correct any drift; without media both do
 * nothing. The player is replaced, not reused, when media is loaded or dropped, and
 * _resetMediaPlayer is the one place that creates and discards it. Mute and volume changes are
 * reported by the player's signals through optional callbacks.
 */
#include "welmo/interface/qt5/viewModel/VideoPreviewViewModel.h"

#include "ui_VideoPreviewView.h"
#include "welmo/interface/qt5/viewModel/ViewBase.h"

#include <QMediaContent>
#include <QMediaPlayer>
#include <QPixmap>
#include <QUrl>
#include <QVideoWidget>

#include "welmo/Services.h"
#include "welmo/interface/qt5/UiServices.h"
#include "welmo/media/streaming/MediaServer.h"
#include "welmo/settings/Settings.h"

namespace welmo {

class VideoPreviewViewModel::View : public ViewBase<QWidget, Ui_VideoPreviewView> {
public:
    using ViewBase::ViewBase;
};

// Takes a plain int so that a value outside the enumeration still gives readable text: 42 becomes
// "Unknown(42)".
std::string mediaPlayerErrorToStr(int errorCode) {
    switch (errorCode) {
        case QMediaPlayer::NoError: return "NoError";
        case QMediaPlayer::ResourceError: return "ResourceError";
        case QMediaPlayer::FormatError: return "FormatError";
        case QMediaPlayer::NetworkError: return "NetworkError";
        case QMediaPlayer::AccessDeniedError: return "AccessDeniedError";
        case QMediaPlayer::ServiceMissingError: return "ServiceMissingError";
        default: return "Unknown(" + std::to_string(errorCode) + ")";
    }
}

VideoPreviewViewModel::VideoPreviewViewModel(QWidget* parent, UiServices& uiServices)
    : ViewModelBase(uiServices, new View(parent)), _view(static_cast<View*>(view())) {
    _view->labelImageLogo->setPixmap(QPixmap(QString::fromStdString(services().settings.appIconPath().string())));

    // Created before _resetMediaPlayer runs, because the new player takes this widget as its video
    // output.
    _videoWidget = new QVideoWidget(_view);
    _videoWidget->hide();
    _view->layoutPreview->addWidget(_videoWidget);

    _resetMediaPlayer();
}

VideoPreviewViewModel::~VideoPreviewViewModel() = default;

// May be called repeatedly with the same value: _reloadMedia returns at once when the player
// already matches it.
void VideoPreviewViewModel::enable(bool state) {
    _view->labelImageLogo->setVisible(!state);
    _videoWidget->setVisible(state);
    _reloadMedia(state);
}

void VideoPreviewViewModel::setPlayerState(CastPlayerState state) {
    // A state that was already applied is not applied again, so repeated events do not restart or
    // pause the player. Without media the state is not recorded either, and so still counts as new
    // once media is loaded.
    if (!_hasMedia() || state == _lastPlayerState) {
        return;
    }
    _lastPlayerState = state;
    switch (state) {
        case CastPlayerState::Playing: _mediaPlayer->play(); break;
        // While the receiver buffers, the preview waits with it instead of running ahead.
        case CastPlayerState::Buffering:
        case CastPlayerState::Paused: _mediaPlayer->pause(); break;
        default: _mediaPlayer->stop(); break;
    }
}

void VideoPreviewViewModel::updateVideoPosition(TimeUnit position) {
    if (!_hasMedia()) {
        return;
    }
    const TimeUnit receiverPosition = Seconds(position);
    const TimeUnit previewPosition = Seconds(Milliseconds(_mediaPlayer->position()));
    // The position is corrected only once it leaves the tolerated range around the receiver's.
    // Seeking on every small difference would make the picture jump with each update.
    const auto [lowest, highest] = _designateAcceptablePositionRange(receiverPosition);
    if (previewPosition < lowest || previewPosition > highest) {
        log()->info("Updating preview position: {} -> {}", previewPosition, receiverPosition);
        _mediaPlayer->setPosition(Milliseconds(receiverPosition).value());
    }
}

// Discards the player without creating another. From then on muted() is false, volume() is 0 and
// the setters do nothing.
void VideoPreviewViewModel::cleanup() { _resetMediaPlayer(false); }

bool VideoPreviewViewModel::muted() const { return _mediaPlayer && _mediaPlayer->isMuted(); }

void VideoPreviewViewModel::setMuted(bool muted) {
    if (_mediaPlayer) {
        _mediaPlayer->setMuted(muted);
    }
}

int VideoPreviewViewModel::volume() const { return _mediaPlayer ? _mediaPlayer->volume() : 0; }

void VideoPreviewViewModel::setVolume(int volume) {
    if (_mediaPlayer) {
        _mediaPlayer->setVolume(volume);
    }
}

// Discards the current player, if there is one, and with init set builds a new one wired to the
// video widget. A new player starts muted even if the previous one had been unmuted.
void VideoPreviewViewModel::_resetMediaPlayer(bool init) {
    if (_mediaPlayer) {
        // Whatever the old player still reports is of no interest any more.
        QObject::disconnect(_mediaPlayer, nullptr, &_signalContext, nullptr);
        _mediaPlayer->setMedia(QMediaContent());
        // setVideoOutput is overloaded for several pointer types, so a bare nullptr would be
        // ambiguous.
        _mediaPlayer->setVideoOutput(static_cast<QVideoWidget*>(nullptr));
        // Deletion waits for the event loop, so the player is not destroyed in the middle of one
        // of its own signals.
        _mediaPlayer->deleteLater();
        _mediaPlayer = nullptr;
    }
    if (!init) {
        return;
    }
    _mediaPlayer = new QMediaPlayer(_view, QMediaPlayer::VideoSurface);
    _mediaPlayer->setVideoOutput(_videoWidget);
    // QMediaPlayer has both a getter and a signal named error; QOverload selects the signal.
    QObject::connect(_mediaPlayer, QOverload<QMediaPlayer::Error>::of(&QMediaPlayer::error), &_signalContext,
                     [this](QMediaPlayer::Error) { _signalOnMediaPlayerError(); });
    QObject::connect(_mediaPlayer, &QMediaPlayer::mutedChanged, &_signalContext,
                     [this](bool muted) { _signalOnMuted(muted); });
    QObject::connect(_mediaPlayer, &QMediaPlayer::volumeChanged, &_signalContext,
                     [this](int volume) { _signalOnVolume(volume); });
    // After the connections, so that the mute callback hears of it.
    _mediaPlayer->setMuted(true);
}

void VideoPreviewViewModel::_reloadMedia(bool enabled) {
    // Acts only on a change between having media and having none, which keeps a running stream
    // undisturbed by further events.
    if (enabled == _hasMedia()) {
        return;
    }
    log()->info("Reloading a media content.");
    _resetMediaPlayer();
    if (enabled) {
        // A new stream: the fresh player follows the receiver's next reported state, whatever
        // was applied to the previous one.
        _lastPlayerState = CastPlayerState::Unknown;
        // Without a movie file the new player stays empty, so _hasMedia() remains false and the
        // next enable(true) tries again.
        if (const auto movie = services().mediaServer.mediaContent().movieFile()) {
            _mediaPlayer->setMedia(QUrl::fromLocalFile(QString::fromStdString(movie->string())));
        }
    }
}

bool VideoPreviewViewModel::_hasMedia() const { return _mediaPlayer && !_mediaPlayer->media().isNull(); }

// Both ends belong to the range: a preview that is off by exactly POSITION_DELTA is left alone.
std::pair<TimeUnit, TimeUnit> VideoPreviewViewModel::_designateAcceptablePositionRange(TimeUnit position) const {
    return {Seconds(position) - POSITION_DELTA, Seconds(position) + POSITION_DELTA};
}

void VideoPreviewViewModel::_signalOnMediaPlayerError() {
    // With no player the code falls back to 0, which is logged as NoError.
    log()->error("Media player error: {}", mediaPlayerErrorToStr(_mediaPlayer ? _mediaPlayer->error() : 0));
}

void VideoPreviewViewModel::_signalOnMuted(bool muted) {
    // The callback is empty until one is set, and again after MediaControlViewModel has cleared it
    // in its destructor.
    if (_muteCallback) {
        _muteCallback(muted);
    }
}

void VideoPreviewViewModel::_signalOnVolume(int volume) {
    if (_volumeCallback) {
        _volumeCallback(volume);
    }
}

}  // namespace welmo
