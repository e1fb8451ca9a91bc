#include "channel.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "numeric.hpp"
#include "owned_mutex.hpp"

namespace morvek_core::channel {

// What a channel's clock tasks hold: the channel, until it is closed.
struct ClockAnchor {
  std::mutex mutex;
  std::shared_ptr<Inner> channel;

  std::shared_ptr<Inner> get() {
    std::lock_guard lock(mutex);
    return channel;
  }
};

// Receivers take turns from taking a packet off the transport until the codec
// has been handed it, so that a codec that keeps state between packets sees
// each source's packets in the order the transport gave them, however many
// threads receive. The turn is free nearly always: one atomic exchange takes
// it and one gives it back. A receiver that finds it taken waits up to its own
// deadline, and a close wakes every waiter.
class ReceiveOrder {
 public:
  enum class Take : std::uint8_t { Taken, TimedOut, Closed, Reentered };

  // `waited` is set to the deadline of a receiver that had to wait.
  Take take(std::optional<Duration> timeout, const std::atomic<bool>& closed, std::optional<time::Deadline>& waited) {
    const sync::detail::Held* me = &sync::detail::held();
    const sync::detail::Held* none = nullptr;
    if (owner_.compare_exchange_strong(none, me)) return Take::Taken;
    if (none == me) return Take::Reentered;
    waited = time::Deadline::after(timeout);
    return wait(me, *waited, closed);
  }

  void give_back() {
    owner_.store(nullptr);
    if (waiters_.load() != 0) wake_all();
  }

  // Only the holder ever stores itself, so a relaxed load answers exactly.
  bool held_by_current() const noexcept { return owner_.load(std::memory_order_relaxed) == &sync::detail::held(); }

  void wake_all() {
    { std::lock_guard lock(mutex_); }  // a waiter between its check and its wait gets the wake-up
    turn_.notify_all();
  }

 private:
  Take wait(const sync::detail::Held* me, const time::Deadline& deadline, const std::atomic<bool>& closed) {
    std::unique_lock lock(mutex_);
    // Counted before the owner is looked at again, so that a give-back either
    // leaves the turn to be seen free here or wakes this waiter.
    waiters_.fetch_add(1);
    Take result;
    for (;;) {
      if (closed.load()) {
        result = Take::Closed;
        break;
      }
      const sync::detail::Held* none = nullptr;
      if (owner_.compare_exchange_strong(none, me)) {
        result = Take::Taken;
        break;
      }
      if (deadline.is_never()) {
        turn_.wait(lock);
      } else if (deadline.passed()) {
        result = Take::TimedOut;
        break;
      } else {
        turn_.wait_until(lock, *deadline.time_point());
      }
    }
    waiters_.fetch_sub(1);
    return result;
  }

  // The receiving thread, named as the owned locks name it.
  std::atomic<const sync::detail::Held*> owner_{nullptr};
  std::atomic<std::size_t> waiters_{0};
  std::mutex mutex_;
  std::condition_variable turn_;
};

struct Inner {
  Inner(transport::TransportPtr t, codec::CodecBox c, std::optional<clock::Clock> k)
      : transport(std::move(t)),
        codec(std::move(c)),
        passes_packets(codec->passes_packets()),
        one_per_packet(codec->one_per_packet()),
        cuts_frames(codec->cuts_frames()),
        clock(std::move(k)) {}

