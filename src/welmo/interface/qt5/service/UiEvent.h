#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "welmo/media/processing/CancelEvent.h"
#include "welmo/utils/EventObserver.h"

namespace welmo {

// What the interface is doing now. Declaration order matters: it is the order of the table the
// status texts come from.
enum class UiState {
    Idle,
    DeviceSearch,
    VideoProbe,
    Preprocessing,
    AvProcessing,
    Connecting,
    Streaming,
    Closing,
};

// The member's name, as log lines write it ("AvProcessing").
constexpr std::string_view uiStateName(UiState state) noexcept {
    switch (state) {
        case UiState::Idle: return "Idle";
        case UiState::DeviceSearch: return "DeviceSearch";
        case UiState::VideoProbe: return "VideoProbe";
        case UiState::Preprocessing: return "Preprocessing";
        case UiState::AvProcessing: return "AvProcessing";
        case UiState::Connecting: return "Connecting";
        case UiState::Streaming: return "Streaming";
        case UiState::Closing: return "Closing";
    }
    return "Unknown";
}

// The text the status bar shows ("Transcoding/Remuxing").
constexpr std::string_view uiStateText(UiState state) noexcept {
    switch (state) {
        case UiState::Idle: return "Idle";
        case UiState::DeviceSearch: return "Searching for cast devices";
        case UiState::VideoProbe: return "Extracting video meta data";
        case UiState::Preprocessing: return "Preprocessing";
        case UiState::AvProcessing: return "Transcoding/Remuxing";
        case UiState::Connecting: return "Connecting";
        case UiState::Streaming: return "Streaming";
        case UiState::Closing: return "Closing";
    }
    return "Unknown";
}

// How far the current task has come.
struct Progress {
    // False while a task is in progress; listeners show a progress area only then.
    bool complete = true;
    // 0 to 100 when known; empty means indeterminate.
    std::optional<int> percentage;
    // Set to abort the running task; null when the task cannot be cancelled. Shared with the
    // worker that polls it.
    std::shared_ptr<CancelEvent> cancelEvent;

    bool operator==(const Progress&) const = default;
};

// One interface event: a value, filled in by its creator and never changed afterwards.
struct UiEvent {
    UiState state = UiState::Idle;
    Progress progress;
    // Why the task runs, when it is not the one asked for ("... converting it for the safe
    // profile"): the status bar shows it beside the state until the task ends.
    std::string notice;

    bool operator==(const UiEvent&) const = default;
};

using UiEventObserver = EventObserver<UiEvent>;

}  // namespace welmo
