/*
 * Allocates long names on the heap, keeping the block's pointer in the first bytes of the inline
 * buffer.
 */
#include "name.hpp"

#include <stdexcept>

namespace morvek_core::value {

void Name::assign_long(std::string_view s) {
  if (s.size() > UINT32_MAX) throw std::length_error("name too long");
  char* p = new char[s.size()];
  std::memcpy(p, s.data(), s.size());
  std::memcpy(buf_, &p, sizeof p);
  size_ = static_cast<std::uint32_t>(s.size());
}

}  // namespace morvek_core::value
