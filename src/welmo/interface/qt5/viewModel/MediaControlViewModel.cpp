/*
 * Shows the state of the receiver's playback and turns clicks, slider releases and keys into
 * commands. State comes in through _onUiEvent() and a one-second timer that only moves the
 * position; both read the current cast state from the interface state service. Commands for the
 * receiver go out to the media control service without touching the widgets, which follow at a
 * later event. Local volume and mute go to the preview instead, and its callbacks bring the result
 * back to the panel. Listener and callbacks capture this object, so the destructor has to unhook
 * them.
 */
#include "welmo/interface/qt5/viewModel/MediaControlViewModel.h"

#include "ui_MediaControlView.h"
#include "welmo/interface/qt5/viewModel/ViewBase.h"

#include <fmt/format.h>
#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QKeySequence>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QStyle>
#include <QTextEdit>

#include "welmo/Services.h"
#include "welmo/interface/qt5/UiServices.h"
#include "welmo/interface/qt5/service/MediaControlService.h"
#include "welmo/interface/qt5/service/UiStateService.h"
#include "welmo/interface/qt5/viewModel/VideoPreviewViewModel.h"
#include "welmo/media/casting/CastController.h"
#include "welmo/media/casting/PlaybackCommands.h"

namespace welmo {

class MediaControlViewModel::View : public ViewBase<QWidget, Ui_MediaControlView> {
public:
    using ViewBase::ViewBase;

