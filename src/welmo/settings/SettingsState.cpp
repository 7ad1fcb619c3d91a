#include "welmo/settings/SettingsState.h"

#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "welmo/utils/Paths.h"

namespace welmo {
std::string SettingsState::defaultBrowseMediaPath() {
#ifdef _WIN32
    return homeFolder().root_path().string();
#else
    return homeFolder().string();
#endif
}

bool SettingsState::isReceiverAudioCodec(const std::string& name) { return name == "ac3" || name == "aac"; }

std::string SettingsState::toJson() const {
    // ordered_json keeps the members in field order.
    nlohmann::ordered_json json;
    json["previousTemporaryPath"] = previousTemporaryPath;
    json["browseMediaPath"] = browseMediaPath;
    json["receiverAudioCodec"] = receiverAudioCodec;
    if (!lastDeviceName.empty()) {
        json["lastDeviceName"] = lastDeviceName;
    }
    if (playWhileConverting) {
        json["playWhileConverting"] = true;
    }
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
    SettingsState state;
    auto read = [&json](const char* member, std::string& field) {
        auto it = json.find(member);
        if (it == json.end()) {
            return;
        }
        if (!it->is_string()) {
            throw std::invalid_argument(std::string("member '") + member + "' is not a string");
        }
        field = it->get<std::string>();
    };
    read("previousTemporaryPath", state.previousTemporaryPath);
    read("browseMediaPath", state.browseMediaPath);
    read("receiverAudioCodec", state.receiverAudioCodec);
    read("lastDeviceName", state.lastDeviceName);
    if (auto it = json.find("playWhileConverting"); it != json.end()) {
        if (!it->is_boolean()) {
            throw std::invalid_argument("member 'playWhileConverting' is not a boolean");
        }
        state.playWhileConverting = it->get<bool>();
    }
    if (auto it = json.find("segmentCacheMiB"); it != json.end()) {
        if (!it->is_number_unsigned()) {
            throw std::invalid_argument("member 'segmentCacheMiB' is not a whole number from 0");
        }
        state.segmentCacheMiB = it->get<std::uint64_t>();
    }
    return state;
}

}  // namespace welmo
