/*
 * Binds the receiver's audio choice to a command line option, translating the typed name into a
 * ReceiverAudio.
 */
#pragma once

#include <map>
#include <string>

#include <CLI/CLI.hpp>

#include "welmo/media/session/ReceiverProfile.h"

namespace welmo::cli {

// --audio-codec ac3|aac: the audio the receiver is sent.
inline void addAudioCodecOption(CLI::App* command, ReceiverAudio& audio) {
    // The accepted words come from receiverAudioName, so both stay in step. Other words are a
    // parse error; without the option, audio keeps the caller's initial value.
    static const std::map<std::string, ReceiverAudio> names{
        {std::string(receiverAudioName(ReceiverAudio::Ac3)), ReceiverAudio::Ac3},
        {std::string(receiverAudioName(ReceiverAudio::Aac)), ReceiverAudio::Aac}};
    command
        ->add_option("--audio-codec", audio,
                     "audio for the receiver: ac3 (surround, needs a TV or AV receiver that decodes it, the default) "
                     "or aac (plays on every receiver)")
        ->transform(CLI::CheckedTransformer(names));
}

}  // namespace welmo::cli
