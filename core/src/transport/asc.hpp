// ASC, the line-oriented text CAN log: header lines, then a trigger block with
// one event line per frame, each starting with its time in seconds after the
// measurement start. Errors have the forms "io error: {}" and "parse error: {}".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../posix.hpp"
#include "../result.hpp"
#include "blf.hpp"
#include "log_io.hpp"

namespace morvek_core::transport::asc {

using blf::LogRecord;

// The header date text of a time (seconds since the Unix epoch) in the local
// time zone, e.g. "Mon Jan 05 14:03:07.123 2024"; none when the time cannot be
// represented.
std::optional<std::string> date_text(double t);

class Reader {
 public:
  explicit Reader(posix::Fd fd) : in_(std::move(fd)) {}

  // The next record; none at the end of the file. Malformed lines are skipped;
  // an unreadable identifier fails with "parse error: invalid CAN id".
  Result<std::optional<LogRecord>> next();
  // The same into a record the caller keeps: true when one was read (every
  // field is set anew).
  Result<bool> next_into(LogRecord& out);
  // The buffered input, to set how long its reads may wait. A read that ends
  // with the wait keeps the part of the line read so far for the next call.
  log_io::Reader& input() noexcept { return in_; }

 private:
  // One trimmed, non-empty line into `line_` (a view into the read buffer or
  // into `buf_`, valid until the next read); false at the end of the file.
  Result<bool> read_line();
  // The words of the current line into `words_`.
  void split(std::string_view line);
  // Parses an event line; false when it holds no record.
  Result<bool> parse_event(std::string_view line, LogRecord& out);

  log_io::Reader in_;
  std::string buf_;
  std::string_view line_;
  std::vector<std::string_view> words_;
  unsigned base_ = 16;
  bool header_ = true;
  bool partial_ = false;  // `buf_` holds the start of a line still being read
  bool ascii_ = false;    // the current line is ASCII, whose white space is six bytes
};

class Writer {
 public:
  // Writes the three header lines.
  static Result<Writer> create(posix::Fd fd);
  Writer(Writer&&) = default;
  Writer& operator=(Writer&&) = default;

  Result<void> write(const LogRecord& record);
  // Writes "End TriggerBlock" and the buffer, then closes the file. Runs once;
  // errors are dropped.
  void finish() noexcept;

 private:
  explicit Writer(posix::Fd fd) : out_(std::move(fd)) {}

  log_io::Writer out_;
  std::string line_;
  double start_ = 0.0;
  double last_ = 0.0;
  bool begun_ = false;
  bool finished_ = false;
};

}  // namespace morvek_core::transport::asc
