/*
 * Holds the settings record in memory behind one mutex and mirrors it to settings.json. The
 * constructor makes the folders, loads the record and then uses the loaded path to remove the
 * previous run's temporary folder. A setter checks its value where there is something to check,
 * changes the record under the lock, releases it, and calls _notify, which tells the listeners and
 * then saves. Getters return copies made under the lock.
 */
#include "welmo/settings/Settings.h"


#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <sstream>
#include <system_error>

#include "welmo/Identity.h"
#include "welmo/utils/FileReplacement.h"
#include "welmo/utils/Paths.h"

namespace welmo {
namespace {

namespace fs = std::filesystem;

// Creates the folder with any missing parents; an existing folder is reused.
fs::path createdFolder(const fs::path& path) {
    // Throws when the folder cannot be made, which makes the constructor of Settings fail.
    fs::create_directories(path);
    return path;
}

// A folder we made for an earlier run: a real directory (no link) directly inside the system
// temporary folder, named "<package>-...". Anything else that settings.json names is not ours.
bool isOwnTemporaryFolder(const fs::path& path, std::string& why) {
    std::error_code ec;
    // symlink_status looks at the path itself; status would follow a link and report the directory
    // it points to.
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) {
        why.clear();  // gone already: nothing to do, nothing to say
        return false;
    }
    if (fs::is_symlink(status) || !fs::is_directory(status)) {
        why = "it is not a directory";
        return false;
    }
    // Both sides are resolved before they are compared, so a temporary folder that is itself
    // reached through a link still matches. Normalizing first removes dot segments by text:
    // "/tmp/a/../b" has the parent "/tmp".
    const fs::path tempRoot = fs::weakly_canonical(fs::temp_directory_path(), ec);
    const fs::path parent = fs::weakly_canonical(path.lexically_normal().parent_path(), ec);
    if (ec || parent != tempRoot) {
        why = "it is not inside the temporary folder '" + tempRoot.string() + "'";
        return false;
    }
    const std::string name = path.lexically_normal().filename().string();
    const std::string prefix = std::string(identity::PACKAGE) + "-";
    // rfind from position 0 can match only at the start. With the prefix "welmo-", "welmo-x1"
    // passes, while "my-welmo-x1" and the bare "welmo-" are refused.
    if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size()) {
        why = "its name does not begin with '" + prefix + "'";
        return false;
    }
    return true;
}

}  // namespace

// Members are initialized in the order the class declares them, and _settingsFilePath is built
// from _persistentStoragePath, so that order must stay. _load has to run before the cleaning,
// which reads the previous path from the loaded record.
Settings::Settings(const ResourceProvider& resourceProvider, SettingsEventObserver& settingsEventObserver)
    : _resourceProvider(resourceProvider),
      _settingsEventObserver(settingsEventObserver),
      _persistentStoragePath(createdFolder(homeFolder() / ".config" / identity::PACKAGE)),
      _settingsFilePath(_persistentStoragePath / "settings.json"),
      _temporaryStorage(std::string(identity::PACKAGE) + "-") {
    _load();
    _cleanPreviousTemporaryFolder();
}

std::string Settings::author() const { return identity::AUTHOR; }
std::string Settings::email() const { return identity::EMAIL; }
std::string Settings::package() const { return identity::PACKAGE; }
std::string Settings::appName() const { return identity::APP_NAME; }
std::string Settings::appVersion() const { return identity::VERSION; }
std::string Settings::desktopFileName() const { return package() + ".desktop"; }
fs::path Settings::logFilePath() const { return _persistentStoragePath / (package() + ".log"); }
fs::path Settings::appIconPath() const { return _resourceProvider.getResourcePath("appicon.png"); }

fs::path Settings::browseMediaDir() const {
    std::lock_guard lock(_lock);
    return _state.browseMediaPath;
}

// The inner block releases the lock before _notify, here and in the other setters. _save takes the
// same mutex, which is not recursive, so calling _notify with it held would deadlock.
void Settings::setBrowseMediaDir(const fs::path& dir) {
    {
        std::lock_guard lock(_lock);
        _state.browseMediaPath = dir.string();
    }
    _notify();
}

std::string Settings::lastDeviceName() const {
    std::lock_guard lock(_lock);
    return _state.lastDeviceName;
}

void Settings::setLastDeviceName(const std::string& name) {
    {
        std::lock_guard lock(_lock);
        _state.lastDeviceName = name;
    }
    _notify();
}

std::string Settings::receiverAudioCodec() const {
    std::lock_guard lock(_lock);
    return _state.receiverAudioCodec;
}

void Settings::setReceiverAudioCodec(const std::string& codec) {
    // Refused before the lock is taken: the record stays as it was, and nothing is announced or
    // saved.
    if (!SettingsState::isReceiverAudioCodec(codec)) {
        throw std::invalid_argument("unknown receiver audio codec '" + codec + "'");
    }
    {
        std::lock_guard lock(_lock);
        _state.receiverAudioCodec = codec;
    }
    _notify();
}

bool Settings::playWhileConverting() const {
    std::lock_guard lock(_lock);
    return _state.playWhileConverting;
}

void Settings::setPlayWhileConverting(bool on) {
    {
        std::lock_guard lock(_lock);
        _state.playWhileConverting = on;
    }
    _notify();
}

bool Settings::playNextFile() const {
    std::lock_guard lock(_lock);
    return _state.playNextFile;
}

