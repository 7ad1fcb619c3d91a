/*
 * Serves one movie over HTTP until a stop signal arrives, with optional subtitles, an icon as
 * thumbnail and, on request, a segmented stream converted on demand. Content and converter are
 * handed to the server before it starts, and the URLs are printed only once it listens. The main
 * thread then just waits. Shutdown runs in a fixed order: server, converter, then the temporary
 * folder the converter writes to.
 */
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include <unistd.h>

#include "welmo/cli/Commands.h"
#include "welmo/cli/ReceiverOption.h"
#include "welmo/cli/SegmentCacheOption.h"
#include "welmo/cli/Terminal.h"
#include "welmo/media/processing/segments/SegmentConverter.h"
#include "welmo/media/streaming/MediaServer.h"
#include "welmo/media/streaming/SegmentRoutes.h"
#include "welmo/utils/TemporaryDirectory.h"
#include "welmo/utils/Logging.h"

namespace welmo::cli {
namespace {

constexpr const char* COMMAND = "serve";

struct ServeOptions {
    std::filesystem::path movie;
    std::filesystem::path subtitles;
    std::string host;
    // 0 stands for a free port picked at start, so typing 0 is the same as leaving the option out.
    int port = 0;
    std::filesystem::path logFile;
    bool segmented = false;
    // Empty when the option is absent, which is distinct from any number;
    // SegmentConverter::boundOf takes it in that form.
    std::optional<std::uint64_t> segmentCacheMiB;
    ReceiverAudio audioCodec = ReceiverAudio::Ac3;
};

// The application icon in the build tree or the installed data folder, nearest to the executable first.
std::optional<std::filesystem::path> findAppIcon() {
    // The error code overloads keep a failed lookup from throwing: a missing icon yields nothing
    // and does not stop the server.
    std::error_code error;
    // On Linux this link names the running executable, so the search does not depend on the
    // current directory.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::nullopt;
    }
    // build/src/welmo/welmo-cli finds build/assets; bin/welmo-cli finds share/welmo/assets.
    for (auto folder = exe.parent_path(); folder.has_relative_path(); folder = folder.parent_path()) {
        // For /usr/bin/welmo-cli the folders tried are /usr/bin, then /usr, where
        // share/welmo/assets/appicon.png matches. The root itself is not searched, since it has no
        // relative part.
        for (const auto& candidate : {folder / "assets" / "appicon.png", folder / "share" / "welmo" / "assets" / "appicon.png"}) {
            if (std::filesystem::is_regular_file(candidate, error)) {
                return candidate;
            }
        }
        if (folder.parent_path() == folder) {
            break;
        }
    }
    return std::nullopt;
}

int serve(const ServeOptions& options) {
    for (const auto& file : {options.movie, options.subtitles}) {
        std::error_code error;
        // Without subtitles the path is empty and is skipped. A missing path and a folder both
        // fail the test, before any port or thread is taken.
        if (!file.empty() && !std::filesystem::is_regular_file(file, error)) {
            printError(COMMAND, "not a readable file: " + file.string());
            return EXIT_ERROR;
        }
    }
    if (!options.logFile.empty()) {
        logging::configure(options.logFile, false);
    }
    // Before the server's threads start, so that they leave the stop signals to it.
    StopSignals stop;

    try {
        // Left empty at first because the two cases below use different constructors.
        std::optional<MediaServer> server;
        const int port = options.port == 0 ? chooseFreePort() : options.port;
        if (options.host.empty()) {
            // Loopback, and the LAN address that the URLs name; no other interface (a VPN's) is served.
            server.emplace(port);
            server->setHost(chooseHostAddress());
        } else {
            server.emplace(options.host, port);
        }
        MediaContent& content = server->mediaContent();
        // Made absolute, so the stored path does not depend on the working directory later.
        content.setMovieFile(std::filesystem::absolute(options.movie));
        if (!options.subtitles.empty()) {
            content.setSubtitlesFile(std::filesystem::absolute(options.subtitles));
        }
        content.setThumbnailFile(findAppIcon());
        // The segmented stream is made in a folder of its own while it is served, and goes with it.
        std::optional<TemporaryDirectory> segmentFolder;
        std::shared_ptr<SegmentConverter> converter;
        if (options.segmented) {
            const ReceiverProfile profile = ReceiverProfile::forAudio(options.audioCodec);
            const auto movie = std::filesystem::absolute(options.movie);
            // Planning comes first and can yield no job. The temporary folder is created only
            // after that, so a movie that cannot be segmented leaves none behind.
            auto job = planSegments(
                planConversion(profile.transcodeParams(movie, {0, 0}), profile.outputContainer(movie)));
            if (!job) {
                printError(COMMAND, "cannot segment " + options.movie.string() +
                                        ": its container does not list key frames of its video to cut it at");
                return EXIT_ERROR;
            }
            segmentFolder.emplace("welmo-segments-");
            // The folder must exist by now: its path is both where the converter writes and an
            // input to the bound on disk use. The job is moved out and must not be read
            // afterwards.
            converter = std::make_shared<SegmentConverter>(
                std::move(*job), segmentFolder->path(), SegmentConverter::Progress{},
                [](const std::string& message) { printError(COMMAND, message); }, SegmentConverter::EndedEarly{},
                SegmentConverter::boundOf(options.segmentCacheMiB, segmentFolder->path()));
            // Set before start, so no request can arrive while the routes lack their converter.
            server->segmentRoutes().setConverter(converter);
        }
        server->start();
        // start alone does not tell whether the port could be taken; this wait does, and a failure
        // ends the command before any URL is printed.
        if (!server->waitUntilListening(5000)) {
            printError(COMMAND, "cannot listen on " + server->host() + ":" + std::to_string(server->port()));
            server->stop();
            return EXIT_ERROR;
        }
        std::cout << "movie: " << server->movieUrl().value_or("") << "\n";
        // The line appears only when there is a subtitle URL, so a reader should go by the label,
        // not by the line's position.
        if (const auto subtitles = server->subtitleUrl()) {
            std::cout << "subtitles: " << *subtitles << "\n";
        }
        std::cout << "thumbnail: " << server->thumbnailUrl().value_or("") << "\n";
        if (converter) {
            std::cout << "playlist: " << server->playlistUrl().value_or("") << "\n";
        }
        // Needed because the next call blocks: into a pipe, the URLs would otherwise sit in the
        // buffer until the command ends.
        std::cout << std::flush;
        stop.waitForStop();
        // Stopped first, so that requests have ended before the converter behind them is taken
        // away.
        server->stop();
        // Ended and joined before its folder goes.
        server->segmentRoutes().setConverter(nullptr);
        // The routes and this function each hold a share, so both must let go before the converter
        // can end. The folder is removed later, when the block is left.
        converter.reset();
    } catch (const std::exception& e) {
        printError(COMMAND, e.what());
        return EXIT_ERROR;
    }
    // Reached after a stop signal, so ending with Ctrl-C counts as success and not as
    // EXIT_CANCELLED.
    return EXIT_OK;
}

}  // namespace

