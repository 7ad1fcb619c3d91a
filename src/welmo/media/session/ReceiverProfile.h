#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "welmo/media/processing/MetaData.h"
#include "welmo/media/processing/Resolution.h"
#include "welmo/media/processing/ConversionPlan.h"

namespace welmo {

// The audio the receiver is sent: AC-3 passes through to a TV or AV receiver that decodes it,
// AAC plays on every receiver.
enum class ReceiverAudio { Ac3, Aac };

// "ac3" or "aac", as the settings file and the command line name them.
std::string_view receiverAudioName(ReceiverAudio audio);
std::optional<ReceiverAudio> receiverAudioFromName(std::string_view name);

// What the receiver plays: every command, the stream session and the window read it from here.
struct ReceiverProfile {
    // Containers it takes as they are; the first is the one a copy is written in.
    std::vector<std::string> containers{"mp4"};
    std::string movieMime = "video/mp4";
    // A segmented stream's playlist, and how its segments are packed.
    std::string playlistMime = "application/vnd.apple.mpegurl";
    std::string segmentFormat = "fmp4";
    std::string subtitlesMime = "text/vtt";
    CodecName videoCodec = "h264";
    // H.264 level of a converted video up to 30 frames per second (one step more above).
    int videoLevel = 41;
    Resolution maxResolution = FULL_HD;
    CodecName audioCodec = "ac3";
    // Up to 5.1; more channels are down-mixed.
    int maxAudioChannels = 6;

    static ReceiverProfile forAudio(ReceiverAudio audio);

    ReceiverAudio audio() const;
    Codecs codecs() const { return Codecs{videoCodec, audioCodec}; }
    const std::string& preferredContainer() const { return containers.front(); }
    // The input's own container when the receiver takes it, else the preferred one.
    std::string outputContainer(const std::filesystem::path& inputFile) const;
    // What a transcoder needs to fit the input to this receiver.
    TranscodeParams transcodeParams(const std::filesystem::path& inputFile, Streams streams) const;

    bool operator==(const ReceiverProfile&) const = default;
};

}  // namespace welmo
