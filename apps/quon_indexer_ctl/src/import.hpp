#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <quon/index_sdk/client.hpp>
#include <string>

#include "error.hpp"

namespace quon::ctl {

namespace asio = boost::asio;

/// Requests in flight at once: the server tokenises one batch while it commits another.
inline constexpr int kImportInFlight = 3;

/// How progress is shown on standard error.
enum class ProgressMode {
  Off,
  Terminal,  ///< one line redrawn in place
  Lines,     ///< one line per update (a log or a pipe)
};

struct ImportOptions {
  std::string db;
  std::string file;   ///< "-": standard input
  int input_fd = -1;  ///< `file` already opened by the caller, who closes it; -1: opened here
  std::int64_t batch_docs = 1000;
  std::int64_t batch_bytes = 4 << 20;
  ProgressMode progress = ProgressMode::Off;
  int in_flight = kImportInFlight;
};

/// What the summary line says. `added` counts new ids only; `replaced` those that replaced a
/// stored document with the same id; `failed` the documents (and input errors) not stored.
struct ImportSummary {
  std::uint64_t added = 0;
  std::uint64_t replaced = 0;
  std::uint64_t failed = 0;
};

/// "added N, replaced N, failed N".
[[nodiscard]] std::string summary_line(const ImportSummary& s);

/// What the progress line shows.
struct ProgressState {
  std::uint64_t docs = 0;                    ///< documents the server has answered for (stored or failed)
  std::uint64_t failed = 0;                  ///< of those, not stored
  std::uint64_t bytes = 0;                   ///< input bytes those documents came from
  std::optional<std::uint64_t> total_bytes;  ///< the input's size, when it is a regular file
  std::chrono::steady_clock::duration elapsed{};
};

/// E.g. "12000 docs, 5400 docs/s, 0 failed, 52%, 0:03 left" (the last two only with a size).
[[nodiscard]] std::string progress_line(const ProgressState& p);

/// Opens an input file for reading (close-on-exec); -1 with errno set when it cannot.
[[nodiscard]] int open_input(const std::string& path);
/// The message for an input that `open_input` could not open.
[[nodiscard]] std::string open_failed(const std::string& path, int err);

/// Streams `options.file` into `options.db` with doc.add_batch. Every failed document is reported
/// on standard error as "line N: message"; a call that fails as a whole (connection, unknown
/// database, ...) stops the import: the error then carries that failure, `summary` what was
/// stored until then.
[[nodiscard]] asio::awaitable<Result<void>> run_import(const index_sdk::QuonIndexAPIClient& client,
                                                       const ImportOptions& options, ImportSummary& summary);

}  // namespace quon::ctl
