/*
 * Drives the panel where a stream is prepared: clicks, dialogs and drops become calls to the media
 * control service or the cast controller, and the answers refill the widgets. A video path goes to
 * the service, whose callback leads through _showOpened to the text field and both track lists.
 * Row numbers in those lists carry meaning: the audio row is the stream id, subtitle row 0 means
 * none and row n stands for subtitle id n - 1, so rows must follow the order of the service's
 * sources. Device search runs in the background and comes back through the interface scheduler
 * before it touches a widget.
 */
#include "welmo/interface/qt5/viewModel/VideoSettingsViewModel.h"

#include "ui_VideoSettingsView.h"
#include "welmo/interface/qt5/viewModel/ViewBase.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include <QFileDialog>
#include <QFileInfo>
#include <QStringList>
#include <QStyle>

#include "welmo/Services.h"
#include "welmo/interface/qt5/Dialogs.h"
#include "welmo/interface/qt5/UiServices.h"
#include "welmo/interface/qt5/service/MediaControlService.h"
#include "welmo/interface/qt5/service/UiStateService.h"
#include "welmo/interface/qt5/viewModel/DeviceSettingsViewModel.h"
#include "welmo/media/casting/CastController.h"
#include "welmo/media/casting/CastException.h"
#include "welmo/media/processing/subtitles/SubtitlesSource.h"
#include "welmo/settings/Settings.h"

