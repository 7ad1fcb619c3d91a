#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "welmo/media/processing/ConversionRun.h"
#include "welmo/utils/FileReplacement.h"

namespace welmo {

// The whole copy in one file, in the container its extension names. Written under another name and
// renamed when complete, so an aborted run leaves no file that looks finished (and the previous
// complete copy stays until then).
class FileOutput final : public ConversionOutput {
public:
    // `span`: what the input announces, for the early-end check.
    FileOutput(std::filesystem::path file, std::optional<Span> span);
    ~FileOutput() override;

    AVFormatContext* muxer() override { return _output.get(); }
    void open() override;
    void write(AVPacket* packet) override;
    void finish() override;
    std::optional<Span> span() const override { return _span; }

private:
    std::filesystem::path _file;
    FileReplacement _replacement;  // first: its part goes after the muxer has closed it
    ffmpeg::OutputPtr _output;
    std::optional<Span> _span;
    std::mutex _mutex;  // the video is encoded on a thread of its own
};

}  // namespace welmo
