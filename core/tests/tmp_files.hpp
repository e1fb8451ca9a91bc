// Temporary files for the file, CAN log and description tests: a directory
// removed with the fixture, whole-file reads and writes, and a FIFO whose writer
// stays silent.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "posix.hpp"

namespace morvek_test {

class TmpDir {
 public:
  TmpDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "morvek-XXXXXX").string();
    char* p = mkdtemp(tmpl.data());
    if (p) path_ = p;
  }
  ~TmpDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class Bytes>
inline void write_file(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline morvek_core::posix::Fd open_fd(const std::string& path, int flags = O_RDONLY) {
  return morvek_core::posix::Fd(::open(path.c_str(), flags | O_CLOEXEC, 0666));
}

// A FIFO held open for writing before any reader comes, so that a reader finds a
// writer, one that says nothing until the test writes or lets go.
class HeldFifo {
 public:
  explicit HeldFifo(const std::string& name = "fifo") : path_(dir_.file(name)) {
    // Read and write: the open neither waits for a reader nor fails for want of one.
    if (::mkfifo(path_.c_str(), 0600) == 0) writer_ = open_fd(path_, O_RDWR);
  }
  bool ok() const { return writer_.valid(); }
  const std::string& path() const { return path_; }
  int writer() const { return writer_.get(); }
  // The writer goes: a reader sees the end once it has read what was written.
  void release() { writer_.reset(); }

  // Runs `body`; should it still run after about five seconds, lets the writer
  // go, so that a reader that never gives up ends and the test fails instead of
  // hanging. True when that had to happen.
  template <class Body>
  bool released_if_stuck(Body body) {
    std::atomic<bool> done{false};
    bool released = false;
    std::thread guard([&] {
      for (int i = 0; i < 100 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (done.load()) return;
      release();
      released = true;
    });
    body();
    done = true;
    guard.join();
    return released;
  }

 private:
  TmpDir dir_;
  std::string path_;
  morvek_core::posix::Fd writer_;
};

}  // namespace morvek_test
