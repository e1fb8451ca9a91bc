// A channel joins one transport and one codec: messages become packets on the way
// out and packets become messages on the way in. It is a shared handle; the
// Python object, subscription and periodic threads, pending clock callbacks and
// any call in progress each hold one, and the state lives until the last goes.
//
// Locks, always in this order: clock advance -> send -> codec; send -> clock
// state; send -> deferred error; send -> a periodic sender's state; receive
// turn -> codec; receive turn -> pending queue. A receive takes the codec lock
// and the pending queue lock one after the other, never together, and never
// the send lock. Through a codec that keeps state between packets (one that
// cuts frames, or the general decode), receivers take turns from taking a
// packet off the transport until the codec has it, so the codec sees each
// source's packets in the transport's order however many threads receive; a
// receiver waits for its turn no longer than its timeout, and a close wakes it.
// There, a receive inside one of the same channel's receives (a Python
// transport's recv), sends or codec calls gets an Invalid error instead of
// waiting for its turn; the turn and the send lock are never held together, so
// a send inside a receive that holds the turn gets one too.
// Every codec and transport call may take the Python interpreter lock (also
// under the send or codec lock or the receive turn), so the binding never holds
// it while calling send, recv, every, subscribe, close or the stops. A codec or
// transport that calls back on the same thread in a way that could deadlock (a
// send inside its own channel's send, any send or codec use inside a codec
// call, a clock advance inside a send or codec call) gets an Invalid error
// instead. Sending on another channel from inside a transport's send is allowed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "clock.hpp"
#include "codec/mod.hpp"
#include "message.hpp"
#include "options.hpp"
#include "periodic.hpp"
#include "result.hpp"
#include "subscription.hpp"
#include "time.hpp"
#include "transport/mod.hpp"

namespace morvek_core::channel {

using message::Message;
using time::Duration;

struct Inner;
class Channel;

// A callback run by the channel's clock: the channel, or none once it has been
// closed (the callback then has nothing to do).
using ChannelTask = std::function<void(const clock::Clock& clock, std::int64_t due_ns,
                                       const std::optional<Channel>& channel)>;

class Channel {
 public:
  // Opens the codec (given the keyword options), then the transport (options
  // from the URL query). If the transport fails the codec is dropped. The codec
  // asks `interrupt` while it waits for a description file that is a pipe.
  static Result<Channel> open_on(std::string_view url, std::string_view codec,
                                 value::Options options, std::optional<clock::Clock> clock,
                                 const clock::Interrupt& interrupt = {});
  // The last step of open_on: a new, open channel over parts already opened.
  static Channel assemble(transport::TransportPtr transport, codec::CodecBox codec,
                          std::optional<clock::Clock> clock);

  // Encodes (named) or passes on (nameless) the message and sends its packets.
  // The caller's message is never changed. Error::Closed on a closed channel;
  // a paced send waits in slices of at most 20 ms and ends with Error::Closed
  // if the channel closes meanwhile. While it waits in real time it asks
  // `interrupt` between slices (at most once per Clock::kInterruptCheckMs);
  // true ends the send before its next packet with the Interrupted I/O error,
  // the packets before it sent whole. (The Python module looks for Ctrl-C
  // there: a paced send may wait a whole revolution of a slow lidar.)
  Status send(const Message& message, const clock::Interrupt& interrupt = {}) const;
  // One message: a pending one first, else packets from the transport until one
  // decodes into messages. Nothing when the time is up (or the transport gave
  // nothing). Error::Closed once closed, even with messages pending.
  Result<std::optional<Message>> recv(std::optional<Duration> timeout) const;
  // recv into a message the caller owns (the binding's Python object), so that a
  // frame is moved once from the codec's output to its final place. True when a
  // message was stored; `out` is left as it was otherwise. A packet in `out`
  // with no data may give its storage to the received payload.
  Result<bool> recv_into(Message& out, std::optional<Duration> timeout) const;
  // Sets the closed flag; the first close also closes the transport. Never waits
  // for a receive in progress, nor for a send, except that a recording CAN log
  // is finished when any close returns, whichever close it is: a later close
  // waits until the first one has closed the log (never around any other
  // transport's close), and a send writing into the log ends its record
  // first. Those waits ask `interrupt`; when it says stop the close returns
  // the Interrupted I/O error, the channel closed and the log's ending left to
  // that send. On a subscription's thread a close waits for nothing (that
  // thread may be the reader the send waits for): the send in progress
  // finishes the log, and finish_handed_over waits for that.
  Status close(const clock::Interrupt& interrupt) const;
  void close() const { (void)close(clock::Interrupt{}); }
  bool closed() const noexcept;

  // The codec's cycle time for a named message; none for a nameless one. Fails
  // only when called from inside one of this channel's own codec calls.
  Result<std::optional<Duration>> cycle_time(const Message& message) const;

  // Starts a subscription thread; Error::Closed on a closed channel (the callback
  // is dropped uncalled, `ended` is not run).
  Result<Subscription> subscribe(SubscriptionCallback callback, SubscriptionEnd ended = {}) const;
  // Sends `message` once at once, then every `period` (none: the codec's cycle
  // time) until stopped, `duration` has passed or the channel closes. On a clock
  // it runs as clock callbacks, otherwise on a thread. The first send is made
  // by the caller's thread and asks `interrupt` as send() does; an interrupted
  // first send starts nothing.
  Result<Periodic> every(std::optional<Duration> period, Message message, std::optional<Duration> duration,
                         const clock::Interrupt& interrupt = {}) const;

  const std::optional<clock::Clock>& clock() const noexcept;
  // Schedules `task` on the channel's clock (nothing without a clock). Until
  // the channel is closed the pending task keeps the channel alive, a reference
  // cycle through the clock; the close lets go of every such reference, so a
  // closed channel is freed with its last outside handle even while its tasks
  // still count as pending on the clock.
  void schedule(std::int64_t due_ns, ChannelTask task) const;
  // Whether two handles refer to the same channel.
  bool same_as(const Channel& other) const noexcept { return inner_ == other.inner_; }

 private:
  explicit Channel(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// Finishes every log whose ending a close on a subscription's thread left to
// the send in progress, waiting for that send as a close does and asking
// `interrupt`; the program's exit calls it. When told to stop it returns the
// Interrupted I/O error and leaves the rest as they are. Without such a log it
// returns at once.
Status finish_handed_over(const clock::Interrupt& interrupt);

}  // namespace morvek_core::channel
