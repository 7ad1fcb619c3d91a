/*
 * Runs one search for Cast devices and prints a tab-separated row for each one found. For a device
 * that plays video, the row also names where its conversion profile comes from, worked out from
 * the installed receiver table, the device's description and the saved settings. All work happens
 * in the callback, after parsing has filled the search options.
 */
#include <iostream>
#include <memory>

#include "welmo/cli/CastOptions.h"
#include "welmo/cli/Commands.h"
#include "welmo/cli/Terminal.h"
#include "welmo/media/casting/CastException.h"
#include "welmo/media/session/DeviceProfile.h"
#include "welmo/settings/DeviceSettingsFile.h"

namespace welmo::cli {

void registerDevicesCommand(CLI::App& app, int& status) {
    auto args = std::make_shared<DiscoveryArgs>();
    // The 10 seconds repeat the default in DiscoveryArgs; change both together.
    CLI::App* command = app.add_subcommand("devices", "Search the local network for Cast devices for 10 seconds");
    addDiscoveryOptions(command, *args);
    // The shared pointer keeps the option storage alive once this function has returned. The
    // status is held by reference and must outlive the parse.
    command->callback([args, &status] {
        try {
            const auto devices = cast::discoverDevices(args->options());
            // Finding nothing is not an error: the loop below has no rows to print and the status
            // is still EXIT_OK.
            if (devices.empty()) {
                std::cout << "No Cast devices found." << std::endl;
            }
            const ReceiverTable table = ReceiverTable::installed();
            const DeviceSettingsFile settings;
            // A saved codec name that is not recognised falls back to AC-3.
            const ReceiverAudio audio = receiverAudioFromName(settings.receiverAudioCodec()).value_or(ReceiverAudio::Ac3);
            for (const auto& device : devices) {
                std::cout << device.friendlyName << "\tmodel: " << (device.modelName.empty() ? "?" : device.modelName)
                          << "\tplays video: " << (device.playsVideo() ? "yes" : "no");
                if (device.playsVideo()) {
                    const ChosenProfile chosen =
                        chooseProfile(table, describeDevice(device), settings.device(device.friendlyName), audio);
                    std::cout << "\tprofile: " << chosen.origin;
                }
                std::cout << '\n';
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
