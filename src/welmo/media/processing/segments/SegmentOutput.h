#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "welmo/media/processing/ConversionRun.h"
#include "welmo/media/processing/segments/SegmentMaker.h"

namespace welmo {

class MemoryOutput;
class Segmenter;

// The segments of a job from one index on: the muxer writes fragmented MP4 into memory, which is
// cut into the init segment and one media segment per part of the plan, each written to its file
// when both streams have moved past it. A run from a later segment restarts at it: the input is
// sought to the key frame its first frame needs, and what comes before its start is dropped.
class SegmentOutput final : public ConversionOutput {
public:
    SegmentOutput(const SegmentMaker& maker, std::size_t from, const SegmentMaker::SegmentDone& done);
    ~SegmentOutput() override;

    AVFormatContext* muxer() override { return _output.get(); }
    void open() override;
    void write(AVPacket* packet) override;
    // A run's first segment is the one a player waits for: it is written as soon as it is encoded.
    bool drainAtFirstCut() const override { return true; }
    void videoDrained() override;
    bool done() const override;
    void finish() override;
    std::optional<Start> start() const override;
    KeyframePredicate keyframes(AVRational videoTimeBase) const override;
    std::vector<ffmpeg::PacketPtr> seek(ConversionInput& input) override;
    std::optional<Span> span() const override;

private:
    const SegmentMaker& _maker;
    const SegmentJob& _job;
    std::size_t _from;
    const SegmentMaker::SegmentDone& _done;
    ffmpeg::OutputPtr _output;
    std::unique_ptr<MemoryOutput> _memory;
    std::unique_ptr<Segmenter> _segmenter;
};

}  // namespace welmo
