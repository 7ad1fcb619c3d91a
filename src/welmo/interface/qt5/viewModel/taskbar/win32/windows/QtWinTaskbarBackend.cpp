// Windows only: the taskbar through Qt's Windows Extras.
#include <QWinTaskbarButton>
#include <QWinTaskbarProgress>
#include <QWinThumbnailToolBar>
#include <QWinThumbnailToolButton>
#include <QWindow>

#include <deque>

#include "welmo/interface/qt5/viewModel/taskbar/win32/TaskbarBackend.h"

namespace welmo {
namespace {

// Wraps Qt's Windows Extras objects behind the taskbar interfaces, so callers hold interface types
// and Qt's own classes stay in here. The backend builds a taskbar button or a thumbnail toolbar
// for a widget; both bind to its native window on construction and pass calls straight on. The
// wrappers hold plain pointers to Qt objects whose parent is the window or the toolbar, so they
// must not be used once the window is gone.
class Progress final : public ITaskbarProgress {
public:
    explicit Progress(QWinTaskbarProgress* progress) : _progress(progress) {}
    void setRange(int minimum, int maximum) override { _progress->setRange(minimum, maximum); }
    void setValue(int value) override { _progress->setValue(value); }
    void setVisible(bool visible) override { _progress->setVisible(visible); }

private:
    QWinTaskbarProgress* _progress;
};

class TaskbarButton final : public ITaskbarButton {
public:
    explicit TaskbarButton(QWidget* window) : _button(new QWinTaskbarButton(window)) {
        // windowHandle() is null until the widget has a native window, so the widget needs one
        // before this runs.
        _button->setWindow(window->windowHandle());
        _progress = std::make_unique<Progress>(_button->progress());
    }
    ITaskbarProgress& progress() override { return *_progress; }

private:
    QWinTaskbarButton* _button;  // owned by the window
    std::unique_ptr<Progress> _progress;
};

class ThumbnailButton final : public IThumbnailButton {
public:
    explicit ThumbnailButton(QWinThumbnailToolBar* toolBar) : _button(new QWinThumbnailToolButton(toolBar)) {}
    void setToolTip(const QString& toolTip) override { _button->setToolTip(toolTip); }
    void setIcon(const QIcon& icon) override { _button->setIcon(icon); }
    void setEnabled(bool enabled) override { _button->setEnabled(enabled); }
    void onClicked(std::function<void()> handler) override {
        // The button is also the context object, so the connection ends with it. connect adds:
        // after a second call, a click runs both handlers.
        QObject::connect(_button, &QWinThumbnailToolButton::clicked, _button, std::move(handler));
    }
    QWinThumbnailToolButton* button() const { return _button; }

private:
    QWinThumbnailToolButton* _button;
};

class ThumbnailToolBar final : public IThumbnailToolBar {
public:
    explicit ThumbnailToolBar(QWidget* window) : _toolBar(new QWinThumbnailToolBar(window)) {
        _toolBar->setWindow(window->windowHandle());
    }
    // A deque keeps references to its elements valid when emplace_back grows it; a vector would
    // move them and leave callers with dangling references.
    IThumbnailButton& createButton() override { return _buttons.emplace_back(_toolBar); }
    void addButton(IThumbnailButton& button) override {
        // The cast is unchecked: the button must come from a createButton of this backend.
        _toolBar->addButton(static_cast<ThumbnailButton&>(button).button());
    }

private:
    QWinThumbnailToolBar* _toolBar;  // owned by the window
    std::deque<ThumbnailButton> _buttons;
};

class QtWinTaskbarBackend final : public ITaskbarBackend {
public:
    std::unique_ptr<IThumbnailToolBar> createThumbnailToolBar(QWidget* window) override {
        return std::make_unique<ThumbnailToolBar>(window);
    }
    std::unique_ptr<ITaskbarButton> createTaskbarButton(QWidget* window) override {
        return std::make_unique<TaskbarButton>(window);
    }
};

}  // namespace

std::unique_ptr<ITaskbarBackend> createWindowsTaskbarBackend() { return std::make_unique<QtWinTaskbarBackend>(); }

}  // namespace welmo
