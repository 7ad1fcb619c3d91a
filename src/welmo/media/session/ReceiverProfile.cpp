/*
 * Builds and adapts the description of what a receiver plays. A profile starts from the safe
 * defaults with one audio codec, ticked capabilities add to it, and refused codecs are taken out
 * again; transcodeParams then hands the result to the conversion.
 */
#include "welmo/media/session/ReceiverProfile.h"
#include "welmo/utils/Paths.h"

#include <algorithm>

namespace welmo {

namespace {
constexpr Resolution UHD{3840, 2160};
}  // namespace

std::string_view receiverAudioName(ReceiverAudio audio) { return audio == ReceiverAudio::Aac ? "aac" : "ac3"; }

// Compares with receiverAudioName, so both directions share one spelling; any other name gives
// nothing.
std::optional<ReceiverAudio> receiverAudioFromName(std::string_view name) {
    for (ReceiverAudio audio : {ReceiverAudio::Ac3, ReceiverAudio::Aac}) {
        if (receiverAudioName(audio) == name) {
            return audio;
        }
    }
    return std::nullopt;
}

ReceiverProfile ReceiverProfile::forAudio(ReceiverAudio audio) {
    ReceiverProfile profile;
    profile.audioCodec = std::string(receiverAudioName(audio));
    return profile;
}

bool isReceiverCapability(std::string_view name) {
    return std::find(RECEIVER_CAPABILITIES.begin(), RECEIVER_CAPABILITIES.end(), name) != RECEIVER_CAPABILITIES.end();
}

ReceiverProfile ReceiverProfile::forCapabilities(const std::vector<std::string>& ticked, ReceiverAudio audio) {
    ReceiverProfile profile = forAudio(audio);
    const auto has = [&](const char* name) { return std::find(ticked.begin(), ticked.end(), name) != ticked.end(); };
    // "4k" only raises the picture size of the codecs below: ticked alone it adds nothing and the
    // profile stays safe, ticked with "hevc" it gives HEVC up to 3840x2160.
    const Resolution largest = has("4k") ? UHD : FULL_HD;
    for (const char* codec : {"hevc", "vp9", "av1"}) {
        if (has(codec)) {
            // Their 10-bit profiles (HEVC Main10, VP9 profile 2) come with them on every receiver that has them.
            profile.playsVideo.push_back(VideoCapability{codec, largest, 0, 10, 0});
        }
    }
    profile.showsHdr = has("hdr");
    if (has("ac3")) {
        profile.playsAudio = {"ac3", "eac3"};
    }
    // Nothing ticked leaves both lists empty, which isSafe reads as the safe profile. Ticking
    // "hevc" alone gives h264 and hevc for video and aac for audio.
    if (!profile.playsVideo.empty() || !profile.playsAudio.empty() || profile.showsHdr) {
        // H.264 as the safe profile has it, beside them.
        profile.playsVideo.insert(profile.playsVideo.begin(), VideoCapability{profile.videoCodec, profile.maxResolution});
        profile.playsAudio.push_back("aac");
    }
    return profile;
}

ReceiverProfile ReceiverProfile::without(const std::vector<std::string>& refusedCodecs) const {
    ReceiverProfile profile = *this;
    const auto refused = [&](const std::string& codec) {
        return std::find(refusedCodecs.begin(), refusedCodecs.end(), codec) != refusedCodecs.end();
    };
    // The profile's own video codec stays even when it is listed as refused, since codecs() still
    // names it for conversions.
    std::erase_if(profile.playsVideo, [&](const VideoCapability& capability) {
        return capability.codec != profile.videoCodec && refused(capability.codec);
    });
    std::erase_if(profile.playsAudio, [&](const CodecName& codec) { return codec != profile.audioCodec && refused(codec); });
    // HDR is refused through the same list, under its capability name.
    if (refused("hdr")) {
        profile.showsHdr = false;
    }
    return profile;
}

ReceiverAudio ReceiverProfile::audio() const {
    return receiverAudioFromName(audioCodec).value_or(ReceiverAudio::Ac3);
}

std::string ReceiverProfile::outputContainer(const std::filesystem::path& inputFile) const {
    // With the default containers an mkv input gives mp4. The list must not be empty, as
    // preferredContainer takes its first element.
    const std::string input = fileExtension(inputFile);
    return std::find(containers.begin(), containers.end(), input) != containers.end() ? input : preferredContainer();
}

TranscodeParams ReceiverProfile::transcodeParams(const std::filesystem::path& inputFile, Streams streams) const {
    TranscodeParams params(inputFile, streams, codecs(), maxResolution, maxAudioChannels, videoLevel);
    params.playsVideo = playsVideo;
    params.playsAudio = playsAudio;
    params.showsHdr = showsHdr;
    return params;
}

}  // namespace welmo
