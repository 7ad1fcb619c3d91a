/*
 * Reads the known receiver models from a JSON file and turns a row into a ReceiverProfile. load
 * throws a runtime_error for a file it cannot use, installed turns that into an empty table, and
 * rowsFor looks devices up by the name they announce.
 */
#include "welmo/media/session/ReceiverTable.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "welmo/Identity.h"
#include "welmo/utils/Logging.h"
#include "welmo/utils/ResourceProvider.h"

namespace welmo {

namespace {

// "3840x2160" gives 3840 and 2160. A missing x or a part that does not start with a number throws,
// which load reports as an unusable table.
Resolution resolutionOf(const std::string& text) {
    const auto x = text.find('x');
    if (x == std::string::npos) {
        throw std::invalid_argument("'" + text + "' is not WIDTHxHEIGHT");
    }
    return Resolution(std::stoi(text.substr(0, x)), std::stoi(text.substr(x + 1)));
}

ReceiverModel rowOf(const nlohmann::json& row) {
    ReceiverModel model;
    model.id = row.at("id").get<std::string>();
    model.models = row.at("models").get<std::vector<std::string>>();
    model.source = row.at("source").get<std::string>();
    // Fields read with at must be there or the row throws; those read with value fall back to a
    // default, such as 8 for maxBitDepth.
    for (const auto& video : row.at("video")) {
        VideoCapability capability;
        capability.codec = video.at("codec").get<std::string>();
        capability.maxResolution = resolutionOf(video.at("maxResolution").get<std::string>());
        capability.maxLevel = video.value("maxLevel", 0);
        capability.maxBitDepth = video.value("maxBitDepth", 8);
        capability.maxFrameRate = video.value("maxFrameRate", 0.0);
        model.video.push_back(std::move(capability));
    }
    model.showsHdr = row.value("hdr", false);
    model.audio = row.value("audio", std::vector<CodecName>{});
    return model;
}

}  // namespace

ReceiverProfile ReceiverModel::profile(ReceiverAudio receiverAudio) const {
    ReceiverProfile profile = ReceiverProfile::forAudio(receiverAudio);
    profile.playsVideo = video;
    profile.playsAudio = audio;
    profile.showsHdr = showsHdr;
    // A converted copy is no larger than the model's H.264 picture (nor than the safe one).
    for (const VideoCapability& capability : video) {
        // This only lowers the limit: an H.264 entry of 1280x720 brings it down from FULL_HD, a
        // larger one leaves it as it is.
        if (capability.codec == profile.videoCodec && profile.maxResolution > capability.maxResolution) {
            profile.maxResolution = capability.maxResolution;
        }
    }
    return profile;
}

ReceiverTable ReceiverTable::load(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // Catches a file that could not be opened; an empty one passes here and fails in the parse.
    if (!in) {
        throw std::runtime_error("Cannot read the receiver table '" + file.string() + "'");
    }
    try {
        std::vector<ReceiverModel> rows;
        const nlohmann::json json = nlohmann::json::parse(text.str());
        for (const auto& row : json.at("receivers")) {
            rows.push_back(rowOf(row));
        }
        return ReceiverTable(std::move(rows));
    } catch (const std::exception& e) {
        // JSON errors are not runtime_errors, so without this wrapping they would slip past the
        // catch in installed. One bad row fails the whole table.
        throw std::runtime_error("Cannot use the receiver table '" + file.string() + "': " + e.what());
    }
}

ReceiverTable ReceiverTable::installed() {
    const auto file = ResourceProvider(identity::PACKAGE).getResourcePath(FILE_NAME);
    try {
        return load(file);
    } catch (const std::runtime_error& e) {
        logging::getLogger("ReceiverTable")->warn("{}; every device gets the safe profile", e.what());
        return {};
    }
}

// The pointers lead into _rows and hold only as long as this table is neither destroyed nor
// assigned to.
std::vector<const ReceiverModel*> ReceiverTable::rowsFor(const std::string& model) const {
    std::vector<const ReceiverModel*> found;
    if (model.empty()) {
        return found;
    }
    for (const ReceiverModel& row : _rows) {
        if (std::find(row.models.begin(), row.models.end(), model) != row.models.end()) {
            found.push_back(&row);
        }
    }
    return found;
}

}  // namespace welmo
