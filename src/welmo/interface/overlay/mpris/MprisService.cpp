/*
 * Exposes an MprisAdapter as a media player on the D-Bus session bus and serves it from one loop.
 * Once publish() has registered the object, run() alternates between answering client requests,
 * which call into the adapter, and running tasks queued through post(). The mutex guards the task
 * queue and the stop flag, and an eventfd wakes the loop when either changes. Until publish() has
 * succeeded, run() and notifyPropertiesChanged() return without doing anything.
 */
#include "welmo/interface/overlay/mpris/MprisService.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <stdexcept>

#include <sdbus-c++/sdbus-c++.h>

#include "welmo/utils/Text.h"

namespace welmo {
namespace {

const char* toText(MprisPlaybackStatus status) {
    switch (status) {
        case MprisPlaybackStatus::Playing: return "Playing";
        case MprisPlaybackStatus::Paused: return "Paused";
        case MprisPlaybackStatus::Stopped: break;
    }
    return "Stopped";
}

}  // namespace

std::vector<std::string> MprisAdapter::supportedUriSchemes() { return {"file", "http", "https"}; }

MprisService::MprisService(std::string name, MprisAdapter& adapter)
    : _name(std::move(name)), _adapter(adapter) {
    // Created here rather than in run(), so a post() or stop() made before the loop starts already
    // has a descriptor to signal. Non-blocking mode keeps a write or read from stalling its
    // thread.
    _wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

MprisService::~MprisService() {
    // The object was created on the connection, so it is released first. run() uses both without a
    // lock and must have returned before destruction starts.
    _object.reset();
    _connection.reset();
    if (_wakeFd >= 0) {
        ::close(_wakeFd);
    }
}

// For example, "My Player 2" gives org.mpris.MediaPlayer2.my_player_2.
std::string MprisService::busName() const { return std::string(ROOT_INTERFACE) + "." + sanitizeName(asciiLowerCase(_name)); }

std::string MprisService::sanitizeName(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Works byte by byte: a two-byte UTF-8 letter becomes two underscores, and a dot becomes one,
    // which keeps the result a single name element. The unsigned type matters because isalnum is
    // undefined for negative values other than EOF.
    for (unsigned char c : text) {
        out.push_back(std::isalnum(c) != 0 && c < 0x80 ? static_cast<char>(c) : '_');
    }
    // An empty element would leave the bus name ending in a dot, which D-Bus rejects.
    if (out.empty()) {
        out = "_";
    }
    return out;
}

std::string MprisService::enforceLength(const std::string& text) {
    return text.size() <= MAX_NAME_LENGTH ? text : text.substr(0, MAX_NAME_LENGTH);
}

void MprisService::publish() {
    try {
        _connection = sdbus::createSessionBusConnection(busName());
        _object = sdbus::createObject(*_connection, OBJECT_PATH);
        registerInterfaces();
        _object->finishRegistration();
    } catch (const sdbus::Error& e) {
        // Clearing both keeps isPublished() false even when the connection was made but
        // registration failed.
        _object.reset();
        _connection.reset();
        throw std::runtime_error("Could not publish " + busName() + " on the session bus: " + e.getMessage());
    }
}

// The callbacks keep a reference to the adapter, which must therefore outlive the published
// object. They run inside processPendingRequest(), on the thread that is in run(). `guarded` is a
// local, so the callbacks that need it take a copy.
void MprisService::registerInterfaces() {
    auto& object = *_object;
    auto& a = _adapter;
    // A command that fails must not take the bus loop down; the client gets a D-Bus error instead.
    auto guarded = [this](const char* what, const std::function<void()>& command) {
        try {
            command();
        } catch (const std::exception& e) {
            log()->error("MPRIS {} failed: {}", what, e.what());
            throw sdbus::Error("org.mpris.MediaPlayer2.Error.Failed", e.what());
        }
    };

    const char* root = ROOT_INTERFACE;
    object.registerMethod("Raise").onInterface(root).implementedAs([] {});
    object.registerMethod("Quit").onInterface(root).implementedAs([&a, guarded] { guarded("Quit", [&a] { a.quit(); }); });
    object.registerProperty("CanQuit").onInterface(root).withGetter([&a] { return a.canQuit(); });
    // Reads as false and drops writes, matching CanSetFullscreen.
    object.registerProperty("Fullscreen").onInterface(root).withGetter([] { return false; }).withSetter([](const bool&) {});
    object.registerProperty("CanSetFullscreen").onInterface(root).withGetter([] { return false; });
    object.registerProperty("CanRaise").onInterface(root).withGetter([] { return false; });
    object.registerProperty("HasTrackList").onInterface(root).withGetter([&a] { return a.isPlaylist(); });
    object.registerProperty("Identity").onInterface(root).withGetter([&a] { return a.playerName(); });
    object.registerProperty("DesktopEntry").onInterface(root).withGetter([&a] { return a.desktopEntry(); });
    object.registerProperty("SupportedUriSchemes").onInterface(root).withGetter([&a] { return a.supportedUriSchemes(); });
    object.registerProperty("SupportedMimeTypes").onInterface(root).withGetter([&a] { return a.supportedMimeTypes(); });

    const char* player = PLAYER_INTERFACE;
    object.registerMethod("Next").onInterface(player).implementedAs([&a, guarded] { guarded("Next", [&a] { a.next(); }); });
    object.registerMethod("Previous").onInterface(player).implementedAs([&a, guarded] {
        guarded("Previous", [&a] { a.previous(); });
    });
    object.registerMethod("Pause").onInterface(player).implementedAs([&a, guarded] { guarded("Pause", [&a] { a.pause(); }); });
    object.registerMethod("PlayPause").onInterface(player).implementedAs([&a, guarded] {
        guarded("PlayPause", [&a] { a.playPause(); });
    });
    object.registerMethod("Stop").onInterface(player).implementedAs([&a, guarded] { guarded("Stop", [&a] { a.stop(); }); });
    object.registerMethod("Play").onInterface(player).implementedAs([&a, guarded] { guarded("Play", [&a] { a.play(); }); });
    // Seek is relative to the current position; SetPosition is absolute and names the current track.
    object.registerMethod("Seek").onInterface(player).withInputParamNames("Offset").implementedAs(
        [&a, guarded](const std::int64_t& offset) { guarded("Seek", [&a, offset] { a.seekBy(offset); }); });
    object.registerMethod("SetPosition")
        .onInterface(player)
        .withInputParamNames("TrackId", "Position")
        .implementedAs([&a, guarded](const sdbus::ObjectPath& trackId, const std::int64_t& position) {
            guarded("SetPosition", [&a, &trackId, position] {
                // The track may have changed since the client last looked, so a request naming
                // another track id is ignored without an error, as is a negative position. Zero is
                // accepted.
                if (position >= 0 && std::string(trackId) == a.metadata().trackId) {
                    a.seek(position);
                }
            });
        });
    object.registerMethod("OpenUri").onInterface(player).withInputParamNames("Uri").implementedAs(
        [](const std::string&) { throw sdbus::Error("org.mpris.MediaPlayer2.Error.NotSupported", "Opening URIs is not supported"); });
    object.registerSignal("Seeked").onInterface(player).withParameters<std::int64_t>("Position");

    object.registerProperty("PlaybackStatus").onInterface(player).withGetter([&a] {
        return std::string(toText(a.playbackStatus()));
    });
    // Reading yields "Playlist" or "None", never "Track"; writing hands the client's string to the
    // adapter as it came.
    object.registerProperty("LoopStatus")
        .onInterface(player)
        .withGetter([&a] { return std::string(a.isRepeating() ? "Playlist" : "None"); })
        .withSetter([&a, guarded](const std::string& value) { guarded("LoopStatus", [&a, &value] { a.setLoopStatus(value); }); });
    // Playback speed is fixed: writes are dropped, and MinimumRate and MaximumRate are both 1.0 to
    // tell clients so.
    object.registerProperty("Rate").onInterface(player).withGetter([] { return 1.0; }).withSetter([](const double&) {});
    object.registerProperty("Shuffle")
        .onInterface(player)
        .withGetter([&a] { return a.isShuffle(); })
        .withSetter([&a, guarded](const bool& value) { guarded("Shuffle", [&a, value] { a.setShuffle(value); }); });
    object.registerProperty("Metadata").onInterface(player).withGetter([&a] {
        MprisMetadata metadata = a.metadata();
        std::map<std::string, sdbus::Variant> map;
        // Wrapped as an ObjectPath so the variant carries the D-Bus object path type instead of a
        // string.
        map["mpris:trackid"] = sdbus::Variant(sdbus::ObjectPath(metadata.trackId));
        map["mpris:length"] = sdbus::Variant(metadata.length);
        map["mpris:artUrl"] = sdbus::Variant(metadata.artUrl);
        if (metadata.url) {
            map["xesam:url"] = sdbus::Variant(*metadata.url);
        }
        map["xesam:title"] = sdbus::Variant(metadata.title);
        if (metadata.artist) {
            // xesam:artist is a list of strings in the metadata format, so one artist goes out as
            // a one-element list.
            map["xesam:artist"] = sdbus::Variant(std::vector<std::string>{*metadata.artist});
        }
        return map;
    });
    object.registerProperty("Volume")
        .onInterface(player)
        .withGetter([&a] { return a.volume(); })
        .withSetter([&a, guarded](const double& value) { guarded("Volume", [&a, value] { a.setVolume(value); }); });
    object.registerProperty("Position").onInterface(player).withGetter([&a] { return a.position(); });
    object.registerProperty("MinimumRate").onInterface(player).withGetter([] { return 1.0; });
    object.registerProperty("MaximumRate").onInterface(player).withGetter([] { return 1.0; });
    object.registerProperty("CanGoNext").onInterface(player).withGetter([&a] { return a.canGoNext(); });
    object.registerProperty("CanGoPrevious").onInterface(player).withGetter([&a] { return a.canGoPrevious(); });
    object.registerProperty("CanPlay").onInterface(player).withGetter([&a] { return a.canPlay(); });
    object.registerProperty("CanPause").onInterface(player).withGetter([&a] { return a.canPause(); });
    object.registerProperty("CanSeek").onInterface(player).withGetter([&a] { return a.canSeek(); });
    object.registerProperty("CanControl").onInterface(player).withGetter([&a] { return a.canControl(); });
}

void MprisService::post(std::function<void()> task) {
    {
        std::lock_guard lock(_mutex);
        _tasks.push_back(std::move(task));
    }
    // Signalled after the task is queued, so the woken loop finds it. The counter holds the signal
    // even if the loop has not reached poll() yet.
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(_wakeFd, &one, sizeof one);
}

void MprisService::runPosted() {
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard lock(_mutex);
        // Taking the whole queue lets the tasks run without the lock, so a task may itself call
        // post() without deadlocking. What is posted meanwhile runs on the next pass.
        tasks.swap(_tasks);
    }
    for (auto& task : tasks) {
        task();
    }
}

void MprisService::notifyPropertiesChanged(const std::string& interfaceName, std::vector<std::string> properties) {
    if (!_object) {
        return;
    }
    post([this, interfaceName, properties = std::move(properties)] {
        // runPosted() catches nothing, so an exception let out here would end run(). A failed
        // announcement is logged and dropped.
        try {
            _object->emitPropertiesChangedSignal(interfaceName, properties);
        } catch (const std::exception& e) {
            log()->warn("Could not announce MPRIS property changes: {}", e.what());
        }
    });
}

void MprisService::stop() {
    {
        std::lock_guard lock(_mutex);
        // Never reset: a stop() before run() makes it return after one pass.
        _stopRequested = true;
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(_wakeFd, &one, sizeof one);
}

void MprisService::run() {
    if (!_object) {
        return;
    }
    // Our own loop instead of the library's, so notifications from other threads are emitted here,
    // on the one thread that touches the bus connection.
    for (;;) {
        // Drained before waiting: messages the library has already read into its queue would not
        // make the descriptor readable, and poll() could sleep on them.
        while (_connection->processPendingRequest()) {
        }
        runPosted();
        {
            std::lock_guard lock(_mutex);
            if (_stopRequested) {
                return;
            }
        }
        auto pollData = _connection->getEventLoopPollData();
        int timeoutMs = -1;
        if (auto relative = pollData.getRelativeTimeout()) {
            // Microseconds are rounded up to milliseconds, so 1500 becomes 2, and a wait of 1 does
            // not become 0 and spin. The one-minute cap costs just an extra pass. Without a
            // timeout, -1 waits until a descriptor is ready.
            timeoutMs = static_cast<int>(std::min<std::int64_t>((relative->count() + 999) / 1000, 60'000));
        }
        pollfd fds[2] = {{pollData.fd, pollData.events, 0}, {_wakeFd, POLLIN, 0}};
        // A signal interrupting the wait leads to another pass; any other error ends the loop.
        if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) {
            log()->error("MPRIS loop stopped: poll failed");
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            std::uint64_t value = 0;
            // Reading resets the counter to zero, so several signals collapse into one wake-up;
            // left unread, it would make later poll() calls return at once. The queue is emptied
            // after this, so a task posted after the read signals again.
            [[maybe_unused]] auto n = ::read(_wakeFd, &value, sizeof value);
        }
    }
}

}  // namespace welmo
