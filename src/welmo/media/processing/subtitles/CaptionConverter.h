#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "welmo/media/processing/subtitles/SubtitleEvent.h"
#include "welmo/utils/Loggable.h"

namespace welmo {

// Detects and reads text subtitle formats with FFmpeg's own demuxers and decoders, fed from
// memory. Only text subtitle formats are accepted; nothing else is opened, and the demuxers get
// no access to other files or the network.
class CaptionConverter : public Loggable {
public:
    // The FFmpeg demuxer name of the format ("srt", "webvtt", "ass", "microdvd", "sami",
    // "subviewer", "mpl2", ...), or nothing when the UTF-8 text is in no text subtitle format.
    std::optional<std::string> detectFormat(std::string_view text) const;

    // The cues of the text, read as `format`, sorted by start time. Their text follows SSA
    // conventions ("\N" breaks, override blocks). Throws MediaException when FFmpeg fails.
    std::vector<SubtitleEvent> read(std::string_view text, const std::string& format) const;
};

}  // namespace welmo
