/*
 * Builds clips with DVD picture subtitles and measures how files with subtitles decode.
 * makeDvdSubtitleClip leaves subtitled.mpg and subtitled.mkv in its folder, and writeVobSub reads
 * both, so it has to come after that call and use the same folder. The functions that measure run
 * ffprobe or ffmpeg and parse the text it prints. The steps that encode or mux go through run(),
 * which fails the test when a tool does, and their callers then return an empty path.
 */
#include "support/PictureSubtitles.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/MediaFixtures.h"

namespace welmo::test {

namespace fs = std::filesystem;

namespace {

// For paths put into a shell command line: spaces and $ lose their meaning. The path must not
// contain a single quote itself.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Callers have to stop on false, since the next step reads the file this one should have written.
bool run(const std::vector<std::string>& argv, const std::string& what) {
    auto result = runCommand(argv, 300);
    if (result.exitStatus != 0) {
        ADD_FAILURE() << what << " failed:\n" << result.err;
        return false;
    }
    return true;
}

// Time in the form the spumux description takes, with hundredths: 75.5 becomes "00:01:15.50". The
// hour is fixed at 00, so times have to stay below one hour.
std::string clock(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "00:%02d:%05.2f", static_cast<int>(seconds) / 60,
                  seconds - 60 * (static_cast<int>(seconds) / 60));
    return text;
}

}  // namespace

fs::path makeDvdSubtitleClip(const fs::path& dir, const std::vector<DvdPicture>& pictures, double seconds) {
    // spumux works on an MPEG program stream, so the bars and the tone are first muxed with
    // ffmpeg's dvd format.
    fs::path program = dir / "program.mpg";
    std::string duration = std::to_string(seconds);
    if (!run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "smptebars=s=720x576:r=25:d=" + duration,
              "-f", "lavfi", "-i", "sine=d=" + duration, "-c:v", "mpeg2video", "-b:v", "4M", "-c:a", "mp2", "-f",
              "dvd", program.string()},
             "ffmpeg (program stream)")) {
        return {};
    }
    std::ostringstream xml;
    xml << "<subpictures>\n <stream>\n";
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        const DvdPicture& picture = pictures[i];
        fs::path png = dir / ("picture" + std::to_string(i) + ".png");
        // Three colours on a transparent canvas, as a DVD picture takes them.
        std::string graph = "color=c=white:s=" + std::to_string(picture.width) + "x" + std::to_string(picture.height) +
                            ",format=rgba,drawbox=x=" + std::to_string(picture.width / 4) +
                            ":y=" + std::to_string(picture.height / 4) + ":w=" + std::to_string(picture.width / 2) +
                            ":h=" + std::to_string(picture.height / 2) + ":c=red:t=fill,pad=720:576:" +
                            std::to_string(picture.x) + ":" + std::to_string(picture.y) + ":color=black@0";
        if (!run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", graph, "-frames:v", "1", png.string()},
                 "ffmpeg (subtitle picture)")) {
            return {};
        }
        xml << "  <spu start=\"" << clock(picture.start) << "\" end=\"" << clock(picture.end) << "\" image=\""
            << png.string() << "\" />\n";
    }
    xml << " </stream>\n</subpictures>\n";
    writeFile(dir / "subpictures.xml", xml.str());
    fs::path muxed = dir / "subtitled.mpg";
    // spumux reads the program stream from standard input and writes to standard output, so a
    // shell does the redirecting. The pictures are read by the paths in the XML, so they have to
    // exist by now.
    if (!run({"sh", "-c", "spumux -m dvd -P " + quoted(dir / "subpictures.xml") + " < " + quoted(program) + " > " +
                              quoted(muxed)},
             "spumux")) {
        return {};
    }
    fs::path clip = dir / "subtitled.mkv";
    // genpts fills in missing presentation times, which a plain stream copy into Matroska needs.
    // Subtitles are mapped by hand so that the copy does not depend on ffmpeg's own choice of
    // streams.
    if (!run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-fflags", "+genpts", "-i", muxed.string(), "-map", "0:v",
              "-map", "0:a", "-map", "0:s", "-c", "copy", clip.string()},
             "ffmpeg (Matroska copy)")) {
        return {};
    }
    return clip;
}

fs::path withReceiverCodecs(const fs::path& clip, const fs::path& output) {
    // Mapping all of input 0 carries the subtitle stream along, and copying it keeps the pictures
    // and their timing as they were made.
    if (!run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", clip.string(), "-map", "0", "-c:v", "libx264", "-preset",
              "ultrafast", "-c:a", "ac3", "-c:s", "copy", output.string()},
             "ffmpeg (receiver codecs)")) {
        return {};
    }
    return output;
}

