#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>

#include "welmo/Identity.h"
#include "welmo/WelmoApp.h"

int main(int argc, char** argv) {
    CLI::App cli{welmo::identity::DESCRIPTION, welmo::identity::PACKAGE};
    bool debug = false;
    // A flag and nothing more: "--debug=yes" is a usage error too.
    cli.add_flag("-d,--debug", debug, "enable debug mode")->disable_flag_override();
    cli.set_version_flag("--version", welmo::identity::VERSION, "print the version and exit");
    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help goes to standard output with 0; any usage error to standard error with 2,
        // before anything is built.
        const int code = cli.exit(e);
        return code == 0 ? 0 : 2;
    }
    try {
        welmo::WelmoApp app(debug, argc, argv);
        return app.run();
    } catch (const std::exception& e) {
        std::cerr << welmo::identity::PACKAGE << ": error: " << e.what() << std::endl;
        return 1;
    }
}