void registerServeCommand(CLI::App& app, int& status) {
    auto options = std::make_shared<ServeOptions>();
    CLI::App* command = app.add_subcommand(
        "serve", "Publish MOVIE (and subtitles) over HTTP as the application does, print the URLs, serve until Ctrl-C");
    command->add_option("MOVIE", options->movie, "video file to serve")->required();
    command->add_option("--subtitles", options->subtitles, "WebVTT file to serve");
    command->add_option("--host", options->host,
                        "IPv4 address to listen on (default: this machine's LAN address, and loopback)");
    command->add_option("--port", options->port, "port to listen on (default: a free one)")
        ->check(CLI::Range(0, 65535));
    command->add_option("--log", options->logFile, "write the request log to this file");
    CLI::Option* segmented =
        command->add_flag("--segmented", options->segmented,
                          "also publish MOVIE as a segmented stream (HLS), made on demand for the receiver");
    // Only the segmented stream is converted; the movie itself is served as it is.
    addAudioCodecOption(command, options->audioCodec);
    // needs makes the option without --segmented a parse error instead of silently ignoring it.
    command->get_option("--audio-codec")->needs(segmented);
    addSegmentCacheOption(command, options->segmentCacheMiB)->needs(segmented);
    // Copies the shared pointer, so the options the parser writes to are still there when the
    // callback reads them.
    command->callback([options, &status] { status = serve(*options); });
}

}  // namespace welmo::cli
