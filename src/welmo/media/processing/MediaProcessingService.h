#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "welmo/media/processing/CancelEvent.h"
#include "welmo/media/processing/ConversionPlan.h"
#include "welmo/media/processing/MediaProbe.h"
#include "welmo/media/processing/MetaData.h"
#include "welmo/media/processing/Transcoder.h"
#include "welmo/utils/Loggable.h"

namespace welmo {

class SubtitleUtils;

// The one entry point of media processing: metadata, subtitles as WebVTT, and transcoders. Every
// file it writes lands in the storage folder under a fixed name, replacing the previous one.
class MediaProcessingService : public Loggable {
public:
    explicit MediaProcessingService(std::filesystem::path storageDir);
    ~MediaProcessingService() override;

    MediaProcessingService(const MediaProcessingService&) = delete;
    MediaProcessingService& operator=(const MediaProcessingService&) = delete;

    const std::filesystem::path& storageDir() const noexcept { return _storageDir; }

    // Both throw MediaException when FFmpeg cannot open or probe the file.
    virtual MetaData extractMetaData(const std::filesystem::path& inputFile) const;
    virtual MediaProbe probe(const std::filesystem::path& inputFile) const;

    // Both return the path of subtitles.vtt in the storage folder.
    virtual std::filesystem::path convertSubtitles(const std::filesystem::path& inputFile);
    virtual std::filesystem::path extractSubtitles(const std::filesystem::path& inputFile, StreamId streamId);

    // A transcoder writing the plan's copy as "movie.<outputContainer>" in the storage folder;
    // nothing is written until run(). A container that is empty or not plain letters and digits is
    // refused (std::invalid_argument).
    virtual std::unique_ptr<Transcoder> createTranscoder(ConversionPlan plan, Transcoder::Callback progressCallback = {},
                                                         std::shared_ptr<CancelEvent> cancelEvent = nullptr) const;

private:
    std::filesystem::path _storageDir;
    std::unique_ptr<SubtitleUtils> _subtitleUtils;
};

}  // namespace welmo
