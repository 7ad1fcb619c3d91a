#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/Process.h"

namespace welmo::test {

// A short clip made by the ffmpeg CLI from lavfi sources. Codec fields take ffmpeg encoder names;
// an empty codec leaves that kind of stream out.
struct ClipSpec {
    std::string container = "mp4";  // extension of the file, which picks the muxer
    std::string vcodec = "libx264";
    std::string acodec = "aac";
    int width = 320;
    int height = 240;
    double duration = 1.0;  // seconds
    int fps = 25;
    std::string pixelFormat;  // e.g. "yuv420p"; empty: the encoder's default for the source
    std::string videoFilter;  // appended to the video source, e.g. "setpts=..." for a variable rate
    int audioTracks = 1;
    std::string channelLayout = "stereo";  // e.g. "mono", "5.1", "7.1"
    int sampleRate = 48000;
    double audioOffset = 0.0;               // the audio starts this many seconds after the video
    std::string audioFilter;                // appended to each audio source, e.g. "aselect=..." for a gap
    std::vector<std::string> audioLangs;    // language tag per audio track; missing/empty: untagged
    int subtitleStreams = 0;
    std::string subtitleCodec;              // empty: mov_text in mp4/mov, else srt
    std::vector<std::string> subtitleLangs;  // language tag per subtitle stream
    // Subtitle file per subtitle stream; missing entries use a small built-in SubRip file.
    std::vector<std::filesystem::path> subtitleFiles;
    std::vector<std::string> extraArgs;  // output options placed before the file name
};

// The recipes the suites share, named for what a test needs of its clip. Each is a ClipSpec at its
// defaults (320x240 at 25 fps, one second, one stereo track) but for what its comment says; a test
// changes anything else it needs on the copy it gets.

// H.264 and AC-3 in MP4: what the receiver plays as it is.
inline ClipSpec playableClip() {
    ClipSpec recipe;
    recipe.acodec = "ac3";
    return recipe;
}

// H.264 and `audioTracks` tracks of `acodec` in Matroska, as users have their files: the container
// is changed before casting, and the audio converted unless the receiver takes it.
inline ClipSpec matroskaClip(std::string acodec = "aac", int audioTracks = 1) {
    ClipSpec recipe;
    recipe.container = "mkv";
    recipe.acodec = std::move(acodec);
    recipe.audioTracks = audioTracks;
    return recipe;
}

// matroskaClip() `duration` seconds long with a key frame every second, where segments are cut.
inline ClipSpec segmentableClip(double duration) {
    ClipSpec recipe = matroskaClip();
    recipe.duration = duration;
    recipe.extraArgs = {"-g", "25"};
    return recipe;
}

// MPEG-4 Part 2 video, which the receiver does not take, and AAC in Matroska, `duration` seconds
// long: the video is converted.
inline ClipSpec convertedVideoClip(double duration) {
    ClipSpec recipe = matroskaClip();
    recipe.vcodec = "mpeg4";
    recipe.duration = duration;
    return recipe;
}

// The given container and codecs at the given size, a second long (0.4 s above two megapixels).
inline ClipSpec codecClip(std::string container, std::string vcodec, std::string acodec, int width = 320,
                          int height = 240) {
    ClipSpec recipe;
    recipe.container = std::move(container);
    recipe.vcodec = std::move(vcodec);
    recipe.acodec = std::move(acodec);
    recipe.width = width;
    recipe.height = height;
    recipe.duration = (width * height > 2'000'000) ? 0.4 : 1.0;
    return recipe;
}

// The recipe at 160x120, for tests that serve or cast a clip without looking at its pictures.
inline ClipSpec smallClip(ClipSpec recipe) {
    recipe.width = 160;
    recipe.height = 120;
    return recipe;
}

// A small silent clip for subtitle tests: 64x64 at 5 frames a second, no audio.
inline ClipSpec subtitleClip(std::string container = "mkv") {
    ClipSpec recipe;
    recipe.container = std::move(container);
    recipe.acodec = "";
    recipe.width = 64;
    recipe.height = 64;
    recipe.fps = 5;
    return recipe;
}

// A Matroska file as users have them, two seconds: two audio tracks the receiver does not take
// (eng, fra) and embedded text subtitles (eng).
inline ClipSpec twoTracksWithSubtitles() {
    ClipSpec recipe = smallClip(matroskaClip("aac", 2));
    recipe.duration = 2.0;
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

// The clip for that recipe, made once and kept in the clip cache (keyed by the recipe and the ffmpeg
// version, so parallel test processes share clips). Fails the calling test (ADD_FAILURE) and
// returns an empty path when ffmpeg fails.
std::filesystem::path makeClip(const ClipSpec& recipe);

// The clip for that recipe joined `times` over by ffmpeg's concat demuxer without re-encoding: a
// long input made cheaply. Each copy starts `recipe.duration` after the one before, so the video
// keeps its frame rate across the joins. Cached as makeClip's clips are; fails as makeClip does.
std::filesystem::path makeRepeatedClip(const ClipSpec& recipe, int times);

// The folder of the clip cache: $WELMO_CLIP_CACHE, else a folder in the system temporary folder.
std::filesystem::path clipCacheDir();

// A fresh empty folder for one test's outputs, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return _path; }
    std::filesystem::path operator/(const std::string& name) const { return _path / name; }

private:
    std::filesystem::path _path;
};


struct CommandResult {
    int exitStatus = -1;  // the exit status, or 128 + signal number
    std::string out;      // standard output
    std::string err;      // standard error
};

// Runs a program (looked up in PATH) with these arguments, no shell involved, and waits for it
// for at most `timeoutSeconds` (then it is killed and exitStatus is 128 + SIGKILL).
CommandResult runCommand(const std::vector<std::string>& argv, double timeoutSeconds = 120);

// ffprobe -show_format -show_streams as JSON; an empty object when ffprobe fails.
nlohmann::json ffprobe(const std::filesystem::path& file);

// The streams of one codec_type ("video", "audio", "subtitle") from an ffprobe result.
std::vector<nlohmann::json> streamsOfType(const nlohmann::json& probe, const std::string& codecType);

// What `ffmpeg -v error -i FILE -f null -` prints: empty when the file decodes cleanly.
std::string decodeErrors(const std::filesystem::path& file);

// Writes bytes to a file (creating or replacing it).
void writeFile(const std::filesystem::path& file, const std::string& bytes);

// The first half of `file` written to `copy`: a download or copy that stopped half-way.
void writeFirstHalf(const std::filesystem::path& file, const std::filesystem::path& copy);

}  // namespace welmo::test
