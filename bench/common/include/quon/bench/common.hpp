#pragma once

// Helpers every benchmark program uses. A benchmark is a program run by hand or by its run.sh:
// any failure ends the run at once with a message.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <quon/json/json.hpp>
#include <string>
#include <vector>

namespace quon::bench {

/// Prints "bench: WHAT" on standard error and ends the run with status 1.
[[noreturn]] inline void die(const std::string& what) {
  std::cerr << "bench: " << what << "\n";
  std::exit(1);
}

/// The number in the environment variable `name` (a BENCH_* knob); `fallback` when unset or empty.
inline long env_long(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

/// Seconds on the steady clock since `t0`.
inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

/// Whether a connection to the Unix socket `socket` is accepted now.
inline bool connects(const std::filesystem::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

/// The non-empty lines of the file `path` (a corpus or a query list); dies when it cannot be read.
inline std::vector<std::string> non_empty_lines(const std::string& path) {
  std::ifstream in(path);
  if (!in) die("cannot read " + path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

/// The documents of the corpus file `path`: all of them, or with `max_docs` above 0 at most that
/// many, an even sample of the whole corpus rather than its first entries. Dies on a line that is
/// not JSON.
inline std::vector<json::Value> corpus_sample(const std::string& path, long max_docs) {
  const std::vector<std::string> lines = non_empty_lines(path);
  const std::size_t wanted =
      max_docs > 0 ? std::min(lines.size(), static_cast<std::size_t>(max_docs)) : lines.size();
  std::vector<json::Value> docs;
  for (std::size_t k = 0; k < wanted; ++k) {
    auto v = json::parse(lines[k * lines.size() / wanted]);
    if (!v) die(path + ": " + v.error().message);
    docs.push_back(std::move(*v));
  }
  return docs;
}

/// `docs` in order, as arrays of at most `size` documents (`size` at least 1).
inline std::vector<json::Value> in_batches(const std::vector<json::Value>& docs, std::size_t size) {
  std::vector<json::Value> batches;
  for (std::size_t i = 0; i < docs.size(); i += size) {
    json::Value b = json::Value::array();
    for (std::size_t j = i; j < std::min(docs.size(), i + size); ++j) b.push_back(docs[j]);
    batches.push_back(std::move(b));
  }
  return batches;
}

/// The corpus's schema: id an exact field, title and body text, all three stored.
inline json::Value corpus_schema() {
  return json::Value::parse(R"({"fields":[
    {"name":"id","type":"str","stored":true,"indexed":true,"fast":false,"tokenizer":"default"},
    {"name":"title","type":"text","stored":true,"indexed":true,"fast":false,"tokenizer":"default"},
    {"name":"body","type":"text","stored":true,"indexed":true,"fast":false,"tokenizer":"default"}]})");
}

}  // namespace quon::bench