  transport::TransportPtr transport;
  sync::OwnedMutex codec_lock{sync::Rank::Codec};  // one codec call at a time
  codec::CodecBox codec;
  // The codec's decode is "the packet as a nameless message" (the raw codec).
  const bool passes_packets;
  // Every packet is one message, decoded with decode_single (the dbc codec).
  const bool one_per_packet;
  // Packets are cut into frames, each decoded as it is handed out (the GNSS codecs).
  const bool cuts_frames;
  sync::OwnedMutex send_lock{sync::Rank::Send};  // held for a whole send, pacing waits included
  std::vector<Message> decoded;  // the codec's output, reused between frames (codec lock)
  // decode_single's fields, traded with those of the message received into (codec
  // lock): a message that brings empty storage leaves it for the next frame.
  message::Fields fields;
  codec::FrameList frames;  // cut, not yet handed out (codec lock)
  std::mutex pending_mutex;
  std::deque<Message> pending;  // decoded, not yet returned
  // How many messages wait in `pending`, so that a receive looks at the queue
  // without its lock while it is empty (nearly always).
  std::atomic<std::size_t> pending_count{0};
  // Set once a decode has given nothing: from then on a receive with a timeout
  // takes its deadline before it asks the transport (see recv_into).
  std::atomic<bool> decodes_skip{false};
  // Held by a receive through a codec with state between packets from taking
  // a packet off the transport until the codec has it; taken before the codec
  // lock. (Kept after the fields every receive reads, which share a few cache lines.)
  ReceiveOrder order;
  std::mutex deferred_mutex;
  std::optional<Error> deferred_error;  // the latest failed clock-scheduled send
  std::optional<clock::Clock> clock;
  std::atomic<bool> closed{false};
  // A recording log learns that it is closed from the first close, and its
  // ending cannot be written before: a later close waits for that much
  // (close_mutex), and only on such a channel.
  const bool writes_ending = transport->writes_ending();
  std::mutex close_mutex;
  std::condition_variable close_cv;
  std::thread::id closer;  // the first closer, which never waits for itself
  bool log_closed = false;
  // Shared by the pending clock tasks; it goes when the last of them has run.
  std::mutex anchor_mutex;
  std::weak_ptr<ClockAnchor> anchor;
};

namespace {

using message::Packet;

// Pacing waits are cut into slices so that a close ends them quickly.
constexpr Duration kPaceSlice = Duration::from_millis(20);
constexpr double kMaxOffsetSecs = 3600.0;

Error send_refused(sync::Acquire why) {
  if (why == sync::Acquire::Reentered) {
    return Error::invalid("cannot send on a channel from inside one of its own sends");
  }
  // The send lock comes before the codec lock: waiting for it here could
  // deadlock against a send on another thread that waits for this codec.
  return Error::invalid("cannot send on a channel from inside a codec call");
}

Error codec_reentered() {
  return Error::invalid("cannot use a channel's codec from inside one of its own codec calls");
}

// The offset of a paced packet from the first one, clamped to 0..3600 s; none
// when either has no timestamp or the difference is not finite (sent at once).
std::optional<double> pace_offset(const Packet& first, const Packet& p) {
  if (!first.timestamp || !p.timestamp) return std::nullopt;
  double off = *p.timestamp - *first.timestamp;
  if (!std::isfinite(off)) return std::nullopt;
  return std::clamp(off, 0.0, kMaxOffsetSecs);
}

// A packet send scheduled on the clock. It runs without the send lock; its
// failure waits in the deferred-error slot for the next paced send on the clock.
void deferred_send(const std::shared_ptr<Inner>& inner, const Packet& packet) {
  if (!inner || inner->closed.load()) return;
  Status st = inner->transport->send(packet);
  if (st.ok()) return;
  std::optional<Error> replaced(std::move(st).error());
  {
    std::lock_guard lock(inner->deferred_mutex);
    inner->deferred_error.swap(replaced);
  }
  // The earlier error is released here, outside the lock.
}

// Asking `interrupt` may take the Python interpreter lock, so a send asks at
// most once per interval, and only when it is about to sleep.
constexpr auto kInterruptInterval = std::chrono::milliseconds(clock::Clock::kInterruptCheckMs);

Status send_real_time(Inner& inner, const std::vector<Packet>& packets, bool paced,
                      const clock::Interrupt& interrupt) {
  const time::MonoClock::time_point start = time::MonoClock::now();
  const bool timed = paced && !packets.empty() && packets.front().timestamp.has_value();
  time::MonoClock::time_point next_ask = start + kInterruptInterval;
  for (const Packet& p : packets) {
    if (timed) {
      if (std::optional<double> off = pace_offset(packets.front(), p)) {
        const Duration offset = Duration::from_secs_f64(*off).value_or(Duration::zero());
        const time::Deadline due =
            time::Deadline::at(start + std::chrono::duration_cast<time::MonoClock::duration>(offset.to_chrono()));
        for (;;) {
          if (inner.closed.load()) return Error::closed();
          std::optional<Duration> left = due.remaining();
          if (!left || left->is_zero()) break;
          if (interrupt && time::MonoClock::now() >= next_ask) {
            if (interrupt()) return Error::io_kind(error::IoKind::Interrupted);
            next_ask = time::MonoClock::now() + kInterruptInterval;
          }
          time::sleep_for(left->min(kPaceSlice));
        }
      }
    }
    MORVEK_TRY(inner.transport->send(p));
  }
  return {};
}

std::shared_ptr<ClockAnchor> anchor_of(const std::shared_ptr<Inner>& inner) {
  std::lock_guard lock(inner->anchor_mutex);
  std::shared_ptr<ClockAnchor> a = inner->anchor.lock();
  if (!a) {
    a = std::make_shared<ClockAnchor>();
    // A close that came first has already let go of every anchor; this one
    // must not take the channel back.
    if (!inner->closed.load()) a->channel = inner;
    inner->anchor = a;
  }
  return a;
}

Status send_on_clock(const std::shared_ptr<Inner>& inner, std::vector<Packet>& packets) {
  const clock::Clock& clk = *inner->clock;
  const std::int64_t now = clk.now_ns();
  for (Packet& p : packets) {
    std::int64_t offset_ns = 0;
    if (std::optional<double> off = pace_offset(packets.front(), p)) {
      // Whole microseconds, so that float noise in the timestamps does not
      // scatter packets meant to go out together.
      offset_ns = numeric::round_saturate<std::int64_t>(*off * 1e6) * 1000;
    }
    if (offset_ns == 0) {
      MORVEK_TRY(inner->transport->send(p));
      continue;
    }
    clk.schedule(numeric::saturating_add(now, offset_ns),
                 [anchor = anchor_of(inner), packet = std::move(p)](const clock::Clock&, std::int64_t) {
                   deferred_send(anchor->get(), packet);
                 });
  }
  std::optional<Error> stored;
  {
    std::lock_guard lock(inner->deferred_mutex);
    stored.swap(inner->deferred_error);
  }
  if (stored) return std::move(*stored);
  return {};
}

// A message received into that brings an empty payload lends its storage to
// the packet, so a transport that fills the packet in place needs no
// allocation for the bytes; `out` still holds an empty payload (the storage is
// not part of its value).
void lend_storage(Message& out, Packet& packet) noexcept {
  if (out.packet && out.packet->data.empty()) packet.data.swap(out.packet->data);
}

// Receives a packet into the storage `out` lends, stamped by the channel's clock.
Result<bool> recv_lent(Inner& in, Message& out, Packet& packet, std::optional<Duration> timeout) {
  lend_storage(out, packet);
  MORVEK_ASSIGN(const bool received, in.transport->recv_into(packet, timeout));
  if (received && in.clock) packet.timestamp = in.clock->now_secs();
  return received;
}

// Makes `out` the message of `packet` with decode_single, its fields decoded in
// the channel's list, which then trades places with the message's own (so
// neither needs storage of its own from frame to frame). A failed decode
// leaves `out` as it was. The codec lock is held.
Status decode_in_place(Inner& in, Packet& packet, Message& out) {
  Result<const std::string*> name = in.codec->decode_single(packet, in.fields);
  if (!name) {
    in.fields.clear();
    return std::move(name).error();
  }
  if (*name) {
    out.name = **name;
  } else {
    out.name.reset();
  }
  out.fields.swap(in.fields);
  in.fields.clear();
  out.packet = std::move(packet);
  return {};
}

// The deadline of a receive that may ask the transport more than once. The
// first transport receive gets the timeout as given, so a receive that finds a
// packet waiting reads no clock. The deadline only matters once a packet
// decodes to nothing; a codec that has done so before gets it up front. The
// first time a codec gives nothing the deadline counts from then, so that one
// receive may last up to twice its timeout.
class Retry {
 public:
  Retry(Inner& in, std::optional<Duration> timeout)
      : in_(in), timeout_(timeout), timed_(timeout && !timeout->is_zero()), wait_(timeout) {
    if (timed_ && in.decodes_skip.load(std::memory_order_relaxed)) deadline_ = time::Deadline::after(*timeout);
  }

