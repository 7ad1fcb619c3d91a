/*
 * Converts the connection and player states to and from their texts through one table per enum, so
 * both directions agree.
 */
#include "welmo/media/casting/cast/CastTypes.h"

#include <array>
#include <utility>

namespace welmo {

namespace {

// The count must match the entries. With fewer, the rest would be zero-filled pairs, and an empty
// text would then map to Connecting.
constexpr std::array<std::pair<CastConnectionState, std::string_view>, 6> CONNECTION_VALUES{{
    {CastConnectionState::Connecting, "CONNECTING"},
    {CastConnectionState::Connected, "CONNECTED"},
    {CastConnectionState::Disconnected, "DISCONNECTED"},
    {CastConnectionState::Failed, "FAILED"},
    {CastConnectionState::FailedResolve, "FAILED_RESOLVE"},
    {CastConnectionState::Lost, "LOST"},
}};

constexpr std::array<std::pair<CastPlayerState, std::string_view>, 5> PLAYER_VALUES{{
    {CastPlayerState::Playing, "PLAYING"},
    {CastPlayerState::Buffering, "BUFFERING"},
    {CastPlayerState::Paused, "PAUSED"},
    {CastPlayerState::Idle, "IDLE"},
    {CastPlayerState::Unknown, "UNKNOWN"},
}};

// A value missing from the table gives an empty view. The views point at string literals, so they
// stay valid after the call.
template <typename E, std::size_t N>
std::string_view valueOf(const std::array<std::pair<E, std::string_view>, N>& table, E member) {
    for (const auto& [m, text] : table) {
        if (m == member) return text;
    }
    return {};
}

// The match is exact and case-sensitive: "PAUSED" gives Paused, "paused" gives nothing.
template <typename E, std::size_t N>
std::optional<E> memberOf(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view text) {
    for (const auto& [m, value] : table) {
        if (value == text) return m;
    }
    return std::nullopt;
}

}  // namespace

std::string_view toString(CastConnectionState state) { return valueOf(CONNECTION_VALUES, state); }
std::string_view toString(CastPlayerState state) { return valueOf(PLAYER_VALUES, state); }

std::optional<CastConnectionState> castConnectionStateFromString(std::string_view text) {
    return memberOf(CONNECTION_VALUES, text);
}
std::optional<CastPlayerState> castPlayerStateFromString(std::string_view text) {
    return memberOf(PLAYER_VALUES, text);
}

}  // namespace welmo
