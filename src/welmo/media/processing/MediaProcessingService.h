#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "welmo/media/processing/CancelEvent.h"
#include "welmo/media/processing/MetaData.h"
#include "welmo/media/processing/Transcoder.h"
#include "welmo/utils/Loggable.h"

namespace welmo {

class SubtitleUtils;

// The one entry point of media processing: metadata, subtitles as WebVTT, and transcoders. Every
// file it writes lands in the storage folder under a fixed name, replacing the previous one.
class MediaProcessingService : public Loggable {
public:
    static constexpr const char* DEFAULT_CONTAINER_FORMAT = "mp4";
    static constexpr const char* DEFAULT_CODEC_VIDEO = "h264";
    static constexpr const char* DEFAULT_CODEC_AUDIO = "ac3";

    explicit MediaProcessingService(std::filesystem::path storageDir);
    ~MediaProcessingService() override;

    MediaProcessingService(const MediaProcessingService&) = delete;
    MediaProcessingService& operator=(const MediaProcessingService&) = delete;

    const std::filesystem::path& storageDir() const noexcept { return _storageDir; }

    // Throws MediaException when FFmpeg cannot open or probe the file.
    virtual MetaData extractMetaData(const std::filesystem::path& inputFile) const;

    // Both return the path of subtitles.vtt in the storage folder.
    virtual std::filesystem::path convertSubtitles(const std::filesystem::path& inputFile);
    virtual std::filesystem::path extractSubtitles(const std::filesystem::path& inputFile, StreamId streamId);

    // A transcoder writing "movie.<containerFormat>" in the storage folder; the defaults are
    // mp4, h264 and ac3. Construction probes the input, nothing is written until run(). A container
    // format that is not plain letters and digits is refused (std::invalid_argument).
    virtual std::unique_ptr<Transcoder> createTranscoder(const std::filesystem::path& inputFile, Streams inputStreamIds,
                                                         std::optional<Codecs> outputCodecNames = std::nullopt,
                                                         std::optional<std::string> containerFormat = std::nullopt,
                                                         Transcoder::Callback progressCallback = {},
                                                         std::shared_ptr<CancelEvent> cancelEvent = nullptr) const;

private:
    std::filesystem::path _storageDir;
    std::unique_ptr<SubtitleUtils> _subtitleUtils;
};

}  // namespace welmo
