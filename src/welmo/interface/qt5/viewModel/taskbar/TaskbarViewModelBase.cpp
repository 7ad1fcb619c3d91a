/*
 * Ends, on destruction, the event listening that a derived class began.
 */
#include "welmo/interface/qt5/viewModel/taskbar/TaskbarViewModelBase.h"

#include "welmo/interface/qt5/UiServices.h"

namespace welmo {

TaskbarViewModelBase::~TaskbarViewModelBase() { uiServices().uiEventObserver.unregisterListener(this); }

}  // namespace welmo
