/*
 * Plays the streamed movie file locally and keeps it in step with the receiver. The QMediaPlayer
 * lives on a thread of its own: methods called on the interface thread post tasks through
 * _onPlayerThread, which run there in the order they were posted. _mediaPlayer is used only on
 * that thread, while _muted, _volume, _loaded and _lastPlayerState are the interface thread's own
 * record, so getters need not wait for the player. Frames come back through PreviewVideoWidget.
 * After cleanup() the preview stays released for good.
 */
#include "welmo/interface/qt5/viewModel/VideoPreviewViewModel.h"

#include "ui_VideoPreviewView.h"
#include "welmo/interface/qt5/viewModel/ViewBase.h"

#include <mutex>

#include <QAbstractVideoSurface>
#include <QImage>
#include <QMediaContent>
#include <QMediaPlayer>
#include <QMetaObject>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSurfaceFormat>

#include "welmo/Services.h"
#include "welmo/interface/qt5/UiServices.h"
#include "welmo/media/streaming/MediaServer.h"
#include "welmo/settings/Settings.h"

namespace welmo {

class VideoPreviewViewModel::View : public ViewBase<QWidget, Ui_VideoPreviewView> {
public:
    using ViewBase::ViewBase;
};

// Draws the frames a player on another thread presents, scaled to fit with their shape kept.
// The player's back end may present from any thread: the frame is handed over under a lock and
// drawn on the interface thread.
class PreviewVideoWidget : public QWidget {
public:
    explicit PreviewVideoWidget(QWidget* parent) : QWidget(parent), _surface(this) {
        // Tells Qt not to clear the background before painting, which requires paintEvent to cover
        // the whole widget; the black fill does that.
        setAttribute(Qt::WA_OpaquePaintEvent);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    }

    QAbstractVideoSurface* surface() { return &_surface; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), Qt::black);
        // A copy taken under the lock: the player may present the next frame while this one is
        // being drawn.
        QVideoFrame frame = _surface.frame();
        if (!frame.isValid() || !frame.map(QAbstractVideoBuffer::ReadOnly)) {
            return;
        }
        // The image uses the mapped memory without copying it, so the frame may be unmapped only
        // after drawImage.
        const QImage image(frame.bits(), frame.width(), frame.height(), frame.bytesPerLine(),
                           QVideoFrame::imageFormatFromPixelFormat(frame.pixelFormat()));
        // A 1920x1080 frame in an 800x600 widget becomes 800x450 and starts at y = (600 - 450) / 2
        // = 75, with black bars above and below.
        QSize size = image.size().scaled(this->size(), Qt::KeepAspectRatio);
        const QRect target(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, image);
        frame.unmap();
    }

private:
    class Surface : public QAbstractVideoSurface {
    public:
        explicit Surface(PreviewVideoWidget* widget) : _widget(widget) {}

        // Accepts only frames in ordinary memory and in formats that QImage has too, because
        // paintEvent maps the frame and wraps it in a QImage.
        QList<QVideoFrame::PixelFormat> supportedPixelFormats(QAbstractVideoBuffer::HandleType type) const override {
            if (type != QAbstractVideoBuffer::NoHandle) {
                return {};
            }
            return {QVideoFrame::Format_RGB32, QVideoFrame::Format_ARGB32};
        }
        bool present(const QVideoFrame& frame) override {
            {
                std::lock_guard lock(_mutex);
                _frame = frame;
            }
            _repaint();
            return true;
        }
        void stop() override {
            {
                std::lock_guard lock(_mutex);
                // An empty frame makes the next paint leave the widget black instead of showing
                // the last picture.
                _frame = QVideoFrame();
            }
            QAbstractVideoSurface::stop();
            _repaint();
        }
        QVideoFrame frame() const {
            std::lock_guard lock(_mutex);
            return _frame;
        }

    private:
        void _repaint() {
            // QWidget::update() must run on the interface thread, while present() may be called on
            // another. The queued call is dropped if the widget is destroyed first.
            QMetaObject::invokeMethod(_widget, [widget = _widget] { widget->update(); }, Qt::QueuedConnection);
        }

        PreviewVideoWidget* _widget;
        mutable std::mutex _mutex;
        QVideoFrame _frame;
    };

    Surface _surface;
};

