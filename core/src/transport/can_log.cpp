#include "can_log.hpp"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <variant>

#include "../numeric.hpp"
#include "../posix.hpp"
#include "../text.hpp"
#include "../time.hpp"
#include "asc.hpp"
#include "can_frame.hpp"
#include "can_length.hpp"
#include "can_socket.hpp"
#include "candump.hpp"
#include "log_io.hpp"

namespace morvek_core::transport::can_log {

namespace {

using Clock = time::MonoClock;
constexpr auto kSlice = std::chrono::milliseconds(50);

struct CandumpReader {
  log_io::Reader in;
  std::string line;
  candump::DumpLine rec;
  bool partial = false;  // `line` holds the start of a line still being read
};

struct CandumpWriter {
  log_io::Writer out;
  std::string interface;
  std::string line;
  candump::DumpLine rec;
};

struct Finished {};

using Source = std::variant<CandumpReader, blf::Reader, asc::Reader>;
using Writer = std::variant<Finished, CandumpWriter, blf::Writer, asc::Writer>;

struct Anchor {
  Clock::time_point instant;
  double timestamp;
};

struct Reader {
  Source source;
  // BLF and ASC records are read into this one, whose payload storage trades
  // places with the packet's (see next_record).
  blf::LogRecord record;
  std::optional<Packet> pending;
  bool realtime = false;
  std::optional<Anchor> anchor;
};

Error decode_error(const char* prefix, const Error& e) {
  std::string t = prefix;
  t += e.detail();
  return Error::decode(std::move(t));
}

Error format_error(const Error& e) { return Error::io_message(error::IoKind::Other, e.detail()); }

Error path_error(std::string_view path, const Error& e) {
  std::string t(path);
  t += ": ";
  t += e.detail();
  return Error::io_message(error::IoKind::Other, std::move(t));
}

// A packet set anew, every field: the channel reuses one between receives.
void set_packet(Packet& p, message::CanHeader header, double time) {
  p.can = header;
  p.lin.reset();
  p.flexray.reset();
  p.timestamp = time;
  p.source.reset();
}

// The packet of a data or CAN FD frame: the CAN header, the payload (a CAN FD
// one already padded to its length) and the record's time; false for remote
// and error frames, which are skipped.
bool candump_packet(const candump::DumpLine& rec, Packet& p) {
  // The record's time, in whole microseconds since the epoch.
  const double time = static_cast<double>(rec.time_us) * 1e-6;
  if (const auto* d = std::get_if<candump::DataFrame>(&rec.frame)) {
    p.data.assign(d->data.begin(), d->data.begin() + std::min<std::size_t>(d->len, 8));
    set_packet(p, message::CanHeader{d->id, d->extended, false, false}, time);
    return true;
  }
  if (const auto* f = std::get_if<candump::FdFrame>(&rec.frame)) {
    p.data.assign(f->data.begin(), f->data.begin() + std::min<std::size_t>(f->len, 64));
    set_packet(p, message::CanHeader{f->id, f->extended, true, (f->flags & CANFD_BRS) != 0}, time);
    return true;
  }
  return false;
}

// Next candump frame into `out`; false at the end of the log.
Result<bool> next_candump(CandumpReader& r, Packet& out) {
  for (;;) {
    // A line that lies whole in the read buffer is parsed where it lies.
    if (!r.partial) {
      if (std::optional<std::string_view> line = r.in.buffered_line(candump::kMaxLine)) {
        // The common line is ASCII, read in one pass; any other goes the long way.
        if (!candump::parse_common(*line, r.rec)) {
          if (!text::is_utf8(*line)) return Error::invalid("stream did not contain valid UTF-8");
          MORVEK_TRY(candump::parse(*line, r.rec));
        }
        if (candump_packet(r.rec, out)) return true;
        continue;
      }
      r.line.clear();
    }
    // A line cut short by a receive's timeout is kept and completed later.
    r.partial = false;
    auto n = r.in.read_line(r.line, candump::kMaxLine - r.line.size());
    if (!n) {
      r.partial = log_io::is_wait_end(n.error());
      return std::move(n).error();
    }
    if (r.line.empty()) return false;
    if (r.line.size() == candump::kMaxLine && r.line.back() != '\n') {
      if (auto s = r.in.skip_line(); !s) {
        r.partial = log_io::is_wait_end(s.error());
        return std::move(s).error();
      }
      return Error::invalid("Invalid CAN frame");
    }
    if (!text::is_utf8(r.line)) return Error::invalid("stream did not contain valid UTF-8");
    MORVEK_TRY(candump::parse(r.line, r.rec));
    if (candump_packet(r.rec, out)) return true;
  }
}

// BLF and ASC records become packets as they are read. The payload trades
// storage with the packet: the record keeps whatever storage the packet
// brought (a channel passes down the buffer of the message it receives into),
// so a frame's bytes land in memory that is already there.
void packet_of_record(blf::LogRecord& l, Packet& out) {
  out.data.swap(l.data);
  set_packet(out, message::CanHeader{l.id, l.extended, l.fd, l.brs}, l.timestamp);
}

template <class R>
Result<bool> next_record(R& r, const char* prefix, blf::LogRecord& l, Packet& out) {
  for (;;) {
    auto got = r.next_into(l);
    if (!got) return log_io::is_wait_end(got.error()) ? std::move(got).error() : decode_error(prefix, got.error());
    if (!*got) return false;
    if (l.error || l.remote) continue;
    packet_of_record(l, out);
    return true;
  }
}

// The next frame into `out`; false at the end of the log.
Result<bool> next_packet(Reader& reader, Packet& out) {
  Source& s = reader.source;
  if (auto* c = std::get_if<CandumpReader>(&s)) {
    auto p = next_candump(*c, out);
    if (!p && !log_io::is_wait_end(p.error())) return decode_error("candump log: ", p.error());
    return p;
  }
  if (auto* b = std::get_if<blf::Reader>(&s)) return next_record(*b, "BLF: ", reader.record, out);
  return next_record(std::get<asc::Reader>(s), "ASC: ", reader.record, out);
}

log_io::Reader& input_of(Source& s) {
  if (auto* c = std::get_if<CandumpReader>(&s)) return c->in;
  if (auto* b = std::get_if<blf::Reader>(&s)) return b->input();
  return std::get<asc::Reader>(s).input();
}

void finish_log(Writer& w) noexcept {
  Writer old = std::move(w);
  w = Finished{};
  if (auto* c = std::get_if<CandumpWriter>(&old)) {
    (void)c->out.flush();
    c->out.close();
  } else if (auto* b = std::get_if<blf::Writer>(&old)) {
    b->finish();
  } else if (auto* a = std::get_if<asc::Writer>(&old)) {
    a->finish();
  }
}

// The interface is one field of a candump line, which blanks separate and a
// line feed ends: a name with either (or any other control character) would
// write lines that cannot be read back.
bool is_interface_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

Clock::duration to_clock(double secs) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
}

}  // namespace

