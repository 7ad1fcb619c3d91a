/*
 * Keeps playback positions in one JSON state file, tied to a video's path, size and modification
 * time. position, remember and forget work out the path first, then take the mutex and read the
 * whole file afresh, so no entries are cached in memory. remember and forget write the list back
 * whole when there is something to change.
 */
#include "welmo/media/session/ResumePositions.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "welmo/utils/FileReplacement.h"
#include "welmo/utils/Paths.h"

namespace welmo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// What identifies a file: a change of size or time makes it another one.
struct Identity {
    std::string path;
    std::uintmax_t size = 0;
    std::int64_t modified = 0;
};

// A file system error, such as a video that is gone, gives no identity, and then nothing is looked
// up or remembered.
std::optional<Identity> identityOf(const fs::path& video) {
    std::error_code error;
    const fs::path absolute = fs::absolute(video, error);
    if (error) {
        return std::nullopt;
    }
    const auto size = fs::file_size(absolute, error);
    if (error) {
        return std::nullopt;
    }
    const auto modified = fs::last_write_time(absolute, error);
    if (error) {
        return std::nullopt;
    }
    // Normalising makes /films/a/../b.mkv and /films/b.mkv one entry; symbolic links are not
    // resolved, so a link has an entry of its own. The time is a raw tick count, used only to test
    // for equality.
    return Identity{absolute.lexically_normal().string(), size,
                    static_cast<std::int64_t>(modified.time_since_epoch().count())};
}

bool matches(const json& entry, const Identity& identity) {
    return entry.value("path", std::string()) == identity.path && entry.value("size", std::uintmax_t{0}) == identity.size &&
           entry.value("modified", std::int64_t{0}) == identity.modified;
}

// The entries other than those of this path (whatever its size and time were).
json without(const json& files, const std::string& path) {
    json kept = json::array();
    for (const auto& entry : files) {
        if (entry.value("path", std::string()) != path) {
            kept.push_back(entry);
        }
    }
    return kept;
}

}  // namespace

ResumePositions::ResumePositions(fs::path stateFile) : _stateFile(std::move(stateFile)) {}

fs::path ResumePositions::defaultFile() {
    // A relative XDG_STATE_HOME is not to be used.
    const char* state = std::getenv("XDG_STATE_HOME");
    // An unset, empty or relative variable falls back to the home folder.
    const fs::path base = state != nullptr && fs::path(state).is_absolute() ? fs::path(state)
                                                                            : homeFolder() / ".local" / "state";
    return base / "welmo" / "positions.json";
}

// Gives an array in each case, empty when there is no usable file. Callers hold _mutex, as a
// damaged file is renamed here.
json ResumePositions::_read() const {
    std::error_code error;
    if (!fs::exists(_stateFile, error)) {
        return json::array();
    }
    std::ifstream in(_stateFile, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::string problem;
    if (!in) {
        problem = "it cannot be read";
    } else {
        try {
            json state = json::parse(text.str());
            if (state.is_object() && state.contains("files") && state["files"].is_array()) {
                json files = json::array();
                for (const auto& entry : state["files"]) {
                    // An entry without a text path and a numeric position is dropped alone; the
                    // others stay, and the next write leaves it out of the file.
                    if (entry.is_object() && entry.contains("path") && entry["path"].is_string() &&
                        entry.contains("position") && entry["position"].is_number()) {
                        files.push_back(entry);
                    }
                }
                return files;
            }
            problem = "it holds no list of files";
        } catch (const json::exception& e) {
            problem = e.what();
        }
    }
    // Moving the damaged file away keeps its contents, which the next _write would otherwise
    // replace.
    fs::path aside = _stateFile;
    aside += ".damaged";
    fs::rename(_stateFile, aside, error);
    if (error) {
        log()->warn("The resume positions in '{}' are damaged ({}) and could not be set aside: {}", _stateFile.string(),
                    problem, error.message());
    } else {
        log()->warn("The resume positions in '{}' are damaged ({}): set aside as '{}'", _stateFile.string(), problem,
                    aside.string());
    }
    return json::array();
}

void ResumePositions::_write(const json& files) const {
    try {
        std::error_code error;
        fs::create_directories(_stateFile.parent_path(), error);
        // Mode 0600 lets only the owner read or write the file. A failure is logged and not
        // raised, so the caller goes on.
        replaceFileContents(_stateFile, json{{"version", 1}, {"files", files}}.dump(1) + "\n", 0600);
    } catch (const std::exception& e) {
        log()->warn("Could not save the resume positions: {}", e.what());
    }
}

std::optional<TimeUnit> ResumePositions::position(const fs::path& video) const {
    const auto identity = identityOf(video);
    if (!identity) {
        return std::nullopt;
    }
    std::lock_guard lock(_mutex);
    for (const auto& entry : _read()) {
        if (matches(entry, *identity)) {
            try {
                return Seconds(entry["position"].get<double>());
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

void ResumePositions::remember(const fs::path& video, TimeUnit position, TimeUnit duration) {
    const auto identity = identityOf(video);
    if (!identity) {
        return;
    }
    const auto at = Seconds(position).value();
    const auto length = Seconds(duration).value();
    // A length of 0 keeps nothing. If END_PERCENT were 5, a film of 6000 seconds would be kept at
    // 5699 (569900 < 570000) but not at 5700.
    const bool kept = position > MIN_POSITION && length > 0 && at * 100 < length * (100 - END_PERCENT);
    // One lock spans reading and writing, or a change made by another thread in between would be
    // lost.
    std::lock_guard lock(_mutex);
    const json files = _read();
    json updated = without(files, identity->path);
    if (kept) {
        // The newest last: the first ones go when there are too many.
        updated.push_back(json{{"path", identity->path},
                               {"size", identity->size},
                               {"modified", identity->modified},
                               {"position", at},
                               {"duration", length}});
        if (updated.size() > MAX_FILES) {
            // The first entries are those remembered longest ago, since a video's old entry is
            // taken out before its new one is appended.
            updated.erase(updated.begin(), updated.begin() + static_cast<std::ptrdiff_t>(updated.size() - MAX_FILES));
        }
    } else if (updated.size() == files.size()) {
        return;  // nothing was kept of it
    }
    // Also reached with nothing appended: a position too near the start or end takes the earlier
    // one out of the file.
    _write(updated);
}

// Goes by the path alone, without size or time, so it also works for a video that was changed or
// deleted meanwhile.
void ResumePositions::forget(const fs::path& video) {
    std::error_code error;
    const fs::path absolute = fs::absolute(video, error).lexically_normal();
    std::lock_guard lock(_mutex);
    const json files = _read();
    const json updated = without(files, absolute.string());
    if (updated.size() != files.size()) {
        _write(updated);
    }
}

}  // namespace welmo
