#include "welmo/media/session/ReceiverProfile.h"
#include "welmo/utils/Paths.h"

#include <algorithm>

namespace welmo {

std::string_view receiverAudioName(ReceiverAudio audio) { return audio == ReceiverAudio::Aac ? "aac" : "ac3"; }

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

ReceiverAudio ReceiverProfile::audio() const {
    return receiverAudioFromName(audioCodec).value_or(ReceiverAudio::Ac3);
}

std::string ReceiverProfile::outputContainer(const std::filesystem::path& inputFile) const {
    const std::string input = fileExtension(inputFile);
    return std::find(containers.begin(), containers.end(), input) != containers.end() ? input : preferredContainer();
}

TranscodeParams ReceiverProfile::transcodeParams(const std::filesystem::path& inputFile, Streams streams) const {
    return TranscodeParams(inputFile, streams, codecs(), maxResolution, maxAudioChannels, videoLevel);
}

}  // namespace welmo
