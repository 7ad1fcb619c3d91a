#pragma once

#include <QWidget>

#include "welmo/interface/qt5/viewModel/ViewModelBase.h"

namespace welmo {

// Progress on the application's task bar or launcher entry. The base shows nothing; it serves
// systems that have neither.
class TaskbarViewModelBase : public ViewModelBase {
public:
    TaskbarViewModelBase(QWidget* parent, UiServices& uiServices) : ViewModelBase(uiServices, nullptr), _parent(parent) {}
    // Stops the interface events of a variant that listens to them.
    virtual ~TaskbarViewModelBase();

protected:
    QWidget* _parent;
};

}  // namespace welmo
