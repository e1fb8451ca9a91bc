// The port is configured through the kernel's termios2 interface, which takes
// any baud rate, so this file includes the kernel's terminal definitions and
// not <termios.h> (the two cannot be mixed).
#include "serial.hpp"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <cerrno>

#include "../text.hpp"

namespace morvek_core::transport::serial {

namespace {

constexpr std::size_t kReadMax = 4096;
constexpr Duration kMaxSlice = Duration::from_millis(100);
constexpr Duration kMinSlice = Duration::from_millis(1);

constexpr std::array<std::string_view, 4> kDataBits = {"5", "6", "7", "8"};
constexpr std::array<std::string_view, 3> kParity = {"none", "odd", "even"};
constexpr std::array<std::string_view, 2> kStopBits = {"1", "2"};
constexpr std::array<std::string_view, 3> kFlow = {"none", "software", "hardware"};

struct Rate {
  std::uint32_t baud;
  tcflag_t code;
};
// Rates with a code of their own are set by that code, so that tools reading
// the line settings back see the usual value.
constexpr Rate kRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Error not_one_of(std::string_view option, std::string_view value, std::span<const std::string_view> values) {
  std::string msg = "serial option ";
  msg += option;
  msg += ": ";
  text::append_quoted(msg, value);
  msg += " is not one of ";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) msg += ", ";
    msg += values[i];
  }
  return Error::invalid(std::move(msg));
}

// An optional "+" and decimal digits that fit 32 bits. Zero is refused too:
// on Linux a zero rate hangs the line up instead of setting a speed.
// Kept out of line: inlined into its caller, g++ 12 takes the optional text
// it reads for uninitialised (a false -Wmaybe-uninitialized).
[[gnu::noinline]] std::optional<std::uint32_t> parse_baud(const std::string& text) {
  std::size_t start = !text.empty() && text[0] == '+' ? 1 : 0;
  if (start == text.size()) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  if (v == 0) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

Result<Settings> take_settings(value::Options& opts) {
  Settings s;
  MORVEK_ASSIGN(std::optional<std::string> baud, opts.take_str("baud"));
  if (baud) {
    auto rate = parse_baud(*baud);
    if (!rate) {
      std::string msg = "serial option baud: ";
      text::append_quoted(msg, *baud);
      msg += " is not a number";
      return Error::invalid(std::move(msg));
    }
    s.baud = *rate;
  }
  MORVEK_ASSIGN(std::optional<std::string> data_bits, opts.take_str("data_bits"));
  if (data_bits) {
    std::size_t i = 0;
    while (i < kDataBits.size() && kDataBits[i] != *data_bits) ++i;
    if (i == kDataBits.size()) return not_one_of("data_bits", *data_bits, kDataBits);
    s.data_bits = static_cast<std::uint8_t>(5 + i);
  }
  MORVEK_ASSIGN(std::optional<std::string> parity, opts.take_str("parity"));
  MORVEK_ASSIGN(std::size_t p, choice("parity", parity, kParity));
  s.parity = static_cast<Parity>(p);
  MORVEK_ASSIGN(std::optional<std::string> stop_bits, opts.take_str("stop_bits"));
  MORVEK_ASSIGN(std::size_t sb, choice("stop_bits", stop_bits, kStopBits));
  s.stop_bits = static_cast<std::uint8_t>(1 + sb);
  MORVEK_ASSIGN(std::optional<std::string> flow, opts.take_str("flow"));
  MORVEK_ASSIGN(std::size_t f, choice("flow", flow, kFlow));
  s.flow = static_cast<Flow>(f);
  return s;
}

int ioctl_retry(int fd, unsigned long request, void* arg) {
  for (;;) {
    int rc = ::ioctl(fd, request, arg);
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

// Opens the port; a failure is the system error that stopped it.
Result<posix::Fd> open_port(const std::string& path, const Settings& settings) {
  // Non-blocking so that a line without carrier cannot hold up the open.
  MORVEK_ASSIGN(posix::Fd fd, posix::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK));
  // The kernel's exclusive flag refuses further opens, except by the
  // superuser; the advisory lock also holds off a second morvek (or any
  // cooperating program) running as root.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) < 0) return Error::io(errno == EWOULDBLOCK ? EBUSY : errno);
  if (ioctl_retry(fd.get(), TIOCEXCL, nullptr) < 0) return posix::last_error();

  termios2 t{};
  if (ioctl_retry(fd.get(), TCGETS2, &t) < 0) return posix::last_error();
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                      IXANY | INPCK | IUCLC | IMAXBEL);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD | CIBAUD);
  t.c_cflag |= CREAD | CLOCAL;
  static constexpr tcflag_t kSize[] = {CS5, CS6, CS7, CS8};
  t.c_cflag |= kSize[settings.data_bits - 5];
  if (settings.parity == Parity::Odd) t.c_cflag |= PARENB | PARODD;
  if (settings.parity == Parity::Even) t.c_cflag |= PARENB;
  if (settings.stop_bits == 2) t.c_cflag |= CSTOPB;
  if (settings.flow == Flow::Software) t.c_iflag |= IXON | IXOFF;
  if (settings.flow == Flow::Hardware) t.c_cflag |= CRTSCTS;
  tcflag_t code = BOTHER;
  for (const Rate& r : kRates)
    if (r.baud == settings.baud) code = r.code;
  t.c_cflag |= code;
  t.c_ispeed = settings.baud;
  t.c_ospeed = settings.baud;
  // Reads return at once with what is there; waiting is done by poll().
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (ioctl_retry(fd.get(), TCSETS2, &t) < 0) return posix::last_error();
  MORVEK_TRY(posix::set_nonblocking(fd.get(), false));
  return fd;
}

