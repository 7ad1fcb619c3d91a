#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "welmo/media/processing/MetaData.h"
#include "welmo/media/processing/subtitles/SubtitleEvent.h"
#include "welmo/utils/Loggable.h"

namespace welmo {

// Turns an embedded text subtitle stream or a subtitle file into the one WebVTT file that is
// published to the receiver. Every conversion overwrites the same two files in the storage folder,
// so conversions must not run at the same time.
class SubtitleUtils : public Loggable {
public:
    explicit SubtitleUtils(std::filesystem::path storageDir);

    // Extracts subtitle stream `streamId` (counted among the file's subtitle streams) as WebVTT.
    // Image subtitles raise SubtitleException.
    std::filesystem::path extractAsVtt(const std::filesystem::path& inputFile, StreamId streamId);

    // Converts a subtitle file in any supported text format to WebVTT.
    std::filesystem::path convertToVtt(const std::filesystem::path& inputFile);

    const std::filesystem::path& intermediateFile() const { return _intermediateFile; }
    const std::filesystem::path& outputFile() const { return _outputFile; }

private:
    friend class SubtitleUtilsTest;

    static constexpr std::string_view _EVENT_LINE_PREFIX = "Dialogue: ";

    void _extractRawSsa(const std::filesystem::path& inputFile, StreamId streamId);
    static std::vector<SubtitleEvent> _convertRawSsaToEvents(std::string_view rawSsa);
    static SubtitleEvent _parseSsaEvent(std::string_view line);
    std::filesystem::path _convertToVtt(std::string_view text);
    std::filesystem::path _writeVtt(std::vector<SubtitleEvent> events);

    std::filesystem::path _storageDir;
    std::filesystem::path _intermediateFile;
    std::filesystem::path _outputFile;
};

}  // namespace welmo
