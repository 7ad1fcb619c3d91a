#pragma once

#include <cstddef>
#include <string>

#include "welmo/media/processing/segments/SegmentPlan.h"

namespace welmo {

// File names of a segmented stream, in its folder and in its URLs.
inline constexpr const char* HLS_PLAYLIST_NAME = "playlist.m3u8";
inline constexpr const char* HLS_INIT_NAME = "init.mp4";
// "segment-00042.m4s"
std::string segmentName(std::size_t index);
// The index in a segment's name as segmentName writes it; -1 for any other name.
long parseSegmentName(const std::string& name);

// The VOD media playlist of the whole plan: fMP4 segments after one init segment, every segment
// listed from the start and the list closed, so a player knows the duration and can seek anywhere.
std::string hlsPlaylist(const SegmentPlan& plan);

}  // namespace welmo
