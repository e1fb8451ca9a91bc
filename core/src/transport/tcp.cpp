#include "tcp.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "../thread.hpp"

namespace morvek_core::transport::tcp {

namespace {

constexpr std::size_t kReadMax = 65536;
// The data a transport's queue holds before its readers wait for room.
constexpr std::size_t kQueueBytes = std::size_t{32} << 20;
constexpr Duration kConnectLimit = Duration::from_secs(10);
// After a failed accept (out of descriptors, out of memory) the listener waits
// this long before trying again, instead of spinning on an error that a
// pending connection would raise again at once.
constexpr Duration kAcceptPause = Duration::from_millis(100);

void remove_client(Shared& shared, const ConnectionPtr& conn) {
  std::lock_guard lock(shared.clients_mutex);
  auto it = std::find(shared.clients.begin(), shared.clients.end(), conn);
  if (it != shared.clients.end()) shared.clients.erase(it);
}

// Waits for the listening socket or the wake-up; true once the transport is closed.
bool closed_or_ready(Shared& shared, int listener, std::optional<Duration> limit) {
  pollfd fds[2] = {{listener, POLLIN, 0}, {shared.wake.get(), POLLIN, 0}};
  if (!posix::poll(fds, limit).ok()) time::sleep_for(kAcceptPause);  // never spin on a failing wait
  return shared.closed.load(std::memory_order_acquire);
}

void accept_loop(const std::shared_ptr<Shared>& shared, const posix::Fd& listener) {
  for (;;) {
    if (closed_or_ready(*shared, listener.get(), std::nullopt)) return;
    auto accepted = posix::accept(listener.get());
    if (!accepted.ok()) {
      int code = accepted.error().os_code();
      if (code == EAGAIN || code == EWOULDBLOCK) continue;  // the peer gave up before we took it
      if (closed_or_ready(*shared, -1, kAcceptPause)) return;
      continue;
    }
    auto conn = std::make_shared<Connection>(Connection{std::move(*accepted)});
    int one = 1;
    (void)::setsockopt(conn->stream.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto reader = posix::dup_cloexec(conn->stream.get());
    if (!reader.ok()) {
      if (closed_or_ready(*shared, -1, kAcceptPause)) return;
      continue;
    }
    {
      std::lock_guard lock(shared->clients_mutex);
      // `close` sets the flag before it empties the list under this lock, so
      // a connection accepted during the close is either in the list it
      // empties or refused here; none outlives the close.
      if (shared->closed.load(std::memory_order_acquire)) {
        ::shutdown(conn->stream.get(), SHUT_RDWR);
        return;
      }
      shared->clients.push_back(conn);
    }
    if (!spawn_reader(shared, std::move(*reader), conn).ok()) {
      // A connection nobody reads would fill up unnoticed: refuse it.
      remove_client(*shared, conn);
      ::shutdown(conn->stream.get(), SHUT_RDWR);
      if (closed_or_ready(*shared, -1, kAcceptPause)) return;
    }
  }
}

void read_loop(Shared& shared, std::uint64_t source, const posix::Fd& socket) {
  std::vector<std::uint8_t> buf(kReadMax);
  for (;;) {
    auto n = posix::read(socket.get(), buf.data(), buf.size());  // retried after signals
    if (!n.ok() || *n == 0) return;
    Packet packet;
    packet.timestamp = message::now_timestamp();
    packet.data.assign(buf.data(), buf.data() + *n);
    packet.source = source;
    if (!shared.queue.push_wait(std::move(packet), kQueueBytes)) return;  // closed
  }
}

}  // namespace

Result<void> spawn_reader(std::shared_ptr<Shared> shared, posix::Fd socket, ConnectionPtr accepted) {
  static std::atomic<std::uint64_t> NEXT_SOURCE{1};
  const std::uint64_t source = NEXT_SOURCE.fetch_add(1, std::memory_order_relaxed);
  auto fd = std::make_shared<posix::Fd>(std::move(socket));
  return thread::spawn_detached("morvek-tcp-read", [shared, fd, source, accepted] {
    read_loop(*shared, source, *fd);
    // After the connection's last bytes: its source will never send more, so
    // the stream codecs can let go of what they hold for it. A stream ended
    // by the transport's close needs no mark: the channel's codec goes too.
    if (!shared->closed.load(std::memory_order_acquire)) {
      Packet end;
      end.source = source;
      end.ends_source = true;
      (void)shared->queue.push_wait(std::move(end), kQueueBytes);
    }
    if (!accepted) {
      shared->queue.close();
      return;
    }
    // A departed client leaves the list now, not at the next failed write: a
    // listener that nobody sends through would otherwise keep every socket.
    // The descriptor closes when the last send still writing to it lets go.
    remove_client(*shared, accepted);
    ::shutdown(accepted->stream.get(), SHUT_RDWR);
  });
}

Tcp::Tcp(SocketAddr local, std::shared_ptr<Shared> shared, bool listen)
    : local_(local), shared_(std::move(shared)), listen_(listen) {}

Tcp::~Tcp() { close(); }

Result<TransportPtr> Tcp::open(Endpoint endpoint) {
  MORVEK_ASSIGN(bool listen, endpoint.options.take_bool("listen", false));
  MORVEK_TRY(std::move(endpoint.options).finish("tcp://"));

  auto shared = std::make_shared<Shared>();
  MORVEK_ASSIGN(SocketAddr address, udp::resolve(endpoint.address));
  MORVEK_ASSIGN(posix::Fd socket, posix::socket(address.family(), SOCK_STREAM, 0));

  if (!listen) {
    MORVEK_TRY(posix::connect(socket.get(), address.get(), address.len, kConnectLimit));
    MORVEK_TRY(posix::set_int_option(socket.get(), IPPROTO_TCP, TCP_NODELAY, 1));
    MORVEK_ASSIGN(SocketAddr local, SocketAddr::local_of(socket.get()));
    MORVEK_ASSIGN(posix::Fd reader, posix::dup_cloexec(socket.get()));
    shared->clients.push_back(std::make_shared<Connection>(Connection{std::move(socket)}));
    // Built before the reader starts, so that the reader's end of stream
    // cannot race the transport's own construction.
    auto transport = std::make_shared<Tcp>(local, shared, false);
    MORVEK_TRY(spawn_reader(shared, std::move(reader), nullptr));
    return TransportPtr(std::move(transport));
  }

  MORVEK_TRY(posix::set_int_option(socket.get(), SOL_SOCKET, SO_REUSEADDR, 1));
  if (::bind(socket.get(), address.get(), address.len) < 0) return posix::last_error();
  if (::listen(socket.get(), SOMAXCONN) < 0) return posix::last_error();
  MORVEK_ASSIGN(SocketAddr local, SocketAddr::local_of(socket.get()));
  // Non-blocking, so that a connection that vanishes between the wake-up and
  // the accept cannot leave the thread stuck in accept().
  MORVEK_TRY(posix::set_nonblocking(socket.get(), true));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return posix::last_error();
  shared->wake.reset(wake);

  auto listener = std::make_shared<posix::Fd>(std::move(socket));
  MORVEK_TRY(thread::spawn_detached("morvek-tcp-accept", [shared, listener] { accept_loop(shared, *listener); }));
  return TransportPtr(std::make_shared<Tcp>(local, std::move(shared), true));
}

Result<std::optional<Packet>> Tcp::recv(std::optional<Duration> timeout) { return shared_->queue.pop(timeout); }

Result<void> Tcp::send(const Packet& packet) {
  Shared& sh = *shared_;
  if (sh.closed.load(std::memory_order_acquire)) return Error::closed();
  std::lock_guard send_lock(sh.send_mutex);
  std::vector<ConnectionPtr> targets;
  {
    std::lock_guard lock(sh.clients_mutex);
    targets = sh.clients;
  }
  if (!listen_) {
    if (targets.empty()) return Error::closed();
    if (packet.data.empty()) return {};
    auto sent = posix::send_all(targets.front()->stream.get(), packet.data.data(), packet.data.size());
    // A write cut short by `close` reports the close, not the broken pipe it caused.
    if (!sent.ok() && sh.closed.load(std::memory_order_acquire)) return Error::closed();
    return sent;
  }
  if (packet.data.empty()) return {};
  for (const auto& conn : targets) {
    if (!posix::send_all(conn->stream.get(), packet.data.data(), packet.data.size()).ok()) {
      remove_client(sh, conn);
      ::shutdown(conn->stream.get(), SHUT_RDWR);
    }
  }
  if (sh.closed.load(std::memory_order_acquire)) return Error::closed();
  return {};
}

void Tcp::close() {
  Shared& sh = *shared_;
  if (sh.closed.exchange(true, std::memory_order_acq_rel)) return;
  std::vector<ConnectionPtr> taken;
  {
    std::lock_guard lock(sh.clients_mutex);
    taken.swap(sh.clients);
  }
  // Shutting down ends a send blocked on a peer that does not read (it fails
  // with a broken pipe) and the reads of the connection's reader thread.
  for (const auto& conn : taken) ::shutdown(conn->stream.get(), SHUT_RDWR);
  taken.clear();
  if (listen_) {
    std::uint64_t one = 1;
    (void)!::write(sh.wake.get(), &one, sizeof one);
  }
  sh.queue.close();
}

}  // namespace morvek_core::transport::tcp
