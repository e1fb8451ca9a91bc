// The message records of the RTCM 3 message library as data: each record is a
// list of items in frame order (bit fields, hidden counts, texts, nested lists),
// read and written by one engine. Internal to the library (rtcm_*.cpp).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace morvek_core::gnss::rtcm::table {

// How the raw bits hold an integer.
enum class Enc : std::uint8_t { U, S, SM };  // unsigned, two's complement, sign-magnitude

// The value form of a field.
enum class Form : std::uint8_t { U8, U16, U32, I8, I16, F64, F32 };

// The raw code that stands for "not available"; None: the field is never null.
enum class Na : std::uint8_t { None, Ones, MinNeg, Zero };

enum class Kind : std::uint8_t {
  Field,     // a bit field
  Count,     // the record count of the next List: in the frame, not a field
  List,      // records of `sub`, counted by the last Count, or exactly `cap` when fixed
  Text,      // ISO 8859-1 text after a `bits`-wide byte count
  Utf8Text,  // UTF-8 text after a 7-bit character count and an 8-bit byte count
  Tail,      // a part with a layout of its own (MSM cells, code biases, FDMA biases)
  MaskSat,   // MSM: the satellite of a record (from the satellite mask)
  MaskSig,   // MSM: the signal of a cell (from the signal mask)
};

struct Record;

struct Item {
  Kind kind;
  const char* name;
  std::uint8_t bits = 0;
  Enc enc = Enc::U;
  Form form = Form::U8;
  Na na = Na::None;
  double scale = 0;   // 0: an unscaled integer
  double offset = 0;  // value = raw * scale + offset
  // 1 / scale when that is a whole number (decimal resolutions such as 0.02 m):
  // dividing by it gives the double nearest the exact value, where multiplying
  // by the inexact scale may miss it by an ulp.
  double divisor = 0;
  const Record* sub = nullptr;
  std::uint16_t cap = 0;
  bool fixed = false;  // a List of exactly `cap` records, no Count
};

struct Record {
  std::span<const Item> items;
  // Indices of the named items, sorted by name byte by byte: the order a
  // decoded record presents its fields in.
  std::vector<std::uint8_t> sorted;
  // rank[k]: the place in name order of the k-th named item in frame order.
  std::vector<std::uint8_t> rank;
  // names[k]: the name of the k-th named item in name order, measured once.
  std::vector<std::string_view> names;
  std::uint8_t named = 0;  // number of named items
};

enum class TailKind : std::uint8_t { None, Msm, CodeBias, FdmaBias };

enum class System : std::uint8_t { Gps, Glonass, Galileo, Sbas, Qzss, Beidou, Navic };

struct MessageDef {
  std::uint16_t number;
  Record* record;
  TailKind tail = TailKind::None;
  System system = System::Gps;
  std::uint8_t msm = 0;          // MSM type 1..7
  std::uint8_t sat_bits = 6;     // code bias: satellite number width
  std::uint8_t count_bits = 6;   // code bias: satellite count width
};

// The definition of a supported message number, or null.
const MessageDef* find(std::uint16_t number) noexcept;
// The supported numbers, ascending.
std::span<const std::uint16_t> numbers() noexcept;

// MSM: the satellite and signal records of a type and system.
const Record& msm_satellite_record(System system, std::uint8_t msm) noexcept;
const Record& msm_signal_record(std::uint8_t msm) noexcept;
// Code bias and FDMA bias list records.
const Record& code_bias_record() noexcept;
const Record& fdma_bias_record() noexcept;

// The band number and attribute letter of an MSM signal identifier (1..32):
// band 0 when the system's table has no such signal.
struct Signal {
  std::uint8_t band;
  char attr;
};
Signal msm_signal(System system, unsigned id) noexcept;
// The MSM signal identifier of a band and letter, 0 when there is none.
unsigned msm_signal_id(System system, Signal s) noexcept;
// The same for the signal and tracking mode codes of the code-bias messages.
Signal bias_signal(System system, unsigned code) noexcept;
// 32 when there is none.
unsigned bias_signal_code(System system, Signal s) noexcept;

// Fills `sorted`, `rank`, `names` and `named` of a record from its items.
void index(Record& r);

}  // namespace morvek_core::gnss::rtcm::table
