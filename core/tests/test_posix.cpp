#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "posix.hpp"
#include "tmp_files.hpp"

using namespace morvek_core;
using posix::Fd;
using time::Duration;

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }
bool is_cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

struct Pipe {
  Fd r, w;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r.reset(fds[0]);
    w.reset(fds[1]);
  }
};

// A loopback listener on an ephemeral port, with the given backlog.
struct Listener {
  Fd fd;
  sockaddr_in addr{};
  explicit Listener(int backlog = 16) {
    fd = std::move(*posix::socket(AF_INET, SOCK_STREAM, 0));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd.get(), backlog), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

void on_signal(int) {}

}  // namespace

TEST(Fd, OwnsAndClosesItsDescriptor) {
  Pipe p;
  int raw = p.r.get();
  {
    Fd moved(std::move(p.r));
    EXPECT_FALSE(p.r.valid());
    EXPECT_EQ(moved.get(), raw);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  int w = p.w.release();
  EXPECT_FALSE(p.w.valid());
  EXPECT_TRUE(is_open(w));
  Fd again(w);
  again = Fd();  // move-assigning an empty Fd closes the old one
  EXPECT_FALSE(is_open(w));
}

TEST(Fd, SelfMoveKeepsTheDescriptor) {
  Pipe p;
  int raw = p.r.get();
  Fd& alias = p.r;
  p.r = std::move(alias);
  EXPECT_EQ(p.r.get(), raw);
  EXPECT_TRUE(is_open(raw));
}

TEST(Posix, NewDescriptorsAreCloseOnExec) {
  auto sock = posix::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_TRUE(sock.ok());
  EXPECT_TRUE(is_cloexec(sock->get()));
  auto file = posix::open("/dev/null", O_RDONLY);
  ASSERT_TRUE(file.ok());
  EXPECT_TRUE(is_cloexec(file->get()));

  int plain = ::dup(file->get());  // without the flag
  ASSERT_FALSE(is_cloexec(plain));
  Fd owner(plain);
  auto copy = posix::dup_cloexec(plain);
  ASSERT_TRUE(copy.ok());
  EXPECT_NE(copy->get(), plain);
  EXPECT_TRUE(is_cloexec(copy->get()));
}

TEST(Posix, ErrorsCarryTheSystemCategory) {
  auto missing = posix::open("/nonexistent/morvek", O_RDONLY);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().io_kind(), error::IoKind::NotFound);
  EXPECT_EQ(missing.error().os_code(), ENOENT);

  auto bad = posix::read(-1, nullptr, 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().os_code(), EBADF);
  errno = EACCES;
  EXPECT_EQ(posix::last_error("opening x").to_string(), "opening x: " + error::errno_text(EACCES) + " (os error 13)");
}

TEST(Posix, PollMillisRoundsUpAndCaps) {
  struct Case {
    std::optional<Duration> d;
    int ms;
  } cases[] = {
      {std::nullopt, -1},
      {Duration::zero(), 0},
      {Duration{0, 1}, 1},
      {Duration::from_millis(1), 1},
      {Duration{0, 1'000'001}, 2},
      {Duration::from_millis(1500), 1500},
      {Duration::from_secs(3'000'000), INT_MAX},
      {Duration::max(), INT_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(posix::poll_millis(c.d), c.ms);
  }
}

TEST(Posix, PollTimesOutAndSeesData) {
  Pipe p;
  auto start = std::chrono::steady_clock::now();
  auto quiet = posix::wait_for(p.r.get(), POLLIN, Duration::from_millis(30));
  ASSERT_TRUE(quiet.ok());
  EXPECT_FALSE(*quiet);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));

  ASSERT_TRUE(posix::write_all(p.w.get(), "x", 1).ok());
  auto ready = posix::wait_for(p.r.get(), POLLIN, Duration::from_secs(5));
  ASSERT_TRUE(ready.ok());
  EXPECT_TRUE(*ready);
  auto zero = posix::wait_for(p.r.get(), POLLIN, Duration::zero());
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(*zero);
}

// A signal whose handler does not restart system calls must not end a read or
// a wait: both go on and deliver what comes after the signal.
TEST(Posix, SignalsDoNotEndReadsOrWaits) {
  struct sigaction sa {};
  sa.sa_handler = on_signal;  // no SA_RESTART: the kernel reports EINTR
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  for (bool use_poll : {false, true}) {
    SCOPED_TRACE(use_poll ? "poll" : "read");
    Pipe p;
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    Result<std::size_t> got = Error::closed();
    char c = 0;
    std::thread reader([&] {
      started = true;
      if (use_poll) {
        auto r = posix::wait_for(p.r.get(), POLLIN, Duration::from_secs(10));
        if (!r.ok()) got = r.error();
        else if (!*r) got = Error::io(ETIMEDOUT);
        else got = posix::read(p.r.get(), &c, 1);
      } else {
        got = posix::read(p.r.get(), &c, 1);
      }
      done = true;
    });
    while (!started) std::this_thread::yield();
    for (int i = 0; i < 5 && !done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::pthread_kill(reader.native_handle(), SIGUSR1);
    }
    EXPECT_FALSE(done.load());
    ASSERT_TRUE(posix::write_all(p.w.get(), "k", 1).ok());
    reader.join();
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(*got, 1u);
    EXPECT_EQ(c, 'k');
  }
  ::sigaction(SIGUSR1, &old, nullptr);
}

