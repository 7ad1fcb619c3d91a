#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "welmo/media/casting/CastEventObserver.h"
#include "welmo/media/casting/CastException.h"
#include "welmo/media/casting/CastState.h"
#include "welmo/media/casting/cast/CastClient.h"
#include "welmo/settings/SubtitleStyle.h"
#include "welmo/utils/Loggable.h"
#include "welmo/utils/chrono/TimeUnit.h"

namespace welmo {

class Settings;

// What the receiver is told to load.
struct StreamLoadRequest {
    std::string movieUrl;
    std::string movieMime = "video/mp4";
    std::optional<std::string> subtitlesUrl = std::nullopt;
    std::string subtitlesMime = "text/vtt";
    std::optional<std::string> thumbnailUrl = std::nullopt;
    bool play = true;
    std::string streamType = "BUFFERED";
    // Seconds, when known ahead (a segmented stream's playlist gives it).
    std::optional<double> duration = std::nullopt;
    // Where playback starts, in seconds (a resumed stream).
    double startTime = 0;
    // Set for a segmented (HLS) stream: "fmp4" for fragmented MP4 segments.
    std::optional<std::string> hlsSegmentFormat = std::nullopt;
    std::optional<std::string> hlsVideoSegmentFormat = std::nullopt;
    // Without one, the settings' appName (or the command line's default title).
    std::optional<std::string> title = std::nullopt;
};

// The only part of the system that talks to Cast devices: finds them, connects to one by name,
// loads a movie with subtitles and a thumbnail, controls playback and volume, and keeps the live
// CastState current from the client's statuses, announcing each change on the CastEventObserver.
//
// Threads: statuses arrive on the client's I/O threads. Applying a status and notifying the
// observers is one step; the state does not change while an observer runs, and observers may call
// the read-only accessors (castState, castStateSnapshot, isConnected). Outside an observer callback,
// read the state with castStateSnapshot(), never through castState().
class CastController : public Loggable {
public:
    static constexpr TimeUnit TIMEOUT = Seconds(10);
    static constexpr TimeUnit SEEK_DELTA = Seconds(10);
    // Bounds of the client's waits: the device reporting ready, the media becoming active.
    static constexpr TimeUnit READY_TIMEOUT = Seconds(15);
    static constexpr TimeUnit MEDIA_ACTIVE_TIMEOUT = Seconds(30);

    // The subtitle style starts as the settings' one.
    CastController(Settings& settings, CastEventObserver& castEventObserver);
    // Discovery aimed elsewhere (a responder on loopback in tests); `timeout` of the options is
    // the search duration.
    CastController(Settings& settings, CastEventObserver& castEventObserver, cast::DiscoveryOptions discovery);
    // Without the settings service (the command line): `defaultTitle` stands in for its appName.
    CastController(std::string defaultTitle, CastEventObserver& castEventObserver, cast::DiscoveryOptions discovery);
    // Search for TIMEOUT on the mDNS group.
    static cast::DiscoveryOptions defaultDiscoveryOptions();
    ~CastController() override;

    CastController(const CastController&) = delete;
    CastController& operator=(const CastController&) = delete;

    void setDiscoveryOptions(cast::DiscoveryOptions discovery);
    // How devices set up from now on watch their connection (tests shorten the protocol's timings).
    void setChannelTimings(cast::ChannelTimings timings);

    // The live state itself. Safe to read inside a CastEventObserver callback (the notifying thread
    // holds the state still) or when no device is set up; elsewhere use castStateSnapshot().
    const CastState& castState() const { return _castState; }
    // A copy taken under the state lock: for readers on any thread.
    CastState castStateSnapshot() const;
    // A device has been set up and the connection is Connected or Connecting.
    bool isConnected() const;
    // The network address of the set-up device; nothing without one.
    std::optional<std::string> deviceAddress() const;
    // The address of this computer on the connection to the set-up device: the one the device
    // reaches us on. Nothing without a set-up device.
    std::optional<std::string> localAddress() const;
    // Why the connection to the set-up device failed for good ("gave up after 5 reconnection
    // attempts: no answer for 15 s"), once it has; the state itself reads Disconnected by then.
    // Cleared by the next connect.
    std::optional<std::string> connectionFailure() const;

