/*
 * Edits the saved settings of one receiver in a dialog. show() copies them into the widgets and
 * into _refused, which together hold the edit until OK; _chosen() then reads them back into a
 * DeviceSettings and _save() stores it. _update() derives the labels and the enabled widgets from
 * that same state whenever a radio button toggles or the refusals are cleared. show() must come
 * before a save, since it sets _device, the name the settings are stored under.
 */
#include "welmo/interface/qt5/viewModel/DeviceSettingsViewModel.h"

#include "ui_DeviceSettingsView.h"
#include "welmo/interface/qt5/viewModel/ViewBase.h"

#include <algorithm>

#include <QCheckBox>
#include <QDialog>
#include <QPushButton>

#include "welmo/Services.h"
#include "welmo/interface/qt5/UiServices.h"
#include "welmo/interface/qt5/service/MediaControlService.h"
#include "welmo/media/casting/CastController.h"
#include "welmo/media/session/ReceiverProfile.h"
#include "welmo/settings/Settings.h"

namespace welmo {

class DeviceSettingsViewModel::View : public ViewBase<QDialog, Ui_DeviceSettingsView> {
public:
    using ViewBase::ViewBase;

    // The tick boxes in the order of RECEIVER_CAPABILITIES.
    std::vector<QCheckBox*> capabilityBoxes() const {
        // show() and _chosen() pair box i with RECEIVER_CAPABILITIES[i], so that list needs an
        // entry for each box here, and a box out of place would load and save another box's
        // capability.
        return {checkBoxHevc, checkBoxVp9, checkBoxAv1, checkBox4k, checkBoxHdr, checkBoxAc3};
    }
};

namespace {

QString joined(const std::vector<std::string>& items) {
    QStringList texts;
    for (const auto& item : items) {
        texts << QString::fromStdString(item);
    }
    return texts.join(QStringLiteral(", "));
}

// Whatever is not "aac" gets the AC-3 text.
QString receiverAudioText(const std::string& codec) {
    return codec == "aac" ? QStringLiteral("AAC (plays on every receiver)")
                          : QStringLiteral("AC-3 (surround, needs a TV or AV receiver that decodes it)");
}

}  // namespace

DeviceSettingsViewModel::DeviceSettingsViewModel(QWidget* parent, UiServices& uiServices)
    : ViewModelBase(uiServices, new View(parent)), _view(static_cast<View*>(view())) {
    _view->hide();
    // The first entry follows the "Receiver audio" menu; its text is set when shown.
    _view->comboBoxReceiverAudio->addItem(QString(), QString());
    for (const char* codec : {"ac3", "aac"}) {
        _view->comboBoxReceiverAudio->addItem(receiverAudioText(codec), QString::fromLatin1(codec));
    }
    // toggled fires for a button going off as well as for one going on, so one switch can run
    // _update() twice; it only recomputes from the widgets, so the repeat changes nothing.
    for (QRadioButton* choice : {_view->radioAutomatic, _view->radioSafe, _view->radioCustom}) {
        QObject::connect(choice, &QRadioButton::toggled, _view, [this] { _update(); });
    }
    QObject::connect(_view->buttonForgetRefused, &QPushButton::clicked, _view, [this] {
        // Only the dialog's copy is emptied. The saved list stays until OK, and after Cancel the
        // next show() loads it again.
        _refused.clear();
        _update();
    });
    QObject::connect(_view->buttonBox, &QDialogButtonBox::accepted, _view, [this] { _save(); });
    QObject::connect(_view->buttonBox, &QDialogButtonBox::rejected, _view, &QDialog::hide);
}

void DeviceSettingsViewModel::show(const DeviceName& name) {
    // Set before the radio buttons, whose toggled signal already runs _update(), and that reads
    // both _device and _refused.
    _device = name;
    const DeviceSettings device = services().settings.deviceSettings(name);
    _refused = device.refused;
    _view->labelDevice->setText(QString::fromStdString(name));
    // Exactly one of the three calls passes true: a saved profile that is neither SAFE nor CUSTOM
    // shows as Automatic.
    _view->radioSafe->setChecked(device.profile == DeviceSettings::SAFE);
    _view->radioCustom->setChecked(device.profile == DeviceSettings::CUSTOM);
    _view->radioAutomatic->setChecked(device.profile != DeviceSettings::SAFE && device.profile != DeviceSettings::CUSTOM);
    const auto boxes = _view->capabilityBoxes();
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        boxes[i]->setChecked(std::find(device.plays.begin(), device.plays.end(), RECEIVER_CAPABILITIES[i]) !=
                             device.plays.end());
    }
    // Written anew at each show(), because the codec chosen in the menu may have changed since the
    // last one.
    _view->comboBoxReceiverAudio->setItemText(
        0, QStringLiteral("As the Receiver audio menu: %1").arg(receiverAudioText(services().settings.receiverAudioCodec())));
    const int audio = _view->comboBoxReceiverAudio->findData(QString::fromStdString(device.receiverAudioCodec));
    // findData() gives -1 for a codec that no entry carries; entry 0, which follows the menu, is
    // then selected, and OK would save that entry's data.
    _view->comboBoxReceiverAudio->setCurrentIndex(audio < 0 ? 0 : audio);
    // Needed even though the radio buttons call it: when the same button stays checked nothing
    // toggles, and the labels would still describe the previous device.
    _update();
    _view->show();
    _view->raise();
    _view->activateWindow();
}

DeviceSettings DeviceSettingsViewModel::_chosen() const {
    DeviceSettings device;
    device.profile = _view->radioSafe->isChecked()     ? DeviceSettings::SAFE
                     : _view->radioCustom->isChecked() ? DeviceSettings::CUSTOM
                                                       : DeviceSettings::AUTO;
    const auto boxes = _view->capabilityBoxes();
    // The profile is part of the loop condition, so ticks count under Custom alone. With boxes 0
    // and 3 ticked, Custom adds RECEIVER_CAPABILITIES[0] and [3]; Automatic adds none, and the
    // ticks are not saved.
    for (std::size_t i = 0; i < boxes.size() && device.profile == DeviceSettings::CUSTOM; ++i) {
        if (boxes[i]->isChecked()) {
            device.plays.push_back(RECEIVER_CAPABILITIES[i]);
        }
    }
    device.receiverAudioCodec = _view->comboBoxReceiverAudio->currentData().toString().toStdString();
    device.refused = _refused;
    return device;
}

void DeviceSettingsViewModel::_update() {
    for (QCheckBox* box : _view->capabilityBoxes()) {
        box->setEnabled(_view->radioCustom->isChecked());
    }
    // Built apart from _chosen(), so the label describes the automatic profile even while another
    // choice is selected. It carries the dialog's refusals, not the saved ones, so the label takes
    // "Forget" into account before OK.
    DeviceSettings automatic;
    automatic.refused = _refused;
    const ChosenProfile chosen = windowProfile(services().settings, services().castController, _device, automatic);
    _view->labelOrigin->setText(QStringLiteral("Profile: %1").arg(QString::fromStdString(chosen.origin)));
    _view->labelLearned->setText(
        _refused.empty() ? QStringLiteral("Refused nothing sent to it as it is.")
                         : QStringLiteral("Refused %1 sent as it is: converted for it.").arg(joined(_refused)));
    _view->buttonForgetRefused->setEnabled(!_refused.empty());
}

void DeviceSettingsViewModel::_save() {
    services().settings.setDeviceSettings(_device, _chosen());
    _view->hide();
}

}  // namespace welmo