// The time left, raised to at least the shortest slice and cut to the longest.
Duration slice_for(const time::Deadline& deadline) { return std::max(deadline.slice(kMaxSlice), kMinSlice); }

}  // namespace

Result<std::size_t> choice(std::string_view option, const std::optional<std::string>& value,
                           std::span<const std::string_view> values) {
  if (!value) return std::size_t{0};
  for (std::size_t i = 0; i < values.size(); ++i)
    if (ascii_iequal(*value, values[i])) return i;
  return not_one_of(option, *value, values);
}

Serial::Serial(posix::Fd reader, posix::Fd writer) : reader_(std::move(reader)), writer_(std::move(writer)) {}

Serial::~Serial() {
  // The exclusive flag belongs to the device, not to our descriptor: left set,
  // it would lock others out for as long as anyone else has the device open.
  (void)ioctl_retry(reader_.get(), TIOCNXCL, nullptr);
}

Result<TransportPtr> Serial::open(Endpoint endpoint) {
  MORVEK_ASSIGN(Settings settings, take_settings(endpoint.options));
  MORVEK_TRY(std::move(endpoint.options).finish("serial://"));
  const std::string& path = endpoint.address;
  if (path.empty()) return Error::invalid("serial:// needs a port: serial:///dev/ttyUSB0 or serial://COM3");
  auto port = open_port(path, settings);
  if (!port.ok()) return Error::invalid("cannot open " + path + ": " + error::errno_text(port.error().os_code()));
  auto writer = posix::dup_cloexec(port->get());
  if (!writer.ok()) return Error::invalid(path + ": " + error::errno_text(writer.error().os_code()));
  return TransportPtr(std::make_shared<Serial>(std::move(*port), std::move(*writer)));
}

Result<std::optional<Packet>> Serial::recv(std::optional<Duration> timeout) {
  const auto deadline = time::Deadline::after(timeout);
  std::lock_guard lock(reader_mutex_);
  std::array<std::uint8_t, kReadMax> buf;
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return Error::closed();
    const Duration slice = slice_for(deadline);
    pollfd p{reader_.get(), POLLIN, 0};
    MORVEK_ASSIGN(int ready, posix::poll(std::span<pollfd>(&p, 1), slice));
    if (ready > 0) {
      ssize_t n = ::read(reader_.get(), buf.data(), buf.size());
      if (n > 0) {
        Packet packet;
        packet.timestamp = message::now_timestamp();
        packet.data.assign(buf.data(), buf.data() + n);
        return std::optional<Packet>(std::move(packet));
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ETIMEDOUT)
        return Error::io(errno);
      // Ready yet nothing to read: a line that hung up keeps reporting that.
      // Sit out the slice rather than spin on it.
      if (n == 0) time::sleep_for(slice);
    }
    if (deadline.passed()) return std::optional<Packet>();
  }
}

Result<void> Serial::send(const Packet& packet) {
  if (closed_.load(std::memory_order_acquire)) return Error::closed();
  std::lock_guard lock(writer_mutex_);
  MORVEK_TRY(posix::write_all(writer_.get(), packet.data.data(), packet.data.size()));
  // TCSBRK with a non-zero argument waits until the output has gone out (tcdrain).
  for (;;) {
    if (::ioctl(writer_.get(), TCSBRK, 1) >= 0) return {};
    if (errno != EINTR) return Error::io(errno);
  }
}

void Serial::close() { closed_.store(true, std::memory_order_release); }

}  // namespace morvek_core::transport::serial
