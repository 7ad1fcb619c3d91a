#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "welmo/media/casting/PlaybackCommands.h"
#include "welmo/media/session/TrackRules.h"

namespace welmo {

// Names in the order people count them: runs of digits compare by their value ("Episode 2"
// before "Episode 10"), other characters without regard to ASCII letter case.
bool naturalLess(std::string_view a, std::string_view b);

// A file the queue takes, by its extension.
bool isVideoFile(const std::filesystem::path& file);

// The videos of a folder (not of its subfolders), in natural order of their names.
std::vector<std::filesystem::path> videosInFolder(const std::filesystem::path& folder);

struct QueueEntry {
    std::filesystem::path file;
    // The viewer's own choice for this entry; without one the track rules choose.
    std::optional<EntryTracks> tracks;
};

// The files to play one after another, and the one playing (the current entry). One file opened
// is a queue of one. Safe on any thread: the media controls move in it from their own.
class MediaQueue : public QueueNavigation {
public:
    // Told, outside the queue's lock, after next or previous chose another entry.
    using Selected = std::function<void(std::size_t index)>;

    // Files as they are given, and folders, whose videos come in natural order (their other files
    // are skipped). The first entry added to an empty queue becomes the current one. Returns how
    // many were added.
    std::size_t add(const std::vector<std::filesystem::path>& paths);
    void clear();

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    std::vector<QueueEntry> entries() const;
    // Throws std::out_of_range past the end.
    QueueEntry entry(std::size_t index) const;
    std::optional<std::size_t> current() const;
    // The entry after the current one: the one made ready while the current one plays.
    std::optional<std::size_t> following() const;

    // Makes the entry current, as when the viewer picks it to play. Throws std::out_of_range.
    void select(std::size_t index);
    // The current entry stays the same file wherever it moves. Throws std::out_of_range.
    void move(std::size_t from, std::size_t to);
    // Removing the current entry makes the one that takes its place current (the one before when
    // it was the last). Throws std::out_of_range.
    void remove(std::size_t index);
    void setTracks(std::size_t index, std::optional<EntryTracks> tracks);

    void setOnSelected(Selected onSelected);

    // After the current entry played to its end: the following one becomes current (without
    // telling onSelected, the caller plays it). False at the end of the queue.
    bool advance();

    bool canGoNext() const override;
    bool canGoPrevious() const override;
    void next() override;
    void previous() override;
    std::string place() const override;
    // "2/10 Title"; the title alone for a queue of one.
    std::string label(const std::string& title) const;

private:
    void _step(int direction);

    mutable std::mutex _mutex;
    std::vector<QueueEntry> _entries;
    std::optional<std::size_t> _current;
    Selected _onSelected;
};

}  // namespace welmo
