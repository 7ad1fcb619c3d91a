#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "welmo/media/session/ReceiverProfile.h"

namespace welmo {

// One known receiver model: the names its devices go by and what it plays.
struct ReceiverModel {
    std::string id;
    // The model names its devices announce (mDNS TXT "md", or the device information's model).
    std::vector<std::string> models;
    // Where its capabilities are documented.
    std::string source;
    std::vector<VideoCapability> video;
    bool showsHdr = false;
    std::vector<CodecName> audio;

    // What a device of this model is sent, the receiver audio being `audio`.
    ReceiverProfile profile(ReceiverAudio receiverAudio) const;
};

// The table of known models, from the data file installed with the program.
class ReceiverTable {
public:
    static constexpr const char* FILE_NAME = "receivers.json";

    ReceiverTable() = default;
    explicit ReceiverTable(std::vector<ReceiverModel> rows) : _rows(std::move(rows)) {}

    // Reads the file; std::runtime_error naming it when it cannot be read or is not a table.
    static ReceiverTable load(const std::filesystem::path& file);
    // The table among the program's assets; an empty one (every device safe) with a warning when
    // it is missing or broken.
    static ReceiverTable installed();

    const std::vector<ReceiverModel>& rows() const { return _rows; }
    // The rows that go by this model name (letter case counts, as devices announce it exactly).
    std::vector<const ReceiverModel*> rowsFor(const std::string& model) const;

private:
    std::vector<ReceiverModel> _rows;
};

}  // namespace welmo
