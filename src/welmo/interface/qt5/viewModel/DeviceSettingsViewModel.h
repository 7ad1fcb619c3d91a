#pragma once

#include <string>
#include <vector>

#include "welmo/interface/qt5/viewModel/ViewModelBase.h"
#include "welmo/media/casting/CastState.h"
#include "welmo/settings/SettingsState.h"

namespace welmo {

// "Device settings": what one receiver, known by its friendly name, is sent: "Automatic" (with
// where that profile comes from), "Always convert to H.264 1080p" or the capabilities ticked; its
// receiver audio, or that of all devices; and the codecs it refused when sent them as they are,
// which can be forgotten. Saved on OK, for the next stream to it. Built once, hidden, shown from
// the button beside the device list.
class DeviceSettingsViewModel : public ViewModelBase {
public:
    // The form's widget; its generated widgets are reached by object name from outside.
    class View;

    DeviceSettingsViewModel(QWidget* parent, UiServices& uiServices);

    // The device's settings as saved.
    void show(const DeviceName& name);

private:
    DeviceSettings _chosen() const;
    // The ticks usable under their choice alone; the origin of the automatic profile and the
    // learned refusals as they stand in the dialog.
    void _update();
    void _save();

    View* _view;
    DeviceName _device;
    // What the dialog shows as refused: emptied by "Forget", saved on OK.
    std::vector<std::string> _refused;
};

}  // namespace welmo
