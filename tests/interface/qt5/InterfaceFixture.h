#pragma once

#include <array>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <QtWidgets>

#include <gtest/gtest.h>

#include "support/MediaFixtures.h"
#include "support/qt/QtTestApp.h"
#include "welmo/Services.h"
#include "welmo/interface/qt5/UiServices.h"

namespace welmo::test {

// The widget of that class and object name inside `view`; a missing one fails the test.
template <typename T>
T* child(QObject* view, const char* name) {
    T* found = view->findChild<T*>(QString::fromLatin1(name));
    if (found == nullptr) {
        throw std::runtime_error(std::string("no ") + T::staticMetaObject.className() + " named " + name);
    }
    return found;
}

// The real application and interface services, with a home and a temporary folder of the test's
// own, so that the settings, the resume positions, the run folder and the single-instance lock
// stay out of the way of other test processes.
class InterfaceTest : public QtTest {
protected:
    void SetUp() override {
        QtTest::SetUp();
        _savedEnv = {saved("HOME"), saved("TMPDIR"), saved("XDG_STATE_HOME"), saved("DBUS_SYSTEM_BUS_ADDRESS")};
        clipCacheDir();  // fixed now, in the real temporary folder, shared with other test processes
        _root = std::make_unique<TempDir>();
        std::filesystem::create_directories(_root->path() / "home");
        std::filesystem::create_directories(_root->path() / "tmp");
        ::setenv("HOME", (_root->path() / "home").c_str(), 1);
        ::setenv("TMPDIR", (_root->path() / "tmp").c_str(), 1);
        // The resume positions, under the home folder of the test.
        ::unsetenv("XDG_STATE_HOME");
        // No login manager takes the sleep inhibitor of a stream, unless a test brings its own.
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
        _services = std::make_unique<Services>();
        _uiServices = std::make_unique<UiServices>(*_services);
    }

    void TearDown() override {
        _uiServices.reset();
        _services.reset();
        restore("HOME", _savedEnv[0]);
        restore("TMPDIR", _savedEnv[1]);
        restore("XDG_STATE_HOME", _savedEnv[2]);
        restore("DBUS_SYSTEM_BUS_ADDRESS", _savedEnv[3]);
        _root.reset();
    }

    // The next run of the application: the services built again on the same home and temporary
    // folders. Whatever used the old ones must be gone first.
    void restartServices() {
        _uiServices.reset();
        _services.reset();
        _services = std::make_unique<Services>();
        _uiServices = std::make_unique<UiServices>(*_services);
    }

    Services& services() { return *_services; }
    UiServices& uiServices() { return *_uiServices; }
    const std::filesystem::path& root() const { return _root->path(); }

private:
    static std::optional<std::string> saved(const char* name) {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }
    static void restore(const char* name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }

    std::array<std::optional<std::string>, 4> _savedEnv;
    std::unique_ptr<TempDir> _root;
    std::unique_ptr<Services> _services;
    std::unique_ptr<UiServices> _uiServices;
};

}  // namespace welmo::test
