#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "welmo/cli/Commands.h"
#include "welmo/media/processing/CancelEvent.h"
#include "welmo/media/processing/MediaProcessingService.h"
#include "welmo/media/processing/MetaData.h"
#include "welmo/media/processing/Transcoder.h"
#include "welmo/utils/Paths.h"

namespace welmo::cli {

namespace {

namespace fs = std::filesystem;

struct TranscodeOptions {
    std::string file;
    std::string output;
    std::string container;
    int audio = 0;
};

// The run's cancel event, set by Ctrl-C. Setting it is one lock-free atomic store.
CancelEvent* g_cancelEvent = nullptr;
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void onInterrupt(int) {
    if (g_cancelEvent != nullptr) {
        g_cancelEvent->set();
    }
}

class InterruptCancels {
public:
    explicit InterruptCancels(CancelEvent& event) {
        g_cancelEvent = &event;
        struct sigaction action {};
        action.sa_handler = onInterrupt;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &_previous);
    }
    ~InterruptCancels() {
        sigaction(SIGINT, &_previous, nullptr);
        g_cancelEvent = nullptr;
    }

private:
    struct sigaction _previous {};
};

// "[##########..........]  50%  0:12 left" on one terminal line.
class ProgressBar {
public:
    ProgressBar() : _enabled(::isatty(STDERR_FILENO) == 1), _start(std::chrono::steady_clock::now()) {}

    void show(int percentage, bool complete) {
        if (!_enabled) {
            return;
        }
        constexpr int WIDTH = 30;
        int filled = percentage * WIDTH / 100;
        std::string bar(filled, '#');
        bar.append(WIDTH - filled, '.');
        std::string eta = "--:--";
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count();
        if (complete) {
            eta = "0:00";
        } else if (percentage > 0) {
            auto left = static_cast<long>(elapsed * (100 - percentage) / percentage);
            char text[32];
            std::snprintf(text, sizeof text, "%ld:%02ld", left / 60, left % 60);
            eta = text;
        }
        std::fprintf(stderr, "\r[%s] %3d%%  %s left ", bar.c_str(), percentage, eta.c_str());
        if (complete) {
            std::fputc('\n', stderr);
        }
        std::fflush(stderr);
        _shown = !complete;
    }

    // Ends a line left open by a cancelled or failed run.
    void finish() {
        if (_enabled && _shown) {
            std::fputc('\n', stderr);
            _shown = false;
        }
    }

private:
    bool _enabled;
    bool _shown = false;
    std::chrono::steady_clock::time_point _start;
};

bool sameFile(const fs::path& a, const fs::path& b) {
    std::error_code error;
    if (fs::exists(b, error)) {
        return fs::equivalent(a, b, error);
    }
    return fs::weakly_canonical(a, error) == fs::weakly_canonical(b, error);
}

int transcode(TranscodeOptions options) {
    fs::path output = options.output;
    if (!options.container.empty()) {
        std::string extension = fileExtension(output);
        if (extension.empty()) {
            output += "." + options.container;
        } else if (extension != options.container) {
            std::cerr << "welmo-cli transcode: the extension of " << options.output << " does not match --container "
                      << options.container << std::endl;
            return EXIT_USAGE;
        }
    }
    if (sameFile(options.file, output)) {
        std::cerr << "welmo-cli transcode: the output would replace the input " << options.file << std::endl;
        return EXIT_USAGE;
    }
    ProgressBar progress;
    try {
        auto cancelEvent = std::make_shared<CancelEvent>();
        Transcoder transcoder({options.file,
                               {0, options.audio},
                               {MediaProcessingService::DEFAULT_CODEC_VIDEO, MediaProcessingService::DEFAULT_CODEC_AUDIO}},
                              output, [&progress](int percentage, bool complete) { progress.show(percentage, complete); },
                              cancelEvent);
        if (!transcoder.requireProcessing()) {
            std::cout << "Nothing to do: " << options.file << " already fits the receiver" << std::endl;
            return EXIT_OK;
        }
        InterruptCancels interrupts(*cancelEvent);
        if (!transcoder.run()) {
            progress.finish();
            std::cerr << "welmo-cli transcode: cancelled" << std::endl;
            return EXIT_CANCELLED;
        }
        if (const auto& early = transcoder.earlyEnd()) {
            std::cerr << "welmo-cli transcode: warning: the input ended early, at " << early->toString() << std::endl;
        }
        std::cout << "Wrote " << output.string() << std::endl;
        return EXIT_OK;
    } catch (const std::exception& e) {
        progress.finish();
        std::cerr << "welmo-cli transcode: " << e.what() << std::endl;
        return EXIT_ERROR;
    }
}

}  // namespace

void registerTranscodeCommand(CLI::App& app, int& status) {
    auto options = std::make_shared<TranscodeOptions>();
    CLI::App* command = app.add_subcommand(
        "transcode", "Write a copy of a video that the receiver plays (h264, ac3, at most 1920x1080)");
    command->add_option("FILE", options->file, "the video file")->required();
    command->add_option("-o,--output", options->output, "the copy to write; its extension names the container")
        ->required();
    command->add_option("--audio", options->audio, "the audio stream to keep, counted among audio streams from 0")
        ->check(CLI::NonNegativeNumber);
    command->add_option("--container", options->container, "the container format, such as mp4 or mkv")
        ->check([](const std::string& value) {
            for (unsigned char c : value) {
                if (!std::isalnum(c)) {
                    return std::string("letters and digits only");
                }
            }
            return std::string();
        });
    command->callback([options, &status] { status = transcode(*options); });
}

}  // namespace welmo::cli