TEST(Posix, WriteAllAndSendAllMoveEverything) {
  // More than a socket buffer holds, so that writes come back short.
  std::vector<unsigned char> data(4 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + (i >> 12));
  for (bool use_send : {false, true}) {
    SCOPED_TRACE(use_send ? "send_all" : "write_all");
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Fd a(sv[0]), b(sv[1]);
    std::vector<unsigned char> got;
    std::thread reader([&] {
      unsigned char buf[65536];
      for (;;) {
        auto n = posix::read(b.get(), buf, sizeof buf);
        if (!n.ok() || *n == 0) return;
        got.insert(got.end(), buf, buf + *n);
      }
    });
    auto r = use_send ? posix::send_all(a.get(), data.data(), data.size())
                      : posix::write_all(a.get(), data.data(), data.size());
    EXPECT_TRUE(r.ok());
    ::shutdown(a.get(), SHUT_WR);
    reader.join();
    EXPECT_TRUE(got == data);
  }
}

TEST(Posix, SendAllToAClosedPeerIsAnErrorNotASignal) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Fd a(sv[0]);
  ::close(sv[1]);
  auto r = posix::send_all(a.get(), "abc", 3);  // SIGPIPE would end the test program
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().io_kind(), error::IoKind::BrokenPipe);
}

TEST(Posix, ConnectOutcomes) {
  Listener open_port;
  // A port that was just free: nothing listens there.
  sockaddr_in closed_addr;
  {
    Listener gone;
    closed_addr = gone.addr;
  }
  struct Case {
    const char* name;
    const sockaddr_in* addr;
    bool ok;
    error::IoKind kind;
  } cases[] = {
      {"listening", &open_port.addr, true, error::IoKind::Other},
      {"refused", &closed_addr, false, error::IoKind::ConnectionRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = posix::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_TRUE(s.ok());
    auto r = posix::connect(s->get(), reinterpret_cast<const sockaddr*>(c.addr), sizeof *c.addr,
                            Duration::from_secs(5));
    EXPECT_EQ(r.ok(), c.ok);
    if (!r.ok()) {
      EXPECT_EQ(r.error().io_kind(), c.kind) << r.error().to_string();
    }
    // The socket is handed back in the blocking mode it came in.
    EXPECT_EQ(::fcntl(s->get(), F_GETFL) & O_NONBLOCK, 0);
  }
}

// A listener whose backlog is full drops further connection requests, so a
// connect to it waits for its time limit.
TEST(Posix, ConnectHonoursItsTimeLimit) {
  Listener full(0);
  std::vector<Fd> fillers;
  Result<void> last;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 8 && last.ok(); ++i) {
    auto s = posix::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_TRUE(s.ok());
    start = std::chrono::steady_clock::now();
    last = posix::connect(s->get(), full.sa(), sizeof full.addr, Duration::from_millis(150));
    fillers.push_back(std::move(*s));
  }
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(last.ok()) << "the backlog never filled up";
  EXPECT_EQ(last.error().io_kind(), error::IoKind::TimedOut);
  EXPECT_GE(took, std::chrono::milliseconds(140));
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(Posix, AcceptGivesCloseOnExecConnections) {
  Listener l;
  auto c = posix::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(posix::connect(c->get(), l.sa(), sizeof l.addr, Duration::from_secs(5)).ok());
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  auto a = posix::accept(l.fd.get(), reinterpret_cast<sockaddr*>(&peer), &len);
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(is_cloexec(a->get()));
  EXPECT_EQ(peer.ss_family, AF_INET);
  ASSERT_TRUE(posix::send_all(c->get(), "hi", 2).ok());
  char buf[2];
  auto n = posix::read(a->get(), buf, 2);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), std::string("hi").substr(0, *n));
}