// Codes without a name here keep their number: 42 gives "Unknown(42)".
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
    : ViewModelBase(uiServices, new View(parent)), _view(static_cast<View*>(view())), _playerContext(new QObject) {
    _view->labelImageLogo->setPixmap(QPixmap(QString::fromStdString(services().settings.appIconPath().string())));

    _videoWidget = new PreviewVideoWidget(_view);
    _videoWidget->setObjectName(QStringLiteral("videoWidget"));
    _videoWidget->hide();
    _view->layoutPreview->addWidget(_videoWidget);

    _playerThread.setObjectName(QStringLiteral("preview"));
    // The context has no parent, as Qt does not move an object with a parent to another thread.
    // Tasks posted to it run on the thread it lives in.
    _playerContext->moveToThread(&_playerThread);
    _playerThread.start();
    // Made before the media control panel sets the callbacks: nobody hears of its mute.
    _onPlayerThread([this] { _resetMediaPlayer(true, false); });
}

VideoPreviewViewModel::~VideoPreviewViewModel() {
    // Posted last, so the tasks already waiting run first and the thread ends only after the
    // player is torn down.
    _onPlayerThread([this] {
        _resetMediaPlayer(false);
        // Deleted as the thread ends, with the player.
        _playerContext->deleteLater();
        _playerThread.quit();
    });
    // Those tasks use this object and the video widget, so neither may go before the thread has
    // ended.
    _playerThread.wait();
}

void VideoPreviewViewModel::enable(bool state) {
    _view->labelImageLogo->setVisible(!state);
    _videoWidget->setVisible(state);
    _reloadMedia(state);
}

void VideoPreviewViewModel::setPlayerState(CastPlayerState state) {
    // A state reported again is dropped: two reports of Playing in a row call play() once.
    if (!_hasMedia() || state == _lastPlayerState) {
        return;
    }
    _lastPlayerState = state;
    _onPlayerThread([this, state] {
        // Checked when the task runs, not when it is posted, since a cleanup in between may have
        // removed the player.
        if (!_mediaPlayer) {
            return;
        }
        switch (state) {
            case CastPlayerState::Playing: _mediaPlayer->play(); break;
            // The receiver's picture stands still while it buffers, so the preview waits with it.
            case CastPlayerState::Buffering:
            case CastPlayerState::Paused: _mediaPlayer->pause(); break;
            default: _mediaPlayer->stop(); break;
        }
    });
}

void VideoPreviewViewModel::updateVideoPosition(TimeUnit position) {
    if (!_hasMedia()) {
        return;
    }
    const TimeUnit receiverPosition = Seconds(position);
    const auto [lowest, highest] = _designateAcceptablePositionRange(receiverPosition);
    // The bounds are captured as lowest = lowest because C++17 does not let a lambda capture
    // structured bindings by name.
    _onPlayerThread([this, receiverPosition, lowest = lowest, highest = highest] {
        if (!_mediaPlayer) {
            return;
        }
        const TimeUnit previewPosition = Seconds(Milliseconds(_mediaPlayer->position()));
        // A small drift is left alone; jumping on each report would make the preview stutter.
        if (previewPosition < lowest || previewPosition > highest) {
            log()->info("Updating preview position: {} -> {}", previewPosition, receiverPosition);
            _mediaPlayer->setPosition(Milliseconds(receiverPosition).value());
        }
    });
}

void VideoPreviewViewModel::cleanup() {
    if (_released) {
        return;
    }
    // Nothing sets this back: from here on the setters and _reloadMedia do nothing, muted() gives
    // false and volume() gives 0.
    _released = true;
    _loaded = false;
    _onPlayerThread([this] { _resetMediaPlayer(false); });
}

bool VideoPreviewViewModel::muted() const { return !_released && _muted; }

void VideoPreviewViewModel::setMuted(bool muted) {
    if (_released) {
        return;
    }
    // Recorded before the task runs, so muted() gives the new value at once.
    _muted = muted;
    _onPlayerThread([this, muted] {
        if (_mediaPlayer) {
            _mediaPlayer->setMuted(muted);
        }
    });
}

int VideoPreviewViewModel::volume() const { return _released ? 0 : _volume; }

void VideoPreviewViewModel::setVolume(int volume) {
    if (_released) {
        return;
    }
    _volume = volume;
    _onPlayerThread([this, volume] {
        if (_mediaPlayer) {
            _mediaPlayer->setVolume(volume);
        }
    });
}

QWidget* VideoPreviewViewModel::videoWidget() const { return _videoWidget; }

