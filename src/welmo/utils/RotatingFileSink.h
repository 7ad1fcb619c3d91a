#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

namespace welmo::logging {

// Appends to `path`; when the next record would bring the file to `maxBytes` or more, the file is
// rotated first: path.(n-1) -> path.n (the oldest dropped), ..., path -> path.1, and a fresh file
// is started. At most `backupCount` backups exist beside the current file.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    RotatingFileSink(std::filesystem::path path, std::size_t maxBytes, std::size_t backupCount);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    void rotate();
    std::filesystem::path backupPath(std::size_t index) const;

    std::filesystem::path _path;
    std::size_t _maxBytes;
    std::size_t _backupCount;
    std::size_t _currentSize = 0;
    spdlog::details::file_helper _file;
};

}  // namespace welmo::logging