    QIcon icon(QStyle::StandardPixmap pixmap) const { return style()->standardIcon(pixmap); }
};

namespace {

// A widget that takes typed text: the keys are its own then.
bool takesText(const QWidget* widget) {
    // An editable combo box holds the focus on behalf of its inner line edit, so it has to be
    // recognised itself; one with a fixed list takes no text.
    if (const auto* box = qobject_cast<const QComboBox*>(widget)) {
        return box->isEditable();
    }
    // qobject_cast passes null through, so with no focused widget the answer is false and the keys
    // stay with the panel.
    return qobject_cast<const QLineEdit*>(widget) != nullptr || qobject_cast<const QAbstractSpinBox*>(widget) != nullptr ||
           qobject_cast<const QTextEdit*>(widget) != nullptr || qobject_cast<const QPlainTextEdit*>(widget) != nullptr;
}

// A press on the groove puts the handle there and holds it, as a drag does, instead of paging
// towards the press: the seek then goes where the handle is let go.
class JumpToPressStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        // The hint is a mask of mouse buttons that set the handle directly, so only the left one
        // does; other hints keep the base style's answer.
        if (hint == QStyle::SH_Slider_AbsoluteSetButtons) {
            return Qt::LeftButton;
        }
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

}  // namespace

std::string formatTime(TimeUnit position) {
    constexpr TimeUnit::NumericValue DAY = 24 * 3600;
    TimeUnit::NumericValue seconds = Seconds(position).value() % DAY;
    // The remainder keeps the sign of the dividend: -1 second stays -1 and becomes 86399 here,
    // shown as 23:59:59.
    if (seconds < 0) {
        seconds += DAY;
    }
    // For 90061 seconds the remainder of a day is 3661: 3661 / 3600 is 1, 3661 / 60 % 60 is 61 %
    // 60, so 1, and 3661 % 60 is 1, giving 01:01:01.
    return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

MediaControlViewModel::MediaControlViewModel(QWidget* parent, UiServices& uiServices,
                                             VideoPreviewViewModel& videoPreviewViewModel)
    : ViewModelBase(uiServices, new View(parent)),
      _view(static_cast<View*>(view())),
      _videoPreviewViewModel(videoPreviewViewModel) {
    // this is also the key under which the destructor unregisters the listener.
    uiServices.uiEventObserver.registerListener(this, [this](const UiEvent& uiEvent) { _onUiEvent(uiEvent); });

    // The preview holds the local volume and mute. The panel learns of a change through these
    // callbacks, including one it asked for itself.
    _videoPreviewViewModel.setMuteCallback([this](bool muted) { _onLocalMute(muted); });
    _videoPreviewViewModel.setVolumeCallback([this](int volume) { _onLocalVolume(volume); });

    _view->buttonSeekBack->setIcon(_view->icon(QStyle::SP_MediaSeekBackward));
    _view->buttonPlayPause->setIcon(_view->icon(QStyle::SP_MediaPlay));
    _view->buttonStop->setIcon(_view->icon(QStyle::SP_MediaStop));
    _view->buttonSeekFront->setIcon(_view->icon(QStyle::SP_MediaSeekForward));
    _view->buttonPrevious->setIcon(_view->icon(QStyle::SP_MediaSkipBackward));
    _view->buttonNext->setIcon(_view->icon(QStyle::SP_MediaSkipForward));
    _view->buttonMuteLocal->setIcon(_view->icon(QStyle::SP_MediaVolume));
    _view->buttonMuteRemote->setIcon(_view->icon(QStyle::SP_MediaVolume));

    auto* jumpToPress = new JumpToPressStyle;
    // setStyle() does not take ownership, so the slider is made the parent and frees the style
    // with itself.
    jumpToPress->setParent(_view->sliderSeek);
    _view->sliderSeek->setStyle(jumpToPress);

    _videoPositionUpdater = new QTimer(_view);
    _videoPositionUpdater->setObjectName(QStringLiteral("_videoPositionUpdater"));
    _videoPositionUpdater->setInterval(static_cast<int>(Milliseconds(Seconds(1)).value()));
    QObject::connect(_videoPositionUpdater, &QTimer::timeout, &_signalContext, [this] { _signalVideoPositionUpdate(); });
    // Runs for as long as the view lives, even while the panel is hidden; the handler decides
    // whether there is anything to move.
    _videoPositionUpdater->start();

    // Connects through a lambda that drops the bool of clicked, so plain member functions can be
    // handlers. The handler is captured by value because these helpers end with the constructor.
    const auto onClick = [this](QPushButton* button, void (MediaControlViewModel::*handler)()) {
        QObject::connect(button, &QPushButton::clicked, &_signalContext, [this, handler] { (this->*handler)(); });
    };
    // Acting on release sends one command for a whole drag instead of one per step. It also keeps
    // positions set by code, as in _onUiEvent(), from being sent back to the receiver as commands.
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
    onClick(_view->buttonNext, &MediaControlViewModel::_signalClickedNext);
    onClick(_view->buttonPrevious, &MediaControlViewModel::_signalClickedPrevious);

    // Kept apart from the list as well, since _updatePlaybackActions() applies a stricter rule to
    // this one.
    _playPauseAction =
        _addPlaybackAction(QStringLiteral("Play/Pause"), Qt::Key_Space, &MediaControlViewModel::_signalClickedPlayPause);
    _addPlaybackAction(QStringLiteral("Seek back"), Qt::Key_Left, &MediaControlViewModel::_signalClickedSeekBackward);
    _addPlaybackAction(QStringLiteral("Seek front"), Qt::Key_Right, &MediaControlViewModel::_signalClickedSeekForward);
    _addPlaybackAction(QStringLiteral("Remote volume up"), Qt::Key_Up, &MediaControlViewModel::_volumeUpRemote);
    _addPlaybackAction(QStringLiteral("Remote volume down"), Qt::Key_Down, &MediaControlViewModel::_volumeDownRemote);
    _addPlaybackAction(QStringLiteral("Remote mute"), Qt::Key_M, &MediaControlViewModel::_signalClickedMuteRemote);
    _addPlaybackAction(QStringLiteral("Stop"), Qt::Key_S, &MediaControlViewModel::_signalClickedStop);
    // A disabled action leaves its key to the focused widget, so a text field keeps its typing.
    QObject::connect(qApp, &QApplication::focusChanged, &_signalContext, [this] { _updatePlaybackActions(); });

    // Hidden before the update, which reads the panel's hidden flag: the actions thus start
    // disabled, until the first streaming event.
    _view->hide();
    _updatePlaybackActions();
}

QAction* MediaControlViewModel::_addPlaybackAction(const QString& text, Qt::Key key,
                                                   void (MediaControlViewModel::*handler)()) {
    auto* action = new QAction(text, _view);
    action->setShortcut(QKeySequence(key));
    QObject::connect(action, &QAction::triggered, &_signalContext, [this, handler] { (this->*handler)(); });
    // On the panel too, so that the keys work wherever the menu is.
    _view->addAction(action);
    _playbackActions << action;
    return action;
}

void MediaControlViewModel::_updatePlaybackActions() {
    const QWidget* focus = QApplication::focusWidget();
    // isHidden() tells whether the panel itself was hidden; isVisible() would also be false while
    // the main window around it is not shown.
    const bool active = !_view->isHidden() && !takesText(focus);
    // This covers play/pause too, so its own rule has to come after the loop.
    for (QAction* action : _playbackActions) {
        action->setEnabled(active);
    }
    // Space presses a focused button, as everywhere else.
    _playPauseAction->setEnabled(active && qobject_cast<const QAbstractButton*>(focus) == nullptr);
}

MediaControlViewModel::~MediaControlViewModel() {
    // The preview is called here as well, so it must still be alive at this point.
    uiServices().uiEventObserver.unregisterListener(this);
    _videoPreviewViewModel.setMuteCallback(nullptr);
    _videoPreviewViewModel.setVolumeCallback(nullptr);
}

const CastState& MediaControlViewModel::_castState() const { return uiServices().uiStateService.castState(); }

const CastMediaState& MediaControlViewModel::_mediaState() const { return _castState().mediaState; }

void MediaControlViewModel::_onUiEvent(const UiEvent& uiEvent) {
    const bool streaming = uiEvent.state == UiState::Streaming;
    // True only on the change into streaming. Events keep coming while streaming lasts, and moving
    // the focus at each would take it from whatever the viewer had chosen. It must be worked out
    // before _streaming is overwritten.
    const bool started = streaming && !_streaming;
    _streaming = streaming;
    _view->setVisible(streaming);
    if (started) {
        // Whatever pressed "<< Stream >>" is hidden now and the focus would fall on a button the
        // viewer never chose, which Space would then press: it goes to play/pause instead.
        _view->buttonPlayPause->setFocus(Qt::OtherFocusReason);
    }
    _videoPreviewViewModel.enable(streaming);
    _videoPreviewViewModel.setPlayerState(_mediaState().playerState);
    // Closing is not Streaming, so the preview has already been disabled above when it is cleaned
    // up.
    if (uiEvent.state == UiState::Closing) {
        _videoPreviewViewModel.cleanup();
    }
    // The icon shows what a press will do: pause while playing, play otherwise.
    _view->buttonPlayPause->setIcon(
        _view->icon(_mediaState().isPlaying() ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
    _updateVideoPosition(_shownPosition(), _mediaState().duration);
    // After setVisible(), because the actions depend on whether the panel is hidden.
    _updatePlaybackActions();
    _updateQueueButtons();
    const int level = volumePercent(_mediaState().volumeLevel);
    _view->sliderVolumeRemote->setSliderPosition(level);
    // The muted icon also stands for a level of 0 without mute, since neither gives any sound.
    _view->buttonMuteRemote->setIcon(_view->icon(_mediaState().volumeMuted || level == 0 ? QStyle::SP_MediaVolumeMuted
                                                                                          : QStyle::SP_MediaVolume));
}

TimeUnit MediaControlViewModel::_shownPosition() const {
    // Only a playing receiver moves on between its statuses; paused or buffering, it stands
    // where it said.
    const CastMediaState& media = _mediaState();
    return media.playerState == CastPlayerState::Playing ? media.adjustedPosition() : media.currentTime;
}

void MediaControlViewModel::_updateVideoPosition(TimeUnit position, TimeUnit duration) {
    _view->labelTime->setText(QString::fromStdString(formatTime(position) + " / " + formatTime(duration)));
    // The handle the viewer holds is theirs until they let it go.
    if (!_view->sliderSeek->isSliderDown()) {
        // The range goes first, as the slider clamps its position to it: with an old maximum of
        // 100, position 150 would end up at 100. One slider step is one second.
        _view->sliderSeek->setRange(0, static_cast<int>(Seconds(duration).value()));
        _view->sliderSeek->setSliderPosition(static_cast<int>(Seconds(position).value()));
    }
    // Outside the test, so the preview, like the time label, follows playback even while the
    // handle is held.
    _videoPreviewViewModel.updateVideoPosition(position);
}

void MediaControlViewModel::_onLocalMute(bool muted) {
    _view->buttonMuteLocal->setIcon(_view->icon(muted ? QStyle::SP_MediaVolumeMuted : QStyle::SP_MediaVolume));
}

// setValue() does not emit sliderReleased, so this does not call back into
// _signalSetVolumeLocal().
void MediaControlViewModel::_onLocalVolume(int volume) { _view->sliderVolumeLocal->setValue(volume); }

void MediaControlViewModel::_signalClickedPlayPause() { uiServices().mediaControlService.playOrPause(); }

void MediaControlViewModel::_signalClickedStop() { uiServices().mediaControlService.stop(); }

void MediaControlViewModel::_signalClickedSeekForward() { uiServices().mediaControlService.seekForward(); }

void MediaControlViewModel::_signalClickedSeekBackward() { uiServices().mediaControlService.seekBackward(); }

void MediaControlViewModel::_signalSeekPosition() {
    // The slider counts whole seconds, so its value needs no scaling: a handle let go at 90 seeks
    // to 00:01:30.
    uiServices().mediaControlService.seek(Seconds(_view->sliderSeek->value()));
}

void MediaControlViewModel::_signalClickedMuteRemote() { uiServices().mediaControlService.toggleMute(); }

void MediaControlViewModel::_signalSetVolumeRemote() {
    // From percent to a fraction: 45 becomes 0.45. The divisor must be a floating-point number, as
    // integer division would turn every value from 0 to 99 into 0.
    uiServices().mediaControlService.setVolume(_view->sliderVolumeRemote->value() / 100.0);
}

void MediaControlViewModel::_volumeUpRemote() {
    // A relative step in percent, unlike the absolute fraction given to setVolume(); the down key
    // passes the same step negated.
    uiServices().mediaControlService.stepVolume(PlaybackCommands::VOLUME_STEP_PERCENT);
}

void MediaControlViewModel::_volumeDownRemote() {
    uiServices().mediaControlService.stepVolume(-PlaybackCommands::VOLUME_STEP_PERCENT);
}

void MediaControlViewModel::_signalClickedMuteLocal() {
    // The button's icon is not set here: it changes when the preview reports the new state to
    // _onLocalMute().
    _videoPreviewViewModel.setMuted(!_videoPreviewViewModel.muted());
}

void MediaControlViewModel::_signalSetVolumeLocal() {
    // The preview takes the slider's integer as it is, without the division that the receiver's
    // volume needs.
    _videoPreviewViewModel.setVolume(_view->sliderVolumeLocal->value());
}

void MediaControlViewModel::_signalClickedDisconnect() { uiServices().mediaControlService.disconnect(); }

void MediaControlViewModel::_signalClickedNext() { uiServices().mediaControlService.next(); }

void MediaControlViewModel::_signalClickedPrevious() { uiServices().mediaControlService.previous(); }

void MediaControlViewModel::_updateQueueButtons() {
    // A queue of one shows the panel as it always was.
    const MediaQueue& queue = uiServices().mediaControlService.queue();
    // An empty queue hides both buttons too. From two entries on they are shown, and at either end
    // of the queue one may be visible but disabled.
    const bool several = queue.size() > 1;
    _view->buttonPrevious->setVisible(several);
    _view->buttonNext->setVisible(several);
    _view->buttonPrevious->setEnabled(queue.canGoPrevious());
    _view->buttonNext->setEnabled(queue.canGoNext());
}

void MediaControlViewModel::_signalVideoPositionUpdate() {
    // Between events only a playing receiver's position moves, so other ticks leave the widgets
    // alone; a pause or a new duration reaches the panel through _onUiEvent().
    if (_mediaState().playerState == CastPlayerState::Playing) {
        _updateVideoPosition(_shownPosition(), _mediaState().duration);
    }
}

}  // namespace welmo
