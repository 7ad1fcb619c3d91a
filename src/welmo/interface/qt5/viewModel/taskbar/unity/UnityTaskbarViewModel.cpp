/*
 * Turns each interface event into a progress value between hidden and shown, and broadcasts it as
 * a D-Bus signal. An event is reduced to a TaskbarProgress, converted to a fraction and packed
 * into a property map. No state is kept between events, so each signal carries the full picture.
 */
#include "welmo/interface/qt5/viewModel/taskbar/unity/UnityTaskbarViewModel.h"

#include <QDBusConnection>
#include <QDBusMessage>

#include "welmo/Services.h"
#include "welmo/interface/qt5/UiServices.h"
#include "welmo/interface/qt5/viewModel/taskbar/TaskbarProgress.h"
#include "welmo/settings/Settings.h"

namespace welmo {

UnityTaskbarViewModel::UnityTaskbarViewModel(QWidget* parent, UiServices& uiServices)
    : TaskbarViewModelBase(parent, uiServices) {
    uiServices.uiEventObserver.registerListener(this, [this](const UiEvent& event) { _onUiEvent(event); });
    // Clears progress that a launcher may still show for this application from an earlier run.
    _displayProgress(false);
}

const CastMediaState& UnityTaskbarViewModel::_mediaState() const {
    return uiServices().uiStateService.castState().mediaState;
}

void UnityTaskbarViewModel::_onUiEvent(const UiEvent& uiEvent) { _updateProgress(uiEvent); }

void UnityTaskbarViewModel::_updateProgress(const UiEvent& uiEvent) {
    // Combines the event with the current cast state, as the event itself carries no playback
    // position.
    const TaskbarProgress progress = TaskbarProgress::of(uiEvent, _mediaState());
    switch (progress.form) {
        // The launcher takes a fraction, so 45 percent is sent as 0.45.
        case TaskbarProgress::Form::Percent: _displayProgress(true, progress.value / 100.0); return;
        case TaskbarProgress::Form::Busy: _displayProgress(true, 1.0); return;
        // Not limited to 1.0: a receiver may report a position past the duration.
        case TaskbarProgress::Form::Position:
            // The cast avoids integer division: 30 of 120 seconds gives 0.25 rather than 0. The
            // maximum can't be zero, since the Position form is only chosen for a positive
            // duration.
            _displayProgress(true, static_cast<double>(progress.value) / progress.maximum);
            return;
        case TaskbarProgress::Form::Hidden: break;
    }
    _displayProgress(false);
}

void UnityTaskbarViewModel::_displayProgress(bool display, double percentage) {
    QVariantMap parameters;
    parameters.insert(QStringLiteral("progress"), percentage);
    parameters.insert(QStringLiteral("progress-visible"), display);
    _sendMessage(parameters);
}

// The signal carries the application's URI, by which a launcher finds the entry, followed by the
// changed properties. A signal has no reply, so nothing is waited for.
void UnityTaskbarViewModel::_sendMessage(const QVariantMap& parameters) {
    QDBusMessage message = QDBusMessage::createSignal(QStringLiteral("/"), LAUNCHER_INTERFACE, QStringLiteral("Update"));
    message << QStringLiteral("application://") + QString::fromStdString(services().settings.desktopFileName())
            << parameters;
    QDBusConnection::sessionBus().send(message);
}

}  // namespace welmo
