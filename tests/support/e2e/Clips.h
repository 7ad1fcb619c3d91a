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

// The same, long and with video the receiver does not take, so processing takes long enough to be
// interrupted.
inline ClipSpec slowToProcess() {
    ClipSpec recipe = twoTracksWithSubtitles();
    recipe.vcodec = "mpeg4";
    recipe.width = 1280;
    recipe.height = 720;
    recipe.duration = 30.0;
    return recipe;
}

}  // namespace welmo::test
