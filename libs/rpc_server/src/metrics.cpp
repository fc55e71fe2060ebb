/*
 * Turns request tallies and single values into the Prometheus text format. MetricsWriter appends
 * to one string: a family's HELP and TYPE lines go first, then its samples. RequestMetrics files
 * each answered request under a method label and an outcome, and write() holds the same mutex as
 * record(), so the buckets, sum and count of one output agree. Buckets are stored apart and added
 * up only when written.
 */
#include "quon/rpc_server/metrics.hpp"

#include <charconv>
#include <cmath>

namespace quon::rpc_server {

namespace {

// Label values stand in double quotes on one line, so a raw quote or newline would end the value
// or the sample early. The value a"b goes out as a\"b.
void append_escaped(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest text that reads back as the same double ("0.0005", not "0.00050000000000000001").
  char buf[64];
  // Fixed notation of a huge value can overrun the 64 characters (1e300 needs 301 digits).
  // to_chars then reports an error, and the plain shortest form, which may use an exponent, fits.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

void MetricsWriter::family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  // Help text is not quoted, so unlike in label values a double quote passes through unchanged.
  for (char c : help) {
    if (c == '\\') {
      out_ += "\\\\";
    } else if (c == '\n') {
      out_ += "\\n";
    } else {
      out_ += c;
    }
  }
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void MetricsWriter::begin_sample(std::string_view name, Labels labels) {
  out_ += name;
  if (labels.size() > 0) {
    out_ += '{';
    bool first = true;
    for (const auto& [k, v] : labels) {
      if (!first) out_ += ',';
      first = false;
      out_ += k;
      out_ += "=\"";
      append_escaped(out_, v);
      out_ += '"';
    }
    out_ += '}';
  }
  out_ += ' ';
}

void MetricsWriter::sample(std::string_view name, Labels labels, double value) {
  begin_sample(name, labels);
  out_ += number(value);
  out_ += '\n';
}

void MetricsWriter::sample(std::string_view name, Labels labels, std::uint64_t value) {
  begin_sample(name, labels);
  out_ += std::to_string(value);
  out_ += '\n';
}

void RequestMetrics::record(std::string_view method, bool known, std::int64_t code,
                            std::chrono::steady_clock::duration took) {
  // A name not marked known is never used as a label: otherwise a client could grow methods_
  // without bound by making up names.
  const std::string_view label = known ? method : method.empty() ? "invalid" : "unknown";
  const double seconds = std::chrono::duration<double>(took).count();
  // Finds the first bound not below the duration, so a time equal to a bound belongs to that
  // bucket. Past the last bound no bucket is raised, and the request shows only in count.
  std::size_t bucket = 0;
  while (bucket < kBuckets.size() && seconds > kBuckets[bucket]) ++bucket;
  const std::string outcome = code == 0 ? "ok" : std::to_string(code);
  std::lock_guard lock(mutex_);
  auto it = methods_.find(label);
  if (it == methods_.end()) it = methods_.emplace(std::string(label), PerMethod{}).first;
  PerMethod& m = it->second;
  ++m.outcomes[outcome];
  if (bucket < kBuckets.size()) ++m.buckets[bucket];
  ++m.count;
  m.seconds += seconds;
}

void RequestMetrics::write(MetricsWriter& w) const {
  std::lock_guard lock(mutex_);
  w.family("quon_rpc_requests_total", "counter",
           "JSON-RPC requests answered, by method and outcome (ok or the error code).");
  for (const auto& [method, m] : methods_) {
    for (const auto& [outcome, n] : m.outcomes) {
      w.sample("quon_rpc_requests_total", {{"method", method}, {"outcome", outcome}}, n);
    }
  }
  w.family("quon_rpc_request_duration_seconds", "histogram", "Time from a request's arrival to its result.");
  for (const auto& [method, m] : methods_) {
    // Histogram buckets are cumulative on output: stored counts 2, 3, 1 are written as 2, 5, 6.
    // The +Inf line uses count, which also holds requests slower than the last bound.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kBuckets.size(); ++i) {
      cumulative += m.buckets[i];
      const std::string le = number(kBuckets[i]);
      w.sample("quon_rpc_request_duration_seconds_bucket", {{"method", method}, {"le", le}}, cumulative);
    }
    w.sample("quon_rpc_request_duration_seconds_bucket", {{"method", method}, {"le", "+Inf"}}, m.count);
    w.sample("quon_rpc_request_duration_seconds_sum", {{"method", method}}, m.seconds);
    w.sample("quon_rpc_request_duration_seconds_count", {{"method", method}}, m.count);
  }
}

}  // namespace quon::rpc_server
