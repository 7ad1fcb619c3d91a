#include <gtest/gtest.h>

#include <mutex>

#include "support/fakecast/FakeCastReceiver.h"
#include "support/fakecast/TinyHttpServer.h"
#include "welmo/media/casting/CastException.h"
#include "welmo/media/casting/cast/CastClient.h"
#include "welmo/media/casting/cast/CastProtocol.h"

namespace welmo::cast {
namespace {

using fakecast::FakeCastReceiver;
using namespace std::chrono_literals;

// Everything a device reported, in order, safe to read from the test thread.
class Recorder {
public:
    void attach(CastDevice& device) {
        device.setConnectionStatusListener([this](const ConnectionStatus& s) {
            std::lock_guard lock(_mutex);
            _connection.push_back(s.status);
        });
        device.setReceiverStatusListener([this](const ReceiverStatus& s) {
            std::lock_guard lock(_mutex);
            _receiver.push_back(s);
        });
        device.setMediaStatusListener([this](const MediaStatus& s) {
            std::lock_guard lock(_mutex);
            _media.push_back(s);
        });
    }
    std::vector<std::string> connection() const {
        std::lock_guard lock(_mutex);
        return _connection;
    }
    std::vector<ReceiverStatus> receiver() const {
        std::lock_guard lock(_mutex);
        return _receiver;
    }
    std::vector<MediaStatus> media() const {
        std::lock_guard lock(_mutex);
        return _media;
    }
    std::optional<MediaStatus> lastMedia() const {
        std::lock_guard lock(_mutex);
        if (_media.empty()) return std::nullopt;
        return _media.back();
    }
    bool lastPlayerStateIs(const std::string& state) const {
        auto last = lastMedia();
        return last && last->playerState == state;
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _connection;
    std::vector<ReceiverStatus> _receiver;
    std::vector<MediaStatus> _media;
};

class CastDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        http.serve("/movie.mp4", std::string(100000, 'm'), "video/mp4");
        http.serve("/subtitles.vtt", "WEBVTT\n\n00:00.000 --> 00:01.000\nHello\n", "text/vtt");
        http.serve("/thumbnail.png", "png", "image/png");
    }

    std::unique_ptr<CastDevice> connected(FakeCastReceiver& receiver) {
        auto device = std::make_unique<CastDevice>(receiver.deviceInfo());
        recorder.attach(*device);
        device->connect(5s);
        return device;
    }

    LoadRequest request(bool withSubtitles) const {
        LoadRequest r;
        r.contentUrl = http.url("/movie.mp4");
        r.title = "Big Buck";
        r.thumbnailUrl = http.url("/thumbnail.png");
        if (withSubtitles) r.subtitlesUrl = http.url("/subtitles.vtt");
        return r;
    }

    fakecast::TinyHttpServer http;
    Recorder recorder;
};

TEST_F(CastDeviceTest, LoadLaunchesTheMediaReceiverAndTheReceiverFetchesTheMovie) {
    FakeCastReceiver receiver;
    auto device = connected(receiver);
    device->load(request(true));

    const auto player = receiver.player();
    EXPECT_TRUE(player.appRunning);
    EXPECT_EQ(player.playerState, "PLAYING");
    ASSERT_EQ(receiver.received(NS_RECEIVER, "LAUNCH").size(), 1u);
    EXPECT_EQ(receiver.received(NS_RECEIVER, "LAUNCH")[0]["appId"], "CC1AD845");

    const auto fetches = receiver.fetches();
    ASSERT_EQ(fetches.size(), 2u);
    EXPECT_EQ(fetches[0].url, http.url("/movie.mp4"));
    EXPECT_EQ(fetches[0].range, "bytes=0-");
    EXPECT_EQ(fetches[0].body.size(), 100000u);
    EXPECT_EQ(fetches[1].url, http.url("/subtitles.vtt"));
    EXPECT_EQ(fetches[1].body.rfind("WEBVTT", 0), 0u);

    ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return recorder.lastPlayerStateIs("PLAYING"); }));
    const auto last = *recorder.lastMedia();
    EXPECT_EQ(last.title, "Big Buck");
    EXPECT_EQ(last.contentId, http.url("/movie.mp4"));
    ASSERT_EQ(last.images.size(), 1u);
    EXPECT_EQ(last.images[0], http.url("/thumbnail.png"));
    EXPECT_EQ(last.duration, 60.0);
}

}  // namespace
}  // namespace welmo::cast
