// Times the segmented stream of one input in process: the first segment after the decision, a seek,
// and the conversion speed while it works ahead. Prints "name value" lines for bench/segmented/run.sh.
//   segmented_probe INPUT FOLDER [first|seek|speed|where] [SEEK_FRACTIONS=0.8] [SPEED_SEGMENTS=15]
// SEEK_FRACTIONS is a comma-separated list of places to seek to one after the other; the first one
// is reported alone (seek_seconds), all of them as a mean and a maximum. `where` seeks to three
// segments by where they start between the input's key frames: on one (near the first fraction), a
// third after one and two thirds after one (near the second and third), and reports each as
// restart_KIND_{segment,start,input_start,duration,seconds}.
#include <algorithm>
#include <utility>
#include <optional>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "welmo/media/processing/FfmpegUtils.h"
#include "welmo/media/processing/segments/SegmentConverter.h"
#include "welmo/media/session/ReceiverProfile.h"

using namespace welmo;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool ready(SegmentConverter& converter, std::size_t index) {
    return converter.segment(index, std::chrono::minutes(30)).status == SegmentConverter::Status::Ready;
}

// The times of the input video's key frames its index lists (microseconds, the input's clock).
std::vector<std::int64_t> indexedKeyframes(const char* file) {
    auto input = ffmpeg::openInput(file);
    const int video = ffmpeg::findStream(input.get(), AVMEDIA_TYPE_VIDEO, 0);
    AVStream* stream = input->streams[video];
    av_seek_frame(input.get(), video, 0, AVSEEK_FLAG_BACKWARD);  // some demuxers read their index here
    std::vector<std::int64_t> keys;
    for (int i = 0; i < avformat_index_get_entries_count(stream); ++i) {
        const AVIndexEntry* entry = avformat_index_get_entry(stream, i);
        if (entry->flags & AVINDEX_KEYFRAME) {
            keys.push_back(av_rescale_q(entry->timestamp, stream->time_base, AV_TIME_BASE_Q));
        }
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Where segment `index` starts between the key frames around it: 0 on one, up to 1 at the next.
double placeBetweenKeyframes(const SegmentPlan& plan, std::size_t index, const std::vector<std::int64_t>& keys) {
    const std::int64_t start = plan.origin + plan.start(index);
    auto next = std::upper_bound(keys.begin(), keys.end(), start + plan.halfFrame);
    if (next == keys.begin() || next == keys.end()) {
        return -1;
    }
    const std::int64_t before = *(next - 1);
    return static_cast<double>(start - before) / static_cast<double>(*next - before);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s INPUT FOLDER first|seek|speed [SEEK_FRACTION] [SPEED_SEGMENTS]\n", argv[0]);
        return 2;
    }
    std::string mode = argv[3];
    std::vector<double> fractions;
    std::istringstream list(argc > 4 ? argv[4] : "0.8");
    for (std::string item; std::getline(list, item, ',');) {
        fractions.push_back(std::atof(item.c_str()));
    }
    std::size_t speedSegments = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 15;

    auto decided = Clock::now();
    const ReceiverProfile profile;
    auto job = planSegments(planConversion(profile.transcodeParams(argv[1], {0, 0}), profile.outputContainer(argv[1])));
    if (!job) {
        std::fprintf(stderr, "no segmented stream for %s (no index)\n", argv[1]);
        return 1;
    }
    std::printf("plan_seconds %.3f\nsegments %zu\ntranscode_video %d\n", since(decided), job->plan.size(),
                job->conversion.transcodeVideo() ? 1 : 0);
    SegmentConverter converter(*job, argv[2]);
    if (!ready(converter, 0) || converter.init(std::chrono::seconds(1)).status != SegmentConverter::Status::Ready) {
        std::fprintf(stderr, "first segment failed: %s\n", converter.error().value_or("?").c_str());
        return 1;
    }
    std::printf("first_segment_seconds %.3f\n", since(decided));
    if (mode == "seek") {
        double sum = 0;
        double max = 0;
        for (std::size_t i = 0; i < fractions.size(); ++i) {
            std::size_t target = job->plan.segmentAt(static_cast<std::int64_t>(fractions[i] * job->plan.total()));
            auto asked = Clock::now();
            if (!ready(converter, target)) {
                return 1;
            }
            double seconds = since(asked);
            if (i == 0) {
                std::printf("seek_segment %zu\nseek_seconds %.3f\n", target, seconds);
            }
            // Where each one starts and how long it is, for a restart of the same segment elsewhere.
            std::printf("seek_%zu_segment %zu\nseek_%zu_seconds %.3f\n", i, target, i, seconds);
            std::printf("seek_%zu_input_start %.6f\nseek_%zu_duration %.6f\n", i,
                        static_cast<double>(job->plan.origin + job->plan.start(target)) / 1e6, i,
                        static_cast<double>(job->plan.duration(target)) / 1e6);
            sum += seconds;
            max = std::max(max, seconds);
        }
        std::printf("seek_count %zu\nseek_mean_seconds %.3f\nseek_max_seconds %.3f\n", fractions.size(),
                    sum / static_cast<double>(fractions.size()), max);
    } else if (mode == "where") {
        const std::vector<std::int64_t> keys = indexedKeyframes(argv[1]);
        const std::pair<const char*, double> kinds[] = {{"key", 0.0}, {"third", 1.0 / 3}, {"two_thirds", 2.0 / 3}};
        for (std::size_t k = 0; k < 3; ++k) {
            const double fraction = k < fractions.size() ? fractions[k] : 0.8 - 0.2 * static_cast<double>(k);
            const std::size_t around = job->plan.segmentAt(static_cast<std::int64_t>(fraction * job->plan.total()));
            // The segment of this kind nearest the place asked for.
            std::optional<std::size_t> chosen;
            for (std::size_t step = 0; step < job->plan.size() && !chosen; ++step) {
                for (std::size_t i : {around + step, around - std::min(around, step)}) {
                    if (i >= 2 && i < job->plan.size() &&
                        std::abs(placeBetweenKeyframes(job->plan, i, keys) - kinds[k].second) < 0.1) {
                        chosen = i;
                        break;
                    }
                }
            }
            if (!chosen) {
                std::printf("restart_%s_segment none\n", kinds[k].first);
                continue;
            }
            auto asked = Clock::now();
            if (!ready(converter, *chosen)) {
                return 1;
            }
            const double seconds = since(asked);
            std::printf("restart_%s_segment %zu\nrestart_%s_start %.6f\nrestart_%s_input_start %.6f\n"
                        "restart_%s_duration %.6f\nrestart_%s_seconds %.3f\n",
                        kinds[k].first, *chosen, kinds[k].first, static_cast<double>(job->plan.start(*chosen)) / 1e6,
                        kinds[k].first, static_cast<double>(job->plan.origin + job->plan.start(*chosen)) / 1e6,
                        kinds[k].first, static_cast<double>(job->plan.duration(*chosen)) / 1e6, kinds[k].first,
                        seconds);
        }
    } else if (mode == "speed") {
        std::size_t last = std::min(job->plan.size() - 1, speedSegments);
        auto started = Clock::now();
        for (std::size_t i = 1; i <= last; ++i) {
            if (!ready(converter, i)) {
                return 1;
            }
        }
        double wall = since(started);
        double content = static_cast<double>(job->plan.start(last) + job->plan.duration(last) - job->plan.start(1)) / 1e6;
        std::printf("speed_content_seconds %.1f\nspeed_wall_seconds %.3f\nspeed_realtime %.2f\n", content, wall,
                    content / wall);
    }
    return 0;
}
