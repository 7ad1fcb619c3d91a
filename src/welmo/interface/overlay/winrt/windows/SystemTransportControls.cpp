// Windows only: the system media transport controls through C++/WinRT.
#include <winrt/Windows.Foundation.h>
#include <winrt/Windows.Media.h>
#include <winrt/Windows.Media.Playback.h>
#include <winrt/Windows.Storage.h>
#include <winrt/Windows.Storage.Streams.h>

#include "welmo/interface/overlay/winrt/TransportControls.h"

namespace welmo {
namespace {

namespace wm = winrt::Windows::Media;
namespace wf = winrt::Windows::Foundation;

// Maps name by name rather than casting the number, so the order of our enumerators need not match
// the system's; a value outside them gives Closed.
wm::MediaPlaybackStatus toSystem(MediaPlaybackStatus status) {
    switch (status) {
        case MediaPlaybackStatus::Closed: return wm::MediaPlaybackStatus::Closed;
        case MediaPlaybackStatus::Changing: return wm::MediaPlaybackStatus::Changing;
        case MediaPlaybackStatus::Stopped: return wm::MediaPlaybackStatus::Stopped;
        case MediaPlaybackStatus::Playing: return wm::MediaPlaybackStatus::Playing;
        case MediaPlaybackStatus::Paused: return wm::MediaPlaybackStatus::Paused;
    }
    return wm::MediaPlaybackStatus::Closed;
}

// A TimeSpan counts ticks of 100 nanoseconds: 1,500 ms becomes 15,000,000 ticks. Anything finer
// than a millisecond is lost on the way.
wf::TimeSpan toTimeSpan(const TimeUnit& value) {
    return std::chrono::duration_cast<wf::TimeSpan>(std::chrono::milliseconds(Milliseconds(value).value()));
}

// Forwards to a SystemMediaTransportControls object borrowed from a private MediaPlayer, which is
// given nothing to play. Errors from the Windows Runtime reach the caller as winrt::hresult_error
// exceptions, since nothing here catches them.
class SystemTransportControls final : public ITransportControls {
public:
    SystemTransportControls() {
        // The player only lends us its controls; its own command handling stays off.
        _player.CommandManager().IsEnabled(false);
        _controls = _player.SystemMediaTransportControls();
    }

    void setEnabled(bool enabled) override { _controls.IsEnabled(enabled); }
    void setPlayEnabled(bool enabled) override { _controls.IsPlayEnabled(enabled); }
    void setPauseEnabled(bool enabled) override { _controls.IsPauseEnabled(enabled); }
    void setStopEnabled(bool enabled) override { _controls.IsStopEnabled(enabled); }

    void updateDisplay(const TransportDisplay& display) override {
        auto updater = _controls.DisplayUpdater();
        // The type comes first because VideoProperties may only be used while the updater is set
        // to Video.
        updater.Type(wm::MediaPlaybackType::Video);
        updater.VideoProperties().Title(winrt::to_hstring(display.title));
        updater.VideoProperties().Subtitle(winrt::to_hstring(display.subtitle));
        if (display.thumbnail.source == TransportThumbnail::Source::Uri) {
            updater.Thumbnail(winrt::Windows::Storage::Streams::RandomAccessStreamReference::CreateFromUri(
                wf::Uri(winrt::to_hstring(display.thumbnail.location))));
        } else {
            // The get() call blocks the calling thread until the file is resolved; if that fails
            // it throws, and the Update below is not reached.
            auto file = winrt::Windows::Storage::StorageFile::GetFileFromPathAsync(
                            winrt::to_hstring(display.thumbnail.location))
                            .get();
            updater.Thumbnail(winrt::Windows::Storage::Streams::RandomAccessStreamReference::CreateFromFile(file));
        }
        // The updater only collects the changes above; the system shows them once Update is
        // called.
        updater.Update();
    }

    void updateTimeline(const TransportTimeline& timeline) override {
        // The five times are handed over together in one object, so a new position does not go out
        // with an old duration.
        wm::SystemMediaTransportControlsTimelineProperties properties;
        properties.StartTime(toTimeSpan(timeline.startTime));
        properties.MinSeekTime(toTimeSpan(timeline.minSeekTime));
        properties.Position(toTimeSpan(timeline.position));
        properties.MaxSeekTime(toTimeSpan(timeline.maxSeekTime));
        properties.EndTime(toTimeSpan(timeline.endTime));
        _controls.UpdateTimelineProperties(properties);
    }

    void setPlaybackStatus(MediaPlaybackStatus status) override { _controls.PlaybackStatus(toSystem(status)); }

    void onButtonPressed(ButtonHandler handler) override {
        _controls.ButtonPressed([handler](auto const&, wm::SystemMediaTransportControlsButtonPressedEventArgs const& args) {
            // The cast relies on TransportButton listing the buttons in the system's order: Next
            // is 6 on both sides. Reordering our enum would silently turn one button into another.
            handler(static_cast<TransportButton>(static_cast<int>(args.Button())));
        });
    }

    void onPlaybackPositionChangeRequested(PositionHandler handler) override {
        _controls.PlaybackPositionChangeRequested(
            [handler](auto const&, wm::PlaybackPositionChangeRequestedEventArgs const& args) {
                // The request arrives in 100-nanosecond ticks and is cut to whole milliseconds:
                // 12,345,678 ticks become 1,234 ms.
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(args.RequestedPlaybackPosition());
                handler(Milliseconds(static_cast<long long>(ms.count())));
            });
    }

private:
    wm::Playback::MediaPlayer _player;
    // Starts empty, because the object comes from the player in the constructor body. Declared
    // after the player, so it is released first.
    wm::SystemMediaTransportControls _controls{nullptr};
};

}  // namespace

std::unique_ptr<ITransportControls> createSystemTransportControls() {
    return std::make_unique<SystemTransportControls>();
}

}  // namespace welmo
