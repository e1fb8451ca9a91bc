// What a LIN or FlexRay channel adds to its signal database: the LIN frame
// identifiers, checksum models and schedule tables, and the FlexRay slot timings,
// cluster cycle and channel letter. The fibex codec fills and checks frame
// headers from these; the cycle times they imply are already in the database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "../message.hpp"
#include "../time.hpp"

namespace morvek_core::fibex {

using message::FlexRayChannel;
using time::Duration;

struct LinFrame {
  std::string name;  // the database message's name
  bool enhanced = true;
  std::uint8_t id = 0;  // 0..=63
};

struct ScheduleEntry {
  std::optional<std::string> frame;  // none: the slot sends nothing (a pause)
  Duration delay;
};

struct ScheduleTable {
  std::string name;
  std::vector<ScheduleEntry> entries;

  // The period at which the table sends the frame: the table's whole length over
  // the number of its slots that send it, truncated to nanoseconds. None when it
  // never sends the frame or the table takes no time.
  std::optional<Duration> cycle_time(std::string_view frame) const noexcept;
};

struct Lin {
  std::vector<LinFrame> frames;
  std::vector<ScheduleTable> tables;
};

// The frame goes out in `slot` in every cycle whose number modulo `repetition` is
// `base_cycle`.
struct SlotTiming {
  std::uint16_t slot = 1;        // 1..=2047
  std::uint8_t base_cycle = 0;   // below the repetition
  std::uint8_t repetition = 1;   // 1, 2, 4, 5, 8, 10, 16, 20, 32, 40, 50 or 64

  bool matches(std::uint16_t s, std::uint8_t cycle) const noexcept {
    return s == slot && cycle % repetition == base_cycle;
  }
};

struct FlexRayFrame {
  std::string name;
  std::vector<SlotTiming> timings;  // at least one
};

struct FlexRay {
  std::vector<FlexRayFrame> frames;
  std::optional<Duration> cycle;  // the cluster's cycle length
  FlexRayChannel channel = FlexRayChannel::AB;
};

struct CanBus {};
// The bus kind of a loaded channel with what it adds to the database.
using Bus = std::variant<CanBus, Lin, FlexRay>;

}  // namespace morvek_core::fibex
