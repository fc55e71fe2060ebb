// The log's append + fdatasync next to a plain write + fdatasync loop on a growing file, in one run.
// Usage: quon_bench_wal DIR [ROUNDS]
// Prints, per payload size, the median microseconds per synced append over the rounds and the
// ratio to the plain loop (below 1.00x: faster than the plain loop).

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <quon/bench/common.hpp>
#include <string>
#include <vector>

#include "wal.hpp"

namespace fs = std::filesystem;
using quon::search_engine::detail::Wal;

namespace {

using quon::bench::seconds_since;

// Microseconds per write + fdatasync of `size` bytes appended to a new file.
double plain(const fs::path& dir, std::size_t size, int n) {
  const fs::path p = dir / "plain";
  fs::remove(p);
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) std::exit(1);
  const std::string buf(size, 'x');
  const auto t = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size()) || ::fdatasync(fd) != 0)
      std::exit(1);
  }
  const double us = seconds_since(t) * 1e6 / n;
  ::close(fd);
  fs::remove(p);
  return us;
}

// Microseconds per append of `group` entries of `size` bytes to a new log.
double wal(const fs::path& dir, std::size_t size, int n, std::size_t group, Wal::Options options) {
  const fs::path d = dir / "wal";
  fs::remove_all(d);
  auto w = Wal::open(
      d, 0,
      [](std::uint64_t, std::uint8_t, std::string_view) -> quon::search_engine::Result<void> { return {}; },
      options);
  if (!w) {
    std::fprintf(stderr, "%s\n", w.error().message.c_str());
    std::exit(1);
  }
  const std::string payload(size, 'x');
  const std::vector<Wal::Entry> entries(group, Wal::Entry{1, payload});
  const auto t = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    if (auto r = (*w)->append(entries); !r) {
      std::fprintf(stderr, "%s\n", r.error().message.c_str());
      std::exit(1);
    }
  }
  const double us = seconds_since(t) * 1e6 / n;
  w->reset();
  fs::remove_all(d);
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: quon_bench_wal DIR [ROUNDS]\n");
    return 2;
  }
  const fs::path dir = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const Wal::Options prezeroed{};
  const Wal::Options growing{prezeroed.segment_bytes, 0};
  struct Case {
    std::string name;
    std::size_t size;
    std::function<double()> run;
  };
  constexpr int small_n = 1000, big_n = 100;
  constexpr std::size_t mib = 1 << 20;
  const std::vector<Case> cases{
      {"plain write+fdatasync, 300 B", 300, [&] { return plain(dir, 300, small_n); }},
      {"log append, pre-zeroed, 300 B", 300, [&] { return wal(dir, 300, small_n, 1, prezeroed); }},
      {"log append, growing, 300 B", 300, [&] { return wal(dir, 300, small_n, 1, growing); }},
      {"log append, pre-zeroed, 8 x 300 B", 300, [&] { return wal(dir, 300, small_n, 8, prezeroed); }},
      {"plain write+fdatasync, 1 MiB", mib, [&] { return plain(dir, mib, big_n); }},
      {"log append, pre-zeroed, 1 MiB", mib, [&] { return wal(dir, mib, big_n, 1, prezeroed); }},
      {"log append, growing, 1 MiB", mib, [&] { return wal(dir, mib, big_n, 1, growing); }},
  };
  // Every round runs every case once, so drifting load is shared.
  std::vector<std::vector<double>> times(cases.size());
  for (int r = 0; r < rounds; ++r)
    for (std::size_t i = 0; i < cases.size(); ++i) {
      ::sync();  // the previous case's writeback and unlinks are not this one's cost
      times[i].push_back(cases[i].run());
    }
  {
    // What checksumming costs per MiB, the one part of an append that is not I/O.
    const std::string mb(mib, 'x');
    uLong c = 0;
    const auto t = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) c = ::crc32_z(c, reinterpret_cast<const Bytef*>(mb.data()), mb.size());
    const double us = seconds_since(t) * 1e6 / 200;
    std::printf("crc32 (zlib): %.0f us per MiB (checksum %08lx)\n", us, c);
  }
  std::map<std::size_t, double> baseline;
  std::printf("%-36s %12s %10s\n", "case (median of rounds)", "us/append", "vs plain");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto& t = times[i];
    std::sort(t.begin(), t.end());
    const double median = t[t.size() / 2];
    if (!baseline.count(cases[i].size)) baseline[cases[i].size] = median;
    std::printf("%-36s %12.1f %9.2fx\n", cases[i].name.c_str(), median, median / baseline[cases[i].size]);
  }
}
