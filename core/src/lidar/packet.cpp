/*
 * Implements Cloud's bulk operations through one helper that visits its nine columns pairwise
 * across two clouds, so each operation acts on whole columns and keeps them all the same length.
 */
#include "packet.hpp"

namespace morvek_core::lidar::packet {
namespace {

// Applies `f` to each column of two clouds, pairwise.
template <class A, class B, class F>
void columns(A& a, B& b, F f) {
  // A column missing here would fall out of step with size(), which reads x alone.
  f(a.x, b.x);
  f(a.y, b.y);
  f(a.z, b.z);
  f(a.intensity, b.intensity);
  f(a.channel, b.channel);
  f(a.azimuth, b.azimuth);
  f(a.distance, b.distance);
  f(a.ret, b.ret);
  f(a.time, b.time);
}

}  // namespace

void Cloud::clear() noexcept {
  columns(*this, *this, [](auto& c, auto&) { c.clear(); });
}

void Cloud::reserve(std::size_t n) {
  columns(*this, *this, [n](auto& c, auto&) { c.reserve(n); });
}

void Cloud::append(Cloud& other) {
  // Swapping hands over the other's buffers without a copy when this cloud is empty.
  if (empty()) {
    // Take the other's storage whole.
    columns(*this, other, [](auto& mine, auto& theirs) { mine.swap(theirs); });
  } else {
    columns(*this, other, [](auto& mine, auto& theirs) { mine.insert(mine.end(), theirs.begin(), theirs.end()); });
  }
  other.clear();
}

Cloud Cloud::split_off(std::size_t at) {
  Cloud tail;
  columns(tail, *this, [at](auto& t, auto& mine) {
    // Example: 10 points and at = 4 leave points 0..3 here and move 4..9 to the tail.
    t.assign(mine.begin() + static_cast<std::ptrdiff_t>(at), mine.end());
    mine.resize(at);
  });
  return tail;
}

void Cloud::append_range(const Cloud& other, std::size_t from, std::size_t to) {
  columns(*this, other, [from, to](auto& mine, const auto& theirs) {
    mine.insert(mine.end(), theirs.begin() + static_cast<std::ptrdiff_t>(from),
                theirs.begin() + static_cast<std::ptrdiff_t>(to));
  });
}

}  // namespace morvek_core::lidar::packet
