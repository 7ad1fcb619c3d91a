/*
 * Makes small media clips by running the ffmpeg command line and offers helpers to inspect them.
 * makeClip turns a recipe into an argument list, hashes it together with the ffmpeg version into a
 * file name, and encodes only when the cache folder has no such file; makeRepeatedClip builds on
 * its result. Outside tools are started through runCommand, which turns a ProcessResult into a
 * shell-like exit status. New cache files are written under a name with the process id and then
 * renamed, which lets several processes share the folder.
 */
#include "support/MediaFixtures.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace welmo::test {

namespace fs = std::filesystem;

namespace {


// Takes the bytes as unsigned, so the hash does not depend on whether char is signed. The
// multiplication wraps modulo 2^64, which is well defined for unsigned integers.
std::uint64_t fnv1a(const std::string& text) {
    std::uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : text) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    return hash;
}

// Runs ffmpeg once per process and keeps the first line of its output. Another ffmpeg build gives
// other cache keys, so its clips are made anew.
const std::string& ffmpegVersion() {
    static const std::string version = [] {
        auto result = runCommand({"ffmpeg", "-hide_banner", "-version"}, 30);
        return result.out.substr(0, result.out.find('\n'));
    }();
    return version;
}

// Lives in the cache folder so that its path is the same in each process: the path is part of
// makeClip's key, and a per-process path would defeat the cache. Both cues end before 1.0 s, the
// default clip duration.
fs::path defaultSubtitleFile() {
    fs::path file = clipCacheDir() / "default-subtitles.srt";
    if (!fs::exists(file)) {
        fs::path tmp = file;
        tmp += "." + std::to_string(::getpid());
        writeFile(tmp,
                  "1\n00:00:00,100 --> 00:00:00,500\nHello\n\n"
                  "2\n00:00:00,600 --> 00:00:00,900\nWorld\n");
        fs::rename(tmp, file);
    }
    return file;
}

// Gives the short form, 1.0 as "1" and 0.5 as "0.5", where std::to_string would write "1.000000".
std::string fmtNumber(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

bool isX26x(const std::string& codec) { return codec == "libx264" || codec == "libx265"; }

}  // namespace

fs::path clipCacheDir() {
    // Settled on the first call, so changing the variable later in the process has no effect. An
    // empty variable counts as unset. The user id in the fallback name keeps the caches of
    // different users apart.
    static const fs::path dir = [] {
        const char* env = std::getenv("WELMO_CLIP_CACHE");
        fs::path path = (env != nullptr && *env != '\0') ? fs::path(env)
                                                        : fs::temp_directory_path() /
                                                              ("welmo-test-clips-" + std::to_string(::getuid()));
        fs::create_directories(path);
        return path;
    }();
    return dir;
}

