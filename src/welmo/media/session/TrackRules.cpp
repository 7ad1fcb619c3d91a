#include "welmo/media/session/TrackRules.h"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "welmo/media/processing/MediaProcessingService.h"
#include "welmo/media/session/MediaQueue.h"
#include "welmo/media/session/StreamSession.h"
#include "welmo/utils/Paths.h"
#include "welmo/utils/Text.h"

namespace welmo {

namespace fs = std::filesystem;

namespace {

// Text first, and the index of a picture pair before its .sub.
constexpr std::array SUBTITLE_EXTENSIONS{"srt", "vtt", "ass", "ssa", "smi", "idx", "sub", "sup"};

// Each line: the codes of one language, two-letter first, then the bibliographic and the
// terminology three-letter ones.
constexpr std::array<std::array<const char*, 3>, 24> LANGUAGE_CODES{{
    {"en", "eng", ""},    {"fr", "fre", "fra"}, {"de", "ger", "deu"}, {"es", "spa", ""},    {"it", "ita", ""},
    {"pt", "por", ""},    {"nl", "dut", "nld"}, {"ja", "jpn", ""},    {"zh", "chi", "zho"}, {"ru", "rus", ""},
    {"pl", "pol", ""},    {"sv", "swe", ""},    {"da", "dan", ""},    {"fi", "fin", ""},    {"no", "nor", ""},
    {"ko", "kor", ""},    {"ar", "ara", ""},    {"tr", "tur", ""},    {"cs", "cze", "ces"}, {"hu", "hun", ""},
    {"el", "gre", "ell"}, {"he", "heb", ""},    {"ro", "rum", "ron"}, {"uk", "ukr", ""},
}};

const std::array<const char*, 3>* languageLine(const std::string& code) {
    for (const auto& line : LANGUAGE_CODES) {
        for (const char* item : line) {
            if (*item != '\0' && code == item) {
                return &line;
            }
        }
    }
    return nullptr;
}

std::optional<std::string> languageOf(const std::vector<std::string>& languages, StreamId stream,
                                      std::string_view standIn) {
    if (stream < 0 || static_cast<std::size_t>(stream) >= languages.size()) {
        return std::nullopt;
    }
    const std::string& language = languages[static_cast<std::size_t>(stream)];
    if (language.empty() || language == fmt::format("{} {}", standIn, stream) || asciiLowerCase(language) == "und") {
        return std::nullopt;
    }
    return language;
}

// The first stream of that language.
std::optional<StreamId> streamOfLanguage(const std::vector<std::string>& languages, const std::string& language) {
    for (std::size_t i = 0; i < languages.size(); ++i) {
        if (sameLanguage(languages[i], language)) {
            return static_cast<StreamId>(i);
        }
    }
    return std::nullopt;
}

}  // namespace

bool sameLanguage(std::string_view a, std::string_view b) {
    const std::string x = asciiLowerCase(a);
    const std::string y = asciiLowerCase(b);
    if (x == y) {
        return !x.empty();
    }
    const auto* line = languageLine(x);
    return line != nullptr && line == languageLine(y);
}

std::optional<std::string> audioLanguageOf(const MetaData& metaData, StreamId stream) {
    return languageOf(metaData.audioStreamLangs, stream, "Audio");
}

std::optional<std::string> subtitleLanguageOf(const MetaData& metaData, StreamId stream) {
    return languageOf(metaData.subtitleStreamLangs, stream, "Subtitles");
}

std::vector<fs::path> siblingSubtitles(const fs::path& video) {
    const std::string base = video.stem().string() + ".";
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& item : fs::directory_iterator(video.parent_path(), error)) {
        const std::string name = item.path().filename().string();
        std::error_code kind;
        if (name.rfind(base, 0) != 0 || !item.is_regular_file(kind)) {
            continue;
        }
        const std::string extension = asciiLowerCase(fileExtension(item.path()));
        if (std::find(SUBTITLE_EXTENSIONS.begin(), SUBTITLE_EXTENSIONS.end(), extension) == SUBTITLE_EXTENSIONS.end()) {
            continue;
        }
        // Nothing but a language may stand between the base name and the extension.
        const std::string middle = name.substr(base.size(), name.size() - base.size() - extension.size() - 1);
        if (middle.find('.') != std::string::npos) {
            continue;
        }
        found.push_back(item.path());
    }
    auto rank = [](const fs::path& file) {
        const std::string extension = asciiLowerCase(fileExtension(file));
        return std::find(SUBTITLE_EXTENSIONS.begin(), SUBTITLE_EXTENSIONS.end(), extension) -
               SUBTITLE_EXTENSIONS.begin();
    };
    std::sort(found.begin(), found.end(), [&](const fs::path& a, const fs::path& b) {
        if (rank(a) != rank(b)) {
            return rank(a) < rank(b);
        }
        return a.filename() < b.filename();
    });
    return found;
}

