/*
 * Turns each UI event into the status line and the state of the progress area. _onUiEvent settles
 * the notice first, then builds the message, then updates the bar and the cancel button. Time left
 * is worked out from two separate starting points, _conversionStart while streaming and
 * _taskStartTime for other tasks, both read from _clock. The cancel event of the latest UI event
 * is kept, so that the button or the closing state can set it.
 */
#include "welmo/interface/qt5/viewModel/StatusBarViewModel.h"

#include "ui_StatusBarView.h"
#include "welmo/interface/qt5/viewModel/ViewBase.h"

#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <QStyle>

#include "welmo/interface/qt5/Dialogs.h"
#include "welmo/interface/qt5/UiServices.h"
#include "welmo/interface/qt5/service/UiStateService.h"
#include "welmo/utils/Text.h"

namespace welmo {

class StatusBarViewModel::View : public ViewBase<QWidget, Ui_StatusBarView> {
public:
    using ViewBase::ViewBase;
};

namespace {

// Seconds with their fraction; the estimates use only the difference between two readings.
double wallClock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// 3725.9 gives "01:02:05" and 90000 gives "01:00:00". The remainder of a negative number is
// negative in C++, so a day is added: -1 becomes 86399, "23:59:59".
std::string formatRemainingTime(double seconds) {
    constexpr long long DAY = 24 * 3600;
    long long whole = static_cast<long long>(std::floor(seconds)) % DAY;
    if (whole < 0) {
        whole += DAY;
    }
    return fmt::format("{:02}:{:02}:{:02}", whole / 3600, whole / 60 % 60, whole % 60);
}

StatusBarViewModel::StatusBarViewModel(QWidget* parent, UiServices& uiServices)
    : ViewModelBase(uiServices, new View(parent)), _view(static_cast<View*>(view())), _clock(wallClock) {
    uiServices.uiEventObserver.registerListener(this, [this](const UiEvent& uiEvent) { _onUiEvent(uiEvent); });
    _view->buttonCancel->setIcon(_view->style()->standardIcon(QStyle::SP_BrowserStop));
    _view->widgetProgress->hide();
    QObject::connect(_view->buttonCancel, &QPushButton::clicked, _view, [this] { _signalClickedCancel(); });
}

StatusBarViewModel::~StatusBarViewModel() { uiServices().uiEventObserver.unregisterListener(this); }

void StatusBarViewModel::_onUiEvent(const UiEvent& uiEvent) {
    // Comes before _updateProgressArea, which replaces _cancelEvent with this event's own,
    // possibly null, so the task known until now is the one told to stop.
    if (uiEvent.state == UiState::Closing) {
        _cancelTask();
    }
    // An event without a notice keeps the earlier one while a task runs. An idle or streaming
    // event clears it, unless it brings a notice itself.
    if (!uiEvent.notice.empty()) {
        _notice = uiEvent.notice;
    } else if (uiEvent.state == UiState::Idle || uiEvent.state == UiState::Streaming) {
        _notice.clear();
    }
    QString message = _createStatusMessage(uiEvent);
    if (!_notice.empty()) {
        message += QStringLiteral(" - ") + QString::fromStdString(_notice);
    }
    _view->labelStatusMessage->setText(message);
    _updateProgressArea(uiEvent);
}

QString StatusBarViewModel::_createStatusMessage(const UiEvent& uiEvent) {
    std::string message(uiStateText(uiEvent.state));
    if (uiEvent.state == UiState::Streaming) {
        const auto playerState = uiServices().uiStateService.castState().mediaState.playerState;
        // The entry of a queue of several that plays ("2/10 Title").
        if (const std::string entry = uiServices().mediaControlService.entryLabel(); !entry.empty()) {
            message += " " + entry;
        }
        message += fmt::format(" ({})", capitalised(toString(playerState)));
        // A stream that plays while it is converted: the conversion's share and time left. A
        // plain streaming event leaves the clock of the other tasks alone.
        if (auto conversion = _createConversionMessage(uiEvent)) {
            message += fmt::format(" ({})", *conversion);
        }
        return QString::fromStdString(message);
    }
    // Outside streaming the starting point is forgotten, so the next stream measures its own pace.
    _conversionStart.reset();
    if (auto estimate = _createRemainingEstimateMessage(uiEvent)) {
        message += fmt::format(" (Remaining estimate: {})", *estimate);
    }
    return QString::fromStdString(message);
}

std::optional<std::string> StatusBarViewModel::_createConversionMessage(const UiEvent& uiEvent) {
    const auto& progress = uiEvent.progress;
    if (progress.complete || !progress.percentage) {
        _conversionStart.reset();
        return std::nullopt;
    }
    const int percentage = *progress.percentage;
    std::string message = fmt::format("converting {} %", percentage);
    const double now = _clock();
    // The first report only sets the starting point, and so does a percentage that falls, which
    // means that another conversion has begun or this one started over.
    if (!_conversionStart || percentage < _conversionStart->second) {
        _conversionStart = {now, percentage};
        return message;
    }
    // What is converted now goes at the pace it went since the stream played: segments made
    // before (by an earlier stream of the same file) do not count.
    const auto [since, from] = *_conversionStart;
    // First seen at 20 % and now at 24 % after 40 seconds: 10 seconds per percent, 76 percent to
    // go, 760 seconds, "00:12:40". The condition also keeps the divisor above zero.
    if (percentage > from) {
        const double secondsPerPercent = (now - since) / (percentage - from);
        message += fmt::format(", {} left", formatRemainingTime(secondsPerPercent * (100 - percentage)));
    }
    return message;
}

std::optional<std::string> StatusBarViewModel::_createRemainingEstimateMessage(const UiEvent& uiEvent) {
    const auto& progress = uiEvent.progress;
    // Zero percent counts as not started: it would be a division by zero below, and it resets the
    // clock for the next task.
    if (progress.complete || !progress.percentage || *progress.percentage == 0) {
        _taskStartTime.reset();
        return std::nullopt;
    }
    const double now = _clock();
    if (!_taskStartTime) {
        _taskStartTime = now;
        return std::nullopt;
    }
    // Divided by the whole percentage reached, although the clock started at the first non-zero one.
    const int percentage = *progress.percentage;
    const double elapsed = now - *_taskStartTime;
    // At 25 % after 30 seconds: 30 / 25 * 75 = 90 seconds, "00:01:30".
    return formatRemainingTime(elapsed / percentage * (100 - percentage));
}

void StatusBarViewModel::_updateProgressArea(const UiEvent& uiEvent) {
    const auto& progress = uiEvent.progress;
    _view->widgetProgress->setVisible(!progress.complete);
    _cancelEvent = progress.cancelEvent;
    _view->buttonCancel->setEnabled(_cancelEvent != nullptr);
    // A task that ends while the abort question is open takes the question with it, as there is
    // nothing left to abort.
    if (progress.complete) {
        _dismissCancelMessageBox();
        return;
    }
    if (progress.percentage) {
        _view->progressBar->setRange(0, 100);
        _view->progressBar->setValue(*progress.percentage);
    } else {
        // A range of 0 to 0 makes Qt show a busy bar, for tasks that run without a percentage.
        _view->progressBar->setRange(0, 0);
        _view->progressBar->setValue(0);
    }
}

void StatusBarViewModel::_signalClickedCancel() {
    // Empties _cancelMsgBox however the function is left, so that _dismissCancelMessageBox never
    // reaches a question already answered.
    struct Clear {
        std::unique_ptr<DialogQuestion>& box;
        ~Clear() { box.reset(); }
    } clear{_cancelMsgBox};
    _cancelMsgBox = std::make_unique<DialogQuestion>(QStringLiteral("Abort"),
                                                     QStringLiteral("Do you really want to abort current background task?"));
    if (_cancelMsgBox->display()) {
        _cancelTask();
    }
}

void StatusBarViewModel::_dismissCancelMessageBox() {
    if (_cancelMsgBox) {
        _cancelMsgBox->dismiss();
    }
}

void StatusBarViewModel::_cancelTask() {
    // Checked at the time of use, since a UI event may have cleared it while the question was
    // open.
    if (_cancelEvent) {
        _cancelEvent->set();
    }
}

}  // namespace welmo
