/*
 * Puts metadata reading, subtitle conversion and transcoder creation behind one object bound to a
 * storage folder. Most calls are passed straight on; createTranscoder also checks the container
 * format and picks the output path.
 */
#include "welmo/media/processing/MediaProcessingService.h"

#include "welmo/media/processing/subtitles/SubtitleUtils.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace welmo {

// _storageDir is declared before _subtitleUtils and so is initialised first. The helper must be
// given the member, because the parameter has already been moved from.
MediaProcessingService::MediaProcessingService(std::filesystem::path storageDir)
    : _storageDir(std::move(storageDir)), _subtitleUtils(std::make_unique<SubtitleUtils>(_storageDir)) {}

// Defined here because the header only forward-declares SubtitleUtils, and unique_ptr needs the
// complete type to delete it.
MediaProcessingService::~MediaProcessingService() = default;

MetaData MediaProcessingService::extractMetaData(const std::filesystem::path& inputFile) const {
    return readMetaData(inputFile);
}

std::filesystem::path MediaProcessingService::convertSubtitles(const std::filesystem::path& inputFile) {
    return _subtitleUtils->convertToVtt(inputFile);
}

std::filesystem::path MediaProcessingService::extractSubtitles(const std::filesystem::path& inputFile,
                                                               StreamId streamId) {
    return _subtitleUtils->extractAsVtt(inputFile, streamId);
}

std::unique_ptr<Transcoder> MediaProcessingService::createTranscoder(TranscodeParams params,
                                                                     const std::string& containerFormat,
                                                                     Transcoder::Callback progressCallback,
                                                                     std::shared_ptr<CancelEvent> cancelEvent) const {
    // The name becomes part of a path: letters and digits only, so it cannot leave the folder.
    if (containerFormat.empty() ||
        !std::all_of(containerFormat.begin(), containerFormat.end(), [](unsigned char c) { return std::isalnum(c); })) {
        // The test for empty is separate because all_of is true for an empty range. "mp4" passes
        // and yields "movie.mp4"; "../x" is refused.
        throw std::invalid_argument("Invalid container format '" + containerFormat + "'");
    }
    return std::make_unique<Transcoder>(std::move(params), _storageDir / ("movie." + containerFormat),
                                        std::move(progressCallback), std::move(cancelEvent));
}

}  // namespace welmo
