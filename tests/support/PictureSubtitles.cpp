/*
 * Makes short test clips that carry picture subtitles by driving ffmpeg and spumux, and measures
 * the results with ffprobe and ffmpeg filters. makeDvdSubtitleClip comes first: its intermediate
 * files stay in the given directory, and writeVobSub later reads subtitled.mpg and subtitled.mkv
 * from there. PGS data is encoded here byte by byte, without an outside tool, and
 * withSubtitleStream can then mux it with a clip. The functions that make clips record a test
 * failure and return an empty path when a tool fails. Those that measure parse the tool's text
 * output without looking at its exit status, so a failed tool shows up as an empty or short
 * vector.
 */
#include "support/PictureSubtitles.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/MediaFixtures.h"

namespace welmo::test {

namespace fs = std::filesystem;

namespace {

// For the one command that goes through a shell. Single quotes keep spaces and dollar signs
// literal, but the path itself must not contain a single quote, which would end the quoting early.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// ADD_FAILURE marks the test failed without leaving the function, so callers must check the result
// and return before they use a file that was not made.
bool run(const std::vector<std::string>& argv, const std::string& what) {
    auto result = runCommand(argv, 300);
    if (result.exitStatus != 0) {
        ADD_FAILURE() << what << " failed:\n" << result.err;
        return false;
    }
    return true;
}

// Minutes come from whole seconds divided by 60, and the rest keeps two decimals: 75.5 gives
// 00:01:15.50. The hour is fixed at 00, so times are expected to stay below one hour.
std::string clock(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "00:%02d:%05.2f", static_cast<int>(seconds) / 60,
                  seconds - 60 * (static_cast<int>(seconds) / 60));
    return text;
}

}  // namespace

fs::path makeDvdSubtitleClip(const fs::path& dir, const std::vector<DvdPicture>& pictures, double seconds) {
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
        // The index keeps the images apart; spumux reads them all later, through the paths in the
        // XML.
        fs::path png = dir / ("picture" + std::to_string(i) + ".png");
        // Three colours on a transparent canvas, as a DVD picture takes them.
        std::string graph = "color=c=white:s=" + std::to_string(picture.width) + "x" + std::to_string(picture.height) +
                            ",format=rgba,drawbox=x=" + std::to_string(picture.width / 4) +
                            ":y=" + std::to_string(picture.height / 4) + ":w=" + std::to_string(picture.width / 2) +
                            ":h=" + std::to_string(picture.height / 2) + ":c=red:t=fill,pad=720:576:" +
                            std::to_string(picture.x) + ":" + std::to_string(picture.y) + ":color=black@0";
        // The color source never ends by itself, so a single frame is requested. With the default
        // 160x80 picture the inner box is 80x40 at 40,20. Padding to the full 720x576 canvas puts
        // the position into the image, so the XML needs no offsets; the picture must fit inside
        // that canvas.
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
    // spumux takes the program stream on standard input and writes the result to standard output,
    // so a shell is needed for the redirections.
    if (!run({"sh", "-c", "spumux -m dvd -P " + quoted(dir / "subpictures.xml") + " < " + quoted(program) + " > " +
                              quoted(muxed)},
             "spumux")) {
        return {};
    }
    fs::path clip = dir / "subtitled.mkv";
    // genpts fills in missing presentation times before the packets are copied into Matroska. The
    // explicit maps also make ffmpeg fail if the video, audio or subtitle stream is absent, rather
    // than leave it out silently.
    if (!run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-fflags", "+genpts", "-i", muxed.string(), "-map", "0:v",
              "-map", "0:a", "-map", "0:s", "-c", "copy", clip.string()},
             "ffmpeg (Matroska copy)")) {
        return {};
    }
    return clip;
}

fs::path withReceiverCodecs(const fs::path& clip, const fs::path& output) {
    // Mapping all of input 0 keeps every stream; by default ffmpeg would pick just one of each
    // type.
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
        // Gives one number per subtitle packet, in file order. If ffprobe prints nothing the
        // vector stays empty, which the check further down catches.
        auto result = runCommand({"ffprobe", "-v", "error", "-select_streams", "s:0", "-show_entries",
                                  "packet=" + entry, "-of", "csv=p=0", file.string()});
        std::vector<double> values;
        std::istringstream lines(result.out);
        for (std::string line; std::getline(lines, line);) {
            // std::stod throws when a line does not start with a number, so each packet must have
            // the requested entry.
            values.push_back(std::stod(line));
        }
        return values;
    };
    auto times = column(dir / "subtitled.mkv", "pts_time");
    auto places = column(dir / "subtitled.mpg", "pos");
    // Times and positions come from two different files and are matched by index alone. Differing
    // counts would give pictures the wrong times.
    if (times.empty() || times.size() != places.size()) {
        ADD_FAILURE() << "the subtitle packets of " << dir << " do not pair up";
        return {};
    }
    fs::path sub = idx;
    // The pair is found by its shared name, so only the extension differs from the index file.
    sub.replace_extension(".sub");
    fs::copy_file(dir / "subtitled.mpg", sub, fs::copy_options::overwrite_existing);
    std::ostringstream text;
    text << "# VobSub index file, v7\nsize: 720x576\nid: en, index: 0\n";
    for (std::size_t i = 0; i < times.size(); ++i) {
        // Adding 0.5 rounds to the nearest millisecond: 61.04 s becomes 61040 and prints as
        // 00:01:01:040. The file position is written in hexadecimal, so byte 2048 becomes
        // 000000800.
        auto ms = static_cast<long long>(times[i] * 1000 + 0.5);
        char line[96];
        std::snprintf(line, sizeof line, "timestamp: %02lld:%02lld:%02lld:%03lld, filepos: %09llx\n", ms / 3600000,
                      ms / 60000 % 60, ms / 1000 % 60, ms % 1000, static_cast<long long>(places[i]));
        text << line;
    }
    writeFile(idx, text.str());
    return idx;
}

