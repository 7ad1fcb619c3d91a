#pragma once

#include <QWidget>

namespace welmo {

struct Services;
struct UiServices;

// Base of every view model: the interface registry and the view, which the main window places
// by this reference. Neither is owned here.
class ViewModelBase {
public:
    ViewModelBase(UiServices& uiServices, QWidget* view) : _uiServices(uiServices), _view(view) {}

    ViewModelBase(const ViewModelBase&) = delete;
    ViewModelBase& operator=(const ViewModelBase&) = delete;

    Services& services() const;
    UiServices& uiServices() const { return _uiServices; }
    QWidget* view() const { return _view; }

protected:
    ~ViewModelBase() = default;

private:
    UiServices& _uiServices;
    QWidget* _view;
};

}  // namespace welmo
