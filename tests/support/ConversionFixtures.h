#pragma once

#include <filesystem>
#include <string>

#include "welmo/media/processing/ConversionPlan.h"
#include "welmo/media/session/ReceiverProfile.h"
#include "welmo/utils/Paths.h"

namespace welmo::test {

// What the default receiver profile asks of `input`.
inline TranscodeParams receiverParams(const std::filesystem::path& input, Streams streams = {},
                                      ReceiverAudio audio = ReceiverAudio::Ac3) {
    return ReceiverProfile::forAudio(audio).transcodeParams(input, streams);
}

// The plan for a copy written as `output` (its extension names the container).
inline ConversionPlan planFor(TranscodeParams params, const std::filesystem::path& output) {
    return planConversion(std::move(params), fileExtension(output));
}

inline ConversionPlan planFor(const std::filesystem::path& input, const std::filesystem::path& output,
                              Streams streams = {}) {
    return planFor(receiverParams(input, streams), output);
}

}  // namespace welmo::test
