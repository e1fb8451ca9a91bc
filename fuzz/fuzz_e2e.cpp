// Any configuration numbers and frame bytes: building a protection either fails or
// gives instances that protect and check frames of any length without touching a
// byte outside them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bytes.hpp"
#include "codec/e2e.hpp"
#include "value.hpp"

using morvek_core::codec::e2e::Protection;
using morvek_core::value::Array;
using morvek_core::value::Map;
using morvek_core::value::Value;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 12) return 0;
  static const std::int64_t kProfiles[] = {4, 5, 6, 7, 8, 11, 22};
  const std::int64_t profile = kProfiles[data[0] % 7];
  const std::size_t message_size = data[1];
  const auto offset = std::int64_t{morvek_core::bytes::load_le<std::uint16_t>(data + 2)};
  Map config{{"profile", Value(profile)}, {"data_id", Value(std::int64_t{data[4]})},
             {"max_delta_counter", Value(std::int64_t{data[5] % 16})}};
  if (profile == 11) {
    config.emplace_back("mode", Value(data[6] & 1 ? "both" : "nibble"));
    config.emplace_back("crc_offset", Value(std::int64_t{data[7]}));
    config.emplace_back("counter_offset", Value(std::int64_t{data[8]}));
    config.emplace_back("nibble_offset", Value(std::int64_t{data[9]}));
  } else {
    config.emplace_back("offset", Value(offset));
  }
  if (profile == 22) config.emplace_back("data_id_list", Value(Array(std::vector<std::uint8_t>(16, data[10]))));
  auto p = Protection::create("Fuzz", message_size, Value(std::move(config)));
  if (!p.ok()) return 0;
  // The rest of the input is a sequence of frames, each prefixed by its length.
  std::size_t at = 11;
  while (at < size) {
    const std::size_t n = data[at++];
    const std::size_t take = n < size - at ? n : size - at;
    std::vector<std::uint8_t> frame(data + at, data + at + take);
    at += take;
    (void)p->receiver->check(frame);
    (void)p->sender->protect(frame);
    (void)p->receiver->check(frame);
  }
  return 0;
}
