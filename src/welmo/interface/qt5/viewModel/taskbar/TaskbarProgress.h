#pragma once

#include <optional>

#include "welmo/interface/qt5/service/UiEvent.h"
#include "welmo/media/casting/CastState.h"

namespace welmo {

// What a task bar entry shows for an interface event: a running task's percentage (or a busy
// form when it gives none), the playback position while streaming, or nothing.
struct TaskbarProgress {
    enum class Form { Hidden, Busy, Percent, Position };
    Form form = Form::Hidden;
    int value = 0;
    int maximum = 0;

    static TaskbarProgress of(const UiEvent& event, const CastMediaState& mediaState) {
        if (!event.progress.complete) {
            if (event.progress.percentage) {
                return {Form::Percent, *event.progress.percentage, 100};
            }
            return {Form::Busy, 0, 0};
        }
        const auto duration = static_cast<int>(Seconds(mediaState.duration).value());
        if (event.state == UiState::Streaming && duration > 0) {
            return {Form::Position, static_cast<int>(Seconds(mediaState.adjustedPosition()).value()), duration};
        }
        return {};
    }
};

}  // namespace welmo
