#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "welmo/media/processing/segments/SegmentConverter.h"
#include "welmo/media/streaming/MediaContent.h"
#include "welmo/media/streaming/ServerAdapter.h"

namespace welmo {

// Answers a GET or HEAD with a file as the media server's routes do: byte ranges, the content type
// of its extension, 404 for a file that is not there, 410 for none.
void serveMediaFile(const MediaContent::Path& file, const httplib::Request& request, httplib::Response& response);

// The media server's routes of a segmented stream: the playlist, the init segment and the media
// segments of the converter set, made on demand. Request threads read the converter while the
// workflow replaces it.
class SegmentRoutes {
public:
    static constexpr const char* URL_HLS = "/media/hls";
    // How long a request for a segment being made waits before it is answered 503.
    static constexpr std::chrono::seconds DEFAULT_WAIT{10};

    std::shared_ptr<SegmentConverter> converter() const;
    void setConverter(std::shared_ptr<SegmentConverter> converter);
    // Unsets the converter and returns it; with `only`, nothing unless that one is set.
    std::shared_ptr<SegmentConverter> takeConverter(const SegmentConverter* only = nullptr);

    std::chrono::milliseconds wait() const;
    void setWait(std::chrono::milliseconds wait);

    // Adds the routes; they answer from whatever converter is set at the time of each request.
    // `prefix` goes before the routes' base ("/TOKEN"); `admits` tells whether a remote address
    // may fetch (others get 403).
    void addTo(WebApplication& application, const std::shared_ptr<SegmentRoutes>& self, const std::string& prefix,
               std::function<bool(const std::string&)> admits);
    // Whether the path is under the routes' base after `prefix` (its answers get the cross-origin headers).
    static bool isRoutePath(const std::string& prefix, const std::string& path);

private:
    void _answer(const std::string& name, const httplib::Request& request, httplib::Response& response) const;

    mutable std::mutex _mutex;
    std::shared_ptr<SegmentConverter> _converter;
    std::chrono::milliseconds _wait = DEFAULT_WAIT;
};

}  // namespace welmo
