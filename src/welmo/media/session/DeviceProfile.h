#pragma once

#include <optional>
#include <string>

#include "welmo/media/casting/cast/CastTypes.h"
#include "welmo/media/casting/cast/DeviceInformation.h"
#include "welmo/media/session/ReceiverProfile.h"
#include "welmo/media/session/ReceiverTable.h"
#include "welmo/settings/SettingsState.h"

namespace welmo {

// What a device tells of itself: the model name of its mDNS record and, where it answers, its
// device information.
struct DeviceDescription {
    std::string friendlyName;
    std::string model;
    std::optional<cast::DeviceInformation> information;
};

// The description of a device found by discovery; its device information asked for when
// `askInformation` (a short HTTP request that newer devices do not answer).
DeviceDescription describeDevice(const cast::DeviceInfo& device, bool askInformation = true);

// The profile a device is sent with, and where it came from, for the user: "table row ID",
// "device information (table row ID)", "setting", "option", or "safe: ..." saying why; ", learned:
// converts CODECS" follows when the device refused some of what it was said to play.
struct ChosenProfile {
    ReceiverProfile profile;
    std::string origin;
};

// The user's choice first ("safe", or the ticked capabilities), else the table row that the
// device's model name (or its device information's) names alone; else the safe profile. The
// receiver audio is the device's own, else `defaultAudio`. `choiceOrigin` names where `settings`
// came from ("setting", or "option" for the command line's).
ChosenProfile chooseProfile(const ReceiverTable& table, const DeviceDescription& device,
                            const DeviceSettings& settings, ReceiverAudio defaultAudio,
                            const std::string& choiceOrigin = "setting");

}  // namespace welmo
