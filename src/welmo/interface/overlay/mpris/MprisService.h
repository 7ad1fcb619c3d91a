#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "welmo/utils/Loggable.h"

namespace sdbus {
class IConnection;
class IObject;
}  // namespace sdbus

namespace welmo {

enum class MprisPlaybackStatus { Playing, Paused, Stopped };

// The track's metadata as the player describes it; the service turns it into the a{sv} map.
struct MprisMetadata {
    std::string trackId;  // a D-Bus object path
    std::int64_t length = 0;  // microseconds
    std::string artUrl;
    std::optional<std::string> url;
    std::string title;
    std::optional<std::string> artist;
};

// What the service asks of a player and the commands it relays. Every call comes on the service's
// loop thread.
class MprisAdapter {
public:
    explicit MprisAdapter(std::string playerName) : _playerName(std::move(playerName)) {}
    virtual ~MprisAdapter() = default;

    const std::string& playerName() const { return _playerName; }

    virtual MprisMetadata metadata() = 0;
    virtual std::string desktopEntry() = 0;
    virtual std::vector<std::string> supportedUriSchemes();
    virtual std::vector<std::string> supportedMimeTypes() = 0;
    virtual bool canQuit() = 0;
    virtual bool canControl() = 0;
    virtual bool canPlay() = 0;
    virtual bool canPause() = 0;
    virtual bool canSeek() = 0;
    virtual bool canGoNext() = 0;
    virtual bool canGoPrevious() = 0;
    virtual bool isMuted() = 0;
    virtual double volume() = 0;
    virtual MprisPlaybackStatus playbackStatus() = 0;
    virtual std::int64_t position() = 0;  // microseconds
    virtual bool isPlaylist() = 0;
    virtual bool isRepeating() = 0;
    virtual bool isShuffle() = 0;

    virtual void quit() = 0;
    virtual void setMute(bool value) = 0;
    virtual void setVolume(double value) = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    // Pauses what plays, plays anything else.
    virtual void playPause() = 0;
    virtual void resume() = 0;
    virtual void stop() = 0;
    virtual void seek(std::int64_t position) = 0;  // absolute, microseconds
    virtual void seekBy(std::int64_t offset) = 0;  // from the position now, microseconds
    virtual void next() = 0;
    virtual void previous() = 0;
    virtual void setRepeating(bool value) = 0;
    virtual void setShuffle(bool value) = 0;
    virtual void setLoopStatus(const std::string& value) = 0;
    virtual void onSettingsChanged() = 0;

private:
    std::string _playerName;
};

// An MPRIS 2.2 media player on the D-Bus session bus (org.mpris.MediaPlayer2 and its Player
// interface at /org/mpris/MediaPlayer2), answering from an adapter. The bus name is
// org.mpris.MediaPlayer2.<player name in lower case>.
class MprisService : public Loggable {
public:
    static constexpr const char* OBJECT_PATH = "/org/mpris/MediaPlayer2";
    static constexpr const char* ROOT_INTERFACE = "org.mpris.MediaPlayer2";
    static constexpr const char* PLAYER_INTERFACE = "org.mpris.MediaPlayer2.Player";
    static constexpr std::size_t MAX_NAME_LENGTH = 255;

    MprisService(std::string name, MprisAdapter& adapter);
    ~MprisService() override;

    MprisService(const MprisService&) = delete;
    MprisService& operator=(const MprisService&) = delete;

    std::string busName() const;

    // Connects to the session bus, takes the bus name and registers the object. Raises
    // std::runtime_error when there is no session bus or the name is taken.
    void publish();
    bool isPublished() const { return _object != nullptr; }

    // Serves requests until `stop`; returns at once when not published.
    void run();
    // Ends `run` (from any thread).
    void stop();

    // Property-change notifications, safe from any thread: they are emitted on the loop thread.
    void notifyPropertiesChanged(const std::string& interfaceName, std::vector<std::string> properties);

    // A valid D-Bus name element from any text: letters, digits and '_' kept, everything else '_'.
    static std::string sanitizeName(const std::string& text);
    // Cut to the D-Bus length limit.
    static std::string enforceLength(const std::string& text);

private:
    void registerInterfaces();
    void post(std::function<void()> task);
    void runPosted();

    std::string _name;
    MprisAdapter& _adapter;
    std::unique_ptr<sdbus::IConnection> _connection;
    std::unique_ptr<sdbus::IObject> _object;
    int _wakeFd = -1;

    std::mutex _mutex;
    std::deque<std::function<void()>> _tasks;
    bool _stopRequested = false;
};

}  // namespace welmo
