/*
 * Keeps an ordered list of files with an optional index of the current one, and sorts the videos
 * of a folder the way a person would number them. Entries, index and callback are shared between
 * threads under one mutex, which each public method takes for itself or through another. Whatever
 * changes the list also adjusts the index, so that it stays inside the list. next() and previous()
 * report the new index through the callback, while select() and advance() move it silently.
 */
#include "welmo/media/session/MediaQueue.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "welmo/utils/Paths.h"
#include "welmo/utils/Text.h"

namespace welmo {

namespace fs = std::filesystem;

namespace {

constexpr std::array VIDEO_EXTENSIONS{"mp4", "m4v", "mkv", "webm", "avi", "mov"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Folds ASCII letters alone, so the order does not depend on the locale.
char folded(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// -1, 0 or 1 as a is before, level with or after b, numbers by value.
int naturalCompare(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            const std::size_t startA = i;
            const std::size_t startB = j;
            while (i < a.size() && isDigit(a[i])) ++i;
            while (j < b.size() && isDigit(b[j])) ++j;
            std::string_view runA = a.substr(startA, i - startA);
            std::string_view runB = b.substr(startB, j - startB);
            // Leading zeros do not count: "007" is 7.
            runA.remove_prefix(std::min(runA.find_first_not_of('0'), runA.size()));
            // A run of zeros alone has no other digit to find; the min() then cuts the whole run,
            // so "000" and "0" both become empty and compare equal.
            runB.remove_prefix(std::min(runB.find_first_not_of('0'), runB.size()));
            // With the zeros gone, the longer run is the larger number: "10" has two digits and
            // "9" one, so 9 comes first. Nothing is converted to an integer, so long runs cannot
            // overflow.
            if (runA.size() != runB.size()) {
                return runA.size() < runB.size() ? -1 : 1;
            }
            // Runs of equal length sort as text in the same order as by value.
            if (const int order = runA.compare(runB); order != 0) {
                return order < 0 ? -1 : 1;
            }
            // Both indexes already stand past their digits.
            continue;
        }
        const char x = folded(a[i]);
        const char y = folded(b[j]);
        if (x != y) {
            return x < y ? -1 : 1;
        }
        ++i;
        ++j;
    }
    // One name is the start of the other, and the shorter comes first.
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

}  // namespace

bool naturalLess(std::string_view a, std::string_view b) {
    const int order = naturalCompare(a, b);
    // Names equal but for case or zeros still get one order.
    return order != 0 ? order < 0 : a < b;
}

bool isVideoFile(const fs::path& file) {
    const std::string extension = asciiLowerCase(fileExtension(file));
    return std::find(VIDEO_EXTENSIONS.begin(), VIDEO_EXTENSIONS.end(), extension) != VIDEO_EXTENSIONS.end();
}

std::vector<fs::path> videosInFolder(const fs::path& folder) {
    std::vector<fs::path> videos;
    std::error_code error;
    // With the error code, a folder that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto& item : fs::directory_iterator(folder, error)) {
        std::error_code kind;
        if (item.is_regular_file(kind) && isVideoFile(item.path())) {
            videos.push_back(item.path());
        }
    }
    // By the names without their extensions first, so that "Film 9.mkv" comes before "Film 9 extended.mkv".
    std::sort(videos.begin(), videos.end(), [](const fs::path& a, const fs::path& b) {
        // In whole names the space of "Film 9 extended.mkv" would sort before the dot of "Film
        // 9.mkv" and put the longer name first.
        const std::string stemA = a.stem().string();
        const std::string stemB = b.stem().string();
        // naturalLess() breaks its ties by bytes, so when neither stem is less they are identical
        // and the extension decides.
        if (naturalLess(stemA, stemB) || naturalLess(stemB, stemA)) {
            return naturalLess(stemA, stemB);
        }
        return naturalLess(a.filename().string(), b.filename().string());
    });
    return videos;
}

std::size_t MediaQueue::add(const std::vector<fs::path>& paths) {
    std::vector<fs::path> files;
    for (const auto& path : paths) {
        std::error_code error;
        // A path that does not exist is no directory either, so it is queued as a file without a
        // check.
        if (fs::is_directory(path, error)) {
            const auto videos = videosInFolder(path);
            files.insert(files.end(), videos.begin(), videos.end());
        } else {
            files.push_back(path);
        }
    }
    // Locked after the folders are read, so that slow disks do not hold up other users of the
    // queue.
    std::lock_guard lock(_mutex);
    for (auto& file : files) {
        _entries.push_back(QueueEntry{std::move(file), std::nullopt});
    }
    // The first files added to an empty queue make its first entry current; later additions leave
    // the choice alone.
    if (!_current && !_entries.empty()) {
        _current = 0;
    }
    // Counts the files found in folders, not the paths given; moving the elements out did not
    // change the size.
    return files.size();
}

void MediaQueue::clear() {
    std::lock_guard lock(_mutex);
    _entries.clear();
    _current.reset();
}

std::size_t MediaQueue::size() const {
    std::lock_guard lock(_mutex);
    return _entries.size();
}

std::vector<QueueEntry> MediaQueue::entries() const {
    std::lock_guard lock(_mutex);
    // Returns a copy, which stays valid when the queue changes after the lock is released.
    return _entries;
}

QueueEntry MediaQueue::entry(std::size_t index) const {
    std::lock_guard lock(_mutex);
    return _entries.at(index);
}

std::optional<std::size_t> MediaQueue::current() const {
    std::lock_guard lock(_mutex);
    return _current;
}

std::optional<std::size_t> MediaQueue::following() const {
    std::lock_guard lock(_mutex);
    if (_current && *_current + 1 < _entries.size()) {
        return *_current + 1;
    }
    return std::nullopt;
}

void MediaQueue::select(std::size_t index) {
    std::lock_guard lock(_mutex);
    if (index >= _entries.size()) {
        throw std::out_of_range("no queue entry " + std::to_string(index));
    }
    _current = index;
}

void MediaQueue::move(std::size_t from, std::size_t to) {
    std::lock_guard lock(_mutex);
    if (from >= _entries.size() || to >= _entries.size()) {
        throw std::out_of_range("no queue entry to move");
    }
    QueueEntry moved = std::move(_entries[from]);
    _entries.erase(_entries.begin() + static_cast<std::ptrdiff_t>(from));
    // `to` is the place in the finished list. Moving 0 to 2 in A B C first leaves B C, then
    // inserts at the end: B C A.
    _entries.insert(_entries.begin() + static_cast<std::ptrdiff_t>(to), std::move(moved));
    if (_current) {
        // The index follows its entry, not its position. With C current at 2 in A B C D, moving 0
        // to 3 gives B C D A, and the index drops to 1.
        std::size_t& c = *_current;
        if (c == from) {
            c = to;
        } else if (from < c && to >= c) {
            --c;
        } else if (from > c && to <= c) {
            ++c;
        }
    }
}

void MediaQueue::remove(std::size_t index) {
    std::lock_guard lock(_mutex);
    if (index >= _entries.size()) {
        throw std::out_of_range("no queue entry " + std::to_string(index));
    }
    _entries.erase(_entries.begin() + static_cast<std::ptrdiff_t>(index));
    if (!_current) {
        return;
    }
    if (_entries.empty()) {
        // An earlier removal shifts the current entry down by one. If the current entry was the
        // last, the new last takes over: removing 2 of three leaves size 2, and the index becomes
        // 1. Otherwise a removed current entry is replaced by the one that followed it.
        _current.reset();
    } else if (index < *_current || *_current == _entries.size()) {
        --*_current;
    }
}

void MediaQueue::setTracks(std::size_t index, std::optional<EntryTracks> tracks) {
    std::lock_guard lock(_mutex);
    _entries.at(index).tracks = std::move(tracks);
}

void MediaQueue::setOnSelected(Selected onSelected) {
    std::lock_guard lock(_mutex);
    _onSelected = std::move(onSelected);
}

bool MediaQueue::advance() {
    std::lock_guard lock(_mutex);
    if (!_current || *_current + 1 >= _entries.size()) {
        return false;
    }
    ++*_current;
    return true;
}

// following() takes the lock itself, so it is not taken here.
bool MediaQueue::canGoNext() const { return following().has_value(); }

bool MediaQueue::canGoPrevious() const {
    std::lock_guard lock(_mutex);
    return _current && *_current > 0;
}

void MediaQueue::next() { _step(1); }

void MediaQueue::previous() { _step(-1); }

void MediaQueue::_step(int direction) {
    Selected tell;
    std::size_t chosen = 0;
    {
        std::lock_guard lock(_mutex);
        if (!_current) {
            return;
        }
        // Checked before the step: at either end nothing changes and the callback is not called.
        if (direction > 0 ? *_current + 1 >= _entries.size() : *_current == 0) {
            return;
        }
        _current = direction > 0 ? *_current + 1 : *_current - 1;
        chosen = *_current;
        // The callback is copied under the lock but called after its release, so it can use the
        // queue without a deadlock.
        tell = _onSelected;
    }
    if (tell) {
        tell(chosen);
    }
}

std::string MediaQueue::place() const {
    std::lock_guard lock(_mutex);
    if (!_current || _entries.size() < 2) {
        return {};
    }
    // Counted from one for display: index 0 of 3 reads "1/3".
    return fmt::format("{}/{}", *_current + 1, _entries.size());
}

std::string MediaQueue::label(const std::string& title) const {
    const std::string where = place();
    return where.empty() ? title : where + " " + title;
}

}  // namespace welmo
