#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "welmo/settings/DeviceSettingsFile.h"
#include "welmo/settings/SettingsEventObserver.h"
#include "welmo/settings/SettingsState.h"
#include "welmo/utils/Loggable.h"
#include "welmo/utils/ResourceProvider.h"
#include "welmo/utils/TemporaryDirectory.h"

namespace welmo {

// The application's identity, where its files live, and the persisted settings record.
// Builds ~/.config/welmo and this run's temporary folder, loads settings.json and removes the
// temporary folder the previous run left behind.
class Settings : public Loggable {
public:
    Settings(const ResourceProvider& resourceProvider, SettingsEventObserver& settingsEventObserver);
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    std::string author() const;
    std::string email() const;
    std::string package() const;
    std::string appName() const;
    std::string appVersion() const;
    std::string desktopFileName() const;
    const std::filesystem::path& persistentStoragePath() const { return _persistentStoragePath; }
    const std::filesystem::path& temporaryStoragePath() const { return _temporaryStorage.path(); }
    std::filesystem::path logFilePath() const;
    std::filesystem::path appIconPath() const;
    const std::filesystem::path& settingsFilePath() const { return _settingsFilePath; }

    std::filesystem::path browseMediaDir() const;
    // Stores the folder, notifies the listeners with the live record, then saves settings.json.
    void setBrowseMediaDir(const std::filesystem::path& dir);

    // The device the last stream started on; empty when none is known.
    std::string lastDeviceName() const;
    // Stores the name, notifies the listeners with the live record, then saves settings.json.
    void setLastDeviceName(const std::string& name);
    // "ac3" or "aac": the audio the receiver is sent.
    std::string receiverAudioCodec() const;
    // Stores the choice, notifies the listeners, then saves settings.json. An unknown name is
    // refused (std::invalid_argument).
    void setReceiverAudioCodec(const std::string& codec);

    // Whether a file that needs processing plays while it is converted.
    bool playWhileConverting() const;
    // Stores the choice, notifies the listeners, then saves settings.json.
    void setPlayWhileConverting(bool on);
    // Whether the next file of the queue starts by itself once one has played to its end.
    bool playNextFile() const;
    // Stores the choice, notifies the listeners, then saves settings.json.
    void setPlayNextFile(bool on);

    // How the receiver draws text subtitles.
    SubtitleStyle subtitleStyle() const;
    // Stores the style, notifies the listeners, then saves settings.json. A size outside 50 to 200
    // or a colour that is not "#RRGGBB" is refused (std::invalid_argument).
    void setSubtitleStyle(const SubtitleStyle& style);
    // What is remembered of the device with this friendly name (the defaults when nothing is).
    DeviceSettings deviceSettings(const std::string& name) const;
    // Stores it, notifies the listeners, then saves settings.json.
    void setDeviceSettings(const std::string& name, const DeviceSettings& device);
    // Adds codecs the device refused unconverted; notifies and saves when that changes anything.
    void rememberRefused(const std::string& name, const std::vector<std::string>& codecs);
    // The bound of a segmented stream's segments in MiB, as settings.json sets it; empty for the
    // default.
    std::optional<std::uint64_t> segmentCacheMiB() const;

    // A copy of the current record.
    SettingsState state() const;

private:
    void _load();
    void _cleanPreviousTemporaryFolder();
    void _notify();
    void _save();

    const ResourceProvider& _resourceProvider;
    SettingsEventObserver& _settingsEventObserver;
    std::filesystem::path _persistentStoragePath;
    std::filesystem::path _settingsFilePath;
    TemporaryDirectory _temporaryStorage;
    mutable std::mutex _lock;
    SettingsState _state;
};

}  // namespace welmo
