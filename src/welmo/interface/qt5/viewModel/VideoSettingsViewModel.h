#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include "welmo/interface/qt5/service/UiEvent.h"
#include "welmo/interface/qt5/viewModel/ViewModelBase.h"
#include "welmo/media/casting/CastState.h"
#include "welmo/media/processing/MetaData.h"
#include "welmo/utils/Loggable.h"

namespace welmo {

class DeviceSettingsViewModel;

// The files of a drop that the panel takes: the videos (the first is the one opened, several form
// the queue) and every subtitle file, in drop order. Only local files count, told apart by their
// extension.
struct DroppedFiles {
    QString video;
    QStringList videos;
    QStringList subtitles;

    bool empty() const { return video.isEmpty() && subtitles.isEmpty(); }
};

DroppedFiles droppedFiles(const QList<QUrl>& urls);

// Where the user prepares a stream: device search and choice, the video, its audio track and a
// subtitle track, and the stream button; beside the device list, the chosen device's settings.
// Usable only while idle; hidden while streaming.
class VideoSettingsViewModel : public ViewModelBase, public Loggable {
public:
    // The form's widget; its generated widgets are reached by object name from outside.
    class View;

    VideoSettingsViewModel(QWidget* parent, UiServices& uiServices);
    ~VideoSettingsViewModel() override;

    // What the open and add buttons do once their dialog has given a path.
    void openVideoFile(const QString& path, std::function<void()> afterOpened = {});
    // Several files or folders: the queue, its first entry shown.
    void openVideoFiles(const QStringList& paths, std::function<void()> afterOpened = {});
    // The queue's entry, with the tracks it will take.
    void openEntry(std::size_t index);
    void addSubtitlesFile(const QString& path);
    // The video first; the subtitle files once it is open, since opening it empties the list.
    void openDroppedFiles(const DroppedFiles& files);

private:
    void _onUiEvent(const UiEvent& uiEvent);

    void _signalDevicesRefresh();
    void _signalVideoOpen();
    void _signalFolderOpen();
    void _signalTracksChosen();
    void _signalSubtitlesAdd();
    void _signalStream();

    void _onDevicesFound(const std::vector<DeviceName>& deviceNames);
    void _onVideoOpened(const MetaData& metaData);
    // The field and the tracks of the video the service opened.
    void _showOpened(const MetaData& metaData);
    void _rememberStreamDevice();
    int _getSelectedAudioStreamId() const;
    std::optional<int> _getSelectedSubtitlesId() const;

    View* _view;
    std::unique_ptr<DeviceSettingsViewModel> _deviceSettings;
};

}  // namespace welmo
