// Which ways a stream carries messages, chosen when it is opened.
#pragma once

#include <cstdint>

namespace vmcontrol {

enum class StreamDirection : std::uint8_t {};

// Messages in both directions.
inline constexpr StreamDirection StreamFullDuplex{0};
// Only receives: the write side is closed at opening.
inline constexpr StreamDirection StreamInOnly{1};
// Only sends: the read side is closed at opening. The file services open their streams so.
inline constexpr StreamDirection StreamOutOnly{2};

constexpr unsigned value(StreamDirection d) { return static_cast<unsigned>(d); }

}  // namespace vmcontrol