namespace {

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace

// Description files are read whole up to a bound, through a descriptor that
// every outcome gives back; an endless device is refused at the bound. None of
// these can make a read wait, so an interrupt is never asked, not even one
// that would stop at once.
TEST(Posix, ReadFileIsBoundedAndLeaksNothing) {
  char tmpl[] = "/tmp/morvek-read-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string exact = dir + "/exact", over = dir + "/over";
  std::ofstream(exact, std::ios::binary) << std::string(1000, 'a');
  std::ofstream(over, std::ios::binary) << std::string(1001, 'a');
  const struct {
    std::string path;
    std::size_t limit;
    std::string error;  // empty: read whole
  } cases[] = {
      {exact, 1000, ""},
      {over, 1000, "file is larger than 1000 bytes"},
      {"/dev/zero", 1 << 20, "file is larger than 1048576 bytes"},
      {dir + "/missing", 1000, "No such file or directory (os error 2)"},
      {dir, 1000, "Is a directory (os error 21)"},
      // The system would open the name up to the NUL byte, another file.
      {exact + std::string(1, '\0') + ".bak", 1000, "No such file or directory (os error 2)"},
  };
  int asked = 0;
  const time::Interrupt stop = [&asked] {
    ++asked;
    return true;
  };
  const std::size_t before = open_descriptors();
  for (const auto& c : cases) {
    for (const bool interruptible : {false, true}) {
      SCOPED_TRACE(c.path + (interruptible ? " with an interrupt" : ""));
      auto r = posix::read_file(c.path, c.limit, interruptible ? stop : time::Interrupt());
      if (c.error.empty()) {
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(r->size(), c.limit);
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), c.error);
      }
      EXPECT_EQ(open_descriptors(), before);
    }
  }
  EXPECT_EQ(asked, 0);
  std::filesystem::remove_all(dir);
}

// A FIFO that no one writes reads as an empty file: waiting in open() for a
// writer that may never come would hold the caller, and no signal ends that wait.
TEST(Posix, ReadFileOfAFifoWithoutAWriterIsEmpty) {
  char tmpl[] = "/tmp/morvek-fifo-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> done{false};
  bool released = false;
  // Should the read wait in open() after all, a writer comes and goes, so the
  // test fails instead of hanging.
  std::thread guard([&] {
    for (int i = 0; i < 200 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (done.load()) return;
    Fd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    released = writer.valid();
  });
  const std::size_t before = open_descriptors();
  auto r = posix::read_file(fifo);
  done = true;
  guard.join();
  EXPECT_FALSE(released) << "read_file waited for a writer";
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(open_descriptors(), before);
  std::filesystem::remove_all(dir);
}

// A pipe whose writer stays silent would hold the reader for good: the wait is
// sliced, and the interrupt's first true ends it with the Interrupted error.
TEST(Posix, ReadFileOfASilentPipeEndsWhenInterrupted) {
  morvek_test::HeldFifo fifo;
  ASSERT_TRUE(fifo.ok());
  ASSERT_EQ(::write(fifo.writer(), "abc", 3), 3);  // some data, then silence
  int asked = 0;
  const time::Interrupt interrupt = [&asked] { return ++asked == 3; };
  const std::size_t before = open_descriptors();
  Result<std::vector<std::uint8_t>> r = std::vector<std::uint8_t>{};
  const bool released =
      fifo.released_if_stuck([&] { r = posix::read_file(fifo.path(), posix::kDescriptionFileLimit, interrupt); });
  EXPECT_FALSE(released) << "read_file waited without asking its interrupt";
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), error::Kind::Io);
  EXPECT_EQ(r.error().io_kind(), error::IoKind::Interrupted);
  EXPECT_EQ(r.error().to_string(), "operation interrupted");
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(open_descriptors(), before);
}

// A writer that sends in pieces with pauses between them is read to its end
// (or to the bound), the interrupt asked during the pauses and answered no.
TEST(Posix, ReadFileOfAPipeWrittenInPiecesReadsEverything) {
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    std::size_t limit;
    std::string error;  // empty: read whole
  } cases[] = {
      {"pieces", {"ab", "cde", "", "f"}, posix::kDescriptionFileLimit, ""},
      {"nothing, then the end", {}, posix::kDescriptionFileLimit, ""},
      {"exactly the bound", {"ab", "cd"}, 4, ""},
      {"past the bound", {"ab", "cd", "e"}, 4, "file is larger than 4 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    morvek_test::HeldFifo fifo;
    ASSERT_TRUE(fifo.ok());
    int asked = 0;
    const time::Interrupt interrupt = [&asked] {
      ++asked;
      return false;
    };
    std::thread writer([&] {
      for (const std::string& piece : c.pieces) {
        std::this_thread::sleep_for(std::chrono::milliseconds(120));  // long enough to make the reader ask
        EXPECT_EQ(::write(fifo.writer(), piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(120));
      fifo.release();
    });
    auto r = posix::read_file(fifo.path(), c.limit, interrupt);
    writer.join();
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      std::string all;
      for (const std::string& piece : c.pieces) all += piece;
      EXPECT_EQ(std::string(r->begin(), r->end()), all);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
    }
    EXPECT_GT(asked, 0) << "the reader waited without asking";
  }
}

