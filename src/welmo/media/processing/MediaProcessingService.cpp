#include "welmo/media/processing/MediaProcessingService.h"

#include "welmo/media/processing/subtitles/SubtitleUtils.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace welmo {

MediaProcessingService::MediaProcessingService(std::filesystem::path storageDir)
    : _storageDir(std::move(storageDir)), _subtitleUtils(std::make_unique<SubtitleUtils>(_storageDir)) {}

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

std::unique_ptr<Transcoder> MediaProcessingService::createTranscoder(const std::filesystem::path& inputFile,
                                                                     Streams inputStreamIds,
                                                                     std::optional<Codecs> outputCodecNames,
                                                                     std::optional<std::string> containerFormat,
                                                                     Transcoder::Callback progressCallback,
                                                                     std::shared_ptr<CancelEvent> cancelEvent) const {
    std::string container =
        containerFormat && !containerFormat->empty() ? *containerFormat : std::string(DEFAULT_CONTAINER_FORMAT);
    // The name becomes part of a path: letters and digits only, so it cannot leave the folder.
    if (!std::all_of(container.begin(), container.end(), [](unsigned char c) { return std::isalnum(c); })) {
        throw std::invalid_argument("Invalid container format '" + container + "'");
    }
    Codecs codecs = outputCodecNames ? *outputCodecNames : Codecs{DEFAULT_CODEC_VIDEO, DEFAULT_CODEC_AUDIO};
    TranscodeParams params{inputFile, inputStreamIds, std::move(codecs), FULL_HD};
    return std::make_unique<Transcoder>(std::move(params), _storageDir / ("movie." + container),
                                        std::move(progressCallback), std::move(cancelEvent));
}

}  // namespace welmo
