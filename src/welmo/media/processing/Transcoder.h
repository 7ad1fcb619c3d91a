#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "welmo/media/processing/CancelEvent.h"
#include "welmo/media/processing/MetaData.h"
#include "welmo/media/processing/Resolution.h"
#include "welmo/media/processing/SubtitleOverlay.h"
#include "welmo/utils/Loggable.h"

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

// Everything that determines the content of the processed copy (the output path does not).
struct TranscodeParams {
    std::filesystem::path inputFile;
    Streams inputStreamIds;
    Codecs outputCodecNames;
    Resolution maxResolution = FULL_HD;
    // The most audio channels the receiver takes: audio of the right codec with more is converted
    // (down-mixed) too.
    int maxAudioChannels = 6;
    // The H.264 level of a converted video up to 30 frames per second; one step more above.
    int videoLevel = 41;
    // Picture subtitles to draw into the video, which is then always transcoded.
    std::optional<BurnInSubtitles> burnIn = std::nullopt;

    bool operator==(const TranscodeParams&) const = default;
};

// Decides whether a video fits the receiver's formats and, when it does not, writes a copy that
// does: remuxed, with audio and/or video transcoded, untouched streams copied packet by packet.
// Construction probes the input; `run` does the work on the caller's thread.
class Transcoder : public Loggable {
public:
    using Callback = std::function<void(int percentage, bool complete)>;

    // Where the media of an input cut short ends, against the length its container announces
    // (seconds from the start).
    struct EarlyEnd {
        double at = 0;
        double expected = 0;
        // "0:00:04.9 of 0:00:10.0"
        std::string toString() const;
    };
    // Media that ends this much before the announced length counts as cut short.
    static constexpr double EARLY_END_TOLERANCE_SECONDS = 2.0;

    // Least wall-clock time between two progress reports of a run.
    static constexpr std::chrono::seconds PROGRESS_UPDATE_DELAY{1};

    // Throws MediaException when the input cannot be probed or a chosen stream does not exist
    // (subtitles to burn in: or is not one of pictures).
    // An input without any audio stream is accepted: the copy then holds its video alone.
    Transcoder(TranscodeParams params, std::filesystem::path outputFile, Callback progressCallback = {},
               std::shared_ptr<CancelEvent> cancelEvent = nullptr);
    ~Transcoder() override;

    Transcoder(const Transcoder&) = delete;
    Transcoder& operator=(const Transcoder&) = delete;

    bool requireProcessing() const noexcept { return _remux || _transcodeAudio || _transcodeVideo; }
    // The decisions behind requireProcessing.
    bool remux() const noexcept { return _remux; }
    bool transcodeAudio() const noexcept { return _transcodeAudio; }
    bool transcodeVideo() const noexcept { return _transcodeVideo; }
    // Whether subtitles are drawn into the video.
    bool burnIn() const noexcept { return _params.burnIn.has_value(); }
    // False when the input has no audio stream; inputCodecNames().audio is then empty.
    bool hasAudio() const noexcept { return _hasAudio; }
    // Channels of the chosen audio stream, 0 without audio.
    int inputAudioChannels() const noexcept { return _inputAudioChannels; }

    const std::filesystem::path& inputFile() const noexcept { return _params.inputFile; }
    // The file to stream: the output path when processing is required, else the input itself.
    const std::filesystem::path& outputFile() const noexcept;
    bool complete() const noexcept { return _complete; }
    // Byte position in the input of the last packet read.
    std::int64_t lastPos() const noexcept { return _lastPos; }
    // Set by a completed run whose input ended early (a partly copied or downloaded file).
    const std::optional<EarlyEnd>& earlyEnd() const noexcept { return _earlyEnd; }
    const Codecs& inputCodecNames() const noexcept { return _inputCodecNames; }
    const Codecs& outputCodecNames() const noexcept { return _params.outputCodecNames; }
    // FFmpeg's name of the input's container format, e.g. "matroska,webm".
    const std::string& inputFormatName() const noexcept { return _inputFormatName; }
    Resolution maxResolution() const noexcept { return _params.maxResolution; }
    Resolution inputResolution() const noexcept { return _inputResolution; }
    Resolution outputResolution() const noexcept { return _outputResolution; }
    const TranscodeParams& params() const noexcept { return _params; }
    const std::shared_ptr<CancelEvent>& cancelEvent() const noexcept { return _cancelEvent; }

    // True when the file to stream is ready (also when nothing had to be done or an earlier run
    // completed), false when cancelled; a cancelled run removes its partial output. FFmpeg
    // failures throw MediaException and also leave no output behind.
    bool run();

protected:
    // The clock that spaces progress reports; tests drive it instead of waiting on the wall clock.
    virtual std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now(); }

private:
    void _report(int percentage, bool complete);

    TranscodeParams _params;
    std::filesystem::path _outputFile;
    Callback _progressCallback;
    std::shared_ptr<CancelEvent> _cancelEvent;

    Codecs _inputCodecNames;
    std::string _inputFormatName;
    Resolution _inputResolution{0, 0};
    Resolution _outputResolution{0, 0};
    bool _hasAudio = false;
    int _inputAudioChannels = 0;
    bool _remux = false;
    bool _transcodeAudio = false;
    bool _transcodeVideo = false;

    bool _complete = false;
    std::int64_t _lastPos = 0;
    std::optional<EarlyEnd> _earlyEnd;
};

}  // namespace welmo