namespace {

// A PGS segment: "PG", the presentation and decoding times (90 kHz), the type and the size.
void pgsSegment(std::string& out, double seconds, std::uint8_t type, const std::vector<std::uint8_t>& data) {
    // One second is 90000 ticks, 0x00015F90, stored high byte first as 00 01 5F 90.
    const auto pts = static_cast<std::uint32_t>(std::llround(seconds * 90000));
    // The decoding time is left at zero. The size field has 16 bits, so a segment can hold at most
    // 65535 bytes of data.
    const std::uint8_t header[] = {'P', 'G', static_cast<std::uint8_t>(pts >> 24), static_cast<std::uint8_t>(pts >> 16),
                                   static_cast<std::uint8_t>(pts >> 8), static_cast<std::uint8_t>(pts), 0, 0, 0, 0,
                                   type, static_cast<std::uint8_t>(data.size() >> 8),
                                   static_cast<std::uint8_t>(data.size())};
    out.append(reinterpret_cast<const char*>(header), sizeof header);
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
}

// High byte first, as PGS stores its numbers: 720 becomes 02 D0. Bits above the lower 16 are
// dropped.
void put16(std::vector<std::uint8_t>& data, int value) {
    data.push_back(static_cast<std::uint8_t>(value >> 8));
    data.push_back(static_cast<std::uint8_t>(value));
}

// One line of palette indices, run-length coded as PGS objects are.
void pgsLine(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& line) {
    for (std::size_t at = 0; at < line.size();) {
        const std::uint8_t colour = line[at];
        std::size_t length = 1;
        // A run length has at most 14 bits, hence 16383; a longer run continues as a new one on
        // the next pass of the outer loop.
        while (at + length < line.size() && line[at + length] == colour && length < 16383) {
            ++length;
        }
        at += length;
        const auto n = static_cast<int>(length);
        // One or two pixels are shorter as plain bytes than as a three-byte run. Index 0 cannot be
        // written that way because a zero byte introduces a run.
        if (colour != 0 && n < 3) {
            out.insert(out.end(), length, colour);
        } else if (colour == 0) {
            out.push_back(0);
            if (n < 64) {
                // The length is at least 1 here, so this pair can't be mistaken for the 00 00 that
                // ends a line.
                out.push_back(static_cast<std::uint8_t>(n));
            } else {
                put16(out, 0x4000 | n);
            }
        } else {
            out.push_back(0);
            if (n < 64) {
                // The top bit says that a colour byte follows: 40 pixels of index 1 become 00 A8
                // 01.
                out.push_back(static_cast<std::uint8_t>(0x80 | n));
            } else {
                // The two top bits mark a 14-bit length with a colour: 160 pixels of index 1
                // become 00 C0 A0 01.
                put16(out, 0xC000 | n);
            }
            out.push_back(colour);
        }
    }
    // Ends the line; an empty line consists of this marker alone.
    out.push_back(0);
    out.push_back(0);
}

}  // namespace

