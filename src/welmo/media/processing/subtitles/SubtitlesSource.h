#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "welmo/media/processing/MediaProbe.h"
#include "welmo/media/processing/MetaData.h"
#include "welmo/media/processing/SubtitleOverlay.h"

namespace welmo {

class MediaProcessingService;

// Where one entry of the subtitle choice comes from. Nothing is read until toVtt() is called.
class ISubtitlesSource {
public:
    virtual ~ISubtitlesSource() = default;

    // Converts the subtitles, every time it is called, and returns the path of the WebVTT file.
    virtual std::filesystem::path toVtt() = 0;
    // The picture subtitle stream to draw into the video instead, when the subtitles are pictures;
    // `video` is the probe of the video they go with.
    virtual std::optional<BurnInSubtitles> burnIn(const MediaProbe& video) const {
        (void)video;
        return std::nullopt;
    }
};

// A text subtitle stream embedded in the video file.
class SubtitlesFromStream : public ISubtitlesSource {
public:
    SubtitlesFromStream(MediaProcessingService& mediaProcessingService, std::filesystem::path mediaFile,
                        StreamId streamId);

    std::filesystem::path toVtt() override;
    // Throws MediaException when the video has no such stream.
    std::optional<BurnInSubtitles> burnIn(const MediaProbe& video) const override;

    const std::filesystem::path& mediaFile() const { return _mediaFile; }
    StreamId streamId() const { return _streamId; }

private:
    MediaProcessingService& _mediaProcessingService;
    std::filesystem::path _mediaFile;
    StreamId _streamId;
};

// A subtitle file added by the user.
class SubtitlesFromFile : public ISubtitlesSource {
public:
    SubtitlesFromFile(MediaProcessingService& mediaProcessingService, std::filesystem::path subtitlesFile);

    std::filesystem::path toVtt() override;
    // A `.sup` or `.idx` file (probed on its own); a file that FFmpeg cannot read is left to
    // toVtt's own errors.
    std::optional<BurnInSubtitles> burnIn(const MediaProbe& video) const override;

    const std::filesystem::path& subtitlesFile() const { return _subtitlesFile; }

private:
    MediaProcessingService& _mediaProcessingService;
    std::filesystem::path _subtitlesFile;
};

// The subtitle choice: one entry per embedded stream, in stream order, then the added files.
// It owns its entries; access past the end throws std::out_of_range.
class SubtitlesSourceList {
public:
    std::size_t size() const { return _sources.size(); }
    bool empty() const { return _sources.empty(); }

    ISubtitlesSource& operator[](std::size_t index) const { return *_sources.at(index); }
    ISubtitlesSource& at(std::size_t index) const { return *_sources.at(index); }

    void clear() { _sources.clear(); }
    void append(std::unique_ptr<ISubtitlesSource> source);
    // Removes the entry at `index` and hands it back.
    std::unique_ptr<ISubtitlesSource> pop(std::size_t index);

private:
    std::vector<std::unique_ptr<ISubtitlesSource>> _sources;
};

}  // namespace welmo
