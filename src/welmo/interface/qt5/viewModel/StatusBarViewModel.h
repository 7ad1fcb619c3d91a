#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <QWidget>

#include "welmo/interface/qt5/service/UiEvent.h"
#include "welmo/interface/qt5/viewModel/ViewModelBase.h"

namespace welmo {

class DialogQuestion;

// The bottom strip of the main window: one "Status:" line, a progress bar with a remaining-time
// estimate for tasks that report a percentage, and a button that aborts the running task.
class StatusBarViewModel : public ViewModelBase {
public:
    // The form's widget; its generated widgets are reached by object name from outside.
    class View;

    // Wall-clock time in seconds.
    using Clock = std::function<double()>;

    StatusBarViewModel(QWidget* parent, UiServices& uiServices);
    ~StatusBarViewModel();


    // Replaces the wall clock that the remaining-time estimate reads.
    void setClock(Clock clock) { _clock = std::move(clock); }

private:
    void _onUiEvent(const UiEvent& uiEvent);
    void _updateProgressArea(const UiEvent& uiEvent);
    QString _createStatusMessage(const UiEvent& uiEvent);
    std::optional<std::string> _createRemainingEstimateMessage(const UiEvent& uiEvent);
    // "converting 24 %, 00:00:35 left" while a stream plays and converts; the time once known.
    std::optional<std::string> _createConversionMessage(const UiEvent& uiEvent);
    void _signalClickedCancel();
    void _dismissCancelMessageBox();
    void _cancelTask();

    View* _view;
    std::shared_ptr<CancelEvent> _cancelEvent;
    std::unique_ptr<DialogQuestion> _cancelMsgBox;
    std::optional<double> _taskStartTime;
    // The notice of the task that runs, until it ends (the stream plays, or the window is idle).
    std::string _notice;
    // When the conversion of the stream that plays was first seen, and at which percentage.
    std::optional<std::pair<double, int>> _conversionStart;
    Clock _clock;
};

// A duration in seconds as a time of day, "%H:%M:%S": the fraction is dropped and hours wrap at 24.
std::string formatRemainingTime(double seconds);

}  // namespace welmo