fs::path makeClip(const ClipSpec& recipe) {
    std::vector<std::string> args{"ffmpeg", "-nostdin", "-y", "-v", "error"};
    // Number of the next ffmpeg input. Each stream comes from its own input, so video, two audio
    // tracks and one subtitle file give the maps 0:v, 1:a, 2:a and 3:s. Without video the audio
    // starts at 0.
    int input = 0;
    // Collected apart from args because -map is an output option and has to come after the last
    // input.
    std::vector<std::string> maps;
    if (!recipe.vcodec.empty()) {
        std::string source = "testsrc2=size=" + std::to_string(recipe.width) + "x" + std::to_string(recipe.height) +
                             ":rate=" + std::to_string(recipe.fps) + ":duration=" + fmtNumber(recipe.duration);
        if (!recipe.videoFilter.empty()) {
            source += "," + recipe.videoFilter;
        }
        args.insert(args.end(), {"-f", "lavfi", "-i", source});
        maps.insert(maps.end(), {"-map", std::to_string(input++) + ":v"});
    }
    if (!recipe.acodec.empty()) {
        for (int i = 0; i < recipe.audioTracks; ++i) {
            // -itsoffset applies to the input that follows it, so it is repeated before each audio
            // source.
            if (recipe.audioOffset != 0.0) {
                args.insert(args.end(), {"-itsoffset", fmtNumber(recipe.audioOffset)});
            }
            // Each track gets its own pitch, 440, 550, 660 Hz and so on, so tracks can be told
            // apart.
            std::string source = "sine=frequency=" + std::to_string(440 + 110 * i) +
                                 ":sample_rate=" + std::to_string(recipe.sampleRate) +
                                 ":duration=" + fmtNumber(recipe.duration) +
                                 ",aformat=channel_layouts=" + recipe.channelLayout;
            if (!recipe.audioFilter.empty()) {
                source += "," + recipe.audioFilter;
            }
            args.insert(args.end(), {"-f", "lavfi", "-i", source});
            maps.insert(maps.end(), {"-map", std::to_string(input++) + ":a"});
        }
    }
    for (int i = 0; i < recipe.subtitleStreams; ++i) {
        // The index is checked against the list first: with three streams and one listed file,
        // streams 1 and 2 fall back to the default file, as does an empty entry.
        fs::path file = i < static_cast<int>(recipe.subtitleFiles.size()) && !recipe.subtitleFiles[i].empty()
                            ? recipe.subtitleFiles[i]
                            : defaultSubtitleFile();
        args.insert(args.end(), {"-i", file.string()});
        maps.insert(maps.end(), {"-map", std::to_string(input++) + ":s"});
    }
    args.insert(args.end(), maps.begin(), maps.end());
    if (!recipe.vcodec.empty()) {
        args.insert(args.end(), {"-c:v", recipe.vcodec});
        if (isX26x(recipe.vcodec)) {
            args.insert(args.end(), {"-preset", "ultrafast"});
        }
        // libx265 has a logger of its own that ffmpeg's -v error does not quieten.
        if (recipe.vcodec == "libx265") {
            args.insert(args.end(), {"-x265-params", "log-level=error"});
        }
        if (!recipe.pixelFormat.empty()) {
            args.insert(args.end(), {"-pix_fmt", recipe.pixelFormat});
        }
    }
    if (!recipe.acodec.empty() && recipe.audioTracks > 0) {
        args.insert(args.end(), {"-c:a", recipe.acodec});
    }
    if (recipe.subtitleStreams > 0) {
        std::string codec = recipe.subtitleCodec;
        if (codec.empty()) {
            // MP4 and MOV cannot hold SubRip text, so it is converted to their own timed text
            // format.
            codec = (recipe.container == "mp4" || recipe.container == "mov") ? "mov_text" : "srt";
        }
        args.insert(args.end(), {"-c:s", codec});
    }
    for (std::size_t i = 0; i < recipe.audioLangs.size(); ++i) {
        if (!recipe.audioLangs[i].empty()) {
            // The index counts output streams of that kind, so entry 1 tags the second audio track
            // whatever its input number is.
            args.insert(args.end(), {"-metadata:s:a:" + std::to_string(i), "language=" + recipe.audioLangs[i]});
        }
    }
    for (std::size_t i = 0; i < recipe.subtitleLangs.size(); ++i) {
        if (!recipe.subtitleLangs[i].empty()) {
            args.insert(args.end(), {"-metadata:s:s:" + std::to_string(i), "language=" + recipe.subtitleLangs[i]});
        }
    }
    args.insert(args.end(), recipe.extraArgs.begin(), recipe.extraArgs.end());

    // Everything above plus the ffmpeg build decides the clip's content; subtitle files by path only.
    std::string key = ffmpegVersion();
    // The separator keeps the argument borders in the key: "ab","c" and "a","bc" would otherwise
    // hash alike. The output name is added to args only later, since its process id would change
    // the key on each run.
    for (const auto& arg : args) {
        key += '\x1f' + arg;
    }
    char name[32];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(fnv1a(key)));
    // The container is not part of args, but as the extension it still keeps an mp4 and an mkv of
    // the same recipe apart.
    fs::path clip = clipCacheDir() / (std::string(name) + "." + recipe.container);
    if (fs::exists(clip)) {
        return clip;
    }
    // Written under a private name and renamed, so a parallel test never sees half a clip.
    fs::path tmp = clipCacheDir() / (std::string(name) + "-" + std::to_string(::getpid()) + "." + recipe.container);
    // The private name ends in the container's extension too, because ffmpeg picks the muxer from
    // it. With -y a file left under the same process id is overwritten.
    args.push_back(tmp.string());
    auto result = runCommand(args, 300);
    if (result.exitStatus != 0 || !fs::exists(tmp)) {
        std::string command;
        for (const auto& arg : args) {
            command += arg + " ";
        }
        // ADD_FAILURE does not stop the test, so callers have to check for the empty path before
        // they use it.
        ADD_FAILURE() << "ffmpeg could not make the clip: " << command << "\n" << result.err;
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return {};
    }
    fs::rename(tmp, clip);
    return clip;
}

