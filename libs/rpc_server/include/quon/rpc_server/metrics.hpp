#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <quon/rpc_server/method_table.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace quon::rpc_server {

/// Writes the Prometheus text exposition format (0.0.4): families with HELP and TYPE lines, then
/// their samples, label values escaped.
class MetricsWriter {
 public:
  using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

  /// Starts a family: its "# HELP" and "# TYPE" lines. `type`: counter, gauge, histogram, summary.
  void family(std::string_view name, std::string_view type, std::string_view help);
  /// One sample line: name{labels} value.
  void sample(std::string_view name, Labels labels, double value);
  void sample(std::string_view name, Labels labels, std::uint64_t value);

  [[nodiscard]] const std::string& text() const { return out_; }
  [[nodiscard]] std::string take() { return std::move(out_); }

 private:
  void begin_sample(std::string_view name, Labels labels);
  std::string out_;
};

/// Requests by method and outcome, and a latency histogram per method, fed by a method table's
/// observer. Methods the table does not have are counted as "unknown" and unreadable requests as
/// "invalid", so a client cannot grow the set of series. Thread-safe.
class RequestMetrics {
 public:
  /// Upper bounds of the latency buckets, in seconds.
  static constexpr std::array<double, 12> kBuckets{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                   0.05,   0.1,   0.25,   0.5,   1.0,  5.0};

  /// Counts one request (the observer's arguments).
  void record(std::string_view method, bool known, std::int64_t code,
              std::chrono::steady_clock::duration took);
  /// quon_rpc_requests_total{method,outcome} and quon_rpc_request_duration_seconds{method}.
  void write(MetricsWriter& w) const;

 private:
  struct PerMethod {
    std::map<std::string, std::uint64_t, std::less<>> outcomes;  // "ok" or the error code
    std::array<std::uint64_t, kBuckets.size()> buckets{};        // not cumulative
    std::uint64_t count = 0;
    double seconds = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::string, PerMethod, std::less<>> methods_;
};

/// The text of GET /metrics, made when it is asked for (may offload work, e.g. sizes on disk).
using MetricsRenderer = std::function<boost::asio::awaitable<std::string>()>;

}  // namespace quon::rpc_server
