#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "welmo/media/processing/CancelEvent.h"
#include "welmo/media/processing/ConversionPlan.h"
#include "welmo/media/processing/ConversionRun.h"
#include "welmo/utils/Loggable.h"

namespace welmo {

// Writes the whole copy of a conversion plan into one file, on the caller's thread, reporting its
// progress: remuxed, with audio and/or video transcoded, untouched streams copied packet by packet.
class Transcoder : public Loggable {
public:
    using Callback = std::function<void(int percentage, bool complete)>;

    // Least wall-clock time between two progress reports of a run.
    static constexpr std::chrono::seconds PROGRESS_UPDATE_DELAY{1};

    Transcoder(ConversionPlan plan, std::filesystem::path outputFile, Callback progressCallback = {},
               std::shared_ptr<CancelEvent> cancelEvent = nullptr);
    ~Transcoder() override;

    Transcoder(const Transcoder&) = delete;
    Transcoder& operator=(const Transcoder&) = delete;

    const ConversionPlan& plan() const noexcept { return _plan; }
    const TranscodeParams& params() const noexcept { return _plan.params; }
    const std::filesystem::path& inputFile() const noexcept { return _plan.params.inputFile; }
    // The file to stream: the output path when processing is required, else the input itself.
    const std::filesystem::path& outputFile() const noexcept;
    bool complete() const noexcept { return _complete; }
    // Byte position in the input of the last packet read.
    std::int64_t lastPos() const noexcept { return _lastPos; }
    // Set by a completed run whose input ended early (a partly copied or downloaded file).
    const std::optional<EarlyEnd>& earlyEnd() const noexcept { return _earlyEnd; }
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
    void _logDecisions() const;

    ConversionPlan _plan;
    std::filesystem::path _outputFile;
    Callback _progressCallback;
    std::shared_ptr<CancelEvent> _cancelEvent;

    bool _complete = false;
    std::int64_t _lastPos = 0;
    std::optional<EarlyEnd> _earlyEnd;
};

}  // namespace welmo
