#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace welmo::cast {

// The port on which a receiver publishes its device information over plain HTTP.
inline constexpr std::uint16_t DEVICE_INFORMATION_PORT = 8008;
inline constexpr const char* DEVICE_INFORMATION_PATH = "/setup/eureka_info?params=name,device_info";

// What a receiver tells of itself over HTTP: its name and its "device_info" member's model and
// maker. Items it did not give are empty.
struct DeviceInformation {
    std::string name;
    std::string modelName;
    std::string manufacturer;

    bool operator==(const DeviceInformation&) const = default;
};

// Reads the JSON a receiver answers; nothing when it is not an object.
std::optional<DeviceInformation> parseDeviceInformation(const std::string& json);

// Asks the device at `host`; nothing when it does not answer within `timeout` (newer firmware
// keeps the member to itself), answers an error or something unreadable.
std::optional<DeviceInformation> fetchDeviceInformation(const std::string& host,
                                                        std::uint16_t port = DEVICE_INFORMATION_PORT,
                                                        std::chrono::milliseconds timeout = std::chrono::seconds(2));

}  // namespace welmo::cast
