/*
 * Getters copy a path out under the lock and setters move one in, so a reader's copy outlives
 * later replacements.
 */
#include "welmo/media/streaming/MediaContent.h"

namespace welmo {

MediaContent::Path MediaContent::movieFile() const {
    std::lock_guard lock(_mutex);
    return _movieFile;
}

void MediaContent::setMovieFile(Path file) {
    std::lock_guard lock(_mutex);
    _movieFile = std::move(file);
}

MediaContent::Path MediaContent::subtitlesFile() const {
    std::lock_guard lock(_mutex);
    return _subtitlesFile;
}

// Passing nullopt withdraws the subtitles: subtitleUrl() returns nothing and admitted requests get
// 410.
void MediaContent::setSubtitlesFile(Path file) {
    std::lock_guard lock(_mutex);
    _subtitlesFile = std::move(file);
}

MediaContent::Path MediaContent::thumbnailFile() const {
    std::lock_guard lock(_mutex);
    return _thumbnailFile;
}

// Each setter locks on its own, so replacing several files is not atomic.
void MediaContent::setThumbnailFile(Path file) {
    std::lock_guard lock(_mutex);
    _thumbnailFile = std::move(file);
}

}  // namespace welmo
