// The transport interface, transport factories and the process-wide transport registry.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../message.hpp"
#include "../result.hpp"
#include "../time.hpp"
#include "../url.hpp"

namespace morvek_core::transport {

using message::Packet;
using time::Duration;
using url::Endpoint;

// Shared between threads (channel, subscriptions, periodic senders, clock
// callbacks may call it at once); a transport guards its own state.
class Transport {
 public:
  virtual ~Transport() = default;
  // One packet; the caller keeps it.
  virtual Result<void> send(const Packet& packet) = 0;
  // Waits up to `timeout` (none: without limit). Nothing when the timeout passes;
  // Error::Closed once the transport is closed and drained.
  virtual Result<std::optional<Packet>> recv(std::optional<Duration> timeout) = 0;
  // The same into a packet the caller keeps, for a transport that can build its
  // packets in place: true when one was stored (every field of `out` set anew),
  // false when the timeout passed (`out` then holds nothing of use).
  virtual Result<bool> recv_into(Packet& out, std::optional<Duration> timeout);
  // Marks the transport closed and wakes its waiting receivers. Never fails
  // and never waits for a send in progress.
  virtual void close() = 0;
  // What a closed transport still owes its file, written before it returns: a
  // CAN log's ending, once the send in progress (if any) has written its
  // record. It waits for that send asking `interrupt` now and then; when that
  // says stop it returns the Interrupted I/O error and the send writes the
  // ending instead. Called after close(), as often as one likes; most
  // transports owe nothing.
  virtual Status finish(const time::Interrupt& interrupt);
  // Whether a close leaves this transport an ending to write (a recording CAN
  // log). Only such a transport is worth a later close's wait for the first
  // one, which may otherwise be busy in a plugin's own close.
  virtual bool writes_ending() const noexcept { return false; }
};

using TransportPtr = std::shared_ptr<Transport>;
using TransportFactory = std::shared_ptr<const std::function<Result<TransportPtr>(Endpoint)>>;

// Parses the URL, looks the scheme up and calls the factory with no registry lock held.
Result<TransportPtr> open(std::string_view url);
// Registered URL schemes, sorted byte by byte.
std::vector<std::string> schemes();
// Adds or replaces the factory under the ASCII-lower-cased scheme. Never fails.
void register_factory(std::string_view scheme, TransportFactory factory);
TransportFactory make_factory(std::function<Result<TransportPtr>(Endpoint)> fn);

}  // namespace morvek_core::transport
