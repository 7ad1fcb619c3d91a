#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "welmo/media/processing/MetaData.h"

namespace welmo {

// Where a segmented stream is cut: segment i covers [boundary(i), boundary(i + 1)) of a timeline
// that starts at 0 with the first video frame. Times are in microseconds.
struct SegmentPlan {
    std::vector<std::int64_t> boundaries;  // segment count + 1 values, rising, the first 0
    // The input's time of timeline 0 (microseconds, the input's own clock).
    std::int64_t origin = 0;
    // Half a frame of the video, the tolerance of a cut against its boundary.
    std::int64_t halfFrame = 20'000;

    std::size_t size() const { return boundaries.empty() ? 0 : boundaries.size() - 1; }
    std::int64_t start(std::size_t index) const { return boundaries.at(index); }
    std::int64_t duration(std::size_t index) const { return boundaries.at(index + 1) - boundaries.at(index); }
    std::int64_t total() const { return boundaries.empty() ? 0 : boundaries.back(); }
    // The segment that holds this timeline time (the first one before 0, the last one after the end).
    std::size_t segmentAt(std::int64_t time) const;

    bool operator==(const SegmentPlan&) const = default;
};

// Segment lengths of video that is transcoded, whose key frames are forced at the cuts.
struct SegmentLengths {
    // The first segments, shorter so that the first one is ready sooner.
    std::vector<std::chrono::milliseconds> first{std::chrono::milliseconds(1000), std::chrono::milliseconds(2000)};
    std::chrono::milliseconds usual{4000};
};

// Cuts at SegmentLengths, each cut on the frame at or after it when the frame rate is known.
// Past the first segments a cut moves to the input's key frame nearest it, within a quarter of the
// usual length, so that a conversion restarted there decodes nothing before its segment; where the
// input's key frames lie further apart, the stretch to the next one is cut into equal pieces no
// longer than the usual length. `duration`, `origin` and `keyframes` (timeline times, rising) in
// microseconds; a last piece shorter than a frame joins the one before.
SegmentPlan planTranscoded(std::int64_t duration, std::int64_t origin, double frameRate,
                           const SegmentLengths& lengths = {}, const std::vector<std::int64_t>& keyframes = {});

// Cuts at the key frames of the chosen video stream, as the container's index lists them, the first
// one at or after each multiple of `usual` past the previous cut. Nothing when the file has no
// index of that stream (or only one key frame), so it cannot be cut without decoding it.
// Throws MediaException when the file cannot be opened or has no such stream.
std::optional<SegmentPlan> planFromKeyframes(const std::filesystem::path& file, StreamId videoStream,
                                             std::chrono::milliseconds usual = std::chrono::milliseconds(4000));

// The plan of a file whose video is transcoded: its duration, frame rate and indexed key frames.
SegmentPlan planTranscodedFile(const std::filesystem::path& file, StreamId videoStream,
                               const SegmentLengths& lengths = {});

}  // namespace welmo