  // A receive that waited for its turn counts from the deadline it waited to.
  void waited(const time::Deadline& deadline) {
    if (!timed_) return;
    deadline_ = deadline;
    wait_ = deadline.remaining();
  }

  // What the next transport receive may wait.
  std::optional<Duration> wait() const noexcept { return wait_; }

  // After a packet that gave nothing, or the end-of-source `mark` (no packet):
  // whether to receive again. A receive that may not wait still looks past a mark.
  bool again(bool mark) {
    if (!timeout_) return true;
    if (!timed_) return mark;
    if (deadline_.is_never()) {
      in_.decodes_skip.store(true, std::memory_order_relaxed);
      deadline_ = time::Deadline::after(*timeout_);
    }
    if (deadline_.passed()) return false;
    wait_ = deadline_.remaining();
    return true;
  }

 private:
  Inner& in_;
  std::optional<Duration> timeout_;
  bool timed_;
  time::Deadline deadline_;
  std::optional<Duration> wait_;
};

// A packet with data for a codec that keeps nothing between packets: the end
// of a source's stream is no message for it, and the receive goes on as after
// a packet that decodes to nothing. Inlined: it is the whole receive of the
// two stateless paths.
[[gnu::always_inline]] inline Result<bool> recv_data(Inner& in, Message& out, Packet& packet,
                                                    std::optional<Duration> timeout) {
  std::optional<Retry> retry;
  for (;;) {
    MORVEK_ASSIGN(const bool received, recv_lent(in, out, packet, retry ? retry->wait() : timeout));
    if (!received) return false;
    if (!packet.ends_source) [[likely]]
      return true;
    if (!retry) retry.emplace(in, timeout);
    if (!retry->again(true)) return false;
    if (in.closed.load()) return Error::closed();
  }
}

// A receive through a codec that passes packets through: the packet becomes
// the message, with no codec call, lock or pending queue.
Result<bool> recv_passed(Inner& in, Message& out, std::optional<Duration> timeout) {
  Packet packet;
  MORVEK_ASSIGN(const bool received, recv_data(in, out, packet, timeout));
  if (!received) return false;
  out.name.reset();
  out.fields.clear();
  out.packet = std::move(packet);
  return true;
}

// A receive through a codec that makes one message of every packet.
Result<bool> recv_one(Inner& in, Message& out, std::optional<Duration> timeout) {
  Packet packet;
  MORVEK_ASSIGN(const bool received, recv_data(in, out, packet, timeout));
  if (!received) return false;
  sync::OwnedLock coding(in.codec_lock);
  if (!coding.owns()) return codec_reentered();
  MORVEK_TRY(decode_in_place(in, packet, out));
  return true;
}

// Hands out the oldest cut frame as `out`, decoded in place; false when no
// frame waits. The codec lock is held.
Result<bool> next_frame(Inner& in, Message& out) {
  if (in.frames.empty()) return false;
  Packet packet;
  lend_storage(out, packet);
  in.frames.pop_into(packet);
  MORVEK_TRY(decode_in_place(in, packet, out));
  return true;
}

Error receive_reentered() {
  return Error::invalid("cannot receive on a channel from inside one of its own receives");
}

// The receive turn, held until the scope ends.
class Turn {
 public:
  explicit Turn(ReceiveOrder& order) : order_(order) {}
  ~Turn() { order_.give_back(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  ReceiveOrder& order_;
};

Error receive_in_send() {
  return Error::invalid("cannot receive on a channel from inside one of its own sends");
}

// Takes the receive turn for a receive with `retry`'s timeout: true once taken
// (the caller then holds it), false when the time ran out first. A thread
// inside this channel's codec or send must not wait: the holder may be waiting
// for that codec or, sending from inside its transport's receive, for that send.
Result<bool> take_turn(Inner& in, Retry& retry) {
  if (in.codec_lock.held_by_current()) return codec_reentered();
  if (in.send_lock.held_by_current()) return receive_in_send();
  std::optional<time::Deadline> deadline;
  switch (in.order.take(retry.wait(), in.closed, deadline)) {
    case ReceiveOrder::Take::Taken:
      break;
    case ReceiveOrder::Take::TimedOut:
      return false;
    case ReceiveOrder::Take::Closed:
      return Error::closed();
    case ReceiveOrder::Take::Reentered:
      return receive_reentered();
  }
  if (deadline) retry.waited(*deadline);
  return true;
}

// The oldest decoded message not yet returned, if any, into `out`.
bool take_pending(Inner& in, Message& out) {
  if (in.pending_count.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lock(in.pending_mutex);
  if (in.pending.empty()) return false;
  out = std::move(in.pending.front());
  in.pending.pop_front();
  in.pending_count.store(in.pending.size(), std::memory_order_release);
  return true;
}

// A receive through a codec that cuts frames: a waiting frame first, else the
// frames of the transport's next packets, taken in turn with other receivers.
Result<bool> recv_framed(Inner& in, Message& out, std::optional<Duration> timeout) {
  {
    sync::OwnedLock coding(in.codec_lock);
    if (!coding.owns()) return codec_reentered();
    MORVEK_ASSIGN(const bool got, next_frame(in, out));
    if (got) return true;
  }
  Retry retry(in, timeout);
  MORVEK_ASSIGN(const bool turn, take_turn(in, retry));
  if (!turn) return false;
  Turn held(in.order);
  {
    // The receiver that had the turn may have cut frames since the look above,
    // and given the turn back without waking anyone.
    sync::OwnedLock coding(in.codec_lock);
    if (!coding.owns()) return codec_reentered();
    MORVEK_ASSIGN(const bool got, next_frame(in, out));
    if (got) return true;
  }
  for (;;) {
    if (in.closed.load()) return Error::closed();
    Packet packet;
    MORVEK_ASSIGN(const bool received, recv_lent(in, out, packet, retry.wait()));
    if (!received) return false;
    const bool mark = packet.ends_source;
    {
      sync::OwnedLock coding(in.codec_lock);
      if (!coding.owns()) return codec_reentered();
      if (mark) [[unlikely]] {
        // Frames the source completed before it ended still go out.
        in.codec->end_source(packet.source);
      } else {
        in.codec->cut(std::move(packet), in.frames);
      }
      MORVEK_ASSIGN(const bool got, next_frame(in, out));
      if (got) return true;
    }
    if (!retry.again(mark)) return false;
  }
}

// A receive through a codec's general decode, taken in turn with other
// receivers; the messages a packet gives beyond the first wait in `pending`
// before the turn is given back, so that each receiver sees them in order.
Result<bool> recv_decoded(Inner& in, Message& out, std::optional<Duration> timeout) {
  Retry retry(in, timeout);
  MORVEK_ASSIGN(const bool turn, take_turn(in, retry));
  if (!turn) return false;
  Turn held(in.order);
  // Whoever had the turn before may have left messages since this receive
  // last looked.
  if (take_pending(in, out)) return true;
  std::vector<Message> extra;
  // Built once by the transport in this place, then moved to the codec.
  Packet packet;
  for (;;) {
    if (in.closed.load()) return Error::closed();
    MORVEK_ASSIGN(const bool received, recv_lent(in, out, packet, retry.wait()));
    if (!received) return false;

    bool got = false;
    const bool mark = packet.ends_source;
    {
      sync::OwnedLock coding(in.codec_lock);
      if (!coding.owns()) return codec_reentered();
      if (mark) [[unlikely]] {
        in.codec->end_source(packet.source);
      } else {
        std::vector<Message>& decoded = in.decoded;
        Status st = in.codec->decode(std::move(packet), decoded);
        if (st.ok() && !decoded.empty()) {
          out = std::move(decoded.front());
          got = true;
          if (decoded.size() > 1) {
            extra.assign(std::make_move_iterator(decoded.begin() + 1), std::make_move_iterator(decoded.end()));
          }
        }
        decoded.clear();
        if (!st.ok()) return std::move(st).error();
      }
    }
    if (got) {
      if (!extra.empty()) {
        std::lock_guard lock(in.pending_mutex);
        for (Message& m : extra) in.pending.push_back(std::move(m));
        in.pending_count.store(in.pending.size(), std::memory_order_release);
      }
      return true;
    }
    if (!retry.again(mark)) return false;
  }
}
}  // namespace

Result<Channel> Channel::open_on(std::string_view url, std::string_view codec, value::Options options,
                                 std::optional<clock::Clock> clock, const clock::Interrupt& interrupt) {
  MORVEK_ASSIGN(codec::CodecBox c, codec::open(codec, std::move(options), interrupt));
  MORVEK_ASSIGN(transport::TransportPtr t, transport::open(url));
  return assemble(std::move(t), std::move(c), std::move(clock));
}

Channel Channel::assemble(transport::TransportPtr transport, codec::CodecBox codec,
                          std::optional<clock::Clock> clock) {
  return Channel(std::make_shared<Inner>(std::move(transport), std::move(codec), std::move(clock)));
}

Status Channel::send(const Message& message, const clock::Interrupt& interrupt) const {
  Inner& in = *inner_;
  if (in.closed.load()) return Error::closed();
  // The receive turn and the send lock are never held together: a receive
  // that waits for this send could be the one waiting for the turn. (Inside
  // the codec, the send lock itself refuses, in its own words.)
  if (in.order.held_by_current() && !in.codec_lock.held_by_current()) {
    return Error::invalid("cannot send on a channel from inside one of its own receives");
  }
  sync::OwnedLock sending(in.send_lock);
  if (!sending.owns()) return send_refused(sending.result());

  if (!message.name) {
    // A nameless message goes out as its packet, unstamped and unpaced.
    if (!message.packet) return Error::encode("a message needs a name or data");
    return in.transport->send(*message.packet);
  }

  // A named message on a clock is stamped with simulated time, on a copy: the
  // caller's message is never changed.
  std::optional<Message> stamped;
  if (in.clock) {
    stamped.emplace(message);
    if (!stamped->packet) stamped->packet.emplace();
    stamped->packet->timestamp = in.clock->now_secs();
  }
  const Message& m = stamped ? *stamped : message;

  std::vector<Packet> packets;
  bool paced = false;
  {
    sync::OwnedLock coding(in.codec_lock);
    if (!coding.owns()) return codec_reentered();
    MORVEK_TRY(in.codec->encode(m, packets));
    paced = in.codec->paced();
  }
  stamped.reset();

  if (in.clock && paced) return send_on_clock(inner_, packets);
  return send_real_time(in, packets, paced, interrupt);
}

Result<std::optional<Message>> Channel::recv(std::optional<Duration> timeout) const {
  std::optional<Message> out(std::in_place);
  MORVEK_ASSIGN(const bool got, recv_into(*out, timeout));
  if (!got) out.reset();
  return out;
}

Result<bool> Channel::recv_into(Message& out, std::optional<Duration> timeout) const {
  Inner& in = *inner_;
  if (in.closed.load()) return Error::closed();
  if (take_pending(in, out)) return true;
  if (in.passes_packets) return recv_passed(in, out, timeout);
  if (in.one_per_packet) return recv_one(in, out, timeout);
  if (in.cuts_frames) return recv_framed(in, out, timeout);
  return recv_decoded(in, out, timeout);
}

namespace {

// The first close's call of the transport's close. A recording log learns
// there that it is closed, which a later close waits for; the transport of any
// other channel may be a plugin whose close does anything, even close another
// channel that is closing this one, so nothing waits around it.
void close_transport(Inner& in) {
  if (!in.writes_ending) {
    in.transport->close();
    return;
  }
  {
    std::lock_guard lock(in.close_mutex);
    in.closer = std::this_thread::get_id();
  }
  in.transport->close();
  {
    std::lock_guard lock(in.close_mutex);
    in.log_closed = true;
  }
  in.close_cv.notify_all();
}

// A later close of a recording log: waits until the first close has closed
// the log, asking `interrupt`; true when told to stop first.
bool wait_for_log_close(Inner& in, const clock::Interrupt& interrupt) {
  std::unique_lock lock(in.close_mutex);
  if (in.closer == std::this_thread::get_id()) return false;
  return time::wait_unless_interrupted(in.close_cv, lock, [&] { return in.log_closed; }, interrupt);
}

// The first close: what a closed channel will never hand out again is released
// now rather than with the last handle, and its pending clock tasks let go of
// it, which breaks the reference cycle through the clock.
void close_once(Inner& in) {
  close_transport(in);
  in.order.wake_all();
  std::deque<Message> pending;
  std::optional<Error> deferred;
  std::shared_ptr<Inner> anchored;
  {
    std::lock_guard lock(in.anchor_mutex);
    if (std::shared_ptr<ClockAnchor> a = in.anchor.lock()) {
      std::lock_guard anchor_lock(a->mutex);
      anchored.swap(a->channel);
    }
  }
  {
    std::lock_guard lock(in.pending_mutex);
    pending.swap(in.pending);
    in.pending_count.store(0, std::memory_order_release);
  }
  if (in.cuts_frames) {
    // Such codecs are built in and never call out, so the lock is never held
    // for long; a close from inside a codec call leaves the frames to the
    // channel's end.
    sync::OwnedLock coding(in.codec_lock);
    if (coding.owns()) in.frames.clear();
  }
  {
    std::lock_guard lock(in.deferred_mutex);
    deferred.swap(in.deferred_error);
  }
}

// The logs whose ending a close on a subscription's thread left to the send
// in progress: the program's exit waits for them (finish_handed_over).
struct HandedOver {
  std::mutex mutex;
  std::vector<std::weak_ptr<transport::Transport>> logs;
};

HandedOver& handed_over() {
  // Never destroyed: a subscription's thread may close a log while the
  // process exits.
  static HandedOver* h = new HandedOver;
  return *h;
}

void hand_over(const transport::TransportPtr& log) {
  HandedOver& h = handed_over();
  std::lock_guard lock(h.mutex);
  // A log that is gone was finished as it went.
  std::erase_if(h.logs, [](const std::weak_ptr<transport::Transport>& l) { return l.expired(); });
  h.logs.push_back(log);
}

}  // namespace

Status finish_handed_over(const clock::Interrupt& interrupt) {
  std::vector<std::weak_ptr<transport::Transport>> logs;
  {
    HandedOver& h = handed_over();
    std::lock_guard lock(h.mutex);
    logs.swap(h.logs);
  }
  for (const std::weak_ptr<transport::Transport>& l : logs) {
    if (transport::TransportPtr log = l.lock()) MORVEK_TRY(log->finish(interrupt));
  }
  return {};
}

Status Channel::close(const clock::Interrupt& interrupt) const {
  Inner& in = *inner_;
  // A subscription's thread may be the very reader that a send in progress,
  // or the first close's last write, waits for (its callable, or a plugin its
  // receive calls): there the close waits for nobody, and whoever is writing
  // finishes the log, before the program ends.
  const bool waits = !on_subscription_thread();
  if (!in.closed.exchange(true)) {
    close_once(in);
  } else if (waits && in.writes_ending && wait_for_log_close(in, interrupt)) {
    return Error::io_kind(error::IoKind::Interrupted);
  }
  if (!waits) {
    if (in.writes_ending) hand_over(in.transport);
    return {};
  }
  return in.transport->finish(interrupt);
}

bool Channel::closed() const noexcept { return inner_->closed.load(); }

Result<std::optional<Duration>> Channel::cycle_time(const Message& message) const {
  if (!message.name) return std::optional<Duration>();
  sync::OwnedLock coding(inner_->codec_lock);
  if (!coding.owns()) return codec_reentered();
  return inner_->codec->cycle_time(message);
}

const std::optional<clock::Clock>& Channel::clock() const noexcept { return inner_->clock; }

void Channel::schedule(std::int64_t due_ns, ChannelTask task) const {
  if (!inner_->clock) return;
  inner_->clock->schedule(due_ns, [anchor = anchor_of(inner_), task = std::move(task)](const clock::Clock& c,
                                                                                       std::int64_t due) {
    std::optional<Channel> channel;
    if (std::shared_ptr<Inner> inner = anchor->get()) channel.emplace(Channel(std::move(inner)));
    task(c, due, channel);
  });
}

}  // namespace morvek_core::channel
