#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "welmo/cli/Commands.h"
#include "welmo/media/processing/MediaProcessingService.h"
#include "welmo/media/processing/MetaData.h"
#include "welmo/media/processing/Transcoder.h"
#include "welmo/utils/Paths.h"

namespace welmo::cli {

namespace {

struct ProbeOptions {
    std::string file;
    int audio = 0;
};

nlohmann::json codecsJson(const Codecs& codecs) {
    nlohmann::json audio = codecs.audio.empty() ? nlohmann::json(nullptr) : nlohmann::json(codecs.audio);
    return {{"video", codecs.video}, {"audio", audio}};
}

int probe(const ProbeOptions& options) {
    try {
        MetaData metaData = readMetaData(options.file);
        std::string container = MediaProcessingService::DEFAULT_CONTAINER_FORMAT;
        // Only asked for its decision: nothing is written.
        Transcoder transcoder({options.file,
                               {0, options.audio},
                               {MediaProcessingService::DEFAULT_CODEC_VIDEO, MediaProcessingService::DEFAULT_CODEC_AUDIO}},
                              "movie." + container);
        nlohmann::json report = {
            {"file", options.file},
            {"title", metaData.title},
            {"audioStreams", metaData.audioStreamLangs},
            {"subtitleStreams", metaData.subtitleStreamLangs},
            {"input",
             {{"container", fileExtension(options.file)},
              {"format", transcoder.inputFormatName()},
              {"codecs", codecsJson(transcoder.inputCodecNames())},
              {"resolution", transcoder.inputResolution().toString()}}},
            {"output",
             {{"container", container},
              {"codecs", codecsJson(transcoder.outputCodecNames())},
              {"resolution", transcoder.outputResolution().toString()}}},
            {"remux", transcoder.remux()},
            {"transcodeAudio", transcoder.transcodeAudio()},
            {"transcodeVideo", transcoder.transcodeVideo()},
            {"requireProcessing", transcoder.requireProcessing()},
        };
        std::cout << report.dump(2) << std::endl;
        return EXIT_OK;
    } catch (const std::exception& e) {
        std::cerr << "welmo-cli probe: " << e.what() << std::endl;
        return EXIT_ERROR;
    }
}

}  // namespace

void registerProbeCommand(CLI::App& app, int& status) {
    auto options = std::make_shared<ProbeOptions>();
    CLI::App* command = app.add_subcommand(
        "probe", "Print a video's metadata and what the transcoder would do for the receiver, as JSON");
    command->add_option("FILE", options->file, "the video file")->required();
    command->add_option("--audio", options->audio, "the audio stream, counted among audio streams from 0")
        ->check(CLI::NonNegativeNumber);
    command->callback([options, &status] { status = probe(*options); });
}

}  // namespace welmo::cli