// Pictures are written in the order given, without sorting, so the caller lists them by time.
void writePgs(const fs::path& sup, const std::vector<DvdPicture>& pictures) {
    constexpr std::uint8_t PDS = 0x14, ODS = 0x15, PCS = 0x16, WDS = 0x17, END = 0x80;
    std::string out;
    int composition = 0;
    for (const DvdPicture& picture : pictures) {
        // Each call takes the next composition number, so the first picture uses 0 and 1 and the
        // second 2 and 3. The calls must therefore follow the order of the segments in the file.
        auto presentation = [&](std::uint8_t state, bool withObject) {
            std::vector<std::uint8_t> data;
            put16(data, 720);
            put16(data, 576);
            data.push_back(0x10);  // the frame rate field
            put16(data, composition++);
            data.push_back(state);
            data.push_back(0);  // no palette update
            data.push_back(0);  // palette 0
            data.push_back(withObject ? 1 : 0);
            if (withObject) {
                put16(data, 0);     // object 0
                data.push_back(0);  // in window 0
                data.push_back(0);  // not cropped
                put16(data, picture.x);
                put16(data, picture.y);
            }
            return data;
        };
        // One window, with id 0, covering exactly the picture's area; both display sets of the
        // picture use it.
        std::vector<std::uint8_t> window{1, 0};
        put16(window, picture.x);
        put16(window, picture.y);
        put16(window, picture.width);
        put16(window, picture.height);
        // Transparent, white, light grey: Y, Cr, Cb, alpha.
        const std::vector<std::uint8_t> palette{0, 0, 0, 16, 128, 128, 0, 1, 235, 128, 128, 255, 2, 180, 128, 128, 255};
        std::vector<std::uint8_t> rle;
        for (int row = 0; row < picture.height; ++row) {
            // Rows start out white, and the middle half of the rows gets its middle half
            // overwritten with index 2. At 160x80, rows 20 to 59 hold 40 white, 80 grey and 40
            // white pixels, 12 bytes when coded; the other rows take 6.
            std::vector<std::uint8_t> line(static_cast<std::size_t>(picture.width), 1);
            if (row >= picture.height / 4 && row < picture.height / 4 + picture.height / 2) {
                std::fill_n(line.begin() + picture.width / 4, picture.width / 2, 2);
            }
            pgsLine(rle, line);
        }
        std::vector<std::uint8_t> object{0, 0, 0, 0xC0};  // object 0, version 0, first and last part
        // The 24-bit length also counts the width and height that follow it, two bytes each. The
        // default picture codes to 720 bytes, so 724 is written. The object goes out as one
        // segment, so all of it must fit that segment's 16-bit size.
        const std::size_t length = rle.size() + 4;
        object.push_back(static_cast<std::uint8_t>(length >> 16));
        put16(object, static_cast<int>(length & 0xffff));
        put16(object, picture.width);
        put16(object, picture.height);
        object.insert(object.end(), rle.begin(), rle.end());

        // 0x80 starts a new epoch, so this set carries everything needed to draw the picture:
        // window, palette and object come before the end segment.
        pgsSegment(out, picture.start, PCS, presentation(0x80, true));
        pgsSegment(out, picture.start, WDS, window);
        pgsSegment(out, picture.start, PDS, palette);
        pgsSegment(out, picture.start, ODS, object);
        pgsSegment(out, picture.start, END, {});
        // PGS stores no duration. The picture stays up until a later composition without objects
        // removes it, which is what this second set does.
        pgsSegment(out, picture.end, PCS, presentation(0x00, false));
        pgsSegment(out, picture.end, WDS, window);
        pgsSegment(out, picture.end, END, {});
    }
    writeFile(sup, out);
}

fs::path withSubtitleStream(const fs::path& clip, const fs::path& subtitles, const fs::path& output) {
    // On the clip's own clock: the pictures' times are the video's.
    if (!run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-copyts", "-i", clip.string(), "-i", subtitles.string(), "-map", "0:v",
              "-map", "0:a", "-map", "1:s", "-c", "copy", output.string()},
             "ffmpeg (subtitle stream)")) {
        return {};
    }
    return output;
}

fs::path withDvbSubtitles(const fs::path& clip, const fs::path& output) {
    // Only the subtitles are decoded and encoded again; video and audio packets pass through
    // unchanged.
    if (!run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", clip.string(), "-map", "0", "-c:v", "copy", "-c:a",
              "copy", "-c:s", "dvbsub", output.string()},
             "ffmpeg (DVB subtitles)")) {
        return {};
    }
    return output;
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
        // Display times are milliseconds relative to the event's pts: 1.0,0,1000,1 becomes 1.0 to
        // 2.0 s. Events without rectangles only clear the screen and are skipped, as are lines
        // that don't parse in full.
        if (std::sscanf(line.c_str(), "%lf,%lf,%lf,%d", &pts, &start, &end, &rects) == 4 && rects > 0) {
            events.push_back({pts + start / 1000, pts + end / 1000});
        }
    }
    return events;
}

std::vector<RegionLuma> regionLuma(const fs::path& file, int x, int y, int width, int height) {
    // The crop filter takes width and height before x and y, unlike this function's parameters.
    // The metadata filter prints to standard output, which is what gets parsed below.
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
            // Each frame prints a line with its time and then one with its value. The -1 remains
            // when no value follows, so it can be told from a real mean, which is never negative.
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
    // The subtitle is drawn at the reference's own size and then scaled along with the video. The
    // tested file is not scaled, so it must already measure width by height, since ssim needs
    // equal sizes.
    auto result = runCommand({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-i", reference.string(),
                              "-filter_complex",
                              "[1:v][1:s:0]overlay,scale=" + size + ":flags=bicubic,format=yuv420p[ref];[0:v:0]format=yuv420p[out];[out][ref]ssim=stats_file=-",
                              "-f", "null", "-"});
    std::vector<double> values;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        double all = 0;
        // Each line of statistics also lists the separate planes; only the combined score after
        // "All:" is kept.
        if (auto at = line.find("All:"); at != std::string::npos && std::sscanf(line.c_str() + at, "All:%lf", &all) == 1) {
            values.push_back(all);
        }
    }
    return values;
}

}  // namespace welmo::test
