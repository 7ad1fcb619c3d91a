#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/Process.h"

namespace welmo::test {

// A virtual X server (Xvfb) for one test, and the X clients a user's hands are: xdotool runs
// with the same `launcher` prefix (e.g. "ip netns exec NS"), so it reaches the server the
// application reaches.
class VirtualDisplay {
public:
    explicit VirtualDisplay(std::vector<std::string> launcher = {}, std::string screen = "1024x768x24");
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // ":N", empty when the server did not start.
    const std::string& display() const { return _display; }
    bool ok() const { return !_display.empty(); }

    // Runs xdotool with these arguments on this display; its result (bounded by `limit`).
    ProcessResult xdotool(std::vector<std::string> args,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // The first visible window whose title is exactly `title`, polled until `limit` passes.
    std::optional<std::string> waitForWindow(const std::string& title, std::chrono::milliseconds limit) const;
    // Whether a visible window titled exactly `title` exists now.
    bool hasWindow(const std::string& title) const;

    // Gives `window` the keyboard focus (no window manager runs, so focus is set directly).
    bool focus(const std::string& window) const;
    // Keys (xdotool key names, e.g. "Tab", "Return", "alt+s") sent to the focused window.
    bool key(const std::vector<std::string>& keys) const;
    // Text typed into the focused widget.
    bool type(const std::string& text) const;

private:
    std::vector<std::string> _launcher;
    std::unique_ptr<Process> _server;
    std::string _display;
};

}  // namespace welmo::test