struct CanLog::State {
  std::variant<Reader, Writer> mode;
};

CanLog::CanLog(std::unique_ptr<State> state) : state_(std::move(state)) {}

CanLog::~CanLog() {
  if (auto* w = std::get_if<Writer>(&state_->mode)) finish_log(*w);
}

blf::LogRecord to_blf(const Packet& packet, std::uint16_t channel) {
  blf::LogRecord r;
  r.data = packet.data;
  r.timestamp = packet.timestamp ? *packet.timestamp : message::now_timestamp();
  if (packet.can) {
    r.id = packet.can->id;
    r.extended = packet.can->extended;
    r.fd = packet.can->fd;
    r.brs = packet.can->brs;
  }
  r.channel = channel;
  r.rx = true;
  r.dlc = can_length::dlc_code(packet.data.size());
  return r;
}

Result<std::shared_ptr<CanLog>> CanLog::open(std::string_view path, Format format, bool write, bool realtime,
                                             std::optional<std::string> interface,
                                             std::optional<std::uint16_t> channel) {
  if (interface && format != Format::Candump) return Error::invalid("option interface is for candump logs");
  if (channel && format == Format::Candump)
    return Error::invalid("option channel is for BLF/ASC logs (candump: interface)");
  if (interface && !is_interface_name(*interface))
    return Error::invalid("option interface: " + text::quoted(*interface) + " is not an interface name");
  std::string cpath(path);
  auto state = std::make_unique<State>();
  if (!write) {
    // Non-blocking: a FIFO without a writer opens at once (and reads as the end
    // of the log until one comes), and reads from FIFOs and devices wait in
    // polls that a timeout or a close ends.
    auto fd = posix::open(cpath, O_RDONLY | O_NONBLOCK);
    Reader reader{CandumpReader{}, {}, std::nullopt, realtime, std::nullopt};
    switch (format) {
      case Format::Candump:
        if (!fd) return log_io::open_error(path, fd.error().os_code());
        reader.source = CandumpReader{log_io::Reader(std::move(*fd)), {}, {}};
        break;
      case Format::Blf: {
        if (!fd) return path_error(path, blf::io_error(fd.error()));
        auto r = blf::Reader::open(std::move(*fd));
        if (!r) return path_error(path, r.error());
        reader.source = std::move(*r);
        break;
      }
      case Format::Asc:
        if (!fd) return path_error(path, blf::io_error(fd.error()));
        reader.source = asc::Reader(std::move(*fd));
        break;
    }
    state->mode = std::move(reader);
  } else {
    // A FIFO without a reader fails at once.
    auto fd = log_io::open_without_waiting(cpath, O_WRONLY | O_CREAT | O_TRUNC);
    switch (format) {
      case Format::Candump:
        if (!fd) return log_io::open_error(path, fd.error().os_code());
        state->mode = Writer(CandumpWriter{log_io::Writer(std::move(*fd)), interface.value_or("can0"), {}, {}});
        break;
      case Format::Blf: {
        if (!fd) return path_error(path, blf::io_error(fd.error()));
        auto w = blf::Writer::create(std::move(*fd));
        if (!w) return path_error(path, w.error());
        state->mode = Writer(std::move(*w));
        break;
      }
      case Format::Asc: {
        if (!fd) return path_error(path, blf::io_error(fd.error()));
        auto w = asc::Writer::create(std::move(*fd));
        if (!w) return path_error(path, w.error());
        state->mode = Writer(std::move(*w));
        break;
      }
    }
  }
  auto log = std::make_shared<CanLog>(std::move(state));
  log->channel_ = channel.value_or(1);
  log->writing_ = write;
  return log;
}

