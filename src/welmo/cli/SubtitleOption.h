#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "welmo/media/processing/MediaException.h"
#include "welmo/media/processing/MediaProbe.h"
#include "welmo/media/processing/SubtitleOverlay.h"

namespace welmo::cli {

// --subtitle-stream N | --subtitles FILE of the commands that write or judge a copy.
struct SubtitleChoice {
    std::optional<int> stream;
    std::string file;

    bool chosen() const { return stream.has_value() || !file.empty(); }
};

inline void addSubtitleOptions(CLI::App* command, SubtitleChoice& choice) {
    auto* stream = command->add_option("--subtitle-stream", choice.stream,
                                       "picture subtitle stream of FILE to draw into the video, counted from 0")
                       ->check(CLI::NonNegativeNumber);
    auto* file = command->add_option("--subtitles", choice.file,
                                     "picture subtitle file (.sup, .idx) to draw into the video");
    stream->excludes(file);
}

// The chosen subtitles when they are pictures, none when nothing is chosen; `video` is the probe of
// the video. Throws MediaException for text subtitles or a stream or file that is not there.
inline std::optional<BurnInSubtitles> pictureSubtitles(const SubtitleChoice& choice, const MediaProbe& video) {
    if (!choice.chosen()) {
        return std::nullopt;
    }
    BurnInSubtitles subtitles = choice.stream ? BurnInSubtitles{video.file, *choice.stream}
                                              : BurnInSubtitles{std::filesystem::path(choice.file), 0};
    const bool picture = choice.stream ? video.subtitleStream(*choice.stream).picture
                                       : probeMedia(subtitles.file).subtitleStream(0).picture;
    if (!picture) {
        throw MediaException("Cannot draw the subtitles of \"" + subtitles.file.string() +
                             "\": they are text, not pictures (text subtitles go with cast)");
    }
    return subtitles;
}

}  // namespace welmo::cli
