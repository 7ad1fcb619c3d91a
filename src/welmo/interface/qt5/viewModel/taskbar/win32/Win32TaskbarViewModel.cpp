/*
 * Mirrors the cast state on the Windows taskbar and passes thumbnail button clicks to the media
 * control service. The constructor builds the tool bar and the progress indicator through the
 * backend; afterwards each interface event refreshes the buttons and the progress together. Clicks
 * change nothing here directly: the display follows with later events.
 */
#include "welmo/interface/qt5/viewModel/taskbar/win32/Win32TaskbarViewModel.h"

#include <QStyle>

#include "welmo/interface/qt5/UiServices.h"
#include "welmo/interface/qt5/viewModel/taskbar/TaskbarProgress.h"

namespace welmo {

Win32TaskbarViewModel::Win32TaskbarViewModel(QWidget* parent, UiServices& uiServices,
                                             std::unique_ptr<ITaskbarBackend> backend)
    : TaskbarViewModelBase(parent, uiServices), _backend(std::move(backend)) {
    uiServices.uiEventObserver.registerListener(this, [this](const UiEvent& event) { _onUiEvent(event); });

    _taskbarToolbar = _backend->createThumbnailToolBar(_parent);
    QStyle* style = _parent->style();
    // Creates and dresses a button without showing it. The tool bar owns the button; the pointers
    // kept here only refer to it, and the list lets _enableControls reach them all.
    auto makeButton = [&](const char* toolTip, QStyle::StandardPixmap icon) {
        IThumbnailButton& button = _taskbarToolbar->createButton();
        button.setToolTip(QString::fromUtf8(toolTip));
        button.setIcon(style->standardIcon(icon));
        _mediaControls.push_back(&button);
        return &button;
    };
    _taskbarButtonPlayOrPause = makeButton("Play/Pause", QStyle::SP_MediaPlay);
    _taskbarButtonStop = makeButton("Stop", QStyle::SP_MediaStop);
    _taskbarButtonSeekForward = makeButton("Seek forward", QStyle::SP_MediaSeekForward);
    _taskbarButtonSeekBackward = makeButton("Seek backward", QStyle::SP_MediaSeekBackward);

    _taskbarIcon = _backend->createTaskbarButton(_parent);
    // A pointer into the taskbar button object, valid only as long as _taskbarIcon is held.
    _taskbarProgress = &_taskbarIcon->progress();

    // Left to right under the thumbnail.
    _taskbarToolbar->addButton(*_taskbarButtonSeekBackward);
    _taskbarToolbar->addButton(*_taskbarButtonPlayOrPause);
    _taskbarToolbar->addButton(*_taskbarButtonStop);
    _taskbarToolbar->addButton(*_taskbarButtonSeekForward);

    // Nothing is streaming yet, so the buttons stay disabled until a Streaming event arrives.
    _enableControls(false);

    _taskbarButtonPlayOrPause->onClicked([this] { _signalButtonPlayOrPause(); });
    _taskbarButtonStop->onClicked([this] { _signalButtonStop(); });
    _taskbarButtonSeekForward->onClicked([this] { _signalButtonSeekForward(); });
    _taskbarButtonSeekBackward->onClicked([this] { _signalButtonSeekBackward(); });
}

const CastMediaState& Win32TaskbarViewModel::_mediaState() const {
    return uiServices().uiStateService.castState().mediaState;
}

void Win32TaskbarViewModel::_onUiEvent(const UiEvent& uiEvent) {
    _enableControls(uiEvent.state == UiState::Streaming);
    // The icon shows what a click will do, so it is the pause sign while the receiver plays.
    _taskbarButtonPlayOrPause->setIcon(
        _parent->style()->standardIcon(_mediaState().isPlaying() ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
    _updateProgress(uiEvent);
}

void Win32TaskbarViewModel::_enableControls(bool enable) {
    for (IThumbnailButton* button : _mediaControls) {
        button->setEnabled(enable);
    }
}

void Win32TaskbarViewModel::_updateProgress(const UiEvent& uiEvent) {
    const TaskbarProgress progress = TaskbarProgress::of(uiEvent, _mediaState());
    switch (progress.form) {
        case TaskbarProgress::Form::Percent:
        // Both forms fit one call because each brings its own maximum: 45 percent is 45 of 100,
        // and 30 seconds into a two-minute movie is 30 of 120.
        case TaskbarProgress::Form::Position: _displayProgress(progress.maximum, progress.value); return;
        // A range of 0 to 0 is the indicator's busy form.
        case TaskbarProgress::Form::Busy: _displayProgress(0, 0); return;
        case TaskbarProgress::Form::Hidden: break;
    }
    // Reached only by the Hidden form, as the other cases return. The range and value are left as
    // they were and are set anew before the next showing.
    _taskbarProgress->setVisible(false);
}

// The range goes first so that the value is measured against its own maximum, not the one left by
// the previous task. Showing comes last, so no outdated progress appears.
void Win32TaskbarViewModel::_displayProgress(int maximum, int value) {
    _taskbarProgress->setRange(0, maximum);
    _taskbarProgress->setValue(value);
    _taskbarProgress->setVisible(true);
}

void Win32TaskbarViewModel::_signalButtonPlayOrPause() { uiServices().mediaControlService.playOrPause(); }
void Win32TaskbarViewModel::_signalButtonStop() { uiServices().mediaControlService.stop(); }
void Win32TaskbarViewModel::_signalButtonSeekForward() { uiServices().mediaControlService.seekForward(); }
void Win32TaskbarViewModel::_signalButtonSeekBackward() { uiServices().mediaControlService.seekBackward(); }

}  // namespace welmo
