/*
 * Publishes a segmented stream over HTTP from a converter that can be swapped while requests run.
 * The handlers check the remote address first, then pass the last path segment to the answering
 * method, which takes its own reference to the current converter and asks it for the playlist, the
 * init segment or a media segment. The converter and the wait time share one mutex, held only to
 * read or change them and not while a segment is made.
 */
#include "welmo/media/streaming/SegmentRoutes.h"

#include "welmo/media/processing/segments/HlsPlaylist.h"
#include "welmo/media/streaming/MediaServer.h"

#include <utility>

namespace welmo {

namespace {
constexpr const char* PLAYLIST_TYPE = "application/vnd.apple.mpegurl";
}  // namespace

std::shared_ptr<SegmentConverter> SegmentRoutes::converter() const {
    std::lock_guard lock(_mutex);
    return _converter;
}

void SegmentRoutes::setConverter(std::shared_ptr<SegmentConverter> converter) {
    std::lock_guard lock(_mutex);
    _converter = std::move(converter);
}

std::shared_ptr<SegmentConverter> SegmentRoutes::takeConverter(const SegmentConverter* only) {
    std::lock_guard lock(_mutex);
    // Compared and taken under one lock, so a caller done with an older converter cannot remove
    // the one that replaced it.
    if (only != nullptr && _converter.get() != only) {
        return nullptr;
    }
    return std::exchange(_converter, nullptr);
}

std::chrono::milliseconds SegmentRoutes::wait() const {
    std::lock_guard lock(_mutex);
    return _wait;
}

void SegmentRoutes::setWait(std::chrono::milliseconds wait) {
    std::lock_guard lock(_mutex);
    _wait = wait;
}

bool SegmentRoutes::isRoutePath(const std::string& prefix, const std::string& path) {
    // Looks for the base at position 0 only. With prefix "/ab", "/ab/media/hls/x" matches, while
    // "/ab/media/hls" lacks the final slash and does not.
    return path.rfind(prefix + URL_HLS + "/", 0) == 0;
}

void SegmentRoutes::addTo(WebApplication& application, const std::shared_ptr<SegmentRoutes>& self,
                          const std::string& prefix, std::function<bool(const std::string&)> admits) {
    // The prefix becomes part of a regular expression unescaped, so it must hold no special
    // characters. The group takes one path segment: "x" matches, "x/y" does not.
    const std::string pattern = prefix + URL_HLS + "/([^/]+)";
    application.routes.push_back(
        {pattern, [self, admits](const httplib::Request& request, httplib::Response& response) {
             // Checked before the converter is touched, so a refused address starts no work.
             if (!admits(request.remote_addr)) {
                 response.status = 403;
                 response.set_content("", "text/plain");
                 return;
             }
             self->_answer(request.matches[1], request, response);
         }, "GET"});
    // Players fetch segments with scripted requests and may ask first whether a Range may be sent.
    application.routes.push_back(
        {pattern, [admits](const httplib::Request& request, httplib::Response& response) {
             response.status = admits(request.remote_addr) ? 204 : 403;
             if (response.status == 204) {
                 response.set_header("Access-Control-Max-Age", MediaServer::PREFLIGHT_MAX_AGE);
             }
         }, "OPTIONS"});
}

void SegmentRoutes::_answer(const std::string& name, const httplib::Request& request,
                            httplib::Response& response) const {
    // This reference keeps the converter alive until the answer is set, even if it is replaced
    // meanwhile.
    std::shared_ptr<SegmentConverter> current = converter();
    if (!current) {
        serveMediaFile(std::nullopt, request, response);  // as for a role without a file
        return;
    }
    SegmentConverter::Answer answer;
    if (name == HLS_PLAYLIST_NAME) {
        std::string text = current->playlist();
        if (request.method == "HEAD") {
            // Gives a HEAD request the playlist's length without a body.
            response.set_content_provider(text.size(), PLAYLIST_TYPE,
                                          [](size_t, size_t, httplib::DataSink&) { return false; });
        } else {
            response.set_content(text, PLAYLIST_TYPE);
        }
        return;
    }
    if (name == HLS_INIT_NAME) {
        answer = current->init(wait());
    } else if (long index = parseSegmentName(name); index >= 0) {
        answer = current->segment(static_cast<std::size_t>(index), wait());
    }
    // A name that matched nothing above arrives here with the answer's default status.
    switch (answer.status) {
    case SegmentConverter::Status::Ready:
        serveMediaFile(answer.file, request, response);
        return;
    case SegmentConverter::Status::Busy:
        response.status = 503;
        response.set_header("Retry-After", "1");
        response.set_content("", "text/plain");
        return;
    case SegmentConverter::Status::Failed:
        response.status = 500;
        response.set_content("", "text/plain");
        return;
    case SegmentConverter::Status::Missing:
        response.status = 404;
        response.set_content("", "text/plain");
        return;
    }
}

}  // namespace welmo