Result<bool> CanLog::wait_writer(std::optional<Duration> timeout) {
  const time::Deadline deadline = time::Deadline::after(timeout);
  for (;;) {
    if (closed_.load()) return Error::closed();
    if (deadline.passed()) return false;
    time::sleep_for(deadline.slice(Duration::from_millis(50)));
  }
}

Result<std::optional<Packet>> CanLog::recv(std::optional<Duration> timeout) {
  std::optional<Packet> p(std::in_place);
  MORVEK_ASSIGN(const bool got, recv_into(*p, timeout));
  if (!got) p.reset();
  return p;
}

Result<bool> CanLog::recv_into(Packet& out, std::optional<Duration> timeout) {
  // The deadline counts from the call, a wait for the lock included; the clock
  // is only read when the lock is busy or a read or a replay has to wait.
  std::optional<std::int64_t> called_at;
  std::unique_lock lock(mode_lock_, std::try_to_lock);
  if (!lock.owns_lock()) [[unlikely]] {
    if (timeout && !timeout->is_zero()) called_at = time::mono_ns();
    lock.lock();
  }
  // The common BLF object, read at full speed, needs no read of the file and
  // so no wait: taken here, anything else the long way.
  auto* reader = std::get_if<Reader>(&state_->mode);
  if (reader && !reader->realtime && !closed_.load()) {
    if (auto* b = std::get_if<blf::Reader>(&reader->source)) {
      blf::LogRecord& l = reader->record;
      while (b->next_can_message(l)) {
        if (l.remote) continue;
        packet_of_record(l, out);
        return true;
      }
    }
  }
  return recv_locked(out, timeout, called_at, lock);
}

Result<bool> CanLog::recv_locked(Packet& out, std::optional<Duration> timeout, std::optional<std::int64_t> called_at,
                                 std::unique_lock<sync::LightMutex>& lock) {
  const log_io::Wait wait(timeout, &closed_, called_at);
  auto* reader = std::get_if<Reader>(&state_->mode);
  if (!reader) {
    lock.unlock();
    return wait_writer(timeout);
  }
  if (closed_.load()) return Error::closed();
  if (!reader->realtime) {
    // At full speed the packet is built in the caller's place.
    log_io::Reader& input = input_of(reader->source);
    input.set_wait(&wait);
    auto next = next_packet(*reader, out);
    input.set_wait(nullptr);
    if (next) {
      if (!*next) return Error::closed();
      return true;
    }
    if (closed_.load()) return Error::closed();
    if (log_io::is_wait_end(next.error())) return false;  // the timeout passed
    return std::move(next).error();
  }
  if (!reader->pending) {
    // Every format keeps what it has read of a record cut short by the wait,
    // so a receive may stop anywhere in a record.
    log_io::Reader& input = input_of(reader->source);
    input.set_wait(&wait);
    Packet pkt;
    auto next = next_packet(*reader, pkt);
    input.set_wait(nullptr);
    if (!next) {
      if (closed_.load()) return Error::closed();
      if (log_io::is_wait_end(next.error())) return false;  // the timeout passed
      return std::move(next).error();
    }
    if (!*next) return Error::closed();
    reader->pending = std::move(pkt);
  }

  // The packet waits in `pending` until it is due.
  const double ts = reader->pending->timestamp.value_or(0.0);
  if (!reader->anchor) reader->anchor = Anchor{Clock::now(), ts};
  double offset = std::clamp(ts - reader->anchor->timestamp, 0.0, 86400.0);
  if (std::isnan(offset)) offset = 0.0;
  const Clock::time_point due = reader->anchor->instant + to_clock(offset);
  const auto limit = wait.deadline().time_point();
  for (;;) {
    auto now = Clock::now();
    if (now >= due) {
      out = std::move(*reader->pending);
      reader->pending.reset();
      return true;
    }
    if (limit && now >= *limit) return false;
    auto until = limit ? std::min(due, *limit) : due;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, kSlice));
    if (closed_.load()) return Error::closed();
  }
}

