#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "welmo/interface/qt5/service/UiEvent.h"
#include "welmo/interface/qt5/viewModel/ViewModelBase.h"
#include "welmo/media/casting/CastState.h"
#include "welmo/media/processing/MetaData.h"
#include "welmo/utils/Loggable.h"

namespace welmo {

// Where the user prepares a stream: device search and choice, the video, its audio track and a
// subtitle track, and the stream button. Usable only while idle; hidden while streaming.
class VideoSettingsViewModel : public ViewModelBase, public Loggable {
public:
    // The form's widget; its generated widgets are reached by object name from outside.
    class View;

    VideoSettingsViewModel(QWidget* parent, UiServices& uiServices);
    ~VideoSettingsViewModel() override;


private:
    void _onUiEvent(const UiEvent& uiEvent);

    void _signalDevicesRefresh();
    void _signalVideoOpen();
    void _signalSubtitlesAdd();
    void _signalStream();

    void _onDevicesFound(const std::vector<DeviceName>& deviceNames);
    void _onVideoOpened(const MetaData& metaData);
    int _getSelectedAudioStreamId() const;
    std::optional<int> _getSelectedSubtitlesId() const;

    View* _view;
};

}  // namespace welmo
