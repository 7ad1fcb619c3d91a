#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "welmo/media/processing/MetaData.h"
#include "welmo/media/processing/subtitles/SubtitlesSource.h"

namespace welmo {

// What plays of one file: its audio stream and its subtitles (an embedded stream or a file, or
// none when both are empty).
struct EntryTracks {
    StreamId audioStream = 0;
    std::optional<StreamId> subtitleStream;
    std::optional<std::filesystem::path> subtitleFile;

    bool hasSubtitles() const { return subtitleStream || subtitleFile; }
    bool operator==(const EntryTracks&) const = default;
};

// The viewer's choice on the first file, as languages, for the files after it.
struct TrackPreference {
    std::optional<std::string> audioLanguage;
    bool subtitles = false;
    std::optional<std::string> subtitleLanguage;

    bool operator==(const TrackPreference&) const = default;
};

// Language tags that name the same language: equal ignoring case, or the two- and three-letter
// codes of one language ("en", "eng").
bool sameLanguage(std::string_view a, std::string_view b);

// The language of a stream as the metadata lists it; nothing for the "Audio i"/"Subtitles i"
// stand-ins and "und".
std::optional<std::string> audioLanguageOf(const MetaData& metaData, StreamId stream);
std::optional<std::string> subtitleLanguageOf(const MetaData& metaData, StreamId stream);

// The subtitle files beside `video` with its base name, bare ("Show.S01E02.srt") or with a
// language ("Show.S01E02.en.srt"), in a stable order.
std::vector<std::filesystem::path> siblingSubtitles(const std::filesystem::path& video);
// The language part of a sibling's name ("en" of "Show.S01E02.en.srt"); nothing for a bare one.
std::optional<std::string> siblingLanguage(const std::filesystem::path& video, const std::filesystem::path& subtitles);

// The preference of the choice made on `video`.
TrackPreference preferenceOf(const std::filesystem::path& video, const MetaData& metaData, const EntryTracks& chosen);

// The tracks of a later file: the audio of the preferred language, else stream 0; with subtitles
// wanted, a sibling file (of the language, else a bare one, else any when the language is not
// known), else the embedded stream of the language, else none.
EntryTracks tracksFor(const TrackPreference& preference, const std::filesystem::path& video, const MetaData& metaData);

class MediaProcessingService;

// The subtitles of an entry's tracks, for its stream request; none without subtitles.
std::shared_ptr<ISubtitlesSource> subtitlesOf(MediaProcessingService& processing, const std::filesystem::path& video,
                                              const EntryTracks& tracks);

struct QueueEntry;
struct StreamRequest;
// The request that plays `entry` of a queue: `shared` (what every entry is sent with) with the
// entry's file and tracks: those chosen on it, else those `later` finds in it, else `first` (the
// first file's; `later` is null for it).
StreamRequest entryRequest(StreamRequest shared, const QueueEntry& entry, const EntryTracks& first,
                           const TrackPreference* later, MediaProcessingService& processing);

}  // namespace welmo
