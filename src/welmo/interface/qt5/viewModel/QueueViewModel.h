#pragma once

#include <QObject>
#include <QWidget>

#include "welmo/interface/qt5/service/UiEvent.h"
#include "welmo/interface/qt5/viewModel/ViewModelBase.h"

namespace welmo {

class VideoSettingsViewModel;

// The queue beside the preview: its entries, the one playing marked, moved and removed while the
// window is idle, where choosing one shows it in the video settings. Shown only for a queue of
// more than one entry. "Play the next file" is kept in the settings.
class QueueViewModel : public ViewModelBase {
public:
    // The form's widget; its generated widgets are reached by object name from outside.
    class View;

    QueueViewModel(QWidget* parent, UiServices& uiServices, VideoSettingsViewModel& videoSettingsViewModel);
    ~QueueViewModel();

private:
    void _onUiEvent(const UiEvent& uiEvent);
    // The list drawn again from the queue.
    void _refresh();
    void _onRowChosen(int row);
    void _move(int by);
    void _remove();

    View* _view;
    // The receiver of every connection: the view belongs to the main window and may outlive this
    // object, whose handlers then must not run.
    QObject _signalContext;
    VideoSettingsViewModel& _videoSettingsViewModel;
    bool _refreshing = false;
    bool _idle = true;
};

}  // namespace welmo
