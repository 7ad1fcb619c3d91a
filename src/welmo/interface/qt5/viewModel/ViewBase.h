#pragma once

#include <QWidget>

namespace welmo {

// Base of every view: a Qt widget class combined with the layout class that uic generated from
// its form. The layout is built on the widget itself and the widget is shown at once; a view that
// must start hidden is hidden by its view model right after construction.
template <typename Widget, typename Layout>
class ViewBase : public Widget, public Layout {
public:
    explicit ViewBase(QWidget* parent = nullptr) : Widget(parent) {
        this->setupUi(this);
        this->show();
    }

    ViewBase(const ViewBase&) = delete;
    ViewBase& operator=(const ViewBase&) = delete;
};

}  // namespace welmo
