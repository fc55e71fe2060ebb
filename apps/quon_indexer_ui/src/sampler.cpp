/*
 * Reads the search server's metrics text at intervals and turns it into the chart points the page
 * draws. MetricsSampler::run passes each read, or its failure, to MetricsHistory::record, which
 * parses the text, subtracts the counters of the previous read held in last_, and appends one
 * point. Request rates and latencies therefore need two successful reads in a row, while document
 * and disk figures need one. to_json renders the points still inside the window. Nothing is
 * locked, so recording, rendering and stop() belong on the same thread.
 */
#include "sampler.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cmath>
#include <limits>

namespace quon::ui {

namespace {

// Serves metric names and label keys alike; a digit is refused as the first character.
bool name_char(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         (!first && c >= '0' && c <= '9');
}

// The whole text must be a number, so "1.5x" gives nothing. "+Inf" needs its own case because
// from_chars takes no leading plus, and it is the bound of a histogram's last bucket.
std::optional<double> number(std::string_view s) {
  if (s == "+Inf" || s == "Inf") return std::numeric_limits<double>::infinity();
  if (s == "-Inf") return -std::numeric_limits<double>::infinity();
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// One sample line; nothing when it is not one.
std::optional<MetricSample> parse_line(std::string_view line) {
  MetricSample s;
  // i is the one read position, moved past the name, the labels and the blanks in turn. For
  // example, a_total{method="x"} 3 1700 gives the name a_total, one label and the value 3.
  std::size_t i = 0;
  while (i < line.size() && name_char(line[i], i == 0)) ++i;
  if (i == 0) return std::nullopt;
  s.name = line.substr(0, i);
  if (i < line.size() && line[i] == '{') {
    ++i;
    // Each round reads one key="value" pair or the closing brace. Commas and spaces are skipped
    // before either, so {} and a trailing comma are accepted.
    for (;;) {
      while (i < line.size() && (line[i] == ' ' || line[i] == ',')) ++i;
      if (i < line.size() && line[i] == '}') {
        ++i;
        break;
      }
      const std::size_t start = i;
      while (i < line.size() && name_char(line[i], i == start)) ++i;
      if (i == start || i + 1 >= line.size() || line[i] != '=' || line[i + 1] != '"') return std::nullopt;
      const std::string key(line.substr(start, i - start));
      i += 2;
      std::string value;
      for (;; ++i) {
        if (i >= line.size()) return std::nullopt;
        if (line[i] == '"') break;
        // The character after a backslash is taken as it is, except n, which becomes a newline. An
        // escaped quote therefore does not end the value.
        if (line[i] == '\\' && i + 1 < line.size()) {
          ++i;
          value += line[i] == 'n' ? '\n' : line[i];
        } else {
          value += line[i];
        }
      }
      ++i;
      s.labels[key] = std::move(value);
    }
  }
  // A blank must follow the name or the labels; this turns away lines such as "a-b 1", where the
  // name stops at a character it cannot hold.
  if (i >= line.size() || (line[i] != ' ' && line[i] != '\t')) return std::nullopt;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  std::string_view rest = line.substr(i);
  rest = rest.substr(0, rest.find_first_of(" \t"));  // a timestamp may follow
  auto v = number(rest);
  if (!v) return std::nullopt;
  s.value = *v;
  return s;
}

constexpr std::string_view kRequests = "quon_rpc_requests_total";
constexpr std::string_view kBuckets = "quon_rpc_request_duration_seconds_bucket";

std::int64_t millis(MetricsHistory::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::vector<MetricSample> parse_metrics(std::string_view text) {
  std::vector<MetricSample> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack its newline; then all that remains is consumed, which ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (auto s = parse_line(line)) out.push_back(std::move(*s));
  }
  return out;
}

// Finds the first bucket whose cumulative count reaches q * total and assumes its samples are
// spread evenly. With counts 2 up to 0.1, 6 up to 0.5 and 8 up to +Inf, q = 0.5 gives rank 4, so
// the result is 0.1 + 0.4 * (4 - 2) / (6 - 2) = 0.3.
std::optional<double> histogram_quantile(double q, const std::vector<std::pair<double, double>>& buckets) {
  if (buckets.empty()) return std::nullopt;
  const double total = buckets.back().second;
  // Written as a negation so that a NaN total is turned away too.
  if (!(total > 0)) return std::nullopt;
  const double rank = q * total;
  double lower = 0;
  double below = 0;
  for (const auto& [upper, count] : buckets) {
    // count > below skips buckets that add no samples, which would otherwise divide by zero below.
    if (count >= rank && count > below) {
      // Past the last finite bound nothing is known but that bound.
      if (std::isinf(upper)) return lower;
      return lower + (upper - lower) * (rank - below) / (count - below);
    }
    lower = upper;
    below = count;
  }
  return lower;
}

void MetricsHistory::record(Clock::time_point at, std::optional<std::string_view> text) {
  Point p{at, {}, {}, {}, {}};
  if (text) {
    Counters now;
    double documents = 0;
    double disk = 0;
    bool has_docs = false;
    bool has_disk = false;
    bool has_count = false;
    for (const auto& s : parse_metrics(*text)) {
      if (s.name == kRequests) {
        // The counter has one sample per label set; their sum is the server's total.
        now.requests += s.value;
      } else if (s.name == kBuckets) {
        auto m = s.labels.find("method");
        auto le = s.labels.find("le");
        auto bound = le == s.labels.end() ? std::nullopt : number(le->second);
        if (m != s.labels.end() && bound) now.buckets[m->second][*bound] = s.value;
      } else if (s.name == "quon_databases") {
        has_count = true;
      } else if (s.name == "quon_database_documents") {
        documents += s.value, has_docs = true;
      } else if (s.name == "quon_database_disk_bytes") {
        disk += s.value, has_disk = true;
      }
    }
    if (has_docs) p.documents = documents;
    if (has_disk) p.disk_bytes = disk;
    // A server without databases has none of the per-database samples, yet its figures are 0.
    if (has_count) {
      p.documents = documents;
      p.disk_bytes = disk;
    }
    if (last_) {
      const double seconds = std::chrono::duration<double>(at - last_->first).count();
      const Counters& before = last_->second;
      // The clock is the system's and may be set back, hence the check on seconds. Going from 120
      // to 170 requests in 5 seconds gives 10 per second.
      if (seconds > 0 && now.requests >= before.requests) p.rps = (now.requests - before.requests) / seconds;
      for (const auto& [method, bounds] : now.buckets) {
        auto old = before.buckets.find(method);
        std::vector<std::pair<double, double>> delta;
        bool reset = false;
        // The map is ordered by bound, so delta comes out sorted with +Inf last, as
        // histogram_quantile requires. A method or bound that the previous read lacked counts from
        // 0.
        for (const auto& [upper, count] : bounds) {
          double was = 0;
          if (old != before.buckets.end()) {
            if (auto b = old->second.find(upper); b != old->second.end()) was = b->second;
          }
          if (count < was) reset = true;
          delta.emplace_back(upper, count - was);
        }
        // Leaves out this method alone; the others are judged by their own counts.
        if (reset) continue;
        auto p50 = histogram_quantile(0.5, delta);
        auto p99 = histogram_quantile(0.99, delta);
        // A method without requests between the two reads has an all-zero delta, so it gets no
        // quantiles and no entry.
        if (p50 && p99) p.latency[method] = {*p50, *p99};
      }
    }
    // Must follow the calculations above, which read the old counters through a reference into
    // last_.
    last_.emplace(at, std::move(now));
  } else {
    // Dropping the base means the first good read after a gap has no rates, rather than rates
    // averaged over the whole outage.
    last_.reset();
  }
  // Failed reads add their empty point here too. Trimming from the front relies on points being in
  // time order; a 15-minute window at 5-second steps holds about 180.
  points_.push_back(std::move(p));
  while (!points_.empty() && points_.front().at < at - kSampleWindow) points_.pop_front();
}

json::Value MetricsHistory::to_json() const {
  json::Value points = json::Value::array();
  for (const auto& p : points_) {
    json::Value v = json::Value::object();
    v["t"] = millis(p.at);
    if (p.rps) v["rps"] = *p.rps;
    if (p.documents) v["documents"] = *p.documents;
    if (p.disk_bytes) v["disk_bytes"] = *p.disk_bytes;
    if (!p.latency.empty()) {
      json::Value lat = json::Value::object();
      for (const auto& [method, q] : p.latency) {
        json::Value m = json::Value::object();
        m["p50"] = q.first;
        m["p99"] = q.second;
        lat[method] = std::move(m);
      }
      v["latency"] = std::move(lat);
    }
    points.push_back(std::move(v));
  }
  json::Value out = json::Value::object();
  out["interval_s"] = static_cast<std::int64_t>(kSampleInterval.count());
  // The window is declared in minutes, so it is converted: 15 minutes goes out as 900.
  out["window_s"] =
      static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(kSampleWindow).count());
  out["points"] = std::move(points);
  return out;
}

boost::asio::awaitable<void> MetricsSampler::run() {
  // A read never outlasts the interval, so reads do not pile up behind a stuck server.
  constexpr auto kReadDeadline = kSampleInterval - std::chrono::seconds(1);
  while (!stopped_) {
    auto text = co_await backend_.metrics(kReadDeadline);
    // stop() may have been called during the read, which it does not interrupt; the result is then
    // dropped.
    if (stopped_) break;
    if (text)
      history_.record(MetricsHistory::Clock::now(), std::string_view(*text));
    else
      history_.record(MetricsHistory::Clock::now(), std::nullopt);
    // The wait starts after the read, so points lie the interval plus the read time apart.
    // as_tuple makes a cancelled wait return an error code instead of throwing, and the loop
    // condition then sees stopped_.
    timer_.expires_after(kSampleInterval);
    (void)co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

// Both steps are needed: cancel() wakes a loop that is waiting on the timer, while the flag ends
// one that is in the middle of a read, when there is no wait to cancel.
void MetricsSampler::stop() {
  stopped_ = true;
  timer_.cancel();
}

}  // namespace quon::ui
