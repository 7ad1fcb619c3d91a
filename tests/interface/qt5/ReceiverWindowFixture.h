#pragma once

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "InterfaceFixture.h"
#include "support/fakecast/FakeCastReceiver.h"
#include "support/fakecast/FakeMdnsResponder.h"
#include "welmo/interface/qt5/service/UiStateService.h"
#include "welmo/interface/qt5/viewModel/MainWindowViewModel.h"
#include "welmo/media/casting/CastController.h"

namespace welmo::test {

// The window with the real services and a fake receiver announced on loopback, which its
// searches find.
class ReceiverWindowTest : public InterfaceTest {
protected:
    void TearDown() override {
        services().castController.disconnect();
        mainWindow.reset();
        InterfaceTest::TearDown();
        responder.reset();
        receiver.reset();
    }

    // A receiver (replacing the one before) and the responder that announces it. It does not
    // fetch: the media server listens on the LAN address, and the traffic stays on loopback.
    void announce(fakecast::FakeCastReceiver::Options options) {
        using namespace std::chrono_literals;
        options.fetchMedia = false;
        receiver = std::make_unique<fakecast::FakeCastReceiver>(options);
        responder = std::make_unique<fakecast::FakeMdnsResponder>(fakecast::FakeMdnsResponder::Options{});
        responder->addDevice(fakecast::announcementOf(*receiver));
        services().castController.setDiscoveryOptions(responder->discoveryOptions(1500ms));
    }

    template <typename T>
    T* child(const char* name) { return test::child<T>(mainWindow->view(), name); }
    UiState state() { return uiServices().uiStateService.uiEvent().state; }

    std::unique_ptr<MainWindowViewModel> mainWindow;
    std::unique_ptr<fakecast::FakeCastReceiver> receiver;
    std::unique_ptr<fakecast::FakeMdnsResponder> responder;
};

}  // namespace welmo::test
