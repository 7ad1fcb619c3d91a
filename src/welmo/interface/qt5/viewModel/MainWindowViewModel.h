#pragma once

#include <memory>

#include <QMainWindow>
#include <QObject>

#include "welmo/interface/qt5/viewModel/ViewModelBase.h"

namespace welmo {

class AboutViewModel;
class MediaControlViewModel;
class QueueViewModel;
class StatusBarViewModel;
class SubtitleStyleViewModel;
class TaskbarViewModelBase;
class VideoSettingsViewModel;
class VideoPreviewViewModel;

// The application's one main window, with its menu, and the panels it places in its two areas:
// the preview area, which takes all spare height, with the queue beside it, and the controls area
// below them.
class MainWindowViewModel : public ViewModelBase {
public:
    // The form's widget; its generated widgets are reached by object name from outside.
    class View;

    explicit MainWindowViewModel(UiServices& uiServices);
    ~MainWindowViewModel();

    AboutViewModel& aboutViewModel() const { return *_aboutViewModel; }
    SubtitleStyleViewModel& subtitleStyleViewModel() const { return *_subtitleStyleViewModel; }
    VideoSettingsViewModel& videoSettingsViewModel() const { return *_videoSettingsViewModel; }
    StatusBarViewModel& statusBarViewModel() const { return *_statusBarViewModel; }
    VideoPreviewViewModel& videoPreviewViewModel() const { return *_videoPreviewViewModel; }
    MediaControlViewModel& mediaControlViewModel() const { return *_mediaControlViewModel; }
    QueueViewModel& queueViewModel() const { return *_queueViewModel; }

private:
    class DropFilter;

    // "Receiver audio": the audio the receiver is sent, kept in the settings.
    void _addReceiverAudioMenu();
    void _addControlsViewModel(const ViewModelBase& viewModel);
    // Files dropped on the window open as the video settings panel's buttons open them, while idle.
    bool _onDropEvent(QEvent* event);

    // Declared first so that it is destroyed last: the panels' views are its children.
    std::unique_ptr<View> _mainWindow;
    std::unique_ptr<TaskbarViewModelBase> _taskbarViewModel;
    std::unique_ptr<AboutViewModel> _aboutViewModel;
    std::unique_ptr<SubtitleStyleViewModel> _subtitleStyleViewModel;
    std::unique_ptr<VideoPreviewViewModel> _videoPreviewViewModel;
    std::unique_ptr<MediaControlViewModel> _mediaControlViewModel;
    std::unique_ptr<VideoSettingsViewModel> _videoSettingsViewModel;
    std::unique_ptr<StatusBarViewModel> _statusBarViewModel;
    std::unique_ptr<QueueViewModel> _queueViewModel;
    std::unique_ptr<DropFilter> _dropFilter;
};

}  // namespace welmo
