#pragma once

#include <functional>
#include <memory>
#include <string>

#include "welmo/utils/chrono/TimeUnit.h"

namespace welmo {

// What the overlay uses of the system media transport controls (the media flyout and media keys).
// The Windows binding implements it over the Windows Runtime; tests use a recording stand-in.

enum class MediaPlaybackStatus { Closed, Changing, Stopped, Playing, Paused };

// The buttons in the order of the system's enumeration.
enum class TransportButton { Play, Pause, Stop, Record, FastForward, Rewind, Next, Previous, ChannelUp, ChannelDown };

// The button's name in the system's enumeration, e.g. "Next".
const char* transportButtonName(TransportButton button);
const char* mediaPlaybackStatusName(MediaPlaybackStatus status);

// A thumbnail is either a URL (the receiver's image) or a local file (the application icon).
struct TransportThumbnail {
    enum class Source { Uri, File };
    Source source = Source::File;
    std::string location;

    bool operator==(const TransportThumbnail&) const = default;
};

// Shown as a video.
struct TransportDisplay {
    std::string title;
    std::string subtitle;
    TransportThumbnail thumbnail;

    bool operator==(const TransportDisplay&) const = default;
};

// Times as the system's time spans want them.
struct TransportTimeline {
    TimeUnit startTime = Milliseconds(0);
    TimeUnit minSeekTime = Milliseconds(0);
    TimeUnit position = Milliseconds(0);
    TimeUnit maxSeekTime = Milliseconds(0);
    TimeUnit endTime = Milliseconds(0);
};

class ITransportControls {
public:
    using ButtonHandler = std::function<void(TransportButton)>;
    using PositionHandler = std::function<void(TimeUnit requestedPosition)>;

    virtual ~ITransportControls() = default;

    virtual void setEnabled(bool enabled) = 0;
    virtual void setPlayEnabled(bool enabled) = 0;
    virtual void setPauseEnabled(bool enabled) = 0;
    virtual void setStopEnabled(bool enabled) = 0;
    virtual void updateDisplay(const TransportDisplay& display) = 0;
    virtual void updateTimeline(const TransportTimeline& timeline) = 0;
    virtual void setPlaybackStatus(MediaPlaybackStatus status) = 0;
    // Handlers are called on the system's own threads.
    virtual void onButtonPressed(ButtonHandler handler) = 0;
    virtual void onPlaybackPositionChangeRequested(PositionHandler handler) = 0;
};

#if defined(_WIN32)
// The system's controls, obtained through a media player whose own command handling is off.
std::unique_ptr<ITransportControls> createSystemTransportControls();
#endif

}  // namespace welmo