    // The movie types the media controls announce.
    const std::vector<std::string>& supportedMimeTypes() const;

    // Friendly names in the order the devices answered, duplicates included. Blocks for TIMEOUT.
    std::vector<DeviceName> searchDevices();
    // What the device of that name announced in the last search or connect; nothing when it was
    // not among them.
    std::optional<cast::DeviceInfo> foundDevice(const DeviceName& name) const;
    // Searches until the device of that name answers (at most TIMEOUT); nothing when it does not.
    std::optional<cast::DeviceInfo> findDevice(const DeviceName& name);
    // Finds the device by its exact name and sets it up; blocks until it is ready. Raises
    // CastException when it is not found, cannot play video or cannot be reached.
    void connect(const DeviceName& name);
    void disconnect();
    // Loads the movie and blocks until the receiver reports it active. Does nothing without a
    // connected device. Raises CastException when the receiver refuses the media (LoadRefused when it
    // answers LOAD_FAILED) or times out.
    void stream(const StreamLoadRequest& request);
    // How text subtitles are drawn: every later load with subtitles carries it, and media with
    // subtitles that is loaded now gets it at once (a tracks update).
    void setSubtitleStyle(const SubtitleStyle& style);
    SubtitleStyle subtitleStyle() const;
    // Quits the receiver's application; the connection stays open.
    void quit();

    // Controls: without a connected device they do nothing.
    void setMute(bool val);
    void setVolume(VolumeLevel val);
    void play();
    void pause();
    void resume();
    void stop();
    void seek(TimeUnit timePos);
    // To the estimated position now plus `offset`, not limited: the receiver decides what to do
    // with a target before the start or past the end.
    void seekBy(TimeUnit offset);
    void seekForward();
    void seekBackward();

    // Status callbacks of the set-up device (called on the client's threads).
    void onMediaStatus(const cast::MediaStatus& status);
    void onCastStatus(const cast::ReceiverStatus& status);
    void onConnectionStatus(const cast::ConnectionStatus& status);

private:
    using DevicePtr = std::shared_ptr<cast::CastDevice>;

    DevicePtr _connectedDevice() const;
    std::uint64_t _currentSource() const;
    void _setupDevice(DevicePtr device);
    // Statuses of a device other than the one being set up or set up count for nothing.
    void _onMediaStatus(std::uint64_t source, const cast::MediaStatus& status);
    void _onCastStatus(std::uint64_t source, const cast::ReceiverStatus& status);
    void _onConnectionStatus(std::uint64_t source, const cast::ConnectionStatus& status);
    void _notify();

    // The settings' appName: the title of media loaded without one.
    const std::string _defaultTitle;
    CastEventObserver& _castEventObserver;

    // connect runs one at a time.
    std::mutex _setupMutex;
    mutable std::mutex _optionsMutex;
    cast::DiscoveryOptions _discovery;
    std::map<DeviceName, cast::DeviceInfo> _found;  // under _optionsMutex
    cast::ChannelTimings _timings;

    // Serialises every change of the state with the notification that announces it.
    std::recursive_mutex _stepMutex;
    // Guards the state and the device members for short reads and writes; never held while the
    // client or an observer is called.
    mutable std::mutex _stateMutex;
    CastState _castState;
    std::optional<std::string> _connectionFailure;
    SubtitleStyle _subtitleStyle;
    // The media this controller loaded last has a text track.
    bool _loadedSubtitles = false;
    DevicePtr _device;
    // The device whose statuses are applied: the one being set up, then the set-up one.
    std::uint64_t _listenedSource = 0;
    std::uint64_t _nextSource = 1;
};

}  // namespace welmo
