#pragma once

#include <QVariantMap>

#include "welmo/interface/qt5/service/UiEvent.h"
#include "welmo/interface/qt5/viewModel/taskbar/TaskbarViewModelBase.h"
#include "welmo/media/casting/CastState.h"

namespace welmo {

// Progress on the launcher entry through the launcher-entry signal on the session bus. The signal
// is sent for every interface event, whether or not a launcher listens.
class UnityTaskbarViewModel : public TaskbarViewModelBase {
public:
    static constexpr const char* LAUNCHER_INTERFACE = "com.canonical.Unity.LauncherEntry";

    UnityTaskbarViewModel(QWidget* parent, UiServices& uiServices);

private:
    const CastMediaState& _mediaState() const;
    void _onUiEvent(const UiEvent& uiEvent);
    void _updateProgress(const UiEvent& uiEvent);
    void _displayProgress(bool display, double percentage = 0.0);
    void _sendMessage(const QVariantMap& parameters);
};

}  // namespace welmo