namespace welmo {

// Only declared in the header, so including that header does not pull in the form generated by
// uic.
class VideoSettingsViewModel::View : public ViewBase<QWidget, Ui_VideoSettingsView> {
public:
    using ViewBase::ViewBase;
};

namespace {

// Must stay the first row of the subtitle list, as _getSelectedSubtitlesId reads row 0 as no
// subtitles.
const QString NO_SUBTITLES = QStringLiteral("No Subtitles");

// Asked again for each dialog, so a directory changed in the settings counts from the next dialog
// on.
QString browseDir(Services& services) {
    return QString::fromStdString(services.settings.browseMediaDir().string());
}

// The extensions of the open dialog's filter for videos, and of the subtitle formats read.
const QStringList VIDEO_EXTENSIONS{"mp4", "mkv", "webm", "avi"};
const QStringList SUBTITLE_EXTENSIONS{"srt", "vtt", "ass", "ssa", "sub", "smi", "txt", "mpl", "sup", "idx"};

}  // namespace

DroppedFiles droppedFiles(const QList<QUrl>& urls) {
    DroppedFiles files;
    for (const QUrl& url : urls) {
        // A link dragged from a browser, for example, has no path on disk to open.
        if (!url.isLocalFile()) {
            continue;
        }
        const QString path = url.toLocalFile();
        // suffix() gives what follows the last dot, so "Movie.en.SRT" becomes "srt"; the extension
        // lists must therefore be in lower case and without dots.
        const QString extension = QFileInfo(path).suffix().toLower();
        if (VIDEO_EXTENSIONS.contains(extension)) {
            if (files.video.isEmpty()) {
                files.video = path;
            }
            files.videos << path;
        } else if (SUBTITLE_EXTENSIONS.contains(extension)) {
            files.subtitles << path;
        }
    }
    return files;
}

// The base is built first, so view() already returns the new View when _view is set; the cast only
// gives back its real type. The widget belongs to its Qt parent, not to this object.
VideoSettingsViewModel::VideoSettingsViewModel(QWidget* parent, UiServices& uiServices)
    : ViewModelBase(uiServices, new View(parent)), _view(static_cast<View*>(view())) {
    // The listener is registered under this object's address, the key by which the destructor
    // removes it.
    uiServices.uiEventObserver.registerListener(this, [this](const UiEvent& uiEvent) { _onUiEvent(uiEvent); });

    QStyle* style = _view->style();
    _view->buttonDeviceRefresh->setIcon(style->standardIcon(QStyle::SP_BrowserReload));
    _view->buttonVideoOpen->setIcon(style->standardIcon(QStyle::SP_DirOpenIcon));
    _view->buttonSubtitlesAdd->setIcon(style->standardIcon(QStyle::SP_DirOpenIcon));
    _view->buttonFolderOpen->setIcon(style->standardIcon(QStyle::SP_DirIcon));

    // With _view as the context the connections end with the view. The handlers use this object,
    // so it must exist as long as the buttons can be clicked.
    QObject::connect(_view->buttonDeviceRefresh, &QPushButton::clicked, _view, [this] { _signalDevicesRefresh(); });
    QObject::connect(_view->buttonVideoOpen, &QPushButton::clicked, _view, [this] { _signalVideoOpen(); });
    QObject::connect(_view->buttonFolderOpen, &QPushButton::clicked, _view, [this] { _signalFolderOpen(); });
    // A choice the viewer makes stays with the entry shown.
    QObject::connect(_view->comboBoxAudio, QOverload<int>::of(&QComboBox::activated), _view,
                     [this](int) { _signalTracksChosen(); });
    // The activated signal comes only from the user's choice, not from setCurrentIndex, so
    // refilling the lists does not write tracks back to the service.
    QObject::connect(_view->comboBoxSubtitles, QOverload<int>::of(&QComboBox::activated), _view,
                     [this](int) { _signalTracksChosen(); });
    QObject::connect(_view->buttonSubtitlesAdd, &QPushButton::clicked, _view, [this] { _signalSubtitlesAdd(); });
    QObject::connect(_view->buttonStream, &QPushButton::clicked, _view, [this] { _signalStream(); });
    // A dialog of the window, for the device chosen in the list.
    _deviceSettings = std::make_unique<DeviceSettingsViewModel>(parent, uiServices);
    QObject::connect(_view->buttonDeviceSettings, &QPushButton::clicked, _view,
                     [this] { _deviceSettings->show(_view->comboBoxDevice->currentText().toStdString()); });
    QObject::connect(_view->comboBoxDevice, &QComboBox::currentTextChanged, _view,
                     [this](const QString& name) { _view->buttonDeviceSettings->setEnabled(!name.isEmpty()); });
    // Starts disabled. Adding the remembered device further down changes the current text, which
    // runs the handler above and enables the button, so that connection has to be made first.
    _view->buttonDeviceSettings->setEnabled(false);
    // The new buttons come last in the panel's keyboard order, so that the designed order before
    // them stays as it was.
    QWidget::setTabOrder(_view->checkBoxPlayWhileConverting, _view->buttonFolderOpen);
    QWidget::setTabOrder(_view->buttonFolderOpen, _view->buttonDeviceSettings);
    // Set before toggled is connected, so restoring the stored value does not write it back to the
    // settings.
    _view->checkBoxPlayWhileConverting->setChecked(services().settings.playWhileConverting());
    QObject::connect(_view->checkBoxPlayWhileConverting, &QCheckBox::toggled, _view,
                     [this](bool on) { services().settings.setPlayWhileConverting(on); });

    _view->comboBoxSubtitles->addItem(NO_SUBTITLES);
    // The read-only field would take drops meant for the window.
    _view->lineEditVideo->setAcceptDrops(false);

    // The device of the last stream stands ready; "<< Stream >>" looks it up by name.
    const std::string lastDevice = services().settings.lastDeviceName();
    if (!lastDevice.empty()) {
        _view->comboBoxDevice->addItem(QString::fromStdString(lastDevice));
    }
}

// The registered lambda calls into this object and must not outlive it. The destructor stands here
// because the unique_ptr needs the complete DeviceSettingsViewModel to delete it.
VideoSettingsViewModel::~VideoSettingsViewModel() { uiServices().uiEventObserver.unregisterListener(this); }

// During a device search, for example, the panel stays visible but disabled; only streaming hides
// it.
void VideoSettingsViewModel::_onUiEvent(const UiEvent& uiEvent) {
    _view->setEnabled(uiEvent.state == UiState::Idle);
    _view->setVisible(uiEvent.state != UiState::Streaming);
    if (uiEvent.state == UiState::Streaming) {
        _rememberStreamDevice();
    }
}

// Takes the name from the cast state rather than from the list; when it is absent or empty, the
// stored name stays.
void VideoSettingsViewModel::_rememberStreamDevice() {
    // Every cast status while streaming comes as an event: write only when the device changed.
    const std::optional<DeviceName>& name = uiServices().uiStateService.castState().deviceName;
    Settings& settings = services().settings;
    if (name && !name->empty() && *name != settings.lastDeviceName()) {
        settings.setLastDeviceName(*name);
    }
}

// Moves the interface to DeviceSearch, which disables the panel. Both outcomes below must end in
// an Idle event, or the panel would stay disabled.
void VideoSettingsViewModel::_signalDevicesRefresh() {
    UiServices& ui = uiServices();
    Progress searching;
    searching.complete = false;
    ui.uiStateService.dispatch(UiEvent{UiState::DeviceSearch, searching});
    // Discovery can take its whole timeout, which would freeze the interface thread. Widgets and
    // dialogs are left to the scheduled tasks, which take copies of the error and the names
    // because these locals end with the job.
    ui.backgroundRunner.execute([this, &ui] {
        // A search that fails (no usable network, for one) is reported, not fatal.
        std::string error;
        std::vector<DeviceName> names;
        try {
            names = services().castController.searchDevices();
        } catch (const CastException& ex) {
            error = ex.what();
        } catch (const std::system_error& ex) {
            error = ex.what();
        }
        if (!error.empty()) {
            log()->error("Device search failed: {}", error);
            ui.interfaceScheduler.schedule([&ui, error] {
                dialogError(QString::fromStdString(error));
                ui.uiStateService.dispatch(UiEvent{UiState::Idle, {}}, true);
            });
            return;
        }
        ui.interfaceScheduler.schedule([this, names] { _onDevicesFound(names); });
    });
}

// Replaces the whole list, the remembered device included. If nothing was found the list stays
// empty, which disables the settings button and makes _signalStream refuse.
void VideoSettingsViewModel::_onDevicesFound(const std::vector<DeviceName>& deviceNames) {
    _view->comboBoxDevice->clear();
    for (const auto& name : deviceNames) {
        _view->comboBoxDevice->addItem(QString::fromStdString(name));
    }
    if (deviceNames.empty()) {
        dialogWarning(QStringLiteral("No devices could be found!"));
    }
    uiServices().uiStateService.dispatch(UiEvent{UiState::Idle, {}});
}

// One path opens as a single video, several become the queue, and a cancelled dialog returns an
// empty list and changes nothing.
void VideoSettingsViewModel::_signalVideoOpen() {
    const QStringList paths = QFileDialog::getOpenFileNames(_view, QStringLiteral("Open Video"), browseDir(services()),
                                                            QStringLiteral("Videos (*.mp4 *.mkv *.webm *.avi)"));
    if (paths.size() == 1) {
        openVideoFile(paths.front());
    } else if (!paths.isEmpty()) {
        openVideoFiles(paths);
    }
}

void VideoSettingsViewModel::_signalFolderOpen() {
    const QString folder = QFileDialog::getExistingDirectory(_view, QStringLiteral("Open Folder"), browseDir(services()));
    if (!folder.isEmpty()) {
        openVideoFiles({folder});
    }
}

// Hands the path to the service and finishes in its callback. An afterOpened that adds subtitles
// has to run after _showOpened, which clears the lists.
void VideoSettingsViewModel::openVideoFile(const QString& path, std::function<void()> afterOpened) {
    // The field names the video only once it has opened, together with its tracks.
    uiServices().mediaControlService.openVideo(
        path.toStdString(), [this, afterOpened = std::move(afterOpened)](const MetaData& metaData) {
            _showOpened(metaData);
            if (afterOpened) {
                afterOpened();
            }
        });
}

// Folders are passed on as they are, next to plain files. The callback keeps the same order as in
// openVideoFile: the lists first, then afterOpened.
void VideoSettingsViewModel::openVideoFiles(const QStringList& paths, std::function<void()> afterOpened) {
    std::vector<std::filesystem::path> files;
    for (const QString& path : paths) {
        files.emplace_back(path.toStdString());
    }
    uiServices().mediaControlService.openVideos(files, [this, afterOpened = std::move(afterOpened)](const MetaData& metaData) {
        _showOpened(metaData);
        if (afterOpened) {
            afterOpened();
        }
    });
}

// Rebuilds the field and both lists, as the rows of the entry shown before mean nothing for this
// one.
void VideoSettingsViewModel::openEntry(std::size_t index) {
    uiServices().mediaControlService.openEntry(index, [this](const MetaData& metaData) { _showOpened(metaData); });
}

// The order matters: _onVideoOpened clears the lists and adds the embedded tracks, subtitle files
// follow, and only then can the entry's tracks be selected, since their rows must exist.
void VideoSettingsViewModel::_showOpened(const MetaData& metaData) {
    const MediaControlService& service = uiServices().mediaControlService;
    _view->lineEditVideo->setText(QString::fromStdString(service.videoFilePath().string()));
    _onVideoOpened(metaData);
    // A subtitle file the entry takes by the rules is in the list after its embedded tracks.
    for (std::size_t i = metaData.subtitleStreamLangs.size(); i < service.subtitlesSourceList().size(); ++i) {
        // With two embedded tracks and one file, i starts at 2 and the file lands in row 3, after
        // "No Subtitles" and the two tracks.
        const auto* file = dynamic_cast<const SubtitlesFromFile*>(&service.subtitlesSourceList().at(i));
        if (file != nullptr) {
            _view->comboBoxSubtitles->addItem(QString::fromStdString(file->subtitlesFile().filename().string()));
        }
    }
    // Without stored tracks, the lists keep the first row that refilling selected.
    if (const auto& tracks = service.openedTracks()) {
        _view->comboBoxAudio->setCurrentIndex(static_cast<int>(tracks->audioStream));
        const auto subtitles = service.subtitlesIdOf(*tracks);
        // Subtitle id 2 selects row 3; no id selects row 0.
        _view->comboBoxSubtitles->setCurrentIndex(subtitles ? *subtitles + 1 : 0);
    }
}

// Sends both choices even if only one changed, so the service gets the pair as the panel shows it.
void VideoSettingsViewModel::_signalTracksChosen() {
    uiServices().mediaControlService.setEntryTracks(_getSelectedAudioStreamId(), _getSelectedSubtitlesId());
}

// The subtitle paths are captured by value because the callback may run after the drop's data is
// gone. Without a video they join the entry already shown. Each added file selects itself, so the
// last one ends up chosen.
void VideoSettingsViewModel::openDroppedFiles(const DroppedFiles& files) {
    auto addSubtitles = [this, subtitles = files.subtitles] {
        for (const QString& path : subtitles) {
            addSubtitlesFile(path);
        }
    };
    if (files.videos.size() > 1) {
        openVideoFiles(files.videos, addSubtitles);
    } else if (files.video.isEmpty()) {
        addSubtitles();
    } else {
        openVideoFile(files.video, addSubtitles);
    }
}

// Clears first, so that no row of the previous video shifts the ids. The n-th language becomes
// audio row n, or subtitle row n + 1 behind "No Subtitles", counting from 0.
void VideoSettingsViewModel::_onVideoOpened(const MetaData& metaData) {
    _view->comboBoxAudio->clear();
    for (const auto& lang : metaData.audioStreamLangs) {
        _view->comboBoxAudio->addItem(QString::fromStdString(lang));
    }
    _view->comboBoxSubtitles->clear();
    _view->comboBoxSubtitles->addItem(NO_SUBTITLES);
    for (const auto& lang : metaData.subtitleStreamLangs) {
        _view->comboBoxSubtitles->addItem(QString::fromStdString(lang));
    }
}

void VideoSettingsViewModel::_signalSubtitlesAdd() {
    const QString path =
        QFileDialog::getOpenFileName(_view, QStringLiteral("Open Subtitles"), browseDir(services()),
                                     QStringLiteral("Subtitles (*.srt *.sub *.ass *.ssa *.txt *.vtt *.sup *.idx)"));
    if (path.isEmpty()) {
        return;
    }
    addSubtitlesFile(path);
}

// Appends to the service's sources and to the list together, which keeps row n equal to id n - 1.
void VideoSettingsViewModel::addSubtitlesFile(const QString& path) {
    uiServices().mediaControlService.addSubtitles(path.toStdString());
    _view->comboBoxSubtitles->addItem(QFileInfo(path).fileName());
    _view->comboBoxSubtitles->setCurrentIndex(_view->comboBoxSubtitles->count() - 1);
    // Selecting the row in code does not fire activated, so the choice is reported by hand.
    _signalTracksChosen();
}

// Gathers both failures before warning, so the user sees them in one dialog. The field is filled
// only by _showOpened, so an empty one means that no video has opened.
void VideoSettingsViewModel::_signalStream() {
    QStringList failed;
    if (_view->comboBoxDevice->currentText().isEmpty()) {
        failed << QStringLiteral("No cast device has been selected!");
    }
    if (_view->lineEditVideo->text().isEmpty()) {
        failed << QStringLiteral("No video file has been selected!");
    }
    if (!failed.isEmpty()) {
        // The heading becomes the first element, so the join puts a line break and a dash before
        // each failure but none before the heading.
        failed.prepend(QStringLiteral("Could not start streaming! Preconditions that failed:"));
        dialogWarning(failed.join(QStringLiteral("\n - ")));
        return;
    }
    uiServices().mediaControlService.startStream(_view->comboBoxDevice->currentText().toStdString(),
                                                 _getSelectedAudioStreamId(), _getSelectedSubtitlesId());
}

// Gives -1 when the list is empty, as before a video is opened or when it has no audio.
int VideoSettingsViewModel::_getSelectedAudioStreamId() const { return _view->comboBoxAudio->currentIndex(); }

// Row 0 and the -1 of an empty selection both mean no subtitles; row 3 gives id 2.
std::optional<int> VideoSettingsViewModel::_getSelectedSubtitlesId() const {
    const int index = _view->comboBoxSubtitles->currentIndex();
    if (index <= 0) {
        return std::nullopt;
    }
    return index - 1;
}

}  // namespace welmo
