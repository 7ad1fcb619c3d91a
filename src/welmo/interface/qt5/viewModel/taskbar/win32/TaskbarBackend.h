#pragma once

#include <functional>
#include <memory>

#include <QIcon>
#include <QString>
#include <QWidget>

namespace welmo {

// What the Windows variant uses of the taskbar: the button's progress indicator and the tool bar
// of buttons under the window's thumbnail. The Windows binding implements it with Qt's Windows
// Extras; tests use a recording stand-in.

class ITaskbarProgress {
public:
    virtual ~ITaskbarProgress() = default;
    virtual void setRange(int minimum, int maximum) = 0;
    virtual void setValue(int value) = 0;
    virtual void setVisible(bool visible) = 0;
};

class ITaskbarButton {
public:
    virtual ~ITaskbarButton() = default;
    virtual ITaskbarProgress& progress() = 0;
};

class IThumbnailButton {
public:
    virtual ~IThumbnailButton() = default;
    virtual void setToolTip(const QString& toolTip) = 0;
    virtual void setIcon(const QIcon& icon) = 0;
    virtual void setEnabled(bool enabled) = 0;
    virtual void onClicked(std::function<void()> handler) = 0;
};

class IThumbnailToolBar {
public:
    virtual ~IThumbnailToolBar() = default;
    // A button that belongs to the tool bar; shown once added.
    virtual IThumbnailButton& createButton() = 0;
    virtual void addButton(IThumbnailButton& button) = 0;
};

class ITaskbarBackend {
public:
    virtual ~ITaskbarBackend() = default;
    // Both are bound to the window's native handle.
    virtual std::unique_ptr<IThumbnailToolBar> createThumbnailToolBar(QWidget* window) = 0;
    virtual std::unique_ptr<ITaskbarButton> createTaskbarButton(QWidget* window) = 0;
};

#if defined(_WIN32)
std::unique_ptr<ITaskbarBackend> createWindowsTaskbarBackend();
#endif

}  // namespace welmo
