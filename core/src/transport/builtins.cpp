// One line per built-in URL scheme, in this order: file, mem, udp, serial, tcp,
// can. Each transport's owner adds its own line and include.
#include "builtins.hpp"
#include "can_socket.hpp"
#include "file.hpp"
#include "mem.hpp"
#include "serial.hpp"
#include "tcp.hpp"
#include "udp.hpp"

namespace morvek_core::transport {

void insert_builtins(const std::function<void(std::string_view, TransportFactory)>& add) {
  add("file", make_factory(file::open));
  add("mem", make_factory(mem::Mem::open));
  add("udp", make_factory(udp::Udp::open));
  add("serial", make_factory(serial::Serial::open));
  add("tcp", make_factory(tcp::Tcp::open));
  add("can", make_factory(can_socket::SocketCan::open));
}

}  // namespace morvek_core::transport
