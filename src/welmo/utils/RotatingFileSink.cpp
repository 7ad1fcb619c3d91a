/*
 * Formats each record, rotates the files first if it would not fit, then appends and flushes it.
 * base_sink calls sink_it_ and flush_ with its mutex held, so the size count and the renames need
 * no lock of their own.
 */
#include "welmo/utils/RotatingFileSink.h"

#include <system_error>

namespace welmo::logging {

RotatingFileSink::RotatingFileSink(std::filesystem::path path, std::size_t maxBytes, std::size_t backupCount)
    : _path(std::move(path)), _maxBytes(maxBytes), _backupCount(backupCount) {
    // Opened for appending, so a restart continues the existing file and its present size counts
    // towards the limit.
    _file.open(_path.string(), false);
    _currentSize = _file.size();
}

std::filesystem::path RotatingFileSink::backupPath(std::size_t index) const {
    return _path.string() + "." + std::to_string(index);
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    // With a limit of 100 and 60 bytes written, a record of 39 still fits and one of 40 rotates.
    // An empty file is not rotated, so a record above the limit is written to it whole.
    if (_currentSize > 0 && _currentSize + formatted.size() >= _maxBytes) {
        rotate();
    }
    _file.write(formatted);
    _currentSize += formatted.size();
    // Each record reaches the file at once, so a crash loses nothing already logged.
    _file.flush();
}

void RotatingFileSink::flush_() { _file.flush(); }

void RotatingFileSink::rotate() {
    _file.close();
    std::error_code ec;
    if (_backupCount > 0) {
        std::filesystem::remove(backupPath(_backupCount), ec);
        // Runs from the highest index down so that each target name is free: with 3 backups, .2
        // moves to .3 and then .1 to .2. With 1 backup the loop does not run.
        for (std::size_t i = _backupCount - 1; i >= 1; --i) {
            if (std::filesystem::exists(backupPath(i), ec)) {
                std::filesystem::rename(backupPath(i), backupPath(i + 1), ec);
            }
        }
        std::filesystem::rename(_path, backupPath(1), ec);
    }
    // With no backups nothing was renamed, so the file is emptied instead.
    _file.open(_path.string(), _backupCount == 0);
    _currentSize = _file.size();
}

}  // namespace welmo::logging
