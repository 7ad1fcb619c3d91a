#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "welmo/settings/SettingsState.h"

namespace welmo {

// Adds the codecs not listed yet to what the device refused; false when all were.
bool addRefused(DeviceSettings& device, const std::vector<std::string>& codecs);

// The per-device part of settings.json, for a program that does not own the rest of it (the
// command line beside a running window): read when made, and each update writes back that
// member alone, the file's other members as they are on disk then.
class DeviceSettingsFile {
public:
    // The settings file of this user: ~/.config/<package>/settings.json.
    static std::filesystem::path defaultPath();

    explicit DeviceSettingsFile(std::filesystem::path file = defaultPath());

    // The defaults for a device not listed.
    DeviceSettings device(const std::string& name) const;
    // The receiver audio of all devices ("ac3" or "aac").
    const std::string& receiverAudioCodec() const { return _receiverAudioCodec; }
    const std::map<std::string, DeviceSettings>& devices() const { return _devices; }

    // Changes the device's entry and writes the file; a file that cannot be written is logged.
    void update(const std::string& name, const std::function<void(DeviceSettings&)>& change);

private:
    std::filesystem::path _file;
    std::string _receiverAudioCodec = SettingsState::DEFAULT_RECEIVER_AUDIO_CODEC;
    std::map<std::string, DeviceSettings> _devices;
};

}  // namespace welmo
