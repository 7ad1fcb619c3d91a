/*
 * Lets each subtitle source either produce WebVTT or name a picture stream to draw into the video.
 * Conversion is handed to the MediaProcessingService that the sources hold by reference, so the
 * service must outlive them. burnIn() decides by probing whether the stream is a picture; an empty
 * result leaves toVtt() as the way to go. The list owns the sources and keeps their order.
 */
#include "welmo/media/processing/subtitles/SubtitlesSource.h"

#include <stdexcept>
#include <string>

#include "welmo/media/processing/MediaException.h"
#include "welmo/media/processing/MediaProcessingService.h"

namespace welmo {

SubtitlesFromStream::SubtitlesFromStream(MediaProcessingService& mediaProcessingService,
                                         std::filesystem::path mediaFile, StreamId streamId)
    : _mediaProcessingService(mediaProcessingService), _mediaFile(std::move(mediaFile)), _streamId(streamId) {}

std::filesystem::path SubtitlesFromStream::toVtt() {
    return _mediaProcessingService.extractSubtitles(_mediaFile, _streamId);
}

std::optional<BurnInSubtitles> SubtitlesFromStream::burnIn(const MediaProbe& video) const {
    // When the stream sits in the video itself, the caller's probe is reused and this one stays an
    // empty placeholder, which saves probing the same file twice.
    const MediaProbe own = video.file == _mediaFile ? MediaProbe{} : probeMedia(_mediaFile);
    if ((video.file == _mediaFile ? video : own).subtitleStream(_streamId).picture) {
        return BurnInSubtitles{_mediaFile, _streamId};
    }
    return std::nullopt;
}

SubtitlesFromFile::SubtitlesFromFile(MediaProcessingService& mediaProcessingService,
                                     std::filesystem::path subtitlesFile)
    : _mediaProcessingService(mediaProcessingService), _subtitlesFile(std::move(subtitlesFile)) {}

std::filesystem::path SubtitlesFromFile::toVtt() {
    return _mediaProcessingService.convertSubtitles(_subtitlesFile);
}

std::optional<BurnInSubtitles> SubtitlesFromFile::burnIn(const MediaProbe&) const {
    try {
        // A subtitle file is looked at through its first subtitle stream, number 0.
        if (probeMedia(_subtitlesFile).subtitleStream(0).picture) {
            return BurnInSubtitles{_subtitlesFile, 0};
        }
    } catch (const MediaException&) {
        // Not a file FFmpeg reads as subtitles: the text conversion says what is wrong with it.
    }
    return std::nullopt;
}

void SubtitlesSourceList::append(std::unique_ptr<ISubtitlesSource> source) {
    if (!source) {
        // Access through the list dereferences the pointer unchecked, so a null must not get in.
        throw std::invalid_argument("SubtitlesSourceList takes no empty entry");
    }
    _sources.push_back(std::move(source));
}

std::unique_ptr<ISubtitlesSource> SubtitlesSourceList::pop(std::size_t index) {
    if (index >= _sources.size()) {
        throw std::out_of_range("No subtitle source at " + std::to_string(index) + " of " +
                                std::to_string(_sources.size()));
    }
    // Taken out before the erase, which would otherwise destroy the source; later entries then
    // move down by one.
    std::unique_ptr<ISubtitlesSource> source = std::move(_sources[index]);
    _sources.erase(_sources.begin() + static_cast<std::ptrdiff_t>(index));
    return source;
}

}  // namespace welmo
