/*
 * Keeps a copy of the devices in settings.json, read once by the constructor, and answers lookups
 * from it without going back to the disk. An update changes that copy, reads the file again and
 * puts the copy's devices into what it finds, so members saved meanwhile by another program are
 * kept.
 */
#include "welmo/settings/DeviceSettingsFile.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "welmo/Identity.h"
#include "welmo/utils/FileReplacement.h"
#include "welmo/utils/Logging.h"
#include "welmo/utils/Paths.h"

namespace welmo {

namespace {

// The file's JSON object, or an empty one when it is missing or not an object.
nlohmann::ordered_json readObject(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // With exceptions off, malformed or empty text parses to a discarded value, which is no
    // object, so it ends as the empty object too.
    auto json = nlohmann::ordered_json::parse(text.str(), nullptr, false);
    return json.is_object() ? json : nlohmann::ordered_json::object();
}

}  // namespace

bool addRefused(DeviceSettings& device, const std::vector<std::string>& codecs) {
    bool added = false;
    for (const std::string& codec : codecs) {
        // Checking the growing list also drops repeats within `codecs`: {"dts"} given {"dts",
        // "eac3", "eac3"} becomes {"dts", "eac3"}.
        if (std::find(device.refused.begin(), device.refused.end(), codec) == device.refused.end()) {
            device.refused.push_back(codec);
            added = true;
        }
    }
    return added;
}

std::filesystem::path DeviceSettingsFile::defaultPath() {
    return homeFolder() / ".config" / identity::PACKAGE / "settings.json";
}

DeviceSettingsFile::DeviceSettingsFile(std::filesystem::path file) : _file(std::move(file)) {
    const auto json = readObject(_file);
    const auto audio = json.find("receiverAudioCodec");
    if (audio != json.end() && audio->is_string() && SettingsState::isReceiverAudioCodec(audio->get<std::string>())) {
        _receiverAudioCodec = audio->get<std::string>();
    }
    try {
        // Dumping and parsing again turns the ordered_json into the plain json that
        // devicesFromJson takes.
        _devices = SettingsState::devicesFromJson(nlohmann::json::parse(json.dump()));
    } catch (const std::invalid_argument& e) {
        logging::getLogger("Settings")->warn("Ignoring the devices of '{}' ({})", _file.string(), e.what());
    }
}

DeviceSettings DeviceSettingsFile::device(const std::string& name) const {
    const auto it = _devices.find(name);
    return it == _devices.end() ? DeviceSettings{} : it->second;
}

void DeviceSettingsFile::update(const std::string& name, const std::function<void(DeviceSettings&)>& change) {
    // A name not listed yet gets a default entry first, so `change` always has one to edit.
    change(_devices[name]);
    auto json = readObject(_file);
    SettingsState::devicesToJson(_devices, json);
    try {
        std::filesystem::create_directories(_file.parent_path());
        replaceFileContents(_file, json.dump(4) + "\n", 0600);
    } catch (const std::system_error& e) {
        logging::getLogger("Settings")->error("{}", e.what());
    }
}

}  // namespace welmo
