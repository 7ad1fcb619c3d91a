/*
 * Declares the Windows taskbar variant, which works through backend interfaces and so can be built
 * without Windows. It owns the backend, the tool bar and the taskbar button, and keeps plain
 * pointers to the parts inside them.
 */
#pragma once

#include <memory>
#include <vector>

#include "welmo/interface/qt5/service/UiEvent.h"
#include "welmo/interface/qt5/viewModel/taskbar/TaskbarViewModelBase.h"
#include "welmo/interface/qt5/viewModel/taskbar/win32/TaskbarBackend.h"
#include "welmo/media/casting/CastState.h"

namespace welmo {

// Progress on the taskbar button and playback buttons under the window's thumbnail.
class Win32TaskbarViewModel : public TaskbarViewModelBase {
public:
#if defined(_WIN32)
    Win32TaskbarViewModel(QWidget* parent, UiServices& uiServices)
        : Win32TaskbarViewModel(parent, uiServices, createWindowsTaskbarBackend()) {}
#endif
    // Takes over the backend, which must not be null because the constructor uses it at once.
    Win32TaskbarViewModel(QWidget* parent, UiServices& uiServices, std::unique_ptr<ITaskbarBackend> backend);

private:
    const CastMediaState& _mediaState() const;
    void _onUiEvent(const UiEvent& uiEvent);
    void _enableControls(bool enable);
    void _updateProgress(const UiEvent& uiEvent);
    void _displayProgress(int maximum, int value);
    void _signalButtonPlayOrPause();
    void _signalButtonStop();
    void _signalButtonSeekForward();
    void _signalButtonSeekBackward();

    // Declared before the objects it creates, so it is destroyed after them.
    std::unique_ptr<ITaskbarBackend> _backend;
    std::unique_ptr<IThumbnailToolBar> _taskbarToolbar;
    IThumbnailButton* _taskbarButtonPlayOrPause = nullptr;
    IThumbnailButton* _taskbarButtonStop = nullptr;
    IThumbnailButton* _taskbarButtonSeekForward = nullptr;
    IThumbnailButton* _taskbarButtonSeekBackward = nullptr;
    // The same four buttons as above, in creation order rather than display order.
    std::vector<IThumbnailButton*> _mediaControls;
    std::unique_ptr<ITaskbarButton> _taskbarIcon;
    // Belongs to _taskbarIcon and must not be deleted here.
    ITaskbarProgress* _taskbarProgress = nullptr;
};

}  // namespace welmo
