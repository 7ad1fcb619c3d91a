/*
 * Adds a subcommand that searches for Cast devices and prints one tab-separated line for each one
 * found. Parsing fills a shared DiscoveryArgs, the callback turns it into discovery options, and
 * the outcome goes into the caller's status. Finding nothing still counts as success.
 */
#include <iostream>
#include <memory>

#include "welmo/cli/CastOptions.h"
#include "welmo/cli/Commands.h"
#include "welmo/cli/Terminal.h"
#include "welmo/media/casting/CastException.h"

namespace welmo::cli {

void registerDevicesCommand(CLI::App& app, int& status) {
    // The options write into this struct by reference and the callback runs after this function
    // has returned, so the callback's shared_ptr keeps it alive.
    auto args = std::make_shared<DiscoveryArgs>();
    CLI::App* command = app.add_subcommand("devices", "Search the local network for Cast devices for 10 seconds");
    addDiscoveryOptions(command, *args);
    command->callback([args, &status] {
        try {
            const auto devices = cast::discoverDevices(args->options());
            if (devices.empty()) {
                std::cout << "No Cast devices found." << std::endl;
            }
            for (const auto& device : devices) {
                std::cout << device.friendlyName << "\tmodel: " << (device.modelName.empty() ? "?" : device.modelName)
                          << "\tplays video: " << (device.playsVideo() ? "yes" : "no") << '\n';
            }
            std::cout.flush();
            status = EXIT_OK;
        } catch (const std::exception& e) {
            printError("devices", e.what());
            status = EXIT_ERROR;
        }
    });
}

}  // namespace welmo::cli
