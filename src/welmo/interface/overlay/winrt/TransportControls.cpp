/*
 * Turns the button and status enumerators into fixed text, such as the button name
 * WinrtCastController logs for a press it does not handle. The returned pointers refer to string
 * literals, so they stay valid and callers must not free them.
 */
#include "welmo/interface/overlay/winrt/TransportControls.h"

namespace welmo {

const char* transportButtonName(TransportButton button) {
    switch (button) {
        case TransportButton::Play: return "Play";
        case TransportButton::Pause: return "Pause";
        case TransportButton::Stop: return "Stop";
        case TransportButton::Record: return "Record";
        case TransportButton::FastForward: return "FastForward";
        case TransportButton::Rewind: return "Rewind";
        case TransportButton::Next: return "Next";
        case TransportButton::Previous: return "Previous";
        case TransportButton::ChannelUp: return "ChannelUp";
        case TransportButton::ChannelDown: return "ChannelDown";
    }
    // Reached for values that match no enumerator, e.g. 10 cast to TransportButton, since
    // ChannelDown is 9.
    return "Unknown";
}

const char* mediaPlaybackStatusName(MediaPlaybackStatus status) {
    switch (status) {
        case MediaPlaybackStatus::Closed: return "Closed";
        case MediaPlaybackStatus::Changing: return "Changing";
        case MediaPlaybackStatus::Stopped: return "Stopped";
        case MediaPlaybackStatus::Playing: return "Playing";
        case MediaPlaybackStatus::Paused: return "Paused";
    }
    return "Unknown";
}

}  // namespace welmo
