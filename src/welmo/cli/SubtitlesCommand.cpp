/*
 * Converts one set of text subtitles to WebVTT, taken from a stream inside a video or from a
 * subtitle file. Parsing fills the shared options and then runs the callback, which picks the
 * source, converts in a temporary folder and copies the result over the output. The exit code
 * travels back through the caller's `status`.
 */
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "welmo/cli/Commands.h"
#include "welmo/cli/Terminal.h"
#include "welmo/media/processing/MediaProcessingService.h"
#include "welmo/media/processing/subtitles/SubtitlesSource.h"
#include "welmo/media/processing/subtitles/WholeFile.h"
#include "welmo/utils/FileReplacement.h"
#include "welmo/utils/TemporaryDirectory.h"

namespace welmo::cli {

namespace {

struct SubtitlesOptions {
    std::string file;
    std::optional<int> stream;
    std::string subtitlesFile;
    std::string output;
};

int convert(const SubtitlesOptions& options) {
    try {
        // The conversion writes its fixed files in a folder of its own; the result then replaces
        // the output only once it is whole.
        const TemporaryDirectory storage("welmo-subtitles-");
        // `storage` is declared before the service and the source, so it is destroyed after them
        // and its folder outlives their use of it.
        MediaProcessingService service(storage.path());
        std::unique_ptr<ISubtitlesSource> source;
        // The option group lets exactly one source through, so without a stream the subtitle file
        // is set. FILE is not read in that case.
        if (options.stream) {
            source = std::make_unique<SubtitlesFromStream>(service, options.file, *options.stream);
        } else {
            source = std::make_unique<SubtitlesFromFile>(service, options.subtitlesFile);
        }
        const std::filesystem::path vtt = source->toVtt();
        replaceFileContents(options.output, readWholeFile(vtt));
        std::cout << "Subtitles written to " << options.output << std::endl;
        return EXIT_OK;
    } catch (const std::exception& e) {
        printError("subtitles", e.what());
        return EXIT_ERROR;
    }
}

}  // namespace

void registerSubtitlesCommand(CLI::App& app, int& status) {
    // The parser keeps references to these fields and the callback runs after this function has
    // returned; the shared pointer captured there keeps them alive.
    auto options = std::make_shared<SubtitlesOptions>();
    CLI::App* command = app.add_subcommand(
        "subtitles", "Convert an embedded text subtitle stream or a subtitle file to WebVTT");
    CLI::Option* file = command->add_option("FILE", options->file, "The video file (needed with --stream)");
    CLI::Option_group* source = command->add_option_group("source", "Where the subtitles come from (one of)");
    source->add_option("--stream", options->stream, "Subtitle stream of FILE, counted from 0")
        ->check(CLI::Range(0, std::numeric_limits<int>::max()))
        ->needs(file);
    source->add_option("--file", options->subtitlesFile, "A subtitle file (SubRip, WebVTT, SSA, MicroDVD, ...)");
    // Exactly one of the two: neither or both is a parse error, and `convert` relies on that.
    source->require_option(1);
    command->add_option("-o,--output", options->output, "The WebVTT file to write")->required();
    command->callback([options, &status] { status = convert(*options); });
}

}  // namespace welmo::cli
