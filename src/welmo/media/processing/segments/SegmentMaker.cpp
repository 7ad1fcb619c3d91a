/*
 * Picks the cuts for a conversion, then runs it through a SegmentOutput that files the result as
 * numbered segments beside one init file.
 */
#include "welmo/media/processing/segments/SegmentMaker.h"

#include "welmo/media/processing/segments/HlsPlaylist.h"
#include "welmo/media/processing/segments/SegmentOutput.h"

namespace welmo {

namespace fs = std::filesystem;

std::optional<SegmentJob> planSegments(const ConversionPlan& conversion) {
    const TranscodeParams& params = conversion.params;
    if (conversion.transcodeVideo()) {
        return SegmentJob{conversion, planTranscodedFile(params.inputFile, params.inputStreamIds.video)};
    }
    // Copied video can only be cut at key frames it already has, so this branch alone can come
    // back without a plan.
    if (auto plan = planFromKeyframes(params.inputFile, params.inputStreamIds.video)) {
        return SegmentJob{conversion, std::move(*plan)};
    }
    return std::nullopt;
}

SegmentMaker::SegmentMaker(SegmentJob job, fs::path folder) : _job(std::move(job)), _folder(std::move(folder)) {}

fs::path SegmentMaker::initFile() const { return _folder / HLS_INIT_NAME; }

fs::path SegmentMaker::segmentFile(std::size_t index) const { return _folder / segmentName(index); }

std::optional<EarlyEnd> SegmentMaker::run(std::size_t from, const SegmentDone& done, const std::atomic<bool>& stop) {
    // An empty plan also ends here: with 5 segments, from = 5 opens no output and leaves `done`
    // uncalled.
    if (from >= _job.plan.size()) {
        return std::nullopt;
    }
    SegmentOutput output(*this, from, done);
    ConversionRun conversion(_job.conversion, output, log());
    return conversion.run([&stop] { return stop.load(); }).earlyEnd;
}

}  // namespace welmo
