#include "frames.hpp"

namespace morvek_core::codec {
namespace {

// Storage kept once drained: what a transport's largest reads need. A larger
// burst (a big datagram of many frames) gives its storage back.
constexpr std::size_t kKeptBytes = std::size_t{1} << 20;
constexpr std::size_t kKeptFrames = std::size_t{1} << 15;

}  // namespace

void FrameList::add(std::span<const std::uint8_t> bytes, const std::optional<double>& timestamp,
                    const std::optional<std::uint64_t>& source) {
  frames_.push_back(Frame{bytes_.size(), bytes.size(), timestamp, source});
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

void FrameList::pop_into(message::Packet& packet) {
  const Frame& f = frames_[next_++];
  const auto from = bytes_.begin() + static_cast<std::ptrdiff_t>(f.at);
  packet.data.assign(from, from + static_cast<std::ptrdiff_t>(f.size));
  packet.can.reset();
  packet.lin.reset();
  packet.flexray.reset();
  packet.timestamp = f.timestamp;
  packet.source = f.source;
  if (next_ == frames_.size()) {
    // Drained: the storage stays for the next packet's frames.
    bytes_.clear();
    frames_.clear();
    next_ = 0;
    if (bytes_.capacity() > kKeptBytes) std::vector<std::uint8_t>().swap(bytes_);
    if (frames_.capacity() > kKeptFrames) std::vector<Frame>().swap(frames_);
  }
}

void FrameList::clear() noexcept {
  std::vector<std::uint8_t>().swap(bytes_);
  std::vector<Frame>().swap(frames_);
  next_ = 0;
}

}  // namespace morvek_core::codec
