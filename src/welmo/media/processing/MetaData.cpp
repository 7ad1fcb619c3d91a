#include "welmo/media/processing/MetaData.h"

#include "welmo/media/processing/FfmpegUtils.h"

namespace welmo {

namespace {

// Position of the suffix's dot in the name, or npos when the name has no suffix.
std::string::size_type suffixDot(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) {
        return std::string::npos;
    }
    return dot;
}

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
            langs.push_back(prefix + " " + std::to_string(langs.size()));
        }
    }
    return langs;
}

}  // namespace

std::string containerExtension(const std::filesystem::path& filePath) {
    std::string name = filePath.filename().string();
    auto dot = suffixDot(name);
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

MetaData readMetaData(const std::filesystem::path& inputFile) {
    auto input = ffmpeg::openInput(inputFile);
    MetaData metaData;
    std::string name = inputFile.filename().string();
    metaData.title = name.substr(0, suffixDot(name));
    metaData.audioStreamLangs = streamLangs(input.get(), AVMEDIA_TYPE_AUDIO, "Audio");
    metaData.subtitleStreamLangs = streamLangs(input.get(), AVMEDIA_TYPE_SUBTITLE, "Subtitles");
    return metaData;
}

}  // namespace welmo
