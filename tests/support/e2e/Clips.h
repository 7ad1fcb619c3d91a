#pragma once

#include "support/MediaFixtures.h"

namespace welmo::test {

// A Matroska file as users have them: two audio tracks the receiver does not take (eng, fra), and
// embedded text subtitles.
inline ClipSpec twoTracksWithSubtitles() {
    ClipSpec recipe;
    recipe.container = "mkv";
    recipe.acodec = "aac";
    recipe.width = 160;
    recipe.height = 120;
    recipe.duration = 2.0;
    recipe.audioTracks = 2;
    recipe.audioLangs = {"eng", "fra"};
    recipe.subtitleStreams = 1;
    recipe.subtitleLangs = {"eng"};
    return recipe;
}

}  // namespace welmo::test
