#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "welmo/media/processing/MediaProbe.h"
#include "welmo/media/processing/MetaData.h"
#include "welmo/media/processing/Resolution.h"
#include "welmo/media/processing/SubtitleOverlay.h"
#include "welmo/media/processing/ToneMap.h"

namespace welmo {

// The streams chosen from the input, each counted among the streams of its kind.
struct Streams {
    StreamId video = 0;
    StreamId audio = 0;

    bool operator==(const Streams&) const = default;
};

struct Codecs {
    CodecName video;
    CodecName audio;

    bool operator==(const Codecs&) const = default;

    // "Codecs(video='h264', audio='ac3')"
    std::string toString() const;
};

std::ostream& operator<<(std::ostream& out, const Codecs& codecs);

// A video codec the receiver decodes as it is, and up to what.
struct VideoCapability {
    CodecName codec;
    Resolution maxResolution{0, 0};
    // The codec's highest level, as FFmpeg numbers it (H.264 4.1: 41, HEVC 5.1: 153); 0: any.
    int maxLevel = 0;
    // 8, or 10 for the profiles of 10-bit video (HEVC Main10, VP9 profile 2).
    int maxBitDepth = 8;
    // At the largest picture; 0: any.
    double maxFrameRate = 0;

    bool operator==(const VideoCapability&) const = default;
};

// Everything that determines the content of the processed copy (the output path does not): the
// viewer's choices and what the receiver plays. The receiver's side has no defaults here: it comes
// from the receiver profile.
struct TranscodeParams {
    // Empty: for a holder filled later.
    TranscodeParams() : maxResolution(0, 0), maxAudioChannels(0), videoLevel(0) {}
    TranscodeParams(std::filesystem::path inputFile, Streams inputStreamIds, Codecs outputCodecNames,
                    Resolution maxResolution, int maxAudioChannels, int videoLevel)
        : inputFile(std::move(inputFile)), inputStreamIds(inputStreamIds),
          outputCodecNames(std::move(outputCodecNames)), maxResolution(maxResolution),
          maxAudioChannels(maxAudioChannels), videoLevel(videoLevel) {}

    std::filesystem::path inputFile;
    Streams inputStreamIds;
    Codecs outputCodecNames;
    Resolution maxResolution;
    // The most audio channels the receiver takes: audio of the right codec with more is converted
    // (down-mixed) too.
    int maxAudioChannels;
    // The H.264 level of a converted video up to 30 frames per second; one step more above.
    int videoLevel;
    // Picture subtitles to draw into the video, which is then always transcoded.
    std::optional<BurnInSubtitles> burnIn = std::nullopt;
    // The video the receiver plays as it is; empty: the output codec up to `maxResolution`.
    std::vector<VideoCapability> playsVideo;
    // The audio codecs it plays as they are besides the output one (up to `maxAudioChannels`).
    std::vector<CodecName> playsAudio;
    // The receiver shows HDR (PQ, HLG) video: HDR video it plays is copied, and a converted one
    // need not be mapped to SDR.
    bool showsHdr = false;

    bool operator==(const TranscodeParams&) const = default;
};

// How the output's video is made: its packets copied, or decoded and encoded with these settings.
struct VideoOutput {
    // The stream's index among all streams of the input.
    int inputIndex = -1;
    bool encode = false;
    // The encoder (a codec name FFmpeg knows) and its settings; the rest are for encoding only.
    CodecName codec;
    Resolution size{0, 0};
    int level = 0;  // one step more above 30 frames a second
    std::string preset;
    int crf = 0;
    std::optional<BurnInSubtitles> burnIn;
    // HDR video, mapped to SDR BT.709 after scaling: no receiver shows HDR.
    std::optional<ToneMapping> toneMap;
    // Frames above this rate are left out, as the receiver's level requires; 0: all kept.
    double maxFrameRate = 0;

    bool operator==(const VideoOutput&) const = default;
};

// How the output's audio is made, likewise.
struct AudioOutput {
    int inputIndex = -1;
    bool encode = false;
    CodecName codec;
    int sampleRate = 0;
    // The most channels; the encoder keeps the input's layout up to it where it can.
    int maxChannels = 0;
    // Zero: the encoder's own.
    std::int64_t bitRate = 0;

    bool operator==(const AudioOutput&) const = default;
};

// What is done to an input to make a copy the receiver plays, decided once from its probe, the
// receiver's formats and the viewer's choices; both the whole-file copy and the segments are
// made to it.
struct ConversionPlan {
    TranscodeParams params;
    // The container the copy is written in, as a file extension ("mp4").
    std::string outputContainer;

    // The input as probed.
    std::string inputFormatName;
    Codecs inputCodecs;
    Resolution inputResolution{0, 0};
    int inputAudioChannels = 0;
    // The announced length and start of the input, microseconds.
    std::optional<std::int64_t> inputDuration;
    std::int64_t inputStartTime = 0;

    // The input's container is not the output's, or streams are left out.
    bool remux = false;
    VideoOutput video;
    // Nothing when the input has no audio.
    std::optional<AudioOutput> audio;

    bool hasAudio() const { return audio.has_value(); }
    bool transcodeVideo() const { return video.encode; }
    bool transcodeAudio() const { return audio && audio->encode; }
    bool burnIn() const { return video.burnIn.has_value(); }
    bool requiresProcessing() const { return remux || transcodeVideo() || transcodeAudio(); }
    Resolution outputResolution() const { return video.size; }
    // The codecs of what is served: the output's where a stream is encoded, the input's where it is
    // copied; the audio one empty without audio.
    Codecs servedCodecs() const;

    bool operator==(const ConversionPlan&) const = default;
};

// Decides for `input` (its probe) what `params` ask. Throws MediaException when a chosen stream
// does not exist or the subtitles to draw are not pictures; an input without any audio stream is
// accepted, its copy then holds the video alone. HDR video (PQ or HLG) is always converted, and
// tone-mapped; Dolby Vision that has no base layer of its own is logged as a warning.
ConversionPlan planConversion(const MediaProbe& input, TranscodeParams params, std::string outputContainer);

// Probes `params.inputFile`, then as above.
ConversionPlan planConversion(TranscodeParams params, std::string outputContainer);

}  // namespace welmo
