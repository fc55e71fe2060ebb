#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <quon/json/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "backend.hpp"

namespace quon::ui {

/// How often the UI reads the search server's /metrics, and how much history it keeps.
inline constexpr std::chrono::seconds kSampleInterval{5};
inline constexpr std::chrono::minutes kSampleWindow{15};

/// One sample of the Prometheus text format: `name{labels} value`.
struct MetricSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

/// The samples of a Prometheus text exposition; comments and lines that are not samples are
/// skipped (the page draws what it can rather than nothing).
[[nodiscard]] std::vector<MetricSample> parse_metrics(std::string_view text);

/// The `q` quantile (0..1) of a histogram given as cumulative counts per upper bound (sorted,
/// the last one +Inf), interpolated inside its bucket; nothing when the histogram is empty.
[[nodiscard]] std::optional<double> histogram_quantile(double q,
                                                       const std::vector<std::pair<double, double>>& buckets);

/// The figures of the overview's charts over the last kSampleWindow: requests per second and
/// p50/p99 latency per method between two reads, and documents and disk bytes at each read. A
/// read that failed is a point without figures (a gap), and rates across a server restart (a
/// counter that went down) are left out. Not thread-safe: used from the UI's one I/O thread.
class MetricsHistory {
 public:
  using Clock = std::chrono::system_clock;

  /// Adds the read made at `at`: the text of /metrics, or nothing when the server did not answer.
  void record(Clock::time_point at, std::optional<std::string_view> text);

  /// {"interval_s","window_s","points":[{"t":ms,"rps"?,"documents"?,"disk_bytes"?,
  ///  "latency"?:{METHOD:{"p50","p99"}}}]}, oldest first; figures missing from a point are left out.
  [[nodiscard]] json::Value to_json() const;

 private:
  struct Counters {
    double requests = 0;
    std::map<std::string, std::map<double, double>> buckets;  // method -> upper bound -> count
  };
  struct Point {
    Clock::time_point at;
    std::optional<double> rps, documents, disk_bytes;
    std::map<std::string, std::pair<double, double>> latency;  // method -> p50, p99 seconds
  };

  std::deque<Point> points_;
  std::optional<std::pair<Clock::time_point, Counters>> last_;
};

/// Reads the search server's /metrics every kSampleInterval into a history, from start until
/// stop(), whether or not a page is open: the charts have their past when a page opens.
class MetricsSampler {
 public:
  MetricsSampler(boost::asio::any_io_executor ex, SearchBackend& backend) : timer_(ex), backend_(backend) {}

  /// The loop; ends soon after stop().
  [[nodiscard]] boost::asio::awaitable<void> run();
  void stop();
  [[nodiscard]] const MetricsHistory& history() const { return history_; }

 private:
  boost::asio::steady_timer timer_;
  SearchBackend& backend_;
  MetricsHistory history_;
  bool stopped_ = false;
};

}  // namespace quon::ui
