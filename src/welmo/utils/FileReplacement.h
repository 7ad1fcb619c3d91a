#pragma once

#include <filesystem>
#include <string_view>

namespace welmo {

// A file replaced whole or not at all: the new content is written beside it under the name
// "<file>.part" and renamed over it once complete, so a reader never sees a part and a failed
// write (a full disk, a crash) leaves the earlier file whole. A replacement neither committed nor
// released removes its part when it goes.
class FileReplacement {
public:
    explicit FileReplacement(std::filesystem::path file);
    ~FileReplacement();

    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    const std::filesystem::path& file() const noexcept { return _file; }
    // Where a writer that opens files itself (a muxer) puts the new content.
    const std::filesystem::path& partFile() const noexcept { return _part; }

    // How long what is written must last: through a crash of the system (flushed to the disk
    // before the rename), or only while the system runs (a cache made again when it is lost).
    enum class Lasting { Crash, Run };

    // Writes `content` to the part (never through a link put there) with `mode` for a new file
    // (less the umask), then commits. Throws std::system_error "Cannot write "FILE"" and leaves no
    // part behind.
    void write(std::string_view content, int mode = 0666, Lasting lasting = Lasting::Crash);
    // Renames the part over the file. Throws std::system_error "Cannot write "FILE"".
    void commit();

private:
    std::filesystem::path _file;
    std::filesystem::path _part;
    bool _committed = false;
};

// FileReplacement(file).write(content, mode, lasting).
void replaceFileContents(const std::filesystem::path& file, std::string_view content, int mode = 0666,
                         FileReplacement::Lasting lasting = FileReplacement::Lasting::Crash);

}  // namespace welmo
