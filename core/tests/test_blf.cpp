/*
 * Tests the BLF binary log format by building files byte by byte and by checking what Writer emits
 * at fixed offsets. put and get handle little-endian fields; file_header, object and container lay
 * out the 144-byte file header, LOBJ objects and type-10 containers whose content is stored
 * (method 0) or zlib-compressed (method 2). read_all drives Reader::next() until it returns an
 * empty result or an error. Several tests keep calling next() after the end or after an error,
 * because a file still being written may grow and the reader carries on with what follows.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "tmp_files.hpp"
#include "transport/blf.hpp"

using namespace morvek_core;
using namespace morvek_core::transport::blf;
using morvek_test::open_fd;
using morvek_test::read_file;
using morvek_test::TmpDir;
using morvek_test::write_file;
using Bytes = std::vector<std::uint8_t>;

namespace {

template <class T>
void put(Bytes& b, T v) {
  bytes::append_le(b, v);
}

template <class T>
T get(const Bytes& b, std::size_t at) {
  // Reads a little-endian T at byte offset at; the offset is not checked against b's size.
  return bytes::load_le<T>(b.data() + at);
}

// A file header of `size` bytes, measurement start 2023-11-14 22:13:20.000 UTC (1700000000).
Bytes file_header(std::uint32_t size = 144) {
  // Layout: signature, header size at offset 4, zeros up to 40, then eight 16-bit time fields from
  // offset 40 (year, month, weekday, day, hour, minute, second, millisecond), then zeros up to
  // size; a size below 56 would cut off the time fields.
  Bytes h = {'L', 'O', 'G', 'G'};
  put<std::uint32_t>(h, size);
  h.resize(40, 0);
  for (std::uint16_t v : {2023, 11, 2, 14, 22, 13, 20, 0}) put<std::uint16_t>(h, v);
  h.resize(size, 0);
  return h;
}

// One object with a version-1 header (timestamp in ns) and its padding.
Bytes object(std::uint32_t type, const Bytes& body, std::uint64_t ts = 0, std::uint16_t version = 1,
             std::uint32_t flags = 2) {
  Bytes o = {'L', 'O', 'B', 'J'};
  // Version 2 adds an 8-byte field, making the header 40 bytes instead of 32; the size field
  // counts header plus body.
  std::uint32_t hs = version == 2 ? 40 : 32;
  put<std::uint16_t>(o, static_cast<std::uint16_t>(hs));
  put<std::uint16_t>(o, version);
  put<std::uint32_t>(o, static_cast<std::uint32_t>(hs + body.size()));
  put<std::uint32_t>(o, type);
  // Flags sit at object offset 16: the tests use 2 for nanosecond timestamps and 1 for
  // 10-microsecond units.
  put<std::uint32_t>(o, flags);
  put<std::uint16_t>(o, 0);
  put<std::uint16_t>(o, 0);
  // The timestamp is the 64-bit field at object offset 24.
  put<std::uint64_t>(o, ts);
  if (version == 2) put<std::uint64_t>(o, 0);
  o.insert(o.end(), body.begin(), body.end());
  // The object is followed by (size mod 4) zero bytes that its size field does not count: a
  // 32-byte header with a 5-byte body gets one padding byte, a 16-byte body none.
  o.resize(o.size() + (hs + body.size()) % 4, 0);
  return o;
}

Bytes can_body(std::uint32_t id, std::vector<std::uint8_t> data, std::uint16_t channel = 1, std::uint8_t flags = 0) {
  // Body: channel, flags byte, DLC taken from the data length, 32-bit id, then the data padded or
  // cut to 8 bytes, 16 bytes in all; the ObjectKinds test reads flags 0x80 back as a remote frame.
  Bytes b;
  put<std::uint16_t>(b, channel);
  b.push_back(flags);
  b.push_back(static_cast<std::uint8_t>(data.size()));
  put<std::uint32_t>(b, id);
  data.resize(8, 0);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Bytes container(const Bytes& content, int method = 2, std::optional<std::uint32_t> declared = {}) {
  Bytes payload = content;
  // Method 2 deflates at level 6; any other method stores the content as given, so an unknown
  // number such as 5 only changes the header.
  if (method == 2) {
    uLongf n = compressBound(content.size());
    payload.resize(n);
    compress2(payload.data(), &n, content.data(), content.size(), 6);
    payload.resize(n);
  }
  Bytes c = {'L', 'O', 'B', 'J'};
  put<std::uint16_t>(c, 16);
  put<std::uint16_t>(c, 1);
  // Container header: 16 at offset 4, object size 32 plus payload, type 10, method at offset 16,
  // the uncompressed size at offset 24 and the payload from offset 32.
  put<std::uint32_t>(c, static_cast<std::uint32_t>(32 + payload.size()));
  put<std::uint32_t>(c, 10);
  put<std::uint16_t>(c, static_cast<std::uint16_t>(method));
  c.resize(c.size() + 6, 0);
  // declared lets a test state a content size that disagrees with the real one.
  put<std::uint32_t>(c, declared.value_or(static_cast<std::uint32_t>(content.size())));
  c.resize(c.size() + 4, 0);
  c.insert(c.end(), payload.begin(), payload.end());
  c.resize(c.size() + payload.size() % 4, 0);
  return c;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The content of the first container of a written file.
Bytes inflate_first(const Bytes& f) {
  // Assumes the 144-byte file header is followed directly by a container: its size at 144+8 less
  // the 32-byte header is the compressed length, the uncompressed size is at 144+24 and the
  // payload starts at 176.
  std::uint32_t clen = get<std::uint32_t>(f, 144 + 8) - 32;
  uLongf n = get<std::uint32_t>(f, 144 + 24);
  Bytes content(n);
  EXPECT_EQ(uncompress(content.data(), &n, f.data() + 176, clen), Z_OK);
  return content;
}

struct Outcome {
  std::vector<LogRecord> records;
  std::string error;  // first error, empty when none
};

// Reads all records until the end or the first error.
Outcome read_all(const std::string& path) {
  Outcome o;
  auto r = Reader::open(open_fd(path));
  if (!r) {
    o.error = r.error().to_string();
    return o;
  }
  // The guard turns a reader that never reports an end into the error "no end" instead of an
  // endless test.
  for (int guard = 0; guard < 100000; ++guard) {
    auto n = r->next();
    if (!n) {
      o.error = n.error().to_string();
      return o;
    }
    if (!*n) return o;
    o.records.push_back(std::move(**n));
  }
  o.error = "no end";
  return o;
}

LogRecord record(double t, std::uint32_t id, Bytes data, bool fd = false) {
  LogRecord r;
  r.timestamp = t;
  r.id = id;
  r.data = std::move(data);
  r.fd = fd;
  r.rx = true;
  // Same DLC rule as the ASC tests: up to 8 bytes keep their length, up to 12 give 9, longer give
  // 15; the channel keeps its default.
  r.dlc = static_cast<std::uint8_t>(r.data.size() <= 8 ? r.data.size() : (r.data.size() <= 12 ? 9 : 15));
  return r;
}

std::string write_log(const TmpDir& dir, const std::vector<LogRecord>& recs, const std::string& name = "a.blf") {
  std::string path = dir.file(name);
  // Opened for reading and writing and truncated, so each call starts from an empty file; finish()
  // runs before the path is returned.
  auto w = Writer::create(open_fd(path, O_RDWR | O_CREAT | O_TRUNC));
  EXPECT_TRUE(w.ok());
  for (const auto& r : recs) EXPECT_TRUE(w->write(r).ok());
  w->finish();
  return path;
}

TEST(BlfHeader, OpenErrors) {
  TmpDir dir;
  Bytes bad_sig = file_header();
  bad_sig[0] = 'X';
  Bytes small = file_header();
  bytes::store_le<std::uint32_t>(small.data() + 4, 50);
  Bytes huge = file_header(72);
  // A header size of 0xFFFFFFF0 on a 72-byte file fails while reading it, whereas 50 is rejected
  // outright as too small.
  bytes::store_le<std::uint32_t>(huge.data() + 4, 0xFFFFFFF0u);  // far beyond the file
  const struct {
    const char* name;
    Bytes data;
    const char* error;
  } cases[] = {
      {"empty", {}, "parse error: empty file"},
      {"short", Bytes(40, 'L'), "parse error: unexpected EOF"},
      {"signature", bad_sig, "parse error: unexpected file signature"},
      {"header size", small, "parse error: invalid header size"},
      {"declared header beyond the file", huge, "io error: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("x.blf"), c.data);
    auto r = Reader::open(open_fd(dir.file("x.blf")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST(BlfWriter, EmptyLogIsTheHeaderOnly) {
  TmpDir dir;
  auto path = write_log(dir, {});
  Bytes f = read_file(path);
  // With no records the file is just its 144-byte header: both 64-bit size fields at 16 and 24
  // hold 144, the count at 32 is 0, and everything from 36 on is zero, the time fields included.
  ASSERT_EQ(f.size(), 144u);
  EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "LOGG");
  EXPECT_EQ(get<std::uint32_t>(f, 4), 144u);
  EXPECT_EQ(f[8], 5);
  EXPECT_EQ((Bytes{f[12], f[13], f[14], f[15]}), (Bytes{2, 6, 8, 1}));
  EXPECT_EQ(get<std::uint64_t>(f, 16), 144u);
  EXPECT_EQ(get<std::uint64_t>(f, 24), 144u);
  EXPECT_EQ(get<std::uint32_t>(f, 32), 0u);
  EXPECT_EQ(Bytes(f.begin() + 36, f.end()), Bytes(108, 0));
  EXPECT_TRUE(read_all(path).records.empty());
}

TEST(BlfWriter, OneRecordTimes) {
  TmpDir dir;
  auto path = write_log(dir, {record(1700000000.123456, 0x123, {1, 2, 3})});
  Bytes f = read_file(path);
  // start and end SYSTEMTIME: 2023-11-14 (Tuesday) 22:13:20.123
  for (std::size_t at : {40, 56}) {
    SCOPED_TRACE(at);
    std::vector<std::uint16_t> st;
    for (int i = 0; i < 8; ++i) st.push_back(get<std::uint16_t>(f, at + 2 * i));
    EXPECT_EQ(st, (std::vector<std::uint16_t>{2023, 11, 2, 14, 22, 13, 20, 123}));
  }
  // The file size field matches the bytes on disk, and offset 24 holds 144 plus one container
  // header (32) plus one 48-byte CAN object (32-byte header, 16-byte body).
  EXPECT_EQ(get<std::uint64_t>(f, 16), f.size());
  EXPECT_EQ(get<std::uint32_t>(f, 32), 1u);
  EXPECT_EQ(get<std::uint64_t>(f, 24), 144u + 48 + 32);
  // The object inside the container.
  ASSERT_EQ(get<std::uint16_t>(f, 144 + 16), 2);  // zlib
  Bytes content = inflate_first(f);
  // The object time is in nanoseconds since the start, which is kept only to the millisecond
  // (.123): about 0.000456 s, the last digits coming from the rounding of 1700000000.123456 as a
  // double.
  EXPECT_EQ(get<std::uint64_t>(content, 24), 456094u);
  EXPECT_EQ(get<std::uint32_t>(content, 16), 2u);  // nanoseconds
  auto back = read_all(path);
  ASSERT_EQ(back.records.size(), 1u);
  EXPECT_NEAR(back.records[0].timestamp, 1700000000.123456, 1e-6);
  // A record with no channel set (0) reads back as 0.
  EXPECT_EQ(back.records[0].channel, 0);
}

TEST(BlfWriter, ManyRecordsSpanContainers) {
  TmpDir dir;
  std::vector<LogRecord> recs;
  for (int i = 0; i < 3000; ++i)
    recs.push_back(record(1700000000.0 + i * 0.001, static_cast<std::uint32_t>(i % 0x7FF),
                          {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}));
  auto path = write_log(dir, recs);
  Bytes f = read_file(path);
  // The first container holds exactly the container limit.
  EXPECT_EQ(get<std::uint32_t>(f, 144 + 12), 10u);
  // 131072 bytes hold 2730 whole 48-byte objects plus 32 bytes of the next, so record 2730 is
  // split between the two containers; the checks at 2730 and 2731 cover that seam.
  EXPECT_EQ(get<std::uint32_t>(f, 144 + 24), 131072u);
  EXPECT_EQ(get<std::uint32_t>(f, 32), 3000u);
  // 3000 objects of 48 bytes and two container headers: 144 + 144000 + 64.
  EXPECT_EQ(get<std::uint64_t>(f, 24), 144u + 3000 * 48 + 2 * 32);
  auto back = read_all(path);
  ASSERT_EQ(back.error, "");
  ASSERT_EQ(back.records.size(), 3000u);
  for (int i : {0, 2730, 2731, 2999}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(back.records[i].id, recs[i].id);
    EXPECT_EQ(back.records[i].data, recs[i].data);
    EXPECT_NEAR(back.records[i].timestamp, recs[i].timestamp, 1e-6);
  }
}

TEST(BlfWriter, FieldsRoundTrip) {
  TmpDir dir;
  struct Case {
    LogRecord rec;
    std::uint8_t dlc_in_file;
  };
  std::vector<Case> cases;
  auto fd64 = record(1700000001.0, 0x1ABCDEF, Bytes(64, 0x5A), true);
  fd64.extended = true;
  fd64.brs = true;
  fd64.dlc = 15;
  auto fd12 = record(1700000002.0, 0x7FF, Bytes(12, 0x11), true);
  fd12.dlc = 9;
  fd12.esi = true;
  fd12.channel = 65535;
  auto classic = record(1700000003.0, 0x100, {9, 8, 7});
  classic.rx = false;
  classic.channel = 4;
  auto remote = record(1700000004.0, 0x200, {});
  remote.remote = true;
  remote.dlc = 4;
  // dlc_in_file is the DLC each record was given, which is also what reading returns.
  for (auto* r : {&fd64, &fd12, &classic, &remote}) cases.push_back({*r, r->dlc});
  std::vector<LogRecord> recs;
  for (auto& c : cases) recs.push_back(c.rec);
  auto back = read_all(write_log(dir, recs));
  ASSERT_EQ(back.error, "");
  ASSERT_EQ(back.records.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& a = cases[i].rec;
    const auto& b = back.records[i];
    EXPECT_EQ(b.id, a.id);
    EXPECT_EQ(b.extended, a.extended);
    EXPECT_EQ(b.fd, a.fd);
    EXPECT_EQ(b.brs, a.brs);
    EXPECT_EQ(b.esi, a.esi);
    EXPECT_EQ(b.rx, a.rx);
    EXPECT_EQ(b.remote, a.remote);
    EXPECT_EQ(b.dlc, cases[i].dlc_in_file);
    // Files count channels from 1 and keep 65535: it reads back as 65534.
    EXPECT_EQ(b.channel, a.channel == 65535 ? 65534 : a.channel);
    // A remote frame carries no bytes when written but reads back as DLC-many zeros, four here.
    EXPECT_EQ(b.data, a.remote ? Bytes(4, 0) : a.data);
  }
}

TEST(BlfWriter, ChannelNumbersInTheFile) {
  TmpDir dir;
  // Channel n is stored as n + 1 in the first object's body at content offset 32, and both 65534
  // and 65535 are stored as 65535.
  for (auto [channel, in_file] : {std::pair<int, int>{1, 2}, {0, 1}, {65535, 65535}, {65534, 65535}}) {
    SCOPED_TRACE(channel);
    auto r = record(1700000000.0, 1, {});
    r.channel = static_cast<std::uint16_t>(channel);
    Bytes f = read_file(write_log(dir, {r}));
    Bytes content = inflate_first(f);
    EXPECT_EQ(get<std::uint16_t>(content, 32), in_file);
  }
}

TEST(BlfReader, ObjectKinds) {
  TmpDir dir;
  Bytes fd101;
  fd101.push_back(3);    // channel
  fd101.push_back(15);   // dlc
  fd101.push_back(200);  // valid data bytes: more than a frame holds
  fd101.push_back(0);
  // The top bit of the id marks it extended; the read record has id 0x123 with extended set.
  put<std::uint32_t>(fd101, 0x80000123u);
  put<std::uint32_t>(fd101, 0);
  // These two flag bits make the record read back with fd and brs set.
  put<std::uint32_t>(fd101, 0x1000 | 0x2000);
  fd101.resize(34, 0);
  fd101.push_back(1);  // direction: transmitted
  fd101.push_back(0);  // no extended data
  put<std::uint32_t>(fd101, 0);
  // Data starts at body offset 40; only 100 of the 200 claimed bytes exist, and the record keeps
  // 64.
  for (int i = 0; i < 100; ++i) fd101.push_back(static_cast<std::uint8_t>(i));

  Bytes short101 = fd101;
  // Five data bytes present against eight claimed: the record reads back as those five followed by
  // three zeros.
  short101.resize(40 + 5);  // area shorter than the valid bytes
  short101[2] = 8;
  short101[35] = 0;

  Bytes err73(32, 0);
  bytes::store_le<std::uint16_t>(err73.data(), 2);
  // The error object has 2 in its first 16-bit field and 0x55 at offset 16, which reads back as
  // the record's id.
  err73[10] = 8;
  bytes::store_le<std::uint32_t>(err73.data() + 16, 0x55);

  // Nine objects give seven records: type 999 and the version-3 object are skipped, and the
  // version-2 time of 30 in 10-µs units is 300 µs.
  Bytes content = cat({object(1, can_body(0x10, {1}), 1000), object(86, can_body(0x11, {2}), 2000),
                       object(999, Bytes(8, 0)),                         // unknown type: skipped
                       object(1, can_body(0x12, {3}), 30, 2, 1),        // version 2, 10 µs units
                       object(1, can_body(0x13, {4}), 0, 3),            // unknown version: skipped
                       object(101, fd101), object(101, short101), object(73, err73),
                       object(1, can_body(0x14, {5}, 1, 0x80))});
  // The container is stored (method 0), so the content bytes are read unmodified.
  Bytes file = cat({file_header(), object(1, can_body(0x99, {9})),  // outside any container: skipped
                    container(content, 0)});
  write_file(dir.file("k.blf"), file);
  auto back = read_all(dir.file("k.blf"));
  ASSERT_EQ(back.error, "");
  ASSERT_EQ(back.records.size(), 7u);
  const auto& r = back.records;
  EXPECT_EQ(r[0].id, 0x10u);
  EXPECT_DOUBLE_EQ(r[0].timestamp, 1700000000.0 + 1e-6);
  EXPECT_EQ(r[1].id, 0x11u);
  EXPECT_EQ(r[2].id, 0x12u);
  EXPECT_NEAR(r[2].timestamp, 1700000000.0003, 1e-9);
  // CAN FD 64
  EXPECT_EQ(r[3].id, 0x123u);
  EXPECT_TRUE(r[3].extended);
  EXPECT_TRUE(r[3].fd);
  EXPECT_TRUE(r[3].brs);
  EXPECT_FALSE(r[3].rx);
  EXPECT_EQ(r[3].channel, 2);
  ASSERT_EQ(r[3].data.size(), 64u);
  EXPECT_EQ(r[3].data[63], 63);
  EXPECT_EQ(r[4].data, (Bytes{0, 1, 2, 3, 4, 0, 0, 0}));
  EXPECT_TRUE(r[5].error);
  EXPECT_EQ(r[5].id, 0x55u);
  EXPECT_TRUE(r[6].remote);
}

TEST(BlfReader, ObjectStraddlesContainers) {
  TmpDir dir;
  // Objects are 48, 116 and 48 bytes, so the second spans 48 to 164 with its header ending at 80:
  // cuts 50 and 60 fall in that header, 100 in its body.
  Bytes objs = cat({object(1, can_body(1, {1})), object(100, Bytes(84, 0)), object(1, can_body(3, {3}))});
  // Cut inside the second object's header, then inside its body.
  for (std::size_t cut : {std::size_t{50}, std::size_t{60}, std::size_t{100}}) {
    SCOPED_TRACE(cut);
    Bytes a(objs.begin(), objs.begin() + cut), b(objs.begin() + cut, objs.end());
    write_file(dir.file("s.blf"), cat({file_header(), container(a), container(b, 0)}));
    auto back = read_all(dir.file("s.blf"));
    ASSERT_EQ(back.error, "");
    ASSERT_EQ(back.records.size(), 3u);
    EXPECT_EQ(back.records[2].id, 3u);
  }
}

TEST(BlfReader, BadInputErrorsAfterEarlierRecords) {
  TmpDir dir;
  // Each tail follows one container of two good records; 4 records means the bad container's good
  // objects were read before its error, 2 means it failed as a whole.
  Bytes good = cat({object(1, can_body(1, {1})), object(1, can_body(2, {2}))});
  Bytes tiny_obj = object(1, Bytes(4, 0));
  Bytes zero_size = {'L', 'O', 'B', 'J', 32, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  zero_size.resize(24, 0);
  Bytes bomb_content(1 << 22, 0);  // compresses to a few KiB
  // Sizes here are the little-endian bytes 8 to 11: top_huge claims 0xFFFFFFF0 and top_small 8,
  // and the container headers carry type 10 in bytes 12 to 15.
  Bytes top_huge = {'L', 'O', 'B', 'J', 16, 0, 1, 0, 0xF0, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0};
  Bytes top_small = {'L', 'O', 'B', 'J', 16, 0, 1, 0, 8, 0, 0, 0, 1, 0, 0, 0};
  Bytes top_bad = {'L', 'O', 'B', 'X', 16, 0, 1, 0, 32, 0, 0, 0, 1, 0, 0, 0};
  Bytes short_container = {'L', 'O', 'B', 'J', 16, 0, 1, 0, 24, 0, 0, 0, 10, 0, 0, 0};
  short_container.resize(24, 0);
  // 0x40000000 is 1 GiB; the object sits inside container content, so it is an error rather than a
  // wait for more data.
  Bytes inner_huge = {'L', 'O', 'B', 'J', 16, 0, 1, 0, 0, 0, 0, 0x40, 1, 0, 0, 0};  // claims 1 GiB
  inner_huge.resize(64, 0);
  // A stored container whose declared object size is far beyond any real one.
  Bytes stored_huge = {'L', 'O', 'B', 'J', 16, 0, 1, 0, 0x40, 0, 0, 0x10, 10, 0, 0, 0};
  stored_huge.resize(64, 0);
  Bytes corrupt = container(good);
  // Flipping a byte near the end of the compressed container breaks the deflate stream.
  corrupt[corrupt.size() - 8] ^= 0xFF;
  const struct {
    const char* name;
    Bytes tail;         // after one good container
    const char* error;  // "" for none
    std::size_t records;
  } cases[] = {
      {"object too small", container(cat({good, tiny_obj})), "parse error: CAN message too small", 4},
      {"object of size zero", container(cat({good, zero_size})), "parse error: invalid object size", 4},
      {"garbage between objects", container(cat({good, Bytes(12, 'x')})), "parse error: could not find next object",
       4},
      {"short garbage at the end", container(cat({good, Bytes(7, 'x')})), "", 4},
      {"inflates beyond its size", container(bomb_content, 2, 1000),
       "io error: container content exceeds its declared size", 2},
      {"corrupt stream", corrupt, "io error: corrupt deflate stream", 2},
      {"declares gigabytes of content", container(good, 2, 1u << 30), "parse error: container too large", 2},
      {"inner object claims a gigabyte", container(cat({good, inner_huge})), "parse error: invalid object size", 4},
      // Cut short by the end of the file: pending until the file grows, no error.
      {"object beyond the file", top_huge, "", 2},
      {"partial object header", Bytes{'L', 'O', 'B'}, "", 2},
      {"object size below 16", top_small, "parse error: invalid object size", 2},
      {"object signature", top_bad, "parse error: unexpected object signature", 2},
      {"container too small", short_container, "parse error: container header too small", 2},
      {"unknown method", container(good, 5), "parse error: unknown compression method 5", 2},
      {"stored container beyond the content bound", stored_huge, "parse error: container too large", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("e.blf"), cat({file_header(), container(good), c.tail}));
    auto back = read_all(dir.file("e.blf"));
    EXPECT_EQ(back.error, c.error);
    EXPECT_EQ(back.records.size(), c.records);
  }
}

TEST(BlfReader, ReadsOnAfterABadContainer) {
  TmpDir dir;
  Bytes bad = container(cat({object(1, can_body(1, {1})), object(1, Bytes(4, 0))}));
  Bytes good = container(object(1, can_body(2, {2})));
  write_file(dir.file("r.blf"), cat({file_header(), bad, good}));
  auto r = Reader::open(open_fd(dir.file("r.blf")));
  ASSERT_TRUE(r.ok());
  auto a = r->next();
  // The first record of the bad container arrives before its error.
  ASSERT_TRUE(a.ok() && *a);
  EXPECT_EQ((*a)->id, 1u);
  auto e = r->next();
  ASSERT_FALSE(e.ok());
  // After the error, reading continues with the next container instead of stopping.
  auto b = r->next();
  ASSERT_TRUE(b.ok() && *b);
  EXPECT_EQ((*b)->id, 2u);
  auto end = r->next();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(*end);
}

// A log that another program is still writing may end anywhere inside an
// object; what was read of it stays, and the rest is read once it is there.
TEST(BlfReader, ObjectCutShortIsCompletedLater) {
  TmpDir dir;
  const std::string path = dir.file("cut.blf");
  Bytes second;
  for (std::uint32_t id = 2; id < 60; ++id) second = cat({second, object(1, can_body(id, {std::uint8_t(id)}))});
  // The type-65 object between containers yields no record, so the ids still run from 1 to 60.
  const Bytes whole = cat({file_header(), container(object(1, can_body(1, {1}))), container(second),
                           object(65, Bytes(5, 0)), container(object(1, can_body(60, {60})))});
  // Offset of the second container; cuts fall 3, 16 and 20 bytes into its header, 8 bytes into its
  // payload, and 30 and 1 bytes before the end of the file.
  const std::size_t second_at = 144 + container(object(1, can_body(1, {1}))).size();
  const std::size_t cuts[] = {second_at + 3, second_at + 16, second_at + 20, second_at + 40, whole.size() - 30,
                              whole.size() - 1};
  for (std::size_t cut : cuts) {
    SCOPED_TRACE(cut);
    write_file(path, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
    auto r = Reader::open(open_fd(path));
    ASSERT_TRUE(r.ok());
    std::vector<std::uint32_t> ids;
    const auto read_to_end = [&] {
      for (int guard = 0; guard < 1000; ++guard) {
        auto n = r->next();
        ASSERT_TRUE(n.ok()) << n.error().to_string();
        if (!*n) return;
        ids.push_back((*n)->id);
      }
    };
    read_to_end();
    ASSERT_FALSE(ids.empty());
    // The rest of the file is appended while the reader stays open; the second pass must continue
    // without repeating or losing ids.
    std::ofstream(path, std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char*>(whole.data() + cut), static_cast<std::streamsize>(whole.size() - cut));
    read_to_end();
    std::vector<std::uint32_t> want;
    for (std::uint32_t id = 1; id <= 60; ++id) want.push_back(id);
    EXPECT_EQ(ids, want);
  }
}

// The end of the log is not final: a receive after it reads what was added
// since, the way a log that another program is still writing grows.
TEST(BlfReader, ReadsAgainAfterTheEnd) {
  TmpDir dir;
  const std::string path = dir.file("g.blf");
  write_file(path, cat({file_header(), container(object(1, can_body(1, {1})))}));
  auto r = Reader::open(open_fd(path));
  ASSERT_TRUE(r.ok());
  auto a = r->next();
  ASSERT_TRUE(a.ok() && *a);
  EXPECT_EQ((*a)->id, 1u);
  for (int i = 0; i < 2; ++i) {
    auto end = r->next();
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(*end);
  }
  // The file is rewritten with the same prefix plus one container; the open reader carries on from
  // where it stopped and sees only the new record.
  write_file(path, cat({file_header(), container(object(1, can_body(1, {1}))),
                        container(object(1, can_body(2, {2})))}));
  auto b = r->next();
  ASSERT_TRUE(b.ok()) << b.error().to_string();
  ASSERT_TRUE(*b);
  EXPECT_EQ((*b)->id, 2u);
  auto end = r->next();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(*end);
}

TEST(BlfSystemTime, Conversions) {
  std::uint8_t st[16];
  // No time at all, and 631151999.0, both give all 16 bytes zero.
  systemtime_from(std::nullopt, st);
  EXPECT_EQ(Bytes(st, st + 16), Bytes(16, 0));
  systemtime_from(631151999.0, st);
  EXPECT_EQ(Bytes(st, st + 16), Bytes(16, 0));
  // The .9996 s fraction rounds to 1000 ms, which carries into the seconds, so the stored time
  // ends in 00:00:01.000 and converts back to 951782401.0.
  systemtime_from(951782400.9996, st);  // 2000-02-29 00:00:01.000 after rounding
  EXPECT_EQ(bytes::load_le<std::uint16_t>(st), 2000);
  EXPECT_EQ(bytes::load_le<std::uint16_t>(st + 2), 2);
  EXPECT_EQ(bytes::load_le<std::uint16_t>(st + 4), 2);  // Tuesday
  EXPECT_EQ(bytes::load_le<std::uint16_t>(st + 6), 29);
  EXPECT_EQ(bytes::load_le<std::uint16_t>(st + 12), 1);
  EXPECT_EQ(bytes::load_le<std::uint16_t>(st + 14), 0);
  EXPECT_DOUBLE_EQ(systemtime_to(st), 951782401.0);

  // Invalid fields yield 0.0; the weekday field is 0 in every case and has no effect, as the valid
  // leap-day case shows, and 1500 ms on 59 s carries to 60.5 s after midnight.
  const struct {
    std::vector<std::uint16_t> fields;
    double expected;
  } cases[] = {
      {{2023, 2, 0, 29, 0, 0, 0, 0}, 0.0},      // no such date
      {{2024, 2, 0, 29, 0, 0, 0, 0}, 1709164800.0},
      {{2024, 13, 0, 1, 0, 0, 0, 0}, 0.0},
      {{0, 1, 0, 1, 0, 0, 0, 0}, 0.0},
      {{2024, 1, 0, 1, 24, 0, 0, 0}, 0.0},
      {{2024, 1, 0, 1, 0, 60, 0, 0}, 0.0},
      {{2024, 1, 0, 1, 0, 0, 59, 1500}, 1704067200.0 + 60.5},  // milliseconds carry
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields[0]);
    for (int i = 0; i < 8; ++i) bytes::store_le(st + 2 * i, c.fields[i]);
    EXPECT_DOUBLE_EQ(systemtime_to(st), c.expected);
  }
}

}  // namespace
