/*
 * Reports as JSON what a conversion of one video would do, without starting it. The file is read
 * once, and that result supplies the metadata, the subtitle choice and the plan. The receiver
 * profile decides the output container and the parameters, the plan compares them with the input,
 * and the report is drawn mainly from the plan. Errors become one message and an exit status.
 */
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "welmo/cli/Commands.h"
#include "welmo/cli/ReceiverOption.h"
#include "welmo/cli/SubtitleOption.h"
#include "welmo/cli/Terminal.h"
#include "welmo/media/processing/MetaData.h"
#include "welmo/media/processing/ConversionPlan.h"
#include "welmo/utils/Paths.h"

namespace welmo::cli {

namespace {

struct ProbeOptions {
    std::string file;
    // Counts audio streams alone: in a file with one video and two audio streams, the second audio
    // stream is 1.
    int audio = 0;
    ReceiverAudio audioCodec = ReceiverAudio::Ac3;
    ReceiverChoice receiver;
    SubtitleChoice subtitles;
};

nlohmann::json codecsJson(const Codecs& codecs) {
    // A file without audio gets null, not an empty string. Both branches are wrapped as json
    // because the conditional operator needs one common type.
    nlohmann::json audio = codecs.audio.empty() ? nlohmann::json(nullptr) : nlohmann::json(codecs.audio);
    return {{"video", codecs.video}, {"audio", audio}};
}

int probe(const ProbeOptions& options) {
    try {
        const MediaProbe input = probeMedia(options.file);
        const MetaData metaData = input.metaData();
        // No device is asked here: with an empty list of capabilities the profile follows from the
        // audio codec alone, otherwise from the list.
        const ReceiverProfile profile = options.receiver.profileWithoutDevice(options.audioCodec);
        const std::string container = profile.outputContainer(options.file);
        TranscodeParams params = profile.transcodeParams(options.file, {0, options.audio});
        // Has to be set before the parameters are moved into the plan on the next statement. From
        // then on they are read through plan.params.
        params.burnIn = pictureSubtitles(options.subtitles, input);
        const ConversionPlan plan = planConversion(input, std::move(params), container);
        // The input container is taken from the file name's extension, while the format is what
        // the plan holds for the input, so the two can differ. A plan without tone mapping gives
        // null for toneMap, so the key is present either way.
        nlohmann::json report = {
            {"file", options.file},
            {"title", metaData.title},
            {"audioStreams", metaData.audioStreamLangs},
            {"subtitleStreams", metaData.subtitleStreamLangs},
            {"input",
             {{"container", fileExtension(options.file)},
              {"format", plan.inputFormatName},
              {"codecs", codecsJson(plan.inputCodecs)},
              {"resolution", plan.inputResolution.toString()}}},
            {"output",
             {{"container", container},
              {"codecs", codecsJson(plan.params.outputCodecNames)},
              {"resolution", plan.outputResolution().toString()}}},
            {"remux", plan.remux},
            {"transcodeAudio", plan.transcodeAudio()},
            {"transcodeVideo", plan.transcodeVideo()},
            {"burnInSubtitles", plan.burnIn()},
            {"toneMap", plan.video.toneMap ? nlohmann::json{{"from", toString(plan.video.toneMap->from)},
                                                            {"peakNits", plan.video.toneMap->peakNits}}
                                           : nlohmann::json(nullptr)},
            {"requireProcessing", plan.requiresProcessing()},
        };
        // The whole text is built before any of it is written. dump throws on a string that is not
        // valid UTF-8, and the handler below then reports it with nothing on standard output.
        std::cout << report.dump(2) << std::endl;
        return EXIT_OK;
    } catch (const std::exception& e) {
        printError("probe", e.what());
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
    addAudioCodecOption(command, options->audioCodec);
    // false selects the help wording for a command without a device, where safe and auto lead to
    // the same profile.
    addReceiverOptions(command, options->receiver, false);
    addSubtitleOptions(command, options->subtitles);
    command->callback([options, &status] { status = probe(*options); });
}

}  // namespace welmo::cli
