#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

namespace welmo {

// The three files the media server publishes. Request threads read the fields while the
// workflow replaces them, so every read and write goes through the lock; each field is
// replaced as a whole and no lock is held while a file is sent.
class MediaContent {
public:
    using Path = std::optional<std::filesystem::path>;

    MediaContent() = default;
    MediaContent(const MediaContent&) = delete;
    MediaContent& operator=(const MediaContent&) = delete;

    Path movieFile() const;
    void setMovieFile(Path file);

    Path subtitlesFile() const;
    void setSubtitlesFile(Path file);

    Path thumbnailFile() const;
    void setThumbnailFile(Path file);

private:
    mutable std::mutex _mutex;
    Path _movieFile;
    Path _subtitlesFile;
    Path _thumbnailFile;
};

}  // namespace welmo
