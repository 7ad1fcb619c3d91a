/*
 * Converts the settings record to JSON text and back. Reading starts from a default record and
 * overwrites the members it finds; a malformed one raises std::invalid_argument, with the JSON
 * library's parse and type errors turned into the same type for callers to catch. Writing leaves
 * out several members when they hold their usual value, which works because a missing member reads
 * back as the default. The devices have their own pair of functions, so that DeviceSettingsFile
 * can handle that member without the rest of the record.
 */
#include "welmo/settings/SettingsState.h"

#include <filesystem>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "welmo/utils/Paths.h"

namespace welmo {
namespace {

// Missing members keep their defaults.
SubtitleStyle subtitleStyleFrom(const nlohmann::json& json) {
    if (!json.is_object()) {
        throw std::invalid_argument("member 'subtitleStyle' is not an object");
    }
    SubtitleStyle style;
    const auto bad = [](const char* member) {
        return std::invalid_argument(std::string("member 'subtitleStyle.") + member + "' is not valid");
    };
    if (auto it = json.find("size"); it != json.end()) {
        // The range is tested on the JSON number, before it is narrowed to int: 4294967396 would
        // become 100 in a 32-bit int and pass. A fraction such as 100.0 is not an integer here and
        // is refused.
        if (!it->is_number_integer() || *it < SubtitleStyle::MIN_SIZE_PERCENT || *it > SubtitleStyle::MAX_SIZE_PERCENT) {
            throw bad("size");
        }
        style.sizePercent = it->get<int>();
    }
    // The text of a member, given to `parse`; nothing parsed is an error.
    const auto read = [&](const char* member, auto parse, auto& field) {
        auto it = json.find(member);
        if (it == json.end()) {
            return;
        }
        if (!it->is_string()) {
            throw bad(member);
        }
        auto value = parse(it->template get<std::string>());
        if (!value) {
            throw bad(member);
        }
        field = *value;
    };
    // toJson writes background, edge and font through nameOf, so each name nameOf gives must be
    // accepted by its parser here. Otherwise a saved file would be refused as a whole at the next
    // load.
    read("color", SubtitleStyle::colorNamed, style.color);
    read("background", SubtitleStyle::backgroundNamed, style.background);
    read("edge", SubtitleStyle::edgeNamed, style.edge);
    read("font", SubtitleStyle::fontNamed, style.font);
    return style;
}

}  // namespace

std::string SettingsState::defaultBrowseMediaPath() {
#ifdef _WIN32
    // The root of the drive that holds the home folder: C:\Users\me gives C:\.
    return homeFolder().root_path().string();
#else
    return homeFolder().string();
#endif
}

// The comparison is exact, so "AC3" is not accepted.
bool SettingsState::isReceiverAudioCodec(const std::string& name) { return name == "ac3" || name == "aac"; }

bool DeviceSettings::isProfile(const std::string& name) { return name == AUTO || name == SAFE || name == CUSTOM; }

std::map<std::string, DeviceSettings> SettingsState::devicesFromJson(const nlohmann::json& json) {
    std::map<std::string, DeviceSettings> devices;
    const auto member = json.find("devices");
    if (member == json.end()) {
        return devices;
    }
    if (!member->is_object()) {
        throw std::invalid_argument("member 'devices' is not an object");
    }
    for (const auto& [name, entry] : member->items()) {
        if (!entry.is_object()) {
            throw std::invalid_argument("device '" + name + "' is not an object");
        }
        DeviceSettings device;
        try {
            // value() gives the default for a missing key but throws for a value of the wrong
            // type. The handler below adds the device's name to that error.
            device.profile = entry.value("profile", std::string(DeviceSettings::AUTO));
            device.plays = entry.value("plays", std::vector<std::string>{});
            device.receiverAudioCodec = entry.value("receiverAudioCodec", std::string());
            device.refused = entry.value("refused", std::vector<std::string>{});
        } catch (const nlohmann::json::exception& e) {
            throw std::invalid_argument("device '" + name + "': " + e.what());
        }
        devices[name] = std::move(device);
    }
    return devices;
}

// `json` must be an object already, since erasing a key from any other kind of value throws. The
// list is built from scratch, so a device that is in `json` but not in `devices` disappears.
void SettingsState::devicesToJson(const std::map<std::string, DeviceSettings>& devices, nlohmann::ordered_json& json) {
    nlohmann::ordered_json listed = nlohmann::ordered_json::object();
    for (const auto& [name, device] : devices) {
        // A device that is not listed reads back as the defaults, so writing this entry would add
        // nothing.
        if (device.isDefault()) {
            continue;
        }
        nlohmann::ordered_json entry;
        entry["profile"] = device.profile;
        if (!device.plays.empty()) {
            entry["plays"] = device.plays;
        }
        if (!device.receiverAudioCodec.empty()) {
            entry["receiverAudioCodec"] = device.receiverAudioCodec;
        }
        if (!device.refused.empty()) {
            entry["refused"] = device.refused;
        }
        listed[name] = std::move(entry);
    }
    if (listed.empty()) {
        // Removes a list left from an earlier write; without this the old devices would stay in a
        // file that is being updated. Erasing a missing key does nothing.
        json.erase("devices");
    } else {
        json["devices"] = std::move(listed);
    }
}

std::string SettingsState::toJson() const {
    // ordered_json keeps the members in field order.
    nlohmann::ordered_json json;
    json["previousTemporaryPath"] = previousTemporaryPath;
    json["browseMediaPath"] = browseMediaPath;
    json["receiverAudioCodec"] = receiverAudioCodec;
    if (!lastDeviceName.empty()) {
        json["lastDeviceName"] = lastDeviceName;
    }
    // These two flags are written in opposite states, true here and false below. That survives a
    // reload only while their defaults are false and true; whoever changes a default must change
    // its test too.
    if (playWhileConverting) {
        json["playWhileConverting"] = true;
    }
    if (!playNextFile) {
        json["playNextFile"] = false;
    }
    if (subtitleStyle != SubtitleStyle()) {
        // A list made up of pairs that begin with a string becomes a JSON object, not an array.
        json["subtitleStyle"] = {
            {"size", subtitleStyle.sizePercent},
            {"color", subtitleStyle.color},
            {"background", SubtitleStyle::nameOf(subtitleStyle.background)},
            {"edge", SubtitleStyle::nameOf(subtitleStyle.edge)},
            {"font", SubtitleStyle::nameOf(subtitleStyle.font)},
        };
    }
    devicesToJson(devices, json);
    // 0 is what Settings::segmentCacheMiB reports as not set, so it is left out.
    if (segmentCacheMiB > 0) {
        json["segmentCacheMiB"] = segmentCacheMiB;
    }
    return json.dump(4);
}

SettingsState SettingsState::fromJson(const std::string& text) {
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw std::invalid_argument(std::string("not valid JSON: ") + e.what());
    }
    if (!json.is_object()) {
        throw std::invalid_argument("not a JSON object");
    }
    // Filled locally and returned only at the end, so a throw midway never hands out a half-read
    // record.
    SettingsState state;
    auto read = [&json](const char* member, std::string& field) {
        auto it = json.find(member);
        if (it == json.end()) {
            return;
        }
        // A null is present but not a string, so it is an error and does not count as missing.
        if (!it->is_string()) {
            throw std::invalid_argument(std::string("member '") + member + "' is not a string");
        }
        field = it->get<std::string>();
    };
    read("previousTemporaryPath", state.previousTemporaryPath);
    read("browseMediaPath", state.browseMediaPath);
    // Only the type is checked here; Settings::_load replaces a codec name it does not know.
    read("receiverAudioCodec", state.receiverAudioCodec);
    read("lastDeviceName", state.lastDeviceName);
    // One loop reads both flags through pointers into `state`; a further boolean member needs just
    // another pair.
    for (const auto& [member, field] : {std::pair<const char*, bool*>{"playWhileConverting", &state.playWhileConverting},
                                        std::pair<const char*, bool*>{"playNextFile", &state.playNextFile}}) {
        if (auto it = json.find(member); it != json.end()) {
            if (!it->is_boolean()) {
                throw std::invalid_argument(std::string("member '") + member + "' is not a boolean");
            }
            *field = it->get<bool>();
        }
    }
    if (auto it = json.find("subtitleStyle"); it != json.end()) {
        state.subtitleStyle = subtitleStyleFrom(*it);
    }
    state.devices = devicesFromJson(json);
    if (auto it = json.find("segmentCacheMiB"); it != json.end()) {
        // The parser stores whole numbers from 0 up as unsigned, so 512 and 0 pass while -1 and
        // 512.0 are refused.
        if (!it->is_number_unsigned()) {
            throw std::invalid_argument("member 'segmentCacheMiB' is not a whole number from 0");
        }
        state.segmentCacheMiB = it->get<std::uint64_t>();
    }
    return state;
}

}  // namespace welmo
