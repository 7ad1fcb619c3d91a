#pragma once

#include <string>
#include <string_view>

#include "welmo/interface/qt5/service/UiEvent.h"
#include "welmo/media/casting/CastEventObserver.h"
#include "welmo/media/casting/CastState.h"
#include "welmo/utils/Loggable.h"

namespace welmo {

class InterfaceScheduler;

// The interface's state machine: the current interface event and the interface's own copy of the
// latest cast state. Every dispatch and every cast event ends in one log line and one notification
// of the interface listeners, on the interface thread.
class UiStateService : public Loggable {
public:
    UiStateService(InterfaceScheduler& interfaceScheduler, UiEventObserver& uiEventObserver,
                   CastEventObserver& castEventObserver);
    ~UiStateService() override;

    UiStateService(const UiStateService&) = delete;
    UiStateService& operator=(const UiStateService&) = delete;

    // Interface thread only.
    const UiEvent& uiEvent() const { return _uiEvent; }
    const CastState& castState() const { return _castState; }
    // Where the events go.
    UiEventObserver& uiEventObserver() const { return _uiEventObserver; }

    // Makes the event current and notifies the listeners. Asynchronous (from any thread): through
    // the interface scheduler. Synchronous: at once, and only on the interface thread.
    void dispatch(UiEvent uiEvent, bool synchronous = false);

private:
    void _onCastEvent(const CastState& castState);
    void _setEvent(UiEvent uiEvent);
    void _updateUiState();
    void _dispatch();

    InterfaceScheduler& _interfaceScheduler;
    UiEventObserver& _uiEventObserver;
    CastEventObserver& _castEventObserver;
    UiEvent _uiEvent;
    CastState _castState;
};

}  // namespace welmo
