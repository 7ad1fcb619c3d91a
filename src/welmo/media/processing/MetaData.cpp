/*
 * Reads a media file's title and stream languages: the title comes from the file name, the
 * languages from the container's stream tags as probed by FFmpeg.
 */
#include "welmo/media/processing/MetaData.h"

#include "welmo/media/processing/FfmpegUtils.h"
#include "welmo/utils/Paths.h"

namespace welmo {

namespace {

std::vector<std::string> streamLangs(const AVFormatContext* input, AVMediaType type, const std::string& prefix) {
    std::vector<std::string> langs;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* stream = input->streams[i];
        if (stream->codecpar->codec_type != type) {
            continue;
        }
        const AVDictionaryEntry* tag = av_dict_get(stream->metadata, "language", nullptr, 0);
        if (tag != nullptr && tag->value[0] != '\0') {
            langs.emplace_back(tag->value);
        } else {
            // One entry is added per matching stream, so the list size is this stream's StreamId:
            // an untagged second audio stream becomes "Audio 1".
            langs.push_back(prefix + " " + std::to_string(langs.size()));
        }
    }
    return langs;
}

}  // namespace

MetaData readMetaData(const std::filesystem::path& inputFile) {
    auto input = ffmpeg::openInput(inputFile);
    MetaData metaData;
    const std::string name = inputFile.filename().string();
    const std::string extension = fileExtension(inputFile);
    // The extra 1 removes the dot: "film.mkv" keeps 8 - 3 - 1 = 4 characters, "film".
    metaData.title = extension.empty() ? name : name.substr(0, name.size() - extension.size() - 1);
    metaData.audioStreamLangs = streamLangs(input.get(), AVMEDIA_TYPE_AUDIO, "Audio");
    metaData.subtitleStreamLangs = streamLangs(input.get(), AVMEDIA_TYPE_SUBTITLE, "Subtitles");
    return metaData;
}

}  // namespace welmo
