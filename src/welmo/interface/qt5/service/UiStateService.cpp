#include "welmo/interface/qt5/service/UiStateService.h"

#include <string>
#include <string_view>
#include <utility>

#include "welmo/interface/qt5/service/InterfaceScheduler.h"
#include "welmo/utils/Text.h"

namespace welmo {

UiStateService::UiStateService(InterfaceScheduler& interfaceScheduler, UiEventObserver& uiEventObserver,
                               CastEventObserver& castEventObserver)
    : _interfaceScheduler(interfaceScheduler),
      _uiEventObserver(uiEventObserver),
      _castEventObserver(castEventObserver) {
    _castEventObserver.registerListener(this, [this](const CastState& castState) { _onCastEvent(castState); });
}

UiStateService::~UiStateService() { _castEventObserver.unregisterListener(this); }

void UiStateService::dispatch(UiEvent uiEvent, bool synchronous) {
    if (synchronous) {
        _setEvent(std::move(uiEvent));
        return;
    }
    _interfaceScheduler.schedule([this, uiEvent = std::move(uiEvent)]() mutable { _setEvent(std::move(uiEvent)); });
}

void UiStateService::_onCastEvent(const CastState& castState) {
    // The controller keeps changing its own object after this callback: copy it here.
    _interfaceScheduler.schedule([this, copy = castState]() mutable {
        _castState = std::move(copy);
        _updateUiState();
        _dispatch();
    });
}

void UiStateService::_setEvent(UiEvent uiEvent) {
    _uiEvent = std::move(uiEvent);
    _dispatch();
}

void UiStateService::_updateUiState() {
    if (_uiEvent.state == UiState::Streaming && !_castState.isConnectedOrRecoverable()) {
        _uiEvent = UiEvent{UiState::Idle, {}};
    } else if (_uiEvent.state == UiState::Idle && _castState.isConnectedOrRecoverable()) {
        _uiEvent = UiEvent{UiState::Streaming, {}};
    }
}

void UiStateService::_dispatch() {
    log()->info("UiState={}, DeviceState={}, MediaState={}", uiStateName(_uiEvent.state),
                capitalised(toString(_castState.connection)), capitalised(toString(_castState.mediaState.playerState)));
    // A listener may open a modal box whose event loop runs later dispatches; the others must
    // still receive this event, so they get a copy rather than the live member.
    const UiEvent uiEvent = _uiEvent;
    _uiEventObserver.notify(uiEvent);
}

}  // namespace welmo
