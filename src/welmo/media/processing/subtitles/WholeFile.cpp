/*
 * Loads a file into a string of raw bytes, without decoding them; an empty file gives an empty
 * string.
 */
#include "welmo/media/processing/subtitles/WholeFile.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace welmo {

std::string readWholeFile(const std::filesystem::path& file) {
    // Binary mode keeps line endings and other bytes as stored, on platforms that would translate
    // them in text mode.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::system_error(errno, std::generic_category(), "Cannot open subtitle file \"" + file.string() + "\"");
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw std::system_error(errno, std::generic_category(), "Cannot read subtitle file \"" + file.string() + "\"");
    }
    return bytes;
}

}  // namespace welmo
