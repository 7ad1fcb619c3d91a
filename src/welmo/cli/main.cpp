/*
 * Registers the subcommands and parses the command line; the chosen command runs inside `parse`
 * and leaves its exit code in `status`.
 */
#include <iostream>

#include "welmo/Identity.h"
#include "welmo/cli/Commands.h"
#include "welmo/utils/Logging.h"

int main(int argc, char** argv) {
    welmo::logging::setThreadName("main");
    CLI::App app{"welmo-cli: probe, transcode, convert subtitles, serve and cast from a terminal"};
    app.set_version_flag("--version", welmo::identity::VERSION, "print the version and exit");
    app.require_subcommand(1);
    int status = welmo::cli::EXIT_OK;
    welmo::cli::registerProbeCommand(app, status);
    welmo::cli::registerTranscodeCommand(app, status);
    welmo::cli::registerSubtitlesCommand(app, status);
    welmo::cli::registerServeCommand(app, status);
    welmo::cli::registerDevicesCommand(app, status);
    welmo::cli::registerCastCommand(app, status);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // `exit` prints the help, version or error text. It returns 0 for help and version; other
        // codes become EXIT_USAGE.
        int code = app.exit(e);
        return code == 0 ? 0 : welmo::cli::EXIT_USAGE;
    }
    return status;
}