std::optional<std::string> siblingLanguage(const fs::path& video, const fs::path& subtitles) {
    const std::string base = video.stem().string() + ".";
    const std::string stem = subtitles.stem().string() + ".";
    if (stem.size() <= base.size() || stem.rfind(base, 0) != 0) {
        return std::nullopt;
    }
    return stem.substr(base.size(), stem.size() - base.size() - 1);
}

TrackPreference preferenceOf(const fs::path& video, const MetaData& metaData, const EntryTracks& chosen) {
    TrackPreference preference;
    preference.audioLanguage = audioLanguageOf(metaData, chosen.audioStream);
    preference.subtitles = chosen.hasSubtitles();
    if (chosen.subtitleStream) {
        preference.subtitleLanguage = subtitleLanguageOf(metaData, *chosen.subtitleStream);
    } else if (chosen.subtitleFile) {
        preference.subtitleLanguage = siblingLanguage(video, *chosen.subtitleFile);
    }
    return preference;
}

EntryTracks tracksFor(const TrackPreference& preference, const fs::path& video, const MetaData& metaData) {
    EntryTracks tracks;
    if (preference.audioLanguage) {
        tracks.audioStream = streamOfLanguage(metaData.audioStreamLangs, *preference.audioLanguage).value_or(0);
    }
    if (!preference.subtitles) {
        return tracks;
    }
    const auto siblings = siblingSubtitles(video);
    const auto& language = preference.subtitleLanguage;
    auto pick = [&](auto&& fits) -> std::optional<fs::path> {
        const auto found = std::find_if(siblings.begin(), siblings.end(), fits);
        return found == siblings.end() ? std::nullopt : std::optional<fs::path>(*found);
    };
    if (language) {
        tracks.subtitleFile = pick([&](const fs::path& file) {
            const auto own = siblingLanguage(video, file);
            return own && sameLanguage(*own, *language);
        });
    }
    if (!tracks.subtitleFile) {
        tracks.subtitleFile = pick([&](const fs::path& file) { return !siblingLanguage(video, file); });
    }
    if (!tracks.subtitleFile && !language && !siblings.empty()) {
        tracks.subtitleFile = siblings.front();
    }
    if (!tracks.subtitleFile && language) {
        tracks.subtitleStream = streamOfLanguage(metaData.subtitleStreamLangs, *language);
    }
    return tracks;
}

std::shared_ptr<ISubtitlesSource> subtitlesOf(MediaProcessingService& processing, const std::filesystem::path& video,
                                              const EntryTracks& tracks) {
    if (tracks.subtitleStream) {
        return std::make_shared<SubtitlesFromStream>(processing, video, *tracks.subtitleStream);
    }
    if (tracks.subtitleFile) {
        return std::make_shared<SubtitlesFromFile>(processing, std::filesystem::absolute(*tracks.subtitleFile));
    }
    return nullptr;
}

StreamRequest entryRequest(StreamRequest shared, const QueueEntry& entry, const EntryTracks& first,
                           const TrackPreference* later, MediaProcessingService& processing) {
    EntryTracks tracks = first;
    if (entry.tracks) {
        tracks = *entry.tracks;
    } else if (later) {
        tracks = tracksFor(*later, entry.file, processing.probe(entry.file).metaData());
    }
    shared.videoFile = entry.file;
    shared.audioStream = tracks.audioStream;
    shared.subtitles = subtitlesOf(processing, entry.file, tracks);
    return shared;
}

}  // namespace welmo
