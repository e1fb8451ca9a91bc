/*
 * Joins in-process transports by bus name through a process-wide map of weak hub references, so a
 * hub lives only while some transport holds it. Opening parses the options, attaches to the hub
 * and swaps in a copy of its port list that ends with the new port. A send takes the current list
 * under the hub lock and pushes timestamped copies onto the queues of the ports that accept them.
 * The destructor swaps in a list without its own port.
 */
#include "mem.hpp"

#include <map>
#include <string>

namespace morvek_core::transport::mem {
namespace {

// The process-wide directory of buses. Created on first use and never
// destroyed: transports may still be dropped by threads running at exit.
struct Hubs {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<Hub>, std::less<>> by_name;
};

Hubs& hubs() {
  static Hubs* const instance = new Hubs();
  return *instance;
}

std::shared_ptr<Hub> attach_hub(const std::string& name) {
  Hubs& h = hubs();
  std::shared_ptr<Hub> hub;
  std::lock_guard lock(h.mutex);
  // Drops entries whose hubs are gone, on every attach, so that names of departed buses do not
  // pile up.
  std::erase_if(h.by_name, [](const auto& kv) { return kv.second.expired(); });
  auto it = h.by_name.find(name);
  // An entry can still expire after the pruning, because a hub is destroyed without this lock;
  // `hub` then stays null and a new hub takes the name.
  if (it != h.by_name.end()) hub = it->second.lock();
  if (!hub) {
    hub = std::make_shared<Hub>();
    h.by_name[name] = hub;
  }
  return hub;
}

}  // namespace

Result<TransportPtr> Mem::open(Endpoint endpoint) {
  MORVEK_ASSIGN(bool echo, endpoint.options.take_bool("echo", false));
  MORVEK_ASSIGN(std::optional<std::string> filter_text, endpoint.options.take_str("filter"));
  std::vector<can_frame::Filter> filters;
  if (filter_text) {
    MORVEK_ASSIGN(filters, can_frame::Filter::parse_list(*filter_text));
  }
  MORVEK_TRY(std::move(endpoint.options).finish("mem://"));

  std::shared_ptr<Hub> hub = attach_hub(endpoint.address);
  auto port = std::make_shared<Port>();
  port->filters = std::move(filters);
  {
    std::lock_guard lock(hub->mutex);
    // Copy-on-write: sends still holding the old list keep iterating it unchanged.
    auto ports = std::make_shared<Hub::Ports>(*hub->ports);
    ports->push_back(port);
    hub->ports = std::move(ports);
  }
  return TransportPtr(std::make_shared<Mem>(std::move(hub), std::move(port), echo));
}

Result<void> Mem::send(const Packet& packet) {
  MORVEK_TRY(packet.check_headers());
  if (packet.can) MORVEK_TRY(can_frame::check(packet, true));
  const double sent_at = message::now_timestamp();

  std::shared_ptr<const Hub::Ports> targets;
  {
    std::lock_guard lock(hub_->mutex);
    targets = hub_->ports;
  }
  for (const std::shared_ptr<Port>& port : *targets) {
    // The sender's own port gets a copy only with `echo`.
    if (port == port_ && !echo_) continue;
    if (!can_frame::accepts(port->filters, packet)) continue;
    Packet copy;
    copy.data = packet.data;
    copy.can = packet.can;
    copy.lin = packet.lin;
    copy.flexray = packet.flexray;
    copy.source = packet.source;
    // Every copy carries the single send time taken before delivery, not the sender's timestamp.
    copy.timestamp = sent_at;
    port->queue.push(std::move(copy));
  }
  return {};
}

Mem::~Mem() {
  std::shared_ptr<const Hub::Ports> old;  // released after the lock
  std::lock_guard lock(hub_->mutex);
  auto ports = std::make_shared<Hub::Ports>();
  ports->reserve(hub_->ports->size());
  for (const std::shared_ptr<Port>& p : *hub_->ports) {
    if (p != port_) ports->push_back(p);
  }
  old = std::exchange(hub_->ports, std::move(ports));
}

Result<std::optional<Packet>> Mem::recv(std::optional<Duration> timeout) { return port_->queue.pop(timeout); }

Result<bool> Mem::recv_into(Packet& out, std::optional<Duration> timeout) {
  return port_->queue.pop_into(out, timeout);
}

void Mem::close() {
  port_->queue.close();
  port_->queue.clear();
}

}  // namespace morvek_core::transport::mem
