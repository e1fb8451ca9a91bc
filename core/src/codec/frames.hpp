// Frames cut from received packets and not yet handed out: the frames of a
// packet are copied back to back into one buffer, so that cutting a packet into
// many frames costs no allocation per frame, and each is decoded only when its
// message is handed out (see Codec::cuts_frames).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../message.hpp"

namespace morvek_core::codec {

class FrameList {
 public:
  // A frame of a packet with this timestamp and source.
  void add(std::span<const std::uint8_t> bytes, const std::optional<double>& timestamp,
           const std::optional<std::uint64_t>& source);

  bool empty() const noexcept { return next_ == frames_.size(); }
  std::size_t size() const noexcept { return frames_.size() - next_; }

  // Makes `packet` the oldest frame (its payload storage reused) and drops the
  // frame; the list must not be empty.
  void pop_into(message::Packet& packet);

  // Drops every frame and the storage a burst of them grew.
  void clear() noexcept;

 private:
  struct Frame {
    std::size_t at;
    std::size_t size;
    std::optional<double> timestamp;
    std::optional<std::uint64_t> source;
  };

  std::vector<std::uint8_t> bytes_;
  std::vector<Frame> frames_;
  std::size_t next_ = 0;
};

}  // namespace morvek_core::codec
