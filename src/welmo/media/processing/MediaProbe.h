#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "welmo/media/processing/MetaData.h"
#include "welmo/media/processing/Resolution.h"

namespace welmo {

// One stream of a probed file, as its container and codec parameters describe it.
struct ProbedStream {
    // Index among all streams of the file.
    int index = -1;
    CodecName codec;
    // Its language tag, empty without one.
    std::string language;
    // Video and picture subtitles: the picture's size (0 x 0 when unknown).
    Resolution size{0, 0};
    // Audio: the channels.
    int channels = 0;
    // Subtitles: pictures (DVD, DVB, Blu-ray) rather than text.
    bool picture = false;
    // Video: FFmpeg's names of the colour primaries, transfer and matrix ("bt2020", "smpte2084",
    // "bt2020nc"); "unknown" when the stream does not say.
    std::string colorPrimaries;
    std::string colorTransfer;
    std::string colorMatrix;
    // Video: the brightest light the file says the picture holds (its content light level, else
    // its mastering display's peak), cd/m²; 0 when it does not say.
    double peakLuminance = 0;
    // Video: Dolby Vision whose base layer is not HDR10, HLG or SDR video of its own, so nothing
    // but a Dolby Vision decoder shows its colours right.
    bool dolbyVisionOnly = false;
    // Video: the bits of each sample (8, 10), whether its chroma is 4:2:0, its frames a second
    // and the codec's level as FFmpeg numbers it (H.264 4.1 is 41, HEVC 5.1 is 153); 0 when unknown.
    int bitDepth = 0;
    bool chroma420 = true;
    double frameRate = 0;
    int level = 0;

    bool operator==(const ProbedStream&) const = default;
};

// What one opening of a file tells of it: every decision about the file is made from this.
struct MediaProbe {
    std::filesystem::path file;
    // FFmpeg's name of the container format ("matroska,webm") and the extensions it goes by.
    std::string formatName;
    std::string formatExtensions;
    // The length the container announces and the time of its start, microseconds; nothing when unknown.
    std::optional<std::int64_t> duration;
    std::int64_t startTime = 0;
    // The streams of each kind, in container order: StreamId i is entry i.
    std::vector<ProbedStream> video;
    std::vector<ProbedStream> audio;
    std::vector<ProbedStream> subtitles;

    // Whether the container goes by this file extension ("mkv", "mp4").
    bool formatHasExtension(const std::string& extension) const;
    // The file's title (its name without the extension) and its stream lists.
    MetaData metaData() const;
    // Subtitle stream `stream`; MediaException "Cannot use "FILE": it has no subtitle stream N" when
    // there is none.
    const ProbedStream& subtitleStream(StreamId stream) const;

    bool operator==(const MediaProbe&) const = default;
};

// Opens and probes the file once. Throws MediaException when FFmpeg cannot.
MediaProbe probeMedia(const std::filesystem::path& file);

}  // namespace welmo
