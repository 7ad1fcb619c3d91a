#pragma once

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "welmo/media/session/DeviceProfile.h"
#include "welmo/media/session/ReceiverProfile.h"

namespace welmo::cli {

// --audio-codec ac3|aac: the audio the receiver is sent.
inline CLI::Option* addAudioCodecOption(CLI::App* command, ReceiverAudio& audio) {
    static const std::map<std::string, ReceiverAudio> names{
        {std::string(receiverAudioName(ReceiverAudio::Ac3)), ReceiverAudio::Ac3},
        {std::string(receiverAudioName(ReceiverAudio::Aac)), ReceiverAudio::Aac}};
    return command
        ->add_option("--audio-codec", audio,
                     "audio for the receiver: ac3 (surround, needs a TV or AV receiver that decodes it, the default) "
                     "or aac (plays on every receiver)")
        ->transform(CLI::CheckedTransformer(names));
}

// --receiver-profile safe|auto and --receiver-plays LIST: what the receiver is taken to play.
struct ReceiverChoice {
    std::string profile;             // "", "safe" or "auto"
    std::vector<std::string> plays;  // ticked capabilities

    // The choice as a device's settings; nothing for "auto" (or no option), which leaves it to
    // the device's own settings and what it tells.
    std::optional<DeviceSettings> settings() const {
        if (!plays.empty()) {
            DeviceSettings custom;
            custom.profile = DeviceSettings::CUSTOM;
            custom.plays = plays;
            return custom;
        }
        if (profile == DeviceSettings::SAFE) {
            DeviceSettings safe;
            safe.profile = DeviceSettings::SAFE;
            return safe;
        }
        return std::nullopt;
    }
    // Without a device to ask (probe, transcode): the option's profile, else the safe one.
    ReceiverProfile profileWithoutDevice(ReceiverAudio audio) const {
        return plays.empty() ? ReceiverProfile::forAudio(audio) : ReceiverProfile::forCapabilities(plays, audio);
    }
};

inline void addReceiverOptions(CLI::App* command, ReceiverChoice& choice, bool withDevice) {
    auto* profile = command->add_option(
        "--receiver-profile", choice.profile,
        withDevice ? "safe: always convert to H.264 1080p; auto: what the device's settings and the table of "
                     "models say (the default)"
                   : "safe (the default) or auto: without a device both convert to H.264 1080p");
    profile->check(CLI::IsMember({DeviceSettings::SAFE, DeviceSettings::AUTO}));
    auto* plays = command
                      ->add_option("--receiver-plays", choice.plays,
                                   "what the receiver plays as it is, comma separated: hevc, vp9, av1, 4k, hdr, ac3 "
                                   "(AC-3 and E-AC-3)")
                      ->delimiter(',')
                      ->check(CLI::IsMember(RECEIVER_CAPABILITIES));
    plays->excludes(profile);
}

}  // namespace welmo::cli
