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

// What a user can tick that a receiver plays beyond the safe profile: "hevc", "vp9", "av1",
// "4k" (those codecs up to 2160p), "hdr", "ac3" (AC-3 and E-AC-3 passed through).
inline const std::vector<std::string> RECEIVER_CAPABILITIES{"hevc", "vp9", "av1", "4k", "hdr", "ac3"};
bool isReceiverCapability(std::string_view name);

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
    // What it plays as it is beyond the above; empty: H.264 up to the largest picture and the
    // audio codec alone (the safe profile, for any receiver).
    std::vector<VideoCapability> playsVideo;
    std::vector<CodecName> playsAudio;
    bool showsHdr = false;

    // The safe profile: every receiver plays what it asks.
    static ReceiverProfile forAudio(ReceiverAudio audio);
    // The safe profile and what the user ticked (RECEIVER_CAPABILITIES); nothing ticked: the safe one.
    static ReceiverProfile forCapabilities(const std::vector<std::string>& ticked, ReceiverAudio audio);

    bool isSafe() const { return playsVideo.empty() && playsAudio.empty() && !showsHdr; }
    // The same receiver without the codecs it was found to refuse.
    ReceiverProfile without(const std::vector<std::string>& refusedCodecs) const;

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
