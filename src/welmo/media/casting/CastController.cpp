/*
 * Finds cast devices by name, holds the connection to one of them, forwards playback commands and
 * merges its statuses into one CastState for the observers. Each device's listeners carry a source
 * number, and statuses whose number is not the listened one are dropped, so a replaced device
 * cannot disturb its successor. Commands go through _connectedDevice and do nothing without a
 * connection. _setupMutex lets one connect run at a time, _stepMutex covers a state change
 * together with its notification, _stateMutex guards the state for short moments and is taken
 * after _stepMutex, and _optionsMutex guards the discovery options, the timings and the devices
 * found.
 */
#include "welmo/media/casting/CastController.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "welmo/settings/Settings.h"

namespace welmo {

namespace {

std::chrono::milliseconds toMilliseconds(TimeUnit value) {
    return std::chrono::milliseconds(Milliseconds(value).value());
}

// The receiver's terms for the style: a scale of its text size and colours with their opacity.
cast::TextTrackStyle textTrackStyleOf(const SubtitleStyle& style) {
    cast::TextTrackStyle out;
    // Dividing by 100.0 keeps the fraction: 150 percent becomes 1.5.
    out.fontScale = style.sizePercent / 100.0;
    // The receiver takes colours as #RRGGBBAA. The style's colour must be a # and six digits, so
    // "#FFFF00" becomes the opaque "#FFFF00FF".
    out.foregroundColor = style.color + "FF";
    switch (style.background) {
        case SubtitleStyle::Background::None: out.backgroundColor = "#00000000"; break;
        case SubtitleStyle::Background::Box: out.backgroundColor = "#000000FF"; break;
        // Opacity 80 in hexadecimal is 128 of 255, about half.
        case SubtitleStyle::Background::TranslucentBox: out.backgroundColor = "#00000080"; break;
    }
    switch (style.edge) {
        case SubtitleStyle::Edge::None: out.edgeType = "NONE"; break;
        case SubtitleStyle::Edge::Outline: out.edgeType = "OUTLINE"; break;
        case SubtitleStyle::Edge::DropShadow: out.edgeType = "DROP_SHADOW"; break;
    }
    switch (style.font) {
        case SubtitleStyle::Font::SansSerif: out.fontGenericFamily = "SANS_SERIF"; break;
        case SubtitleStyle::Font::Serif: out.fontGenericFamily = "SERIF"; break;
        case SubtitleStyle::Font::Monospace: out.fontGenericFamily = "MONOSPACED_SANS_SERIF"; break;
    }
    return out;
}

}  // namespace

cast::DiscoveryOptions CastController::defaultDiscoveryOptions() {
    cast::DiscoveryOptions options;
    options.timeout = toMilliseconds(TIMEOUT);
    return options;
}

CastController::CastController(Settings& settings, CastEventObserver& castEventObserver)
    : CastController(settings, castEventObserver, defaultDiscoveryOptions()) {}

// The style is read from the settings once; later changes arrive only through setSubtitleStyle.
CastController::CastController(Settings& settings, CastEventObserver& castEventObserver,
                               cast::DiscoveryOptions discovery)
    : CastController(settings.appName(), castEventObserver, std::move(discovery)) {
    _subtitleStyle = settings.subtitleStyle();
}

// Without settings the subtitle style keeps its default.
CastController::CastController(std::string defaultTitle, CastEventObserver& castEventObserver,
                               cast::DiscoveryOptions discovery)
    : _defaultTitle(std::move(defaultTitle)), _castEventObserver(castEventObserver), _discovery(std::move(discovery)) {}

CastController::~CastController() {
    DevicePtr device;
    {
        // Waits for a notification in progress. The device is moved out and destroyed after both
        // locks are released: its I/O thread may be waiting for them in a status handler, and
        // joining it while holding them would never end.
        std::lock_guard step(_stepMutex);
        std::lock_guard lock(_stateMutex);
        _listenedSource = 0;
        device = std::move(_device);
    }
    // Destroying the device joins its I/O thread, whose late statuses are ignored from now on.
    device.reset();
}

// A search already running works on its own copy, so new options count from the next one.
void CastController::setDiscoveryOptions(cast::DiscoveryOptions discovery) {
    std::lock_guard lock(_optionsMutex);
    _discovery = std::move(discovery);
}

// Timings are handed over when a device is created, so they apply from the next connect.
void CastController::setChannelTimings(cast::ChannelTimings timings) {
    std::lock_guard lock(_optionsMutex);
    _timings = timings;
}

// Returns a copy, so the caller can read one consistent state without a lock.
CastState CastController::castStateSnapshot() const {
    std::lock_guard lock(_stateMutex);
    return _castState;
}

bool CastController::isConnected() const {
    std::lock_guard lock(_stateMutex);
    return _device && _castState.isConnected();
}

std::optional<std::string> CastController::deviceAddress() const {
    std::lock_guard lock(_stateMutex);
    return _device ? std::optional<std::string>(_device->info().host) : std::nullopt;
}

// Kept apart from the cast state, which is reset when a connection fails; the reason lasts until
// the next device is set up.
std::optional<std::string> CastController::connectionFailure() const {
    std::lock_guard lock(_stateMutex);
    return _connectionFailure;
}

// The copied pointer keeps the device alive while it is asked outside the lock.
std::optional<std::string> CastController::localAddress() const {
    DevicePtr device;
    {
        std::lock_guard lock(_stateMutex);
        device = _device;
    }
    return device ? device->localAddress() : std::nullopt;
}

const std::vector<std::string>& CastController::supportedMimeTypes() const {
    static const std::vector<std::string> values{"video/mp4"};
    return values;
}
// Returns the names in discovery order and remembers the devices for foundDevice. Entries are
// added or replaced but not removed, so a device that is silent this time stays known. If two
// devices share a name, both are listed but the later one is remembered.
std::vector<DeviceName> CastController::searchDevices() {
    cast::DiscoveryOptions options;
    {
        std::lock_guard lock(_optionsMutex);
        options = _discovery;
    }
    // An early stop on one name would cut the list short.
    options.stopWhenFound.reset();
    std::vector<DeviceName> names;
    // The search runs without the lock, so changing the options need not wait for it.
    for (const auto& device : cast::discoverDevices(options)) {
        names.push_back(device.friendlyName);
        std::lock_guard lock(_optionsMutex);
        _found[device.friendlyName] = device;
    }
    log()->info("Found {} cast device(s)", names.size());
    return names;
}

// Looks only at what earlier searches found and starts none itself.
std::optional<cast::DeviceInfo> CastController::foundDevice(const DeviceName& name) const {
    std::lock_guard lock(_optionsMutex);
    const auto it = _found.find(name);
    return it == _found.end() ? std::nullopt : std::optional<cast::DeviceInfo>(it->second);
}

// Searches afresh and may stop as soon as the name turns up. If the device does not answer, the
// result of an earlier search is returned, and nullopt only if there is none.
std::optional<cast::DeviceInfo> CastController::findDevice(const DeviceName& name) {
    cast::DiscoveryOptions options;
    {
        std::lock_guard lock(_optionsMutex);
        options = _discovery;
    }
    options.stopWhenFound = name;
    for (const auto& device : cast::discoverDevices(options)) {
        std::lock_guard lock(_optionsMutex);
        _found[device.friendlyName] = device;
    }
    return foundDevice(name);
}

// Searches again instead of using a remembered entry, so the connection uses the address the
// device has now. Throws CastException if the name is not found or the device plays no video; in
// both cases the device in use so far is left alone.
void CastController::connect(const DeviceName& name) {
    std::lock_guard setup(_setupMutex);
    cast::DiscoveryOptions options;
    cast::ChannelTimings timings;
    {
        std::lock_guard lock(_optionsMutex);
        options = _discovery;
        timings = _timings;
    }
    options.stopWhenFound = name;
    const auto devices = cast::discoverDevices(options);
    for (const auto& info : devices) {
        {
            std::lock_guard lock(_optionsMutex);
            _found[info.friendlyName] = info;
        }
        if (info.friendlyName == name) {
            if (!info.playsVideo()) {
                throw CastException(fmt::format("Device '{}' does not support video casting!", info.friendlyName));
            }
            _setupDevice(std::make_shared<cast::CastDevice>(info, timings));
            return;
        }
    }
    throw CastException(fmt::format("Could not find device by name '{}'!", name));
}

// Listeners are set before connecting, so that early statuses are not lost. _device is assigned
// only after the connection is ready, so commands sent meanwhile find no device.
void CastController::_setupDevice(DevicePtr device) {
    // If the previous device had number 4 and this one gets 5, a late status carrying 4 no longer
    // matches and is dropped.
    const std::uint64_t source = _nextSource++;
    device->setReceiverStatusListener(
        [this, source](const cast::ReceiverStatus& status) { _onCastStatus(source, status); });
    device->setMediaStatusListener(
        [this, source](const cast::MediaStatus& status) { _onMediaStatus(source, status); });
    device->setConnectionStatusListener(
        [this, source](const cast::ConnectionStatus& status) { _onConnectionStatus(source, status); });

    // A device set up earlier is released first: left open, its statuses would mix with the new
    // device's and its connection would outlive every later stream.
    DevicePtr previous;
    {
        std::lock_guard step(_stepMutex);
        std::lock_guard lock(_stateMutex);
        previous = std::move(_device);
        if (previous) {
            _castState = CastState();
        }
        // From here on connectionFailure tells only about this attempt.
        _connectionFailure.reset();
        _listenedSource = source;
    }
    // Done without the locks, since statuses raised by the disconnect need them in their handlers.
    // Those statuses are already ignored, because the listened source has changed.
    if (previous) {
        log()->info("Releasing device '{}'", previous->info().friendlyName);
        previous->disconnect();
        previous.reset();
    }

    const std::string& name = device->info().friendlyName;
    log()->info("Connecting to '{}' at {}:{}", name, device->info().host, device->info().port);
    try {
        device->connect(toMilliseconds(READY_TIMEOUT));
    } catch (...) {
        // The client may give up without a final status: leave no half-connected state behind.
        std::lock_guard step(_stepMutex);
        bool changed = false;
        {
            std::lock_guard lock(_stateMutex);
            // Resets only what belongs to this attempt. The comparison comes before the reset, so
            // observers hear of it only if they could have seen something other than the default
            // state.
            if (_listenedSource == source) {
                _listenedSource = 0;
                changed = !(_castState == CastState());
                _castState = CastState();
            }
        }
        if (changed) {
            _notify();
        }
        throw;
    }

    std::lock_guard step(_stepMutex);
    std::lock_guard lock(_stateMutex);
    // The name refers into the device's info and stays valid, since moving the shared pointer does
    // not move the device itself.
    _device = std::move(device);
    _castState.deviceName = name;
    log()->info("Device '{}' is ready", name);
}

// Quits the receiver application while the channel is still open, then closes it. _device stays
// set until the next setup releases it; the reset state alone makes isConnected false.
void CastController::disconnect() {
    DevicePtr device = _connectedDevice();
    if (!device) {
        return;
    }
    log()->info("Disconnecting from '{}'", device->info().friendlyName);
    try {
        device->quitApp();
    } catch (const CastException& e) {
        // The connection is closed all the same.
        log()->warn("Could not quit the receiver application: {}", e.what());
    }
    device->disconnect();
    std::lock_guard step(_stepMutex);
    std::lock_guard lock(_stateMutex);
    _castState = CastState();
}

// Copies the request into the client's form, with the default title if none is given, and returns
// silently when no device is connected.
void CastController::stream(const StreamLoadRequest& load) {
    cast::LoadRequest request;
    request.title = load.title.value_or(_defaultTitle);
    DevicePtr device = _connectedDevice();
    if (!device) {
        return;
    }
    request.contentUrl = load.movieUrl;
    request.contentType = load.movieMime;
    request.subtitlesUrl = load.subtitlesUrl;
    request.subtitlesMime = load.subtitlesMime;
    {
        std::lock_guard lock(_stateMutex);
        request.textTrackStyle = textTrackStyleOf(_subtitleStyle);
        // Lets setSubtitleStyle know whether there is a subtitle track to restyle.
        _loadedSubtitles = load.subtitlesUrl.has_value();
    }
    request.autoplay = load.play;
    request.thumbnailUrl = load.thumbnailUrl;
    request.streamType = load.streamType;
    request.duration = load.duration;
    request.currentTime = load.startTime;
    request.hlsSegmentFormat = load.hlsSegmentFormat;
    request.hlsVideoSegmentFormat = load.hlsVideoSegmentFormat;
    log()->info("Loading '{}' ({}) on '{}'{}", load.movieUrl, request.title, device->info().friendlyName,
                load.subtitlesUrl ? fmt::format(" with subtitles '{}'", *load.subtitlesUrl) : std::string());
    // Called without a lock, as the load may wait for the media to become active while the status
    // handlers need _stateMutex to record it.
    device->load(request, toMilliseconds(MEDIA_ACTIVE_TIMEOUT));
}

// The style is always kept for the next load, but sent at once only if the loaded media has
// subtitles and the style differs. The comparison must come before the assignment.
void CastController::setSubtitleStyle(const SubtitleStyle& style) {
    bool update = false;
    {
        std::lock_guard lock(_stateMutex);
        update = _loadedSubtitles && style != _subtitleStyle;
        _subtitleStyle = style;
    }
    // _connectedDevice takes _stateMutex itself, so the block above has to end first.
    if (DevicePtr device = update ? _connectedDevice() : nullptr) {
        device->setTextTrackStyle(textTrackStyleOf(style));
    }
}

SubtitleStyle CastController::subtitleStyle() const {
    std::lock_guard lock(_stateMutex);
    return _subtitleStyle;
}

// Ends the receiver application but keeps the connection, unlike disconnect. As in the commands
// below, the local pointer keeps the device alive during the call even if another thread replaces
// it.
void CastController::quit() {
    if (DevicePtr device = _connectedDevice()) {
        device->quitApp();
    }
}

void CastController::setMute(bool val) {
    if (DevicePtr device = _connectedDevice()) {
        device->setVolumeMuted(val);
    }
}

void CastController::setVolume(VolumeLevel val) {
    if (DevicePtr device = _connectedDevice()) {
        device->setVolume(val);
    }
}

void CastController::play() {
    if (DevicePtr device = _connectedDevice()) {
        device->play();
    }
}

void CastController::resume() { play(); }

void CastController::pause() {
    if (DevicePtr device = _connectedDevice()) {
        device->pause();
    }
}

void CastController::stop() {
    if (DevicePtr device = _connectedDevice()) {
        device->stop();
    }
}

void CastController::seek(TimeUnit timePos) {
    if (DevicePtr device = _connectedDevice()) {
        device->seek(static_cast<double>(Seconds(timePos).value()));
    }
}

// Starts from the adjusted position: at 100 s, an offset of -30 s seeks to 70 s. The lock is
// released before seek, which needs it again.
void CastController::seekBy(TimeUnit offset) {
    TimeUnit target = Seconds();
    {
        std::lock_guard lock(_stateMutex);
        target = _castState.mediaState.adjustedPosition() + offset;
    }
    seek(target);
}

void CastController::seekForward() { seekBy(SEEK_DELTA); }

void CastController::seekBackward() { seekBy(-SEEK_DELTA); }

// A device can be set and still not count, as after disconnect, which resets the state but keeps
// the pointer; so both are checked under one lock.
CastController::DevicePtr CastController::_connectedDevice() const {
    std::lock_guard lock(_stateMutex);
    if (_device && _castState.isConnected()) {
        return _device;
    }
    return nullptr;
}

// This and the next two take a status without a source and treat it as coming from the device
// listened to at that moment.
void CastController::onMediaStatus(const cast::MediaStatus& status) {
    _onMediaStatus(_currentSource(), status);
}
void CastController::onCastStatus(const cast::ReceiverStatus& status) {
    _onCastStatus(_currentSource(), status);
}
void CastController::onConnectionStatus(const cast::ConnectionStatus& status) {
    _onConnectionStatus(_currentSource(), status);
}

std::uint64_t CastController::_currentSource() const {
    std::lock_guard lock(_stateMutex);
    return _listenedSource;
}

// Holds _stepMutex from the update to the end of the notification, so observers get the changes in
// the order in which they were applied.
void CastController::_onMediaStatus(std::uint64_t source, const cast::MediaStatus& status) {
    std::lock_guard step(_stepMutex);
    {
        std::lock_guard lock(_stateMutex);
        if (source != _listenedSource) {
            return;
        }
        _castState.update(status);
        // Observers never see an idle player: the media part goes back to its defaults, while the
        // device's volume stays what the receiver last reported.
        if (_castState.mediaState.isStopped()) {
            // Saved first because withoutMedia would drop it, and observers need it to tell why
            // playback ended.
            std::optional<std::string> reason = _castState.mediaState.idleReason;
            _castState.mediaState = _castState.mediaState.withoutMedia();
            _castState.mediaState.idleReason = std::move(reason);
        }
    }
    _notify();
}

void CastController::_onCastStatus(std::uint64_t source, const cast::ReceiverStatus& status) {
    std::lock_guard step(_stepMutex);
    {
        std::lock_guard lock(_stateMutex);
        if (source != _listenedSource) {
            return;
        }
        _castState.update(status);
    }
    _notify();
}

// Follows the same steps as the other two handlers, and also keeps a failure's reason and drops
// the state once the connection is beyond recovery.
void CastController::_onConnectionStatus(std::uint64_t source, const cast::ConnectionStatus& status) {
    std::lock_guard step(_stepMutex);
    {
        std::lock_guard lock(_stateMutex);
        if (source != _listenedSource) {
            return;
        }
        _castState.update(status);
        const bool failed =
            status.state == CastConnectionState::Failed || status.state == CastConnectionState::FailedResolve;
        // Stored before the reset below, after which the state no longer tells of the failure. A
        // failure without a reason leaves the stored one as it is.
        if (failed && !status.reason.empty()) {
            _connectionFailure = status.reason;
        }
        // A connection that may still recover keeps its device name and media state; otherwise
        // everything returns to the defaults.
        if (!_castState.isConnectedOrRecoverable()) {
            _castState = CastState();
        }
    }
    if (status.reason.empty()) {
        log()->info("Connection status: {}", toString(status.state));
    } else {
        log()->warn("Connection status: {}: {}", toString(status.state), status.reason);
    }
    _notify();
}

void CastController::_notify() {
    // Called with _stepMutex held and _stateMutex free: every writer waits for the observers, while
    // readers (the observers themselves included) can still take snapshots.
    _castEventObserver.notify(_castState);
}

}  // namespace welmo
