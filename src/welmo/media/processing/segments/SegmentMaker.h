#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>

#include "welmo/media/processing/ConversionPlan.h"
#include "welmo/media/processing/ConversionRun.h"
#include "welmo/media/processing/segments/SegmentPlan.h"
#include "welmo/utils/Loggable.h"

namespace welmo {

// What a segmented stream is made of: the conversion and where it is cut.
struct SegmentJob {
    ConversionPlan conversion;
    SegmentPlan plan;
};

// Where to cut the file the conversion is for. Nothing when the video is copied and the container
// has no index of its key frames to cut at. Throws MediaException when the input cannot be read.
std::optional<SegmentJob> planSegments(const ConversionPlan& conversion);

// Writes the fMP4 init segment and media segments of a job into a folder: each under a temporary
// name, renamed when complete. The time stamps of segment i start at the plan's boundary i, so
// segments of different runs fit together.
class SegmentMaker : public Loggable {
public:
    // Called with each segment index once its file is in place; false ends the run there.
    using SegmentDone = std::function<bool(std::size_t index)>;

    SegmentMaker(SegmentJob job, std::filesystem::path folder);

    const SegmentJob& job() const { return _job; }
    const std::filesystem::path& folder() const { return _folder; }
    std::filesystem::path initFile() const;
    std::filesystem::path segmentFile(std::size_t index) const;

    // Makes segments from `from` on, in order, until the last one, `done` says stop or `stop` is
    // set (checked between packets). The init segment is written first when it is not there yet.
    // FFmpeg failures throw MediaException; a stopped or failed run leaves no partial file.
    // Returns where the media ended when the run read to the end of an input that stops well short
    // of the plan's end (a partly copied file); the segments past that are written empty.
    std::optional<EarlyEnd> run(std::size_t from, const SegmentDone& done, const std::atomic<bool>& stop);

private:
    SegmentJob _job;
    std::filesystem::path _folder;
};

}  // namespace welmo
