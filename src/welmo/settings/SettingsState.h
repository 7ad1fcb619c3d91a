#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace welmo {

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
    // The bound of a segmented stream's segments on the disk, in MiB; 0 for the default. Set in
    // the file only.
    std::uint64_t segmentCacheMiB = 0;

    static constexpr const char* DEFAULT_RECEIVER_AUDIO_CODEC = "ac3";
    static bool isReceiverAudioCodec(const std::string& name);

    // The home folder on POSIX systems; the root of the home folder's drive on Windows.
    static std::string defaultBrowseMediaPath();

    // One JSON object with the members in field order; lastDeviceName only when it is known,
    // playWhileConverting only when on and segmentCacheMiB only when set, so that a run that never used them writes the same file as
    // before they existed.
    std::string toJson() const;
    // Missing members keep their defaults and unknown ones are ignored. Text that is not a JSON
    // object, or a member that is not a string (a boolean for playWhileConverting, a whole number from 0 for segmentCacheMiB), throws std::invalid_argument. A receiver audio
    // codec that is not known is kept as read; the settings service replaces it.
    static SettingsState fromJson(const std::string& text);

    bool operator==(const SettingsState&) const = default;
};

}  // namespace welmo
