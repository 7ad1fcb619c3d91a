/*
 * Passes media work on to helpers: probing to free functions, subtitles to one SubtitleUtils that
 * shares the storage folder, transcoding to a new Transcoder per call. Probing touches no member
 * state. The only decisions made here are in createTranscoder, which checks the container name and
 * derives the output path from it.
 */
#include "welmo/media/processing/MediaProcessingService.h"

#include "welmo/media/processing/subtitles/SubtitleUtils.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace welmo {

namespace fs = std::filesystem;

// _storageDir must stay declared before _subtitleUtils, whose initializer reads the member, not
// the moved-from parameter.
MediaProcessingService::MediaProcessingService(std::filesystem::path storageDir)
    : _storageDir(std::move(storageDir)), _subtitleUtils(std::make_unique<SubtitleUtils>(_storageDir)) {}

// Defined here because unique_ptr needs the complete SubtitleUtils, which the header only
// forward-declares.
MediaProcessingService::~MediaProcessingService() = default;

MetaData MediaProcessingService::extractMetaData(const std::filesystem::path& inputFile) const {
    return readMetaData(inputFile);
}

MediaProbe MediaProcessingService::probe(const std::filesystem::path& inputFile) const { return probeMedia(inputFile); }

std::filesystem::path MediaProcessingService::convertSubtitles(const std::filesystem::path& inputFile) {
    return _subtitleUtils->convertToVtt(inputFile);
}

std::filesystem::path MediaProcessingService::extractSubtitles(const std::filesystem::path& inputFile,
                                                               StreamId streamId) {
    return _subtitleUtils->extractAsVtt(inputFile, streamId);
}

std::unique_ptr<Transcoder> MediaProcessingService::createTranscoder(ConversionPlan plan,
                                                                     Transcoder::Callback progressCallback,
                                                                     std::shared_ptr<CancelEvent> cancelEvent) const {
    // Refers into plan, so it must not be read once plan has been moved from.
    const std::string& container = plan.outputContainer;
    // The name becomes part of a path: letters and digits only, so it cannot leave the folder.
    if (container.empty() ||
        !std::all_of(container.begin(), container.end(), [](unsigned char c) { return std::isalnum(c); })) {
        throw std::invalid_argument("Invalid container format '" + container + "'");
    }
    // Built before plan is moved: "mp4" gives movie.mp4, while "../x" was refused above.
    fs::path output = _storageDir / ("movie." + container);
    return std::make_unique<Transcoder>(std::move(plan), std::move(output), std::move(progressCallback),
                                        std::move(cancelEvent));
}

}  // namespace welmo
