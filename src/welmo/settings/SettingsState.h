#pragma once

#include <map>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "welmo/settings/SubtitleStyle.h"

namespace welmo {

// What is remembered of one receiver, by its friendly name.
struct DeviceSettings {
    // "auto": the table of models and what the device tells; "safe": always convert to H.264
    // 1080p; "custom": what `plays` lists.
    std::string profile = AUTO;
    // The capabilities ticked ("hevc", "vp9", "av1", "4k", "hdr", "ac3").
    std::vector<std::string> plays;
    // "ac3" or "aac"; empty: the receiverAudioCodec of all devices.
    std::string receiverAudioCodec;
    // Codecs it refused when sent unconverted: converted for it from then on.
    std::vector<std::string> refused;

    static constexpr const char* AUTO = "auto";
    static constexpr const char* SAFE = "safe";
    static constexpr const char* CUSTOM = "custom";
    static bool isProfile(const std::string& name);

    bool isDefault() const { return *this == DeviceSettings{}; }
    bool operator==(const DeviceSettings&) const = default;
};

// The persisted settings record, as stored in settings.json.
struct SettingsState {
    // Temporary folder of the run that last saved the file; empty when none is known.
    std::string previousTemporaryPath;
    // Folder in which the file dialogs start.
    std::string browseMediaPath = defaultBrowseMediaPath();
    // The audio the receiver is sent: one of RECEIVER_AUDIO_CODECS.
    std::string receiverAudioCodec = DEFAULT_RECEIVER_AUDIO_CODEC;
    // Friendly name of the device the last stream started on; empty when none is known.
    std::string lastDeviceName;
    // A file that needs processing plays while it is converted.
    bool playWhileConverting = false;
    // The next file of the queue starts by itself when one has played to its end.
    bool playNextFile = true;
    // How the receiver draws text subtitles.
    SubtitleStyle subtitleStyle;
    // Per device, by friendly name; a device not listed has the defaults.
    std::map<std::string, DeviceSettings> devices;
    // The bound of a segmented stream's segments on the disk, in MiB; 0 for the default. Set in
    // the file only.
    std::uint64_t segmentCacheMiB = 0;

    static constexpr const char* DEFAULT_RECEIVER_AUDIO_CODEC = "ac3";
    static bool isReceiverAudioCodec(const std::string& name);

    // The home folder on POSIX systems; the root of the home folder's drive on Windows.
    static std::string defaultBrowseMediaPath();

    // One JSON object with the members in field order; lastDeviceName only when it is known,
    // playWhileConverting only when on, playNextFile only when off, subtitleStyle only when it is not the default, devices only
    // when one is listed and segmentCacheMiB only when set, so that a run that never used them writes
    // the same file as before they existed.
    std::string toJson() const;
    // Missing members keep their defaults and unknown ones are ignored. Text that is not a JSON
    // object, a member that is not a string (a boolean for playWhileConverting and playNextFile, a whole number from
    // 0 for segmentCacheMiB), or a subtitleStyle that is not an object of valid values throws
    // std::invalid_argument. A receiver audio codec that is not known is kept as read; the settings
    // service replaces it.
    static SettingsState fromJson(const std::string& text);
    // The devices member alone of a settings file's text (what another process may update).
    static std::map<std::string, DeviceSettings> devicesFromJson(const nlohmann::json& json);
    static void devicesToJson(const std::map<std::string, DeviceSettings>& devices, nlohmann::ordered_json& json);

    bool operator==(const SettingsState&) const = default;
};

}  // namespace welmo