fs::path makeRepeatedClip(const ClipSpec& recipe, int times) {
    fs::path once = makeClip(recipe);
    if (once.empty()) {
        return {};
    }
    fs::path clip = once;
    // For 3 repeats "abc.mp4" becomes "abc-x3.mp4". The recipe's hash is already in the stem, so
    // only the count has to be added.
    clip.replace_filename(once.stem().string() + "-x" + std::to_string(times) + once.extension().string());
    if (fs::exists(clip)) {
        return clip;
    }
    std::string suffix = "-" + std::to_string(::getpid());
    fs::path list = clip;
    list += suffix + ".txt";
    std::string entries;
    for (int i = 0; i < times; ++i) {
        // The stated duration, not the file's: audio that runs past the last frame (an encoder's
        // padding) would otherwise leave a gap in the video at every join.
        entries += "file '" + once.string() + "'\nduration " + fmtNumber(recipe.duration) + "\n";
    }
    writeFile(list, entries);
    fs::path tmp = clip;
    // The suffix goes before the extension here, "abc-x3-77.mp4" for process 77, so that ffmpeg
    // still sees the container. The list file needs no such care and has it at the end.
    tmp.replace_filename(clip.stem().string() + suffix + clip.extension().string());
    // The concat demuxer refuses absolute paths unless -safe is 0, and the list names the clip by
    // its cache path.
    auto result = runCommand({"ffmpeg", "-nostdin", "-y", "-v", "error", "-f", "concat", "-safe", "0", "-i",
                              list.string(), "-c", "copy", tmp.string()},
                             300);
    std::error_code ignored;
    // Removed before the result is looked at, so the list goes away on success and on failure.
    fs::remove(list, ignored);
    if (result.exitStatus != 0 || !fs::exists(tmp)) {
        ADD_FAILURE() << "ffmpeg could not join " << times << " copies of " << once << "\n" << result.err;
        fs::remove(tmp, ignored);
        return {};
    }
    fs::rename(tmp, clip);
    return clip;
}

TempDir::TempDir() {
    // mkdtemp overwrites the X characters in place, so it needs a writable string that holds the
    // final path afterwards.
    std::string pattern = (fs::temp_directory_path() / "welmo-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    _path = pattern;
}

TempDir::~TempDir() {
    // The error_code form does not throw on a file system error; an exception leaving a destructor
    // would end the test program.
    std::error_code ignored;
    fs::remove_all(_path, ignored);
}

// Needs at least one element in argv, the program. A name with a folder in it is used as it
// stands; a bare name found nowhere in PATH is passed on unchanged. A program that cannot be
// started is reported as status 127 with the reason in err, not as an exception.
CommandResult runCommand(const std::vector<std::string>& argv, double timeoutSeconds) {
    CommandResult result;
    fs::path program = argv.front();
    if (program.parent_path().empty()) {
        // Looked up in PATH, as a shell would.
        const char* path = std::getenv("PATH");
        std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
        std::size_t start = 0;
        while (start <= dirs.size()) {
            std::size_t colon = dirs.find(':', start);
            // After the last colon find() gives npos, and substr then takes the rest of the
            // string. An empty entry yields the bare name, meaning the current folder.
            fs::path candidate = fs::path(dirs.substr(start, colon - start)) / program;
            if (::access(candidate.c_str(), X_OK) == 0) {
                program = candidate;
                break;
            }
            if (colon == std::string::npos) {
                break;
            }
            start = colon + 1;
        }
    }
    ProcessOptions options;
    options.args.assign(argv.begin() + 1, argv.end());
    options.timeout = std::chrono::milliseconds(static_cast<long long>(timeoutSeconds * 1000));
    ProcessResult run;
    try {
        run = runProcess(program, std::move(options));
    } catch (const std::exception& e) {
        result.exitStatus = 127;
        result.err = "cannot start " + argv.front() + ": " + e.what();
        return result;
    }
    // SIGTERM gives 128 + 15 = 143. The timeout is checked separately because a child can exit by
    // itself just as the deadline passes: it then has no signal, yet the run still counts as
    // killed, 137.
    result.exitStatus = run.termSignal != 0 ? 128 + run.termSignal : (run.timedOut ? 128 + SIGKILL : run.exitCode);
    result.out = std::move(run.out);
    result.err = std::move(run.err);
    return result;
}

nlohmann::json ffprobe(const fs::path& file) {
    auto result = runCommand(
        {"ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams", file.string()}, 60);
    if (result.exitStatus != 0) {
        return nlohmann::json::object();
    }
    // With exceptions turned off, malformed output becomes a discarded value; streamsOfType finds
    // no "streams" in it and returns an empty list.
    return nlohmann::json::parse(result.out, nullptr, false);
}

std::vector<nlohmann::json> streamsOfType(const nlohmann::json& probe, const std::string& codecType) {
    std::vector<nlohmann::json> streams;
    if (probe.contains("streams")) {
        for (const auto& stream : probe["streams"]) {
            // The default covers a stream without a codec_type, which then matches no named type.
            if (stream.value("codec_type", "") == codecType) {
                streams.push_back(stream);
            }
        }
    }
    return streams;
}

std::string decodeErrors(const fs::path& file) {
    // If ffmpeg cannot be started, runCommand puts the reason in err, so the result is not empty
    // then either.
    auto result = runCommand({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-f", "null", "-"}, 120);
    return result.out + result.err;
}

void writeFile(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

void writeFirstHalf(const fs::path& file, const fs::path& copy) {
    std::ifstream in(file, std::ios::binary);
    // The whole file is in memory before the copy is opened, so both paths may be the same. An odd
    // size rounds down: 1001 bytes leave 500.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    writeFile(copy, bytes.substr(0, bytes.size() / 2));
}

}  // namespace welmo::test
