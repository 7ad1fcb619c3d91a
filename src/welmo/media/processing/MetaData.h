#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace welmo {

// Position of a stream among the file's streams of one kind, from 0 in container order.
using StreamId = int;

// A codec name as FFmpeg reports it ("h264", "ac3").
using CodecName = std::string;

struct MetaData {
    std::string title;
    // Entry i belongs to audio (subtitle) StreamId i: its language tag, or "Audio i" ("Subtitles i").
    std::vector<std::string> audioStreamLangs;
    std::vector<std::string> subtitleStreamLangs;

    bool operator==(const MetaData&) const = default;
};

// Probes the file with FFmpeg. Throws MediaException when it cannot be opened or probed.
MetaData readMetaData(const std::filesystem::path& inputFile);

}  // namespace welmo
