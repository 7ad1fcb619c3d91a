/*
 * Carries out a conversion plan into a single file, on the thread that calls run(). The run hands
 * a ConversionRun the output, a cancel check and a reading callback, which turns input byte
 * positions into spaced percentage reports. A plan that needs no processing creates no output: it
 * counts as complete at once, and outputFile() names the input.
 */
#include "welmo/media/processing/Transcoder.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "welmo/media/processing/FileOutput.h"
#include "welmo/utils/Paths.h"

namespace welmo {

namespace fs = std::filesystem;

// A null event is replaced by a fresh one, so run() can query it without a check.
Transcoder::Transcoder(ConversionPlan plan, fs::path outputFile, Callback progressCallback,
                       std::shared_ptr<CancelEvent> cancelEvent)
    : _plan(std::move(plan)), _outputFile(std::move(outputFile)), _progressCallback(std::move(progressCallback)),
      _cancelEvent(cancelEvent ? std::move(cancelEvent) : std::make_shared<CancelEvent>()) {}

Transcoder::~Transcoder() = default;

const fs::path& Transcoder::outputFile() const noexcept {
    return _plan.requiresProcessing() ? _outputFile : _plan.params.inputFile;
}

void Transcoder::_report(int percentage, bool complete) {
    if (_progressCallback) {
        _progressCallback(percentage, complete);
    }
}

void Transcoder::_logDecisions() const {
    log()->info("Remuxing: {} -> {}", fileExtension(inputFile()), fileExtension(_outputFile));
    log()->info("Transcoding: {} -> {}", _plan.inputCodecs.toString(), _plan.params.outputCodecNames.toString());
    log()->info("Resizing: {} -> {}", _plan.inputResolution.toString(), _plan.outputResolution().toString());
}

bool Transcoder::run() {
    if (_complete) {
        return true;
    }
    if (!_plan.requiresProcessing()) {
        _complete = true;
        _report(100, true);
        return true;
    }
    _earlyEnd.reset();
    std::optional<ConversionOutput::Span> span;
    if (_plan.inputDuration) {
        span = ConversionOutput::Span{_plan.inputStartTime, *_plan.inputDuration};
    }
    FileOutput output(_outputFile, span);
    _logDecisions();

    std::error_code sizeError;
    // On failure this overload returns the largest uintmax_t instead of throwing, so the fraction
    // stays near 0 and the conversion itself goes on.
    const auto inputSize = static_cast<double>(fs::file_size(inputFile(), sizeError));
    std::optional<std::chrono::steady_clock::time_point> lastReport;
    auto reading = [&](std::int64_t position) {
        _lastPos = position;
        auto time = now();
        if (!lastReport || time - *lastReport > PROGRESS_UPDATE_DELAY) {
            lastReport = time;
            double fraction = inputSize > 0 ? static_cast<double>(position) / inputSize : 0.0;
            // Byte 500 of 1000 gives 50, and byte 1000 is held at 99: 100 is left to the final
            // report, after the conversion has ended.
            _report(std::clamp(static_cast<int>(std::floor(fraction * 100)), 0, 99), false);
        }
    };
    ConversionRun conversion(_plan, output, log());
    const ConversionRun::Result result = conversion.run([this] { return _cancelEvent->isSet(); }, reading);
    if (!result.complete) {
        log()->info("Cancelled at byte {}", _lastPos);
        return false;
    }
    _earlyEnd = result.earlyEnd;
    _complete = true;
    _report(100, true);
    return true;
}

}  // namespace welmo
