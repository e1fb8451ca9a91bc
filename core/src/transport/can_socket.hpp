// The `can` transport: a Linux SocketCAN raw socket bound to one interface
// (can0, vcan0, ...). Each packet is one CAN or CAN FD frame; frames are checked
// by the CAN frame rules before they are written, receive filters run in the
// kernel, and remote and error frames are never handed out.
//
// URL: can://IFACE?fd&echo&filter=ID[:MASK],...
//   fd      open a CAN FD socket (without it CAN FD frames are refused on send)
//   echo    also receive the frames this socket sends
//   filter  receive filters, installed in the kernel
#pragma once

#include <linux/can.h>

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "../posix.hpp"
#include "can_frame.hpp"
#include "mod.hpp"

namespace morvek_core::transport::can_socket {

// Linux frame layouts: 16-byte classic and 72-byte CAN FD frames.
using ClassicFrame = ::can_frame;
using FdFrame = ::canfd_frame;
// A received frame: classic (data, remote or error) or CAN FD.
using AnyFrame = std::variant<ClassicFrame, FdFrame>;

// A received frame as a packet stamped with the wall-clock time; none for
// remote and error frames. CAN FD frames give `fd` set and `brs` from their
// flags, with at most 64 data bytes.
std::optional<message::Packet> from_any(const AnyFrame& frame);
// The same with a given timestamp (a log's recorded time).
std::optional<message::Packet> from_any(const AnyFrame& frame, double timestamp);
// A classic data frame as a packet (at most 8 data bytes), stamped with the
// wall-clock time, or with a given timestamp.
message::Packet packet(const ClassicFrame& frame);
message::Packet packet(const ClassicFrame& frame, double timestamp);
// A receive filter as the kernel's record: the extended flag in bit 31 of the
// identifier, and always in the mask, so the kernel compares the frame format.
// Identifier and mask bits above the 29-bit range are left out (the kernel
// reads them as flags); a filter that compares such a bit set in its identifier
// passes no frame and is not installed at all.
::can_filter kernel_filter(const can_frame::Filter& filter) noexcept;

class SocketCan final : public Transport {
 public:
  // The registry's factory for `can`: takes the options fd, echo and filter,
  // then opens the interface named by the address.
  static Result<TransportPtr> open(Endpoint endpoint);

  // Opens a raw CAN socket on the interface `name`, with CAN FD frames when
  // `fd`, receiving its own frames when `echo`, with `filters` in the kernel
  // (none installed: receive every frame). Failures to find the interface or to
  // create or bind the socket read "cannot open SocketCAN interface ...".
  static Result<std::shared_ptr<SocketCan>> open_interface(std::string_view name, bool fd, bool echo,
                                                           std::span<const can_frame::Filter> filters);

  // The transport over a socket opened elsewhere, which it then owns: any
  // descriptor that keeps message boundaries (a raw CAN socket, or one end of a
  // socketpair(AF_UNIX, SOCK_SEQPACKET) in tests). `fd`: whether it carries CAN
  // FD frames (72 bytes) besides classic ones (16 bytes).
  static std::shared_ptr<SocketCan> on_socket(posix::Fd socket, bool fd);

  // Checks the frame with the socket's CAN FD setting and writes it whole.
  Result<void> send(const Packet& packet) override;
  // Waits in polls of at most 100 ms; remote and error frames are skipped.
  Result<std::optional<Packet>> recv(std::optional<Duration> timeout) override;
  // Marks the transport closed; a waiting receive ends within 100 ms. The
  // socket itself is closed when the transport is dropped.
  void close() override;

  bool fd() const noexcept { return fd_; }
  int native_handle() const noexcept { return socket_.get(); }

  SocketCan(posix::Fd socket, bool fd) : socket_(std::move(socket)), fd_(fd) {}

 private:
  posix::Fd socket_;
  bool fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace morvek_core::transport::can_socket
