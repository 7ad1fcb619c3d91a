#include "welmo/media/processing/ConversionPlan.h"

#include "welmo/media/processing/FfmpegUtils.h"
#include "welmo/utils/Logging.h"

#include <algorithm>

namespace welmo {

namespace fs = std::filesystem;
using ffmpeg::fail;

std::string Codecs::toString() const { return "Codecs(video='" + video + "', audio='" + audio + "')"; }

std::ostream& operator<<(std::ostream& out, const Codecs& codecs) { return out << codecs.toString(); }

Codecs ConversionPlan::servedCodecs() const {
    return Codecs{transcodeVideo() ? params.outputCodecNames.video : inputCodecs.video,
                  !audio ? CodecName() : transcodeAudio() ? params.outputCodecNames.audio : inputCodecs.audio};
}

namespace {

// x264 settings: a preset chosen for speed at a quality close to the default one (see bench/transcode).
constexpr const char* X264_PRESET = "veryfast";
constexpr int VIDEO_CRF = 23;
constexpr int AUDIO_SAMPLE_RATE = 48000;
// AAC-LC rates that listeners do not tell from the source, per layout (stereo, or 5.1 from more
// than two channels).
constexpr std::int64_t AAC_STEREO_BIT_RATE = 192'000;
constexpr std::int64_t AAC_SURROUND_BIT_RATE = 384'000;

const ProbedStream& chosenStream(const MediaProbe& input, const std::vector<ProbedStream>& streams, StreamId id,
                                 const char* kind) {
    if (id < 0 || static_cast<std::size_t>(id) >= streams.size()) {
        fail("Cannot use", input.file,
             std::string("it has no ") + kind + " stream " + std::to_string(id) + " (" + kind +
                 " streams: " + std::to_string(streams.size()) + ")");
    }
    return streams[static_cast<std::size_t>(id)];
}

// Subtitles to draw must be pictures; those of another file are read from its own probe.
void checkPictures(const MediaProbe& input, const BurnInSubtitles& subtitles) {
    const MediaProbe other = subtitles.file == input.file ? MediaProbe{} : probeMedia(subtitles.file);
    const MediaProbe& probe = subtitles.file == input.file ? input : other;
    if (!probe.subtitleStream(subtitles.stream).picture) {
        fail("Cannot draw the subtitles of", subtitles.file, "they are text, not pictures");
    }
}

// How HDR video is mapped to SDR when it is converted: the copy is 8-bit SDR H.264.
std::optional<ToneMapping> planToneMap(const ProbedStream& in) {
    const HdrTransfer transfer = hdrTransfer(in.colorTransfer);
    if (transfer == HdrTransfer::None) {
        return std::nullopt;
    }
    // HLG is made for its display's peak, whatever the picture holds.
    const bool known = transfer == HdrTransfer::Pq && in.peakLuminance > 0;
    return ToneMapping{transfer, known ? in.peakLuminance : ToneMapper::DEFAULT_PEAK_NITS};
}

// The video the receiver plays as it is: its list, or the output codec up to the largest picture.
std::vector<VideoCapability> playedVideo(const TranscodeParams& params) {
    if (!params.playsVideo.empty()) {
        return params.playsVideo;
    }
    return {VideoCapability{params.outputCodecNames.video, params.maxResolution}};
}

double pixels(const Resolution& size) { return static_cast<double>(size.width()) * size.height(); }

// A smaller picture may come faster at the same level: the limit holds for the pixels a second.
double frameRateLimit(const VideoCapability& capability, const Resolution& size) {
    if (capability.maxFrameRate <= 0 || pixels(size) <= 0) {
        return 0;
    }
    return capability.maxFrameRate * std::max(1.0, pixels(capability.maxResolution) / pixels(size));
}

bool fits(const ProbedStream& in, const VideoCapability& capability) {
    if (in.codec != capability.codec || in.size > capability.maxResolution) {
        return false;
    }
    if (capability.maxLevel > 0 && in.level > capability.maxLevel) {
        return false;
    }
    if (capability.maxBitDepth > 0 && (in.bitDepth > capability.maxBitDepth || !in.chroma420)) {
        return false;
    }
    const double limit = frameRateLimit(capability, in.size);
    return limit <= 0 || in.frameRate <= limit + 0.01;
}

const VideoCapability* capabilityFor(const std::vector<VideoCapability>& played, const CodecName& codec) {
    const auto it = std::find_if(played.begin(), played.end(),
                                 [&](const VideoCapability& capability) { return capability.codec == codec; });
    return it == played.end() ? nullptr : &*it;
}

VideoOutput planVideo(const ProbedStream& in, const TranscodeParams& params) {
    VideoOutput video;
    video.inputIndex = in.index;
    const std::optional<ToneMapping> toneMap = planToneMap(in);
    const std::vector<VideoCapability> played = playedVideo(params);
    const auto playsAsIs =
        std::find_if(played.begin(), played.end(), [&](const VideoCapability& capability) { return fits(in, capability); });
    // HDR is copied only to a receiver that shows it.
    video.encode = params.burnIn || playsAsIs == played.end() || (toneMap && !params.showsHdr);
    video.codec = video.encode ? params.outputCodecNames.video : in.codec;
    if (!video.encode) {
        // A portrait picture fits by being narrower: it is told as if scaled to the bound's height.
        video.size = in.size.shrinkToFit(playsAsIs->maxResolution);
    }
    if (video.encode) {
        // The converted picture: no larger than asked, nor than the receiver decodes in that codec.
        const VideoCapability* output = capabilityFor(played, video.codec);
        Resolution limit = params.maxResolution;
        if (output && limit > output->maxResolution) {
            limit = output->maxResolution;
        }
        video.size = in.size.shrinkToFit(limit);
        video.level = params.videoLevel;
        // The level above 30 frames a second is one step more: a receiver that stops below it
        // gets every other frame (a level 4.1 decoder: 1080p at 30).
        if (output && output->maxLevel > 0 && output->maxLevel < params.videoLevel + 1 && in.frameRate > 30.01) {
            video.maxFrameRate = 30;
        }
        video.preset = X264_PRESET;
        video.crf = VIDEO_CRF;
        video.burnIn = params.burnIn;
        video.toneMap = toneMap;
    }
    return video;
}

AudioOutput planAudio(const ProbedStream& in, const TranscodeParams& params) {
    AudioOutput audio;
    audio.inputIndex = in.index;
    const bool played = in.codec == params.outputCodecNames.audio ||
                        std::find(params.playsAudio.begin(), params.playsAudio.end(), in.codec) != params.playsAudio.end();
    audio.encode = !played || in.channels > params.maxAudioChannels;
    audio.codec = audio.encode ? params.outputCodecNames.audio : in.codec;
    if (audio.encode) {
        audio.sampleRate = AUDIO_SAMPLE_RATE;
        audio.maxChannels = params.maxAudioChannels;
        if (audio.codec == "aac") {
            audio.bitRate = in.channels > 2 ? AAC_SURROUND_BIT_RATE : AAC_STEREO_BIT_RATE;
        }
    }
    return audio;
}

}  // namespace

ConversionPlan planConversion(const MediaProbe& input, TranscodeParams params, std::string outputContainer) {
    const ProbedStream& video = chosenStream(input, input.video, params.inputStreamIds.video, "video");
    if (video.dolbyVisionOnly) {
        logging::getLogger("ConversionPlan")
            ->warn("\"{}\": Dolby Vision video without an HDR10, HLG or SDR base layer: its colours cannot be kept",
                   input.file.string());
    }
    const ProbedStream* audio =
        input.audio.empty() ? nullptr : &chosenStream(input, input.audio, params.inputStreamIds.audio, "audio");
    if (params.burnIn) {
        checkPictures(input, *params.burnIn);
    }
    ConversionPlan plan{std::move(params), std::move(outputContainer)};
    plan.inputFormatName = input.formatName;
    plan.inputCodecs = Codecs{video.codec, audio ? audio->codec : CodecName()};
    plan.inputResolution = video.size;
    plan.inputAudioChannels = audio ? audio->channels : 0;
    plan.inputDuration = input.duration;
    plan.inputStartTime = input.startTime;
    // A receiver does not switch between the audio tracks of a file: a file with several keeps
    // only the chosen one, which takes at least a remux.
    plan.remux = !input.formatHasExtension(plan.outputContainer) || input.audio.size() > 1;
    plan.video = planVideo(video, plan.params);
    if (audio) {
        plan.audio = planAudio(*audio, plan.params);
    }
    return plan;
}

ConversionPlan planConversion(TranscodeParams params, std::string outputContainer) {
    const MediaProbe input = probeMedia(params.inputFile);
    return planConversion(input, std::move(params), std::move(outputContainer));
}

}  // namespace welmo