void Settings::setPlayNextFile(bool on) {
    {
        std::lock_guard lock(_lock);
        _state.playNextFile = on;
    }
    _notify();
}

SubtitleStyle Settings::subtitleStyle() const {
    std::lock_guard lock(_lock);
    return _state.subtitleStyle;
}

void Settings::setSubtitleStyle(const SubtitleStyle& style) {
    // Both bounds are allowed: 50 and 200 pass, 49 and 201 throw.
    if (style.sizePercent < SubtitleStyle::MIN_SIZE_PERCENT || style.sizePercent > SubtitleStyle::MAX_SIZE_PERCENT) {
        throw std::invalid_argument("subtitle size out of range: " + std::to_string(style.sizePercent));
    }
    // An empty result compares unequal to any string, so an unknown colour is refused, and so is a
    // spelling that colorNamed would change. Only the form it returns gets stored.
    if (SubtitleStyle::colorNamed(style.color) != style.color) {
        throw std::invalid_argument("not a subtitle colour: '" + style.color + "'");
    }
    {
        std::lock_guard lock(_lock);
        _state.subtitleStyle = style;
    }
    _notify();
}

std::optional<std::uint64_t> Settings::segmentCacheMiB() const {
    std::lock_guard lock(_lock);
    // 0 in the record stands for "not set".
    if (_state.segmentCacheMiB == 0) {
        return std::nullopt;
    }
    return _state.segmentCacheMiB;
}

SettingsState Settings::state() const {
    std::lock_guard lock(_lock);
    return _state;
}

DeviceSettings Settings::deviceSettings(const std::string& name) const {
    std::lock_guard lock(_lock);
    const auto it = _state.devices.find(name);
    // A lookup with find leaves the record as it is; operator[] would add an entry for each name
    // asked about.
    return it == _state.devices.end() ? DeviceSettings{} : it->second;
}

void Settings::setDeviceSettings(const std::string& name, const DeviceSettings& device) {
    {
        std::lock_guard lock(_lock);
        _state.devices[name] = device;
    }
    _notify();
}

void Settings::rememberRefused(const std::string& name, const std::vector<std::string>& codecs) {
    {
        std::lock_guard lock(_lock);
        // Returning here skips both the notification and the save when nothing was added. A new
        // name may still have gained an entry, but devicesToJson leaves entries with default
        // values out of the file.
        if (!addRefused(_state.devices[name], codecs)) {
            return;
        }
    }
    _notify();
}

void Settings::_load() {
    std::lock_guard lock(_lock);
    std::error_code ec;
    // A missing or empty file means default settings without a warning. On failure file_size
    // returns the largest value, not 0, so the final test of ec is what catches it.
    if (!fs::is_regular_file(_settingsFilePath, ec) || fs::file_size(_settingsFilePath, ec) == 0 || ec) {
        return;
    }
    std::ifstream in(_settingsFilePath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
        log()->warn("Cannot read '{}'; using the default settings", _settingsFilePath.string());
        return;
    }
    try {
        // fromJson throws before anything is assigned, so one invalid member leaves the whole
        // record at its defaults.
        _state = SettingsState::fromJson(text.str());
        // An unknown codec name is milder than a malformed member: it alone is replaced, and the
        // rest of the loaded record stays.
        if (!SettingsState::isReceiverAudioCodec(_state.receiverAudioCodec)) {
            log()->warn("Unknown receiverAudioCodec '{}' in '{}'; using '{}'", _state.receiverAudioCodec,
                        _settingsFilePath.string(), SettingsState::DEFAULT_RECEIVER_AUDIO_CODEC);
            _state.receiverAudioCodec = SettingsState::DEFAULT_RECEIVER_AUDIO_CODEC;
        }
    } catch (const std::invalid_argument& e) {
        log()->warn("Ignoring '{}' ({}); using the default settings", _settingsFilePath.string(), e.what());
    }
}

// Called by the constructor alone, after _load, while no other thread can use the object yet;
// hence no lock.
void Settings::_cleanPreviousTemporaryFolder() {
    const fs::path previous = _state.previousTemporaryPath;
    if (!previous.empty()) {
        std::string why;
        if (isOwnTemporaryFolder(previous, why)) {
            std::error_code ec;
            // With an error code a failed removal is reported instead of thrown, so a leftover
            // folder does not stop the application from starting.
            fs::remove_all(previous, ec);
            if (ec) {
                log()->warn("Cannot remove the previous temporary folder '{}': {}", previous.string(), ec.message());
            }
        } else if (!why.empty()) {
            log()->warn("Leaving '{}' alone: {}", previous.string(), why);
        }
    }
    // Set whether or not the old folder was removed, so the next save names this run's folder for
    // the following run to clean.
    _state.previousTemporaryPath = temporaryStoragePath().string();
}

// Must be called without _lock held.
void Settings::_notify() {
    // The live record goes to the listeners; they run outside the lock and may read any property.
    _settingsEventObserver.notify(_state);
    _save();
}

void Settings::_save() {
    // Held through the write as well, so saves from two threads follow one another and each writes
    // a record no setter is changing. If writing fails with a system error, the change stays in
    // memory and the next save tries again.
    std::lock_guard lock(_lock);
    // Never a truncated settings.json after a crash; readable by its user alone.
    try {
        replaceFileContents(_settingsFilePath, _state.toJson() + "\n", 0600);
    } catch (const std::system_error& e) {
        log()->error("{}", e.what());
    }
}

}  // namespace welmo
