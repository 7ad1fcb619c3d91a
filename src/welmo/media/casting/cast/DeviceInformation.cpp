/*
 * Fetches a device's self-description over HTTP and turns the JSON into a DeviceInformation,
 * giving nothing when the request or the parsing fails.
 */
#include "welmo/media/casting/cast/DeviceInformation.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "welmo/utils/Logging.h"

namespace welmo::cast {

std::optional<DeviceInformation> parseDeviceInformation(const std::string& text) {
    // With exceptions off, malformed text yields a discarded value, which fails the object check
    // below like an array or a number would.
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) {
        return std::nullopt;
    }
    // A missing key or a value of another type becomes an empty string, so a partial description
    // is still returned.
    const auto string = [](const nlohmann::json& object, const char* key) {
        const auto it = object.find(key);
        return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    DeviceInformation information;
    information.name = string(json, "name");
    if (const auto device = json.find("device_info"); device != json.end() && device->is_object()) {
        information.modelName = string(*device, "model_name");
        information.manufacturer = string(*device, "manufacturer");
    }
    return information;
}

std::optional<DeviceInformation> fetchDeviceInformation(const std::string& host, std::uint16_t port,
                                                        std::chrono::milliseconds timeout) {
    httplib::Client client(host, port);
    // The client takes seconds and microseconds apart: 1500 ms becomes 1 s and 500000 µs.
    // Connecting and reading each get the full timeout, so the blocking call can last longer than
    // `timeout`.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const auto rest = std::chrono::duration_cast<std::chrono::microseconds>(timeout - seconds);
    client.set_connection_timeout(seconds.count(), rest.count());
    client.set_read_timeout(seconds.count(), rest.count());
    const auto response = client.Get(DEVICE_INFORMATION_PATH);
    // A failed request has no response to dereference, so that is tested before the status.
    if (!response || response->status != 200) {
        logging::getLogger("Discovery")->debug("No device information from {}:{}", host, port);
        return std::nullopt;
    }
    return parseDeviceInformation(response->body);
}

}  // namespace welmo::cast
