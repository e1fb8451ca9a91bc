// One line per built-in URL scheme, in this order: file, mem, udp, serial, tcp,
// can. Each transport's owner adds its own line and include.
#include "builtins.hpp"

namespace morvek_core::transport {

void insert_builtins(const std::function<void(std::string_view, TransportFactory)>& add) {
  (void)add;
}

}  // namespace morvek_core::transport
