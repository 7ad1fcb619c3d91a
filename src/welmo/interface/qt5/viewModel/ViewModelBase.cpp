/*
 * Defined out of line because the header only forward-declares UiServices.
 */
#include "welmo/interface/qt5/viewModel/ViewModelBase.h"

#include "welmo/interface/qt5/UiServices.h"

namespace welmo {

Services& ViewModelBase::services() const { return _uiServices.services; }

}  // namespace welmo
