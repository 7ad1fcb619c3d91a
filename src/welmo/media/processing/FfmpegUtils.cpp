#include "welmo/media/processing/FfmpegUtils.h"

#include <cstdio>
#include <mutex>

#include "welmo/media/processing/MediaException.h"
#include "welmo/utils/Logging.h"

extern "C" {
#include <libavutil/log.h>
}

namespace welmo::ffmpeg {

std::string errorText(int errnum) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(errnum, text, sizeof text) < 0) {
        std::snprintf(text, sizeof text, "error %d", errnum);
    }
    return text;
}

namespace {

void logCallback(void* object, int level, const char* format, va_list args) {
    if (level > AV_LOG_WARNING) {
        return;
    }
    char line[1024];
    int printPrefix = 1;
    av_log_format_line2(object, level, format, args, line, sizeof line, &printPrefix);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    if (text.empty()) {
        return;
    }
    static const auto logger = logging::getLogger("FFmpeg");
    if (level <= AV_LOG_ERROR) {
        logger->error("{}", text);
    } else {
        logger->warn("{}", text);
    }
}

}  // namespace

void routeLogging() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(logCallback); });
}

void fail(const std::string& what, const std::filesystem::path& file, const std::string& reason) {
    throw MediaException(what + " \"" + file.string() + "\": " + reason);
}

int check(int rc, const char* what, const std::filesystem::path& file) {
    if (rc < 0) {
        fail(what, file, errorText(rc));
    }
    return rc;
}

void OutputCloser::operator()(AVFormatContext* context) const noexcept {
    if (context->pb != nullptr && !(context->oformat->flags & AVFMT_NOFILE)) {
        avio_closep(&context->pb);
    }
    avformat_free_context(context);
}

FramePtr makeFrame() {
    FramePtr frame(av_frame_alloc());
    if (!frame) {
        throw std::bad_alloc();
    }
    return frame;
}

PacketPtr makePacket() {
    PacketPtr packet(av_packet_alloc());
    if (!packet) {
        throw std::bad_alloc();
    }
    return packet;
}

InputPtr openInput(const std::filesystem::path& file) {
    routeLogging();
    AVFormatContext* raw = nullptr;
    check(avformat_open_input(&raw, file.c_str(), nullptr, nullptr), "Cannot open", file);
    InputPtr input(raw);
    check(avformat_find_stream_info(input.get(), nullptr), "Cannot read the streams of", file);
    return input;
}

int findStream(const AVFormatContext* input, AVMediaType type, int n) {
    if (n < 0) {
        return -1;
    }
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        if (input->streams[i]->codecpar->codec_type == type && n-- == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int countStreams(const AVFormatContext* input, AVMediaType type) {
    int count = 0;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        count += input->streams[i]->codecpar->codec_type == type;
    }
    return count;
}

}  // namespace welmo::ffmpeg

#if defined(__SANITIZE_THREAD__)
// The sanitizer takes one list for the whole program, and every program that serves or converts
// media links this file, so the system libraries built without ThreadSanitizer are all listed here.
// FFmpeg's: the atomic reference counts and progress flags with which their worker threads hand
// frames over are invisible to it, so a buffer made on a decoder thread and released on ours looks
// unsynchronised. The HTTP library's: its memory accesses reach the sanitizer only through the
// calls it intercepts (memcpy, memcmp, delete), without the library's synchronisation behind them,
// and it reports races on them even in a bare server of the library. Our own code, including the
// handlers the library calls, is still checked.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libavutil.so\n"
           "race:libavcodec.so\n"
           "race:libswscale.so\n"
           "race:libx264.so\n"
           "race:libx265.so\n"
           "called_from_lib:libcpp-httplib.so\n";
}
#endif
