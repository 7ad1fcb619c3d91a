/*
 * Picks the profile a device is sent with, plus a text saying where it came from. describeDevice()
 * gathers the names a device gives, and chooseProfile() puts the user's safe or custom setting
 * before them. Without such a setting, fromTable() looks the names up and falls back to the safe
 * profile unless one of them matches a single row. What the device has refused is taken out last.
 */
#include "welmo/media/session/DeviceProfile.h"

#include <fmt/format.h>

namespace welmo {

namespace {

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) {
        text += (text.empty() ? "" : ",") + item;
    }
    return text;
}

std::string rowIds(const std::vector<const ReceiverModel*>& rows) {
    std::vector<std::string> ids;
    for (const ReceiverModel* row : rows) {
        ids.push_back(row->id);
    }
    return joined(ids);
}

ChosenProfile fromTable(const ReceiverTable& table, const DeviceDescription& device, ReceiverAudio audio) {
    const auto byName = table.rowsFor(device.model);
    // A name shared by several rows cannot tell which receiver this is, so exactly one match is
    // needed.
    if (byName.size() == 1) {
        return {byName.front()->profile(audio), "table row " + byName.front()->id};
    }
    // The device information may name the model where the mDNS record is shared or unknown.
    const std::string informed = device.information ? device.information->modelName : std::string();
    // The same name would find the same rows again, so a second lookup is worth making just for a
    // different one.
    if (!informed.empty() && informed != device.model) {
        const auto byInformation = table.rowsFor(informed);
        if (byInformation.size() == 1) {
            return {byInformation.front()->profile(audio), "device information (table row " + byInformation.front()->id + ")"};
        }
    }
    const ReceiverProfile safe = ReceiverProfile::forAudio(audio);
    // Reached with several rows when the device information did not settle it either; the origin
    // lists their ids.
    if (byName.size() > 1) {
        return {safe, fmt::format("safe: model '{}' is shared by {}", device.model, rowIds(byName))};
    }
    if (device.model.empty() && informed.empty()) {
        return {safe, "safe: no model name"};
    }
    return {safe, fmt::format("safe: unknown model '{}'", device.model.empty() ? informed : device.model)};
}

}  // namespace

DeviceDescription describeDevice(const cast::DeviceInfo& device, bool askInformation) {
    DeviceDescription description{device.friendlyName, device.modelName, std::nullopt};
    // Without a host there is nothing to ask, and the information stays empty.
    if (askInformation && !device.host.empty()) {
        description.information =
            cast::fetchDeviceInformation(device.host, device.informationPort, std::chrono::milliseconds(1500));
    }
    return description;
}

ChosenProfile chooseProfile(const ReceiverTable& table, const DeviceDescription& device, const DeviceSettings& settings,
                            ReceiverAudio defaultAudio, const std::string& choiceOrigin) {
    // A codec setting that names no receiver audio gives way to the default.
    const ReceiverAudio audio = receiverAudioFromName(settings.receiverAudioCodec).value_or(defaultAudio);
    ChosenProfile chosen;
    if (settings.profile == DeviceSettings::SAFE) {
        chosen = {ReceiverProfile::forAudio(audio), choiceOrigin + " (always convert)"};
    } else if (settings.profile == DeviceSettings::CUSTOM) {
        chosen = {ReceiverProfile::forCapabilities(settings.plays, audio),
                  fmt::format("{} (plays {})", choiceOrigin, settings.plays.empty() ? "nothing more" : joined(settings.plays))};
    } else {
        chosen = fromTable(table, device, audio);
    }
    if (!settings.refused.empty() && !chosen.profile.isSafe()) {
        const ReceiverProfile learned = chosen.profile.without(settings.refused);
        // The origin mentions the refusals just when they changed the profile; refusing something
        // it never offered leaves both as they were.
        if (learned != chosen.profile) {
            chosen.profile = learned;
            chosen.origin += ", learned: converts " + joined(settings.refused);
        }
    }
    return chosen;
}

}  // namespace welmo
