/*
 * Keeps the process-wide scheme registry, filled with the built-in factories on first use. Opening
 * a URL runs through URL parsing, the scheme lookup and the factory call. Also holds the
 * interface's default `recv_into` and `finish`.
 */
#include "mod.hpp"

#include "../registry.hpp"
#include "builtins.hpp"

namespace morvek_core::transport {
namespace {

using Registry = registry::Registry<TransportFactory>;

// Created on first use, thread-safely, and never destroyed: threads still
// running at exit may open transports.
Registry& registry_instance() {
  static Registry* const instance = new Registry(&insert_builtins);
  return *instance;
}

}  // namespace

// Goes through `recv` and moves the packet into `out`; on a timeout `out` is left untouched.
Result<bool> Transport::recv_into(Packet& out, std::optional<Duration> timeout) {
  MORVEK_ASSIGN(std::optional<Packet> packet, recv(timeout));
  if (!packet) return false;
  out = std::move(*packet);
  return true;
}

Status Transport::finish(const time::Interrupt&) { return {}; }

Result<TransportPtr> open(std::string_view url) {
  MORVEK_ASSIGN(Endpoint endpoint, Endpoint::parse(url));
  MORVEK_ASSIGN(TransportFactory factory, registry_instance().find(endpoint.scheme, "transport"));
  return (*factory)(std::move(endpoint));
}

std::vector<std::string> schemes() { return registry_instance().names(); }

void register_factory(std::string_view scheme, TransportFactory factory) {
  registry_instance().insert(scheme, std::move(factory));
}

// Each open holds its own reference to the factory, so a later replacement cannot destroy a
// factory that is still running.
TransportFactory make_factory(std::function<Result<TransportPtr>(Endpoint)> fn) {
  return std::make_shared<const std::function<Result<TransportPtr>(Endpoint)>>(std::move(fn));
}

}  // namespace morvek_core::transport
