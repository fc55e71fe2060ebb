// libFuzzer target for the write-ahead log's reader: the input is the content of a log's only
// segment. Open either fails naming damage and leaves the file as it was, or replays consecutive
// records; then an append and a second open give back the same records and the new one.
// Never a crash, an out-of-range read or an allocation sized by a length field.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "wal.hpp"

namespace fs = std::filesystem;
using quon::search_engine::Errc;
using quon::search_engine::Result;
using quon::search_engine::detail::Wal;

namespace {

struct Seen {
  std::uint64_t seq;
  std::uint8_t kind;
  std::string payload;
  bool operator==(const Seen&) const = default;
};

// tmpfs when there is one: syncs there cost nothing.
const fs::path& work_dir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") + std::string("/qwalfuzz.XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Result<std::unique_ptr<Wal>> open(const fs::path& dir, std::vector<Seen>& seen) {
  return Wal::open(
      dir, 0,
      [&](std::uint64_t seq, std::uint8_t kind, std::string_view payload) -> Result<void> {
        seen.push_back({seq, kind, std::string(payload)});
        return {};
      },
      Wal::Options{1 << 20, 512});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path dir = work_dir() / "wal";
  fs::remove_all(dir);
  fs::create_directory(dir);
  const fs::path seg = dir / "00000000000000000001.wal";
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::ofstream(seg, std::ios::binary) << input;

  std::vector<Seen> seen;
  auto wal = open(dir, seen);
  if (!wal) {
    if (wal.error().kind != Errc::storage || read(seg) != input) std::abort();
    return 0;
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].seq != i + 1) std::abort();
  }
  if ((*wal)->last_seq() != seen.size()) std::abort();
  const Wal::Entry e{7, "appended"};
  auto last = (*wal)->append({&e, 1});
  if (!last || *last != seen.size() + 1) std::abort();
  wal->reset();

  std::vector<Seen> again;
  if (!open(dir, again)) std::abort();
  seen.push_back({seen.size() + 1, 7, "appended"});
  if (again != seen) std::abort();
  return 0;
}
