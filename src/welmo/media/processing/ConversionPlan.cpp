#include "welmo/media/processing/ConversionPlan.h"

#include "welmo/media/processing/FfmpegUtils.h"
#include "welmo/utils/Logging.h"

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

// HDR video for a receiver that shows SDR only (every receiver, for now).
std::optional<ToneMapping> planToneMap(const ProbedStream& in) {
    const HdrTransfer transfer = hdrTransfer(in.colorTransfer);
    if (transfer == HdrTransfer::None) {
        return std::nullopt;
    }
    // HLG is made for its display's peak, whatever the picture holds.
    const bool known = transfer == HdrTransfer::Pq && in.peakLuminance > 0;
    return ToneMapping{transfer, known ? in.peakLuminance : ToneMapper::DEFAULT_PEAK_NITS};
}

VideoOutput planVideo(const ProbedStream& in, const TranscodeParams& params) {
    VideoOutput video;
    video.inputIndex = in.index;
    const std::optional<ToneMapping> toneMap = planToneMap(in);
    video.encode = params.burnIn || toneMap || params.outputCodecNames.video != in.codec ||
                   in.size > params.maxResolution;
    video.size = in.size.shrinkToFit(params.maxResolution);
    video.codec = video.encode ? params.outputCodecNames.video : in.codec;
    if (video.encode) {
        video.level = params.videoLevel;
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
    audio.encode = params.outputCodecNames.audio != in.codec || in.channels > params.maxAudioChannels;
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
