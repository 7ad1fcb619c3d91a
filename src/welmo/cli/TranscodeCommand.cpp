/*
 * Writes a copy of a video that fits the receiver. The output name and the input are checked
 * first; then the receiver's profile, the probe of the input and the chosen subtitles are turned
 * into a conversion plan, which the transcoder runs. Progress goes to the bar and a stop signal
 * reaches the transcoder through the shared cancel event. Usage errors, cancellation and failures
 * have exit codes of their own.
 */
#include <cctype>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "welmo/cli/Commands.h"
#include "welmo/cli/ReceiverOption.h"
#include "welmo/cli/SubtitleOption.h"
#include "welmo/cli/Terminal.h"
#include "welmo/media/processing/MetaData.h"
#include "welmo/media/processing/Transcoder.h"
#include "welmo/utils/Paths.h"

namespace welmo::cli {

namespace {

namespace fs = std::filesystem;

// The initial values stand for options that are not given: the first audio stream, AC-3 sound, no
// container and no subtitles.
struct TranscodeOptions {
    std::string file;
    std::string output;
    std::string container;
    int audio = 0;
    ReceiverAudio audioCodec = ReceiverAudio::Ac3;
    ReceiverChoice receiver;
    SubtitleChoice subtitles;
};

constexpr const char* COMMAND = "transcode";

// An existing `b` is compared as a file, so a link to the input counts as the input. Otherwise the
// normalised paths are compared: "dir/a.mp4" and "dir/./a.mp4" match.
bool sameFile(const fs::path& a, const fs::path& b) {
    std::error_code error;
    if (fs::exists(b, error)) {
        return fs::equivalent(a, b, error);
    }
    return fs::weakly_canonical(a, error) == fs::weakly_canonical(b, error);
}

int transcode(TranscodeOptions options) {
    fs::path output = options.output;
    // With --container mp4, "copy" becomes "copy.mp4", "copy.mp4" stays and "copy.mkv" is a usage
    // error.
    if (!options.container.empty()) {
        std::string extension = fileExtension(output);
        if (extension.empty()) {
            output += "." + options.container;
        } else if (extension != options.container) {
            printError(COMMAND, "the extension of " + options.output + " does not match --container " +
                                    options.container);
            return EXIT_USAGE;
        }
    }
    // Tested after the extension is added, because that can turn the name into the input's.
    if (sameFile(options.file, output)) {
        printError(COMMAND, "the output would replace the input " + options.file);
        return EXIT_USAGE;
    }
    // Has to exist before the transcoder, as the signals must be blocked before other threads
    // start.
    StopSignals stop;
    ProgressBar progress;
    try {
        const ReceiverProfile profile = options.receiver.profileWithoutDevice(options.audioCodec);
        const MediaProbe input = probeMedia(options.file);
        TranscodeParams params = profile.transcodeParams(options.file, {0, options.audio});
        // Throws for text subtitles, so such a request fails before a transcoder exists.
        params.burnIn = pictureSubtitles(options.subtitles, input);
        Transcoder transcoder(planConversion(input, std::move(params), fileExtension(output)), output,
                              [&progress](int percentage, bool complete) { progress.show(percentage, complete); },
                              stop.cancelEvent);
        // Success without a run: the user is told that the input can be played as it is.
        if (!transcoder.plan().requiresProcessing()) {
            std::cout << "Nothing to do: " << options.file << " already fits the receiver" << std::endl;
            return EXIT_OK;
        }
        // A false result means cancelled; failures arrive as exceptions.
        if (!transcoder.run()) {
            progress.finish();
            printError(COMMAND, "cancelled");
            return EXIT_CANCELLED;
        }
        // An input that ends early is a warning on standard error, and the exit code stays
        // EXIT_OK.
        if (const auto& early = transcoder.earlyEnd()) {
            std::cerr << "welmo-cli transcode: warning: the input ended early, at " << early->toString() << std::endl;
        }
        std::cout << "Wrote " << output.string() << std::endl;
        return EXIT_OK;
    } catch (const std::exception& e) {
        progress.finish();
        printError(COMMAND, e.what());
        return EXIT_ERROR;
    }
}

}  // namespace

void registerTranscodeCommand(CLI::App& app, int& status) {
    auto options = std::make_shared<TranscodeOptions>();
    CLI::App* command = app.add_subcommand(
        "transcode", "Write a copy of a video that the receiver plays (h264, ac3 or aac, at most 1920x1080)");
    command->add_option("FILE", options->file, "the video file")->required();
    command->add_option("-o,--output", options->output, "the copy to write; its extension names the container")
        ->required();
    command->add_option("--audio", options->audio, "the audio stream to keep, counted among audio streams from 0")
        ->check(CLI::NonNegativeNumber);
    // An empty string accepts the value, other text is the error shown. The value is appended to
    // the output name, so dots and slashes are kept out. The characters are unsigned because
    // std::isalnum is undefined for negative values.
    command->add_option("--container", options->container, "the container format, such as mp4 or mkv")
        ->check([](const std::string& value) {
            for (unsigned char c : value) {
                if (!std::isalnum(c)) {
                    return std::string("letters and digits only");
                }
            }
            return std::string();
        });
    addAudioCodecOption(command, options->audioCodec);
    addReceiverOptions(command, options->receiver, false);
    addSubtitleOptions(command, options->subtitles);
    command->callback([options, &status] { status = transcode(*options); });
}

}  // namespace welmo::cli
