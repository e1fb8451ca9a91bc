// Serial transport: bytes over a serial port (a USB adapter, a UART). A
// received packet is what one read of the port gave; a sent packet's bytes are
// written and drained. No framing is added: the codec finds messages in the
// byte stream. The port is held for exclusive use while the transport lives.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "../posix.hpp"
#include "mod.hpp"

namespace morvek_core::transport::serial {

enum class Parity : std::uint8_t { None, Odd, Even };
enum class Flow : std::uint8_t { None, Software, Hardware };

struct Settings {
  std::uint32_t baud = 115200;
  std::uint8_t data_bits = 8;  // 5..8
  Parity parity = Parity::None;
  std::uint8_t stop_bits = 1;  // 1 or 2
  Flow flow = Flow::None;
};

// The index of `value` in `values`, ASCII letter case ignored; absent gives 0.
// Fails with "serial option {option}: {:?} is not one of {values joined by ", "}".
Result<std::size_t> choice(std::string_view option, const std::optional<std::string>& value,
                           std::span<const std::string_view> values);

class Serial final : public Transport {
 public:
  static Result<TransportPtr> open(Endpoint endpoint);

  Serial(posix::Fd reader, posix::Fd writer);
  // Gives the port up: other programs may open it again, also while some
  // other holder keeps the device open.
  ~Serial() override;

  Result<void> send(const Packet& packet) override;
  Result<std::optional<Packet>> recv(std::optional<Duration> timeout) override;
  void close() override;

 private:
  std::mutex reader_mutex_;  // held for a whole receive
  posix::Fd reader_;
  std::mutex writer_mutex_;  // held for a write and its drain
  posix::Fd writer_;         // a duplicate of the port: sends never wait for receives
  std::atomic<bool> closed_{false};
};

}  // namespace morvek_core::transport::serial
