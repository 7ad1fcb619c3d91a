// Times the segmented stream of one input in process: the first segment after the decision, a seek,
// and the conversion speed while it works ahead. Prints "name value" lines for bench/segmented/run.sh.
//   segmented_probe INPUT FOLDER [first|seek|speed] [SEEK_FRACTIONS=0.8] [SPEED_SEGMENTS=15]
// SEEK_FRACTIONS is a comma-separated list of places to seek to one after the other; the first one
// is reported alone (seek_seconds), all of them as a mean and a maximum.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "welmo/media/processing/segments/SegmentConverter.h"
#include "welmo/media/session/ReceiverProfile.h"

using namespace welmo;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool ready(SegmentConverter& converter, std::size_t index) {
    return converter.segment(index, std::chrono::minutes(30)).status == SegmentConverter::Status::Ready;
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
            sum += seconds;
            max = std::max(max, seconds);
        }
        std::printf("seek_count %zu\nseek_mean_seconds %.3f\nseek_max_seconds %.3f\n", fractions.size(),
                    sum / static_cast<double>(fractions.size()), max);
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
