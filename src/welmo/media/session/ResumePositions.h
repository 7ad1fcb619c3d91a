#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "welmo/utils/Loggable.h"
#include "welmo/utils/chrono/TimeUnit.h"

namespace welmo {

// Where playback of each file stopped, kept in a JSON file under the XDG state folder. A file is
// known by its path, size and modification time, so a changed file starts over. The state file is
// read before and replaced whole after each change, so two programs keep each other's entries.
// A damaged or unreadable state file is set aside with a warning and never raises.
class ResumePositions : public Loggable {
public:
    // Positions in the first minute or the last 5 % of a file are not kept.
    static constexpr TimeUnit MIN_POSITION = Seconds(60);
    static constexpr int END_PERCENT = 5;
    // The least recently saved go beyond this many.
    static constexpr std::size_t MAX_FILES = 500;

    explicit ResumePositions(std::filesystem::path stateFile = defaultFile());

    // $XDG_STATE_HOME/welmo/positions.json, else ~/.local/state/welmo/positions.json.
    static std::filesystem::path defaultFile();
    const std::filesystem::path& stateFile() const { return _stateFile; }

    // Where playback of this very file stopped; nothing when it was not kept or the file changed.
    std::optional<TimeUnit> position(const std::filesystem::path& video) const;
    // Keeps `position` of a `duration` long file, or forgets the file when the position is
    // outside what is kept (the file played to its end included).
    void remember(const std::filesystem::path& video, TimeUnit position, TimeUnit duration);
    void forget(const std::filesystem::path& video);

private:
    nlohmann::json _read() const;
    void _write(const nlohmann::json& state) const;

    std::filesystem::path _stateFile;
    mutable std::mutex _mutex;
};

}  // namespace welmo