Result<void> CanLog::send(const Packet& packet) {
  if (closed_.load()) return Error::closed();
  if (!writing_) return Error::invalid("this file:// channel reads; open it with ?write to record");
  // Counted in before the close, or refused: a closed log takes no record.
  std::uint32_t sends = sends_.load();
  do {
    if (sends & kSendsClosed) return Error::closed();
  } while (!sends_.compare_exchange_weak(sends, sends + 2));
  struct Leave {
    CanLog& log;
    ~Leave() { log.leave_send(); }
  } leave{*this};
  return record(packet);
}

void CanLog::leave_send() {
  if (sends_.fetch_sub(2) != 2 + kSendsClosed) return;
  // The last send out of a closed log: a finish() waiting for it writes the
  // ending, else this send does.
  {
    std::lock_guard lock(finish_mutex_);
    if (finishers_ != 0) {
      sends_done_.notify_all();
      return;
    }
  }
  finish_writer();
}

void CanLog::finish_writer() {
  std::lock_guard lock(mode_lock_);
  if (auto* w = std::get_if<Writer>(&state_->mode)) finish_log(*w);
}

Result<void> CanLog::record(const Packet& packet) {
  std::lock_guard lock(mode_lock_);
  auto* writer = std::get_if<Writer>(&state_->mode);
  MORVEK_ASSIGN(message::CanHeader header, can_frame::check(packet, true));
  if (auto* c = std::get_if<CandumpWriter>(writer)) {
    double t = packet.timestamp ? *packet.timestamp : message::now_timestamp();
    c->rec.time_us = numeric::round_saturate<std::uint64_t>(std::max(t, 0.0) * 1e6);
    c->rec.interface = c->interface;
    if (header.fd) {
      candump::FdFrame f;
      f.id = header.id;
      f.extended = header.extended;
      f.flags = static_cast<std::uint8_t>(0x04 | (header.brs ? 0x01 : 0));
      f.len = static_cast<std::uint8_t>(packet.data.size());
      std::copy(packet.data.begin(), packet.data.end(), f.data.begin());
      c->rec.frame = f;
    } else {
      candump::DataFrame d;
      d.id = header.id;
      d.extended = header.extended;
      d.len = static_cast<std::uint8_t>(packet.data.size());
      std::copy(packet.data.begin(), packet.data.end(), d.data.begin());
      c->rec.frame = d;
    }
    c->line.clear();
    candump::format(c->rec, c->line);
    return c->out.write(c->line);
  }
  if (std::holds_alternative<Finished>(*writer)) return Error::closed();
  blf::LogRecord rec = to_blf(packet, channel_);
  rec.id = header.id;
  rec.extended = header.extended;
  rec.fd = header.fd;
  rec.brs = header.brs;
  Result<void> r = std::holds_alternative<blf::Writer>(*writer) ? std::get<blf::Writer>(*writer).write(rec)
                                                                 : std::get<asc::Writer>(*writer).write(rec);
  if (!r) return format_error(r.error());
  return {};
}

Status CanLog::finish(const time::Interrupt& interrupt) {
  if (!writing_ || !closed_.load()) return {};
  std::unique_lock lock(finish_mutex_);
  ++finishers_;
  bool interrupted = false;
  try {
    interrupted =
        time::wait_unless_interrupted(sends_done_, lock, [this] { return !sends_in_progress(); }, interrupt);
  } catch (...) {
    // An interrupt that unwinds (the interpreter ends its thread at exit)
    // leaves as one that says stop does.
    leave_finish(lock);
    throw;
  }
  leave_finish(lock);
  if (interrupted) return Error::io_kind(error::IoKind::Interrupted);
  return {};
}

void CanLog::leave_finish(std::unique_lock<std::mutex>& lock) {
  if (!lock) lock.lock();
  --finishers_;
  // With no send in progress, none will write the ending: the last one out
  // left it to the finishers. (Written once however many get here.)
  const bool idle = !sends_in_progress();
  lock.unlock();
  if (idle) finish_writer();
}

void CanLog::close() {
  closed_.store(true);
  // A reader's state is only touched by receives, which see the flag within
  // one read or one pacing slice; waiting for the lock here would make close
  // wait for a receive in progress.
  if (!writing_) return;
  // A send blocked on a full pipe may wait for a reader that waits for the
  // caller of close; that send finishes the log once its record is written.
  if (sends_.fetch_or(kSendsClosed) == 0) finish_writer();
}

}  // namespace morvek_core::transport::can_log