// Waits until look has run, which is why it may be captured by reference, and sees the effect of
// all tasks posted before. Calling it from the player's thread would deadlock. The pointer passed
// is null when there is no player.
void VideoPreviewViewModel::inspectPlayer(const std::function<void(QMediaPlayer*)>& look) const {
    QMetaObject::invokeMethod(_playerContext, [this, &look] { look(_mediaPlayer); }, Qt::BlockingQueuedConnection);
}

void VideoPreviewViewModel::_onPlayerThread(std::function<void()> task) const {
    QMetaObject::invokeMethod(_playerContext, std::move(task), Qt::QueuedConnection);
}

// Must run on the player's thread. It drops the old player, if there is one, and with init makes a
// new one; tell decides whether mute and volume changes reach the callbacks.
void VideoPreviewViewModel::_resetMediaPlayer(bool init, bool tell) {
    if (_mediaPlayer) {
        // Whatever the old player still reports is of no interest any more.
        QObject::disconnect(_mediaPlayer, nullptr, _playerContext, nullptr);
        // Media and surface are detached first, so that the old player stops drawing to the widget
        // before its deferred deletion.
        _mediaPlayer->setMedia(QMediaContent());
        _mediaPlayer->setVideoOutput(static_cast<QAbstractVideoSurface*>(nullptr));
        _mediaPlayer->deleteLater();
        _mediaPlayer = nullptr;
    }
    if (!init) {
        return;
    }
    // A child of the context, so it lives on the same thread and is deleted with it.
    _mediaPlayer = new QMediaPlayer(_playerContext, QMediaPlayer::VideoSurface);
    _mediaPlayer->setVideoOutput(_videoWidget->surface());
    QObject::connect(_mediaPlayer, QOverload<QMediaPlayer::Error>::of(&QMediaPlayer::error), _playerContext,
                     [this](QMediaPlayer::Error) { _signalOnMediaPlayerError(); });
    if (tell) {
        // Told on the interface thread, where the callbacks are.
        QObject::connect(_mediaPlayer, &QMediaPlayer::mutedChanged, &_signalContext,
                         [this](bool muted) { _signalOnMuted(muted); });
        QObject::connect(_mediaPlayer, &QMediaPlayer::volumeChanged, &_signalContext,
                         [this](int volume) { _signalOnVolume(volume); });
    }
    // After the connections, so that the mute callback hears of it.
    _mediaPlayer->setMuted(true);
}

void VideoPreviewViewModel::_reloadMedia(bool enabled) {
    // Asking for the state already in place keeps the running player, with its position, mute and
    // volume.
    if (_released || enabled == _hasMedia()) {
        return;
    }
    log()->info("Reloading a media content.");
    // A new player: muted, at its default volume.
    _loaded = enabled;
    _muted = true;
    _volume = 100;
    // Stays empty when the preview is turned off or the content has no movie file; the new player
    // is then left without media.
    QUrl movie;
    if (enabled) {
        // A new stream: the fresh player follows the receiver's next reported state, whatever
        // was applied to the previous one.
        _lastPlayerState = CastPlayerState::Unknown;
        if (const auto file = services().mediaServer.mediaContent().movieFile()) {
            movie = QUrl::fromLocalFile(QString::fromStdString(file->string()));
        }
    }
    _onPlayerThread([this, movie] {
        _resetMediaPlayer(true);
        if (!movie.isEmpty()) {
            _mediaPlayer->setMedia(movie);
        }
    });
}

// With a receiver at 60 s, a preview from 60 - POSITION_DELTA to 60 + POSITION_DELTA, both ends
// included, is left as it is.
std::pair<TimeUnit, TimeUnit> VideoPreviewViewModel::_designateAcceptablePositionRange(TimeUnit position) const {
    return {Seconds(position) - POSITION_DELTA, Seconds(position) + POSITION_DELTA};
}

// Runs on the player's thread, as the connection's context lives there, and may therefore read
// _mediaPlayer. Without a player the code is 0, "NoError".
void VideoPreviewViewModel::_signalOnMediaPlayerError() {
    log()->error("Media player error: {}", mediaPlayerErrorToStr(_mediaPlayer ? _mediaPlayer->error() : 0));
}

void VideoPreviewViewModel::_signalOnMuted(bool muted) {
    // Takes over changes that come from the player itself, so muted() agrees with it before the
    // callback is told.
    _muted = muted;
    if (_muteCallback) {
        _muteCallback(muted);
    }
}

void VideoPreviewViewModel::_signalOnVolume(int volume) {
    _volume = volume;
    // The callback is optional; the volume is recorded either way.
    if (_volumeCallback) {
        _volumeCallback(volume);
    }
}

}  // namespace welmo