fs::path writeVobSub(const fs::path& dir, const fs::path& idx) {
    // The picture packets stay in the program stream, which serves as the .sub file; the index
    // gives each one's time (as in the Matroska copy) and place.
    auto column = [](const fs::path& file, const std::string& entry) {
        auto result = runCommand({"ffprobe", "-v", "error", "-select_streams", "s:0", "-show_entries",
                                  "packet=" + entry, "-of", "csv=p=0", file.string()});
        std::vector<double> values;
        std::istringstream lines(result.out);
        for (std::string line; std::getline(lines, line);) {
            values.push_back(std::stod(line));
        }
        return values;
    };
    auto times = column(dir / "subtitled.mkv", "pts_time");
    auto places = column(dir / "subtitled.mpg", "pos");
    // Time i and position i must belong to the same packet. The Matroska file is a stream copy of
    // the program stream, so equal counts are taken as the proof of that.
    if (times.empty() || times.size() != places.size()) {
        ADD_FAILURE() << "the subtitle packets of " << dir << " do not pair up";
        return {};
    }
    fs::path sub = idx;
    sub.replace_extension(".sub");
    // Copied byte for byte, so the packet positions read from subtitled.mpg hold for the .sub file
    // too.
    fs::copy_file(dir / "subtitled.mpg", sub, fs::copy_options::overwrite_existing);
    std::ostringstream text;
    text << "# VobSub index file, v7\nsize: 720x576\nid: en, index: 0\n";
    for (std::size_t i = 0; i < times.size(); ++i) {
        // Rounds to the nearest millisecond: 1.0 s gives 1000 and the stamp 00:00:01:000. A packet
        // at byte 2048 is written as filepos 000000800, in hexadecimal.
        auto ms = static_cast<long long>(times[i] * 1000 + 0.5);
        char line[96];
        std::snprintf(line, sizeof line, "timestamp: %02lld:%02lld:%02lld:%03lld, filepos: %09llx\n", ms / 3600000,
                      ms / 60000 % 60, ms / 1000 % 60, ms % 1000, static_cast<long long>(places[i]));
        text << line;
    }
    writeFile(idx, text.str());
    return idx;
}

std::vector<DecodedSubtitle> decodedSubtitles(const fs::path& file) {
    auto result = runCommand({"ffprobe", "-v", "error", "-select_streams", "s:0", "-show_entries",
                              "subtitle=pts_time,start_display_time,end_display_time,num_rects", "-of",
                              "csv=p=0", file.string()});
    std::vector<DecodedSubtitle> events;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        double pts = 0;
        double start = 0;
        double end = 0;
        int rects = 0;
        // Events without rectangles only clear the screen and are skipped. The display times are
        // milliseconds relative to the event's pts in seconds, so pts 1.0 with 0 and 1000 becomes
        // the span 1.0 to 2.0.
        if (std::sscanf(line.c_str(), "%lf,%lf,%lf,%d", &pts, &start, &end, &rects) == 4 && rects > 0) {
            events.push_back({pts + start / 1000, pts + end / 1000});
        }
    }
    return events;
}

std::vector<RegionLuma> regionLuma(const fs::path& file, int x, int y, int width, int height) {
    // signalstats measures only the cropped region, and metadata=print writes its mean luma to
    // standard output. Each frame gives a line with its time, then one with the value.
    std::string filter = "crop=" + std::to_string(width) + ":" + std::to_string(height) + ":" + std::to_string(x) +
                         ":" + std::to_string(y) + ",signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-";
    auto result = runCommand({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map", "0:v:0", "-vf", filter,
                              "-f", "null", "-"});
    std::vector<RegionLuma> frames;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        double time = 0;
        double luma = 0;
        if (auto at = line.find("pts_time:"); at != std::string::npos && std::sscanf(line.c_str() + at, "pts_time:%lf", &time) == 1) {
            // The time line opens an entry and the YAVG line after it fills the entry in. A luma
            // of -1 therefore means that no value followed.
            frames.push_back({time, -1});
        } else if (auto key = line.find("YAVG="); key != std::string::npos && !frames.empty() &&
                   std::sscanf(line.c_str() + key, "YAVG=%lf", &luma) == 1) {
            frames.back().luma = luma;
        }
    }
    return frames;
}

std::vector<double> ssimAgainstOverlay(const fs::path& file, const fs::path& reference, int width, int height) {
    std::string size = std::to_string(width) + ":" + std::to_string(height);
    auto result = runCommand({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-i", reference.string(),
                              "-filter_complex",
                              "[1:v][1:s:0]overlay,scale=" + size + ":flags=bicubic,format=yuv420p[ref];[0:v:0]format=yuv420p[out];[out][ref]ssim=stats_file=-",
                              "-f", "null", "-"});
    std::vector<double> values;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        double all = 0;
        // Each frame's line also has values per plane; only the combined one is kept. A run that
        // fails early shows as an empty or short list.
        if (auto at = line.find("All:"); at != std::string::npos && std::sscanf(line.c_str() + at, "All:%lf", &all) == 1) {
            values.push_back(all);
        }
    }
    return values;
}

}  // namespace welmo::test
