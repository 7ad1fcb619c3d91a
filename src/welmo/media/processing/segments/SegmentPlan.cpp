/*
 * Works out where a video is cut into segments, as a list of microsecond times that starts at 0
 * and ends with the video's length. Two planners open a file, pick its video stream and read
 * start, length and frame rate, then take the key frames from the container's index. For
 * transcoded video those key frames are shifted to the timeline and only steer cuts that the
 * wanted lengths set. The other planner cuts at key frames alone and gives no plan when the index
 * lists fewer than two.
 */
#include "welmo/media/processing/segments/SegmentPlan.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "welmo/media/processing/FfmpegUtils.h"
#include "welmo/media/processing/MediaException.h"

namespace welmo {

using namespace ffmpeg;

namespace {

constexpr std::int64_t DEFAULT_HALF_FRAME = 20'000;  // 25 frames a second

// Origin and total are in microseconds, the origin on the input's clock; a frame rate of 0 means
// unknown.
struct VideoTiming {
    std::int64_t origin = 0;
    std::int64_t total = 0;
    double frameRate = 0;
};

// The returned stream belongs to `input` and is valid only while that context lives. `fail` must
// not return, since a negative index would be used next.
AVStream* videoStream(AVFormatContext* input, StreamId id, const std::filesystem::path& file) {
    int index = findStream(input, AVMEDIA_TYPE_VIDEO, id);
    if (index < 0) {
        fail("Cannot use", file, "it has no video stream " + std::to_string(id));
    }
    return input->streams[index];
}

VideoTiming timing(const AVFormatContext* input, const AVStream* video) {
    VideoTiming result;
    if (video->start_time != AV_NOPTS_VALUE) {
        result.origin = av_rescale_q(video->start_time, video->time_base, AV_TIME_BASE_Q);
    } else if (input->start_time != AV_NOPTS_VALUE) {
        result.origin = input->start_time;
    }
    std::int64_t end = 0;
    if (input->duration != AV_NOPTS_VALUE) {
        end = (input->start_time != AV_NOPTS_VALUE ? input->start_time : 0) + input->duration;
    }
    // The stream's own duration wins because other streams may outlast the video: a 10 s container
    // from 0 with video from 0.5 s lasting 9 s gives a total of 9 s, not 9.5 s.
    if (video->duration != AV_NOPTS_VALUE && video->duration > 0) {
        end = result.origin + av_rescale_q(video->duration, video->time_base, AV_TIME_BASE_Q);
    }
    result.total = std::max<std::int64_t>(0, end - result.origin);
    AVRational rate = video->avg_frame_rate.num > 0 ? video->avg_frame_rate : video->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) {
        result.frameRate = av_q2d(rate);
    }
    return result;
}

// The key frames of the stream that the container's index lists, in microseconds on the input's
// clock, rising; none when it has no index.
std::vector<std::int64_t> indexedKeyframes(AVFormatContext* input, AVStream* stream) {
    // Some demuxers (Matroska) read their index only when asked to seek; a seek decodes nothing.
    std::int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    // The result is ignored: what counts is the entries listed afterwards, and with none the
    // caller gets an empty list.
    av_seek_frame(input, stream->index, start, AVSEEK_FLAG_BACKWARD);
    std::vector<std::int64_t> times;
    int count = avformat_index_get_entries_count(stream);
    for (int i = 0; i < count; ++i) {
        const AVIndexEntry* entry = avformat_index_get_entry(stream, i);
        if (entry != nullptr && (entry->flags & AVINDEX_KEYFRAME)) {
            times.push_back(av_rescale_q(entry->timestamp, stream->time_base, AV_TIME_BASE_Q));
        }
    }
    // The planners need rising times, one of them for binary searches. A repeated time would also
    // let a single key frame pass as two in the check of planFromKeyframes.
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    return times;
}

std::int64_t halfFrameOf(double frameRate) {
    return frameRate > 0 ? static_cast<std::int64_t>(std::llround(500'000.0 / frameRate)) : DEFAULT_HALF_FRAME;
}

}  // namespace

// A time equal to a boundary belongs to the segment starting there: with boundaries 0, 1 s and 3
// s, a time of 1 s gives 1, and 5 s is clamped from 2 to 1.
std::size_t SegmentPlan::segmentAt(std::int64_t time) const {
    if (size() == 0) {
        return 0;
    }
    auto after = std::upper_bound(boundaries.begin(), boundaries.end(), time);
    std::size_t index = after == boundaries.begin() ? 0 : static_cast<std::size_t>(after - boundaries.begin()) - 1;
    return std::min(index, size() - 1);
}

SegmentPlan planTranscoded(std::int64_t duration, std::int64_t origin, double frameRate,
                           const SegmentLengths& lengths, const std::vector<std::int64_t>& keyframes) {
    SegmentPlan plan;
    plan.origin = origin;
    plan.halfFrame = halfFrameOf(frameRate);
    plan.boundaries.push_back(0);
    // An empty or unknown duration still yields one segment, of zero length.
    if (duration <= 0) {
        plan.boundaries.push_back(0);
        return plan;
    }
    auto onFrame = [&](std::int64_t time) {
        if (frameRate <= 0) {
            return time;
        }
        // Rounds up to a frame: at 25 frames a second 1,010,000 is frame 25.25, so 26, or
        // 1,040,000. The small subtraction keeps floating-point error from pushing a time already
        // on a frame to the next one.
        double frames = std::ceil(static_cast<double>(time) * frameRate / 1e6 - 1e-6);
        return static_cast<std::int64_t>(std::llround(frames * 1e6 / frameRate));
    };
    auto add = [&](std::int64_t cut) {
        // Refuses a cut that would leave one frame or less before the end; the caller then closes
        // the plan with `duration`.
        if (cut >= duration - 2 * plan.halfFrame) {
            return false;
        }
        plan.boundaries.push_back(cut);
        return true;
    };
    std::int64_t nominal = 0;
    for (auto length : lengths.first) {
        // Sums the unrounded lengths, so frame rounding does not add up from cut to cut: 1 s and 2
        // s aim at 1 s and 3 s.
        nominal += std::chrono::duration_cast<std::chrono::microseconds>(length).count();
        if (!add(onFrame(nominal))) {
            plan.boundaries.push_back(duration);
            return plan;
        }
    }
    // Must be above zero: it moves each cut forward and is the divisor for the pieces below.
    const std::int64_t usual = std::chrono::duration_cast<std::chrono::microseconds>(lengths.usual).count();
    for (;;) {
        const std::int64_t at = plan.boundaries.back();
        // The input's key frame nearest a usual length on, within a quarter of it.
        auto from = std::upper_bound(keyframes.begin(), keyframes.end(), at + usual * 3 / 4);
        auto to = std::upper_bound(from, keyframes.end(), at + usual * 5 / 4);
        std::int64_t cut = 0;
        if (from != to) {
            // From a cut at 3 s with a usual length of 4 s the target is 7 s, so a key frame at
            // 6.5 s beats one at 8 s. On a tie the earlier one wins.
            cut = *std::min_element(from, to, [&](std::int64_t a, std::int64_t b) {
                return std::abs(a - at - usual) < std::abs(b - at - usual);
            });
        } else if (to != keyframes.end()) {
            // Key frames further apart: the stretch to the next one in equal pieces, none longer.
            std::int64_t pieces = (*to - at + usual - 1) / usual;
            // Only the first piece is cut here, and the next pass looks again from there. A key
            // frame 10 s on with a usual length of 4 s makes 3 pieces, so this cut falls about
            // 3.33 s on.
            cut = onFrame(at + (*to - at) / pieces);
        } else {
            cut = onFrame(at + usual);
        }
        if (!add(cut)) {
            break;
        }
    }
    plan.boundaries.push_back(duration);
    return plan;
}

SegmentPlan planTranscodedFile(const std::filesystem::path& file, StreamId videoId, const SegmentLengths& lengths) {
    auto input = openInput(file);
    AVStream* stream = videoStream(input.get(), videoId, file);
    VideoTiming video = timing(input.get(), stream);
    std::vector<std::int64_t> keyframes = indexedKeyframes(input.get(), stream);
    for (std::int64_t& time : keyframes) {
        // Moves the times from the input's clock to the timeline, which planTranscoded compares
        // its cuts with.
        time -= video.origin;
    }
    return planTranscoded(video.total, video.origin, video.frameRate, lengths, keyframes);
}

std::optional<SegmentPlan> planFromKeyframes(const std::filesystem::path& file, StreamId videoId,
                                             std::chrono::milliseconds usual) {
    auto input = openInput(file);
    AVStream* stream = videoStream(input.get(), videoId, file);
    VideoTiming video = timing(input.get(), stream);
    std::vector<std::int64_t> keyframes = indexedKeyframes(input.get(), stream);
    if (keyframes.size() < 2 || video.total <= 0) {
        return std::nullopt;
    }

    SegmentPlan plan;
    plan.origin = video.origin;
    plan.halfFrame = halfFrameOf(video.frameRate);
    const std::int64_t length = std::chrono::duration_cast<std::chrono::microseconds>(usual).count();
    plan.boundaries.push_back(0);
    for (std::int64_t time : keyframes) {
        std::int64_t at = time - keyframes.front();
        // Half a frame of slack lets a key frame that is a rounding error early still count: at 25
        // frames a second, 3,980,000 is enough for a 4 s length.
        if (at >= plan.boundaries.back() + length - plan.halfFrame && at < video.total - plan.halfFrame) {
            plan.boundaries.push_back(at);
        }
    }
    plan.boundaries.push_back(video.total);
    return plan;
}

}  // namespace welmo
