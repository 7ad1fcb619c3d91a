/*
 * Muxes the packets of a run into a part file and puts that in the target's place at the end. The
 * constructor makes the muxer, so that the run can add its streams; open() then creates the part
 * file and writes the header, which needs those streams. write() follows for each packet, and
 * finish() comes last, since it gives the muxer up.
 */
#include "welmo/media/processing/FileOutput.h"

#include <string_view>
#include <system_error>

#include "welmo/media/processing/MediaException.h"
#include "welmo/utils/Paths.h"

namespace welmo {

using namespace ffmpeg;

FileOutput::FileOutput(std::filesystem::path file, std::optional<Span> span)
    : _file(std::move(file)), _replacement(_file), _span(span) {
    // Guessed from the target's name and passed on explicitly, so the part file's name has no say
    // in the container.
    const AVOutputFormat* format = av_guess_format(nullptr, _file.c_str(), nullptr);
    if (format == nullptr) {
        fail("Cannot write", _file, "no container format for the extension '" + fileExtension(_file) + "'");
    }
    AVFormatContext* output = nullptr;
    check(avformat_alloc_output_context2(&output, format, nullptr, _replacement.partFile().c_str()), "Cannot write",
          _file);
    _output.reset(output);
}

FileOutput::~FileOutput() = default;

void FileOutput::open() {
    check(avio_open(&_output->pb, _replacement.partFile().c_str(), AVIO_FLAG_WRITE), "Cannot create", _file);
    AVDictionary* options = nullptr;
    const std::string_view format = _output->oformat->name;
    if (format == "mp4" || format == "mov") {
        // Index first, so the receiver can start and seek without fetching the end of the file.
        av_dict_set(&options, "movflags", "+faststart", 0);
    }
    int rc = avformat_write_header(_output.get(), &options);
    // Freed before the check, which may throw past it.
    av_dict_free(&options);
    check(rc, "Cannot write", _file);
}

void FileOutput::write(AVPacket* packet) {
    std::lock_guard lock(_mutex);
    check(av_interleaved_write_frame(_output.get(), packet), "Cannot write", _file);
}

void FileOutput::finish() {
    check(av_write_trailer(_output.get()), "Cannot write", _file);
    // Closing flushes the last buffered bytes, so a full disk may show only here; the commit must
    // wait for it.
    check(avio_closep(&_output->pb), "Cannot write", _file);
    _output.reset();
    try {
        _replacement.commit();
    } catch (const std::system_error& error) {
        throw MediaException(error.what());
    }
}

}  // namespace welmo
