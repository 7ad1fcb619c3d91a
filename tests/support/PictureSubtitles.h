#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace welmo::test {

// One DVD subtitle picture: a white box with a red one inside, at `x`,`y` on the 720x576 picture,
// shown from `start` to `end` (seconds, as written into the subtitle description).
struct DvdPicture {
    double start = 1.0;
    double end = 2.0;
    int x = 410;
    int y = 460;
    int width = 160;
    int height = 80;
};

// A Matroska file made by the ffmpeg CLI and dvdauthor's spumux: PAL SMPTE bars in MPEG-2 for
// `seconds`, an MP2 tone, and one DVD subtitle stream with those pictures. Written into `dir`;
// fails the calling test (ADD_FAILURE) and returns an empty path when a tool fails.
std::filesystem::path makeDvdSubtitleClip(const std::filesystem::path& dir, const std::vector<DvdPicture>& pictures,
                                          double seconds = 4.0);

// A copy of a clip of makeDvdSubtitleClip with H.264 video and AC-3 audio, the subtitles copied:
// a file that fits the receiver but for its picture subtitles. Written to `output`.
std::filesystem::path withReceiverCodecs(const std::filesystem::path& clip, const std::filesystem::path& output);

// The subtitle stream of the clip made in `dir` as a VobSub pair (`idx` and the `.sub` beside it);
// returns `idx`, or an empty path after ADD_FAILURE.
std::filesystem::path writeVobSub(const std::filesystem::path& dir, const std::filesystem::path& idx);

// The pictures as a Blu-ray (PGS) subtitle stream on a 720x576 canvas, written as a `.sup` file:
// for each, a display set at its start that begins an epoch (presentation, window, palette, object
// and end segments) and one at its end that clears it (presentation without objects, window, end).
// The inner box is light grey, so that it shows light as the DVD one does.
void writePgs(const std::filesystem::path& sup, const std::vector<DvdPicture>& pictures);

// The video and audio of `clip` with the subtitle stream of `subtitles` (a `.sup`) in Matroska;
// returns `output`, or an empty path after ADD_FAILURE.
std::filesystem::path withSubtitleStream(const std::filesystem::path& clip, const std::filesystem::path& subtitles,
                                         const std::filesystem::path& output);

// `clip` (of makeDvdSubtitleClip) with its DVD subtitles encoded again by FFmpeg's dvbsub encoder,
// in Matroska; returns `output`, or an empty path after ADD_FAILURE.
std::filesystem::path withDvbSubtitles(const std::filesystem::path& clip, const std::filesystem::path& output);

// A subtitle event as FFmpeg's own decoder times it: [start, end) in seconds.
struct DecodedSubtitle {
    double start = 0;
    double end = 0;
};
std::vector<DecodedSubtitle> decodedSubtitles(const std::filesystem::path& file);

// Mean luma of a region per frame of `file`'s video, with the frame's time (seconds).
struct RegionLuma {
    double time = 0;
    double luma = 0;
};
std::vector<RegionLuma> regionLuma(const std::filesystem::path& file, int x, int y, int width, int height);

// Per-frame SSIM ("All") of `file`'s video against FFmpeg's own overlay of the picture subtitle
// stream of `reference` (its video and first subtitle stream), both at
// `width`x`height`.
std::vector<double> ssimAgainstOverlay(const std::filesystem::path& file, const std::filesystem::path& reference,
                                       int width, int height);

}  // namespace welmo::test
