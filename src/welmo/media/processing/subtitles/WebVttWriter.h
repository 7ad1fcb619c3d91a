#pragma once

#include <string>
#include <vector>

#include "welmo/media/processing/subtitles/SubtitleEvent.h"

namespace welmo {

// A WebVTT document from the events: the "WEBVTT" header, then numbered cues with
// HH:MM:SS.mmm timings. Cue text keeps italic, bold and underline as tags and has &, < and >
// escaped everywhere else. Events that show nothing or do not last are left out.
std::string writeWebVtt(const std::vector<SubtitleEvent>& events);

}  // namespace welmo
