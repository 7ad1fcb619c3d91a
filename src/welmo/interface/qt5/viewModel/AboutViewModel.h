#pragma once

#include <QDialog>

#include "welmo/interface/qt5/viewModel/ViewModelBase.h"

namespace welmo {

// The application's identity: logo, name, version, description, author and contact. Built once,
// hidden, and shown from the main window's menu; closing it only hides it.
class AboutViewModel : public ViewModelBase {
public:
    // The form's widget; its generated widgets are reached by object name from outside.
    class View;

    static constexpr int LOGO_SIZE = 128;

    AboutViewModel(QWidget* parent, UiServices& uiServices);


private:
    View* _view;
};

}  // namespace welmo
