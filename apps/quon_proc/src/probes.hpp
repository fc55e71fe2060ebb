#pragma once

#include <boost/asio/awaitable.hpp>
#include <quon/supervisor/settings.hpp>
#include <string>

namespace quon::proc {

/// The outcome of one health check: ok, or why not.
struct ProbeResult {
  bool ok = false;
  std::string error;
};

/// Runs one health check, bounded by its `timeout`: "rpc.health" over HTTP on a Unix socket or
/// to a URL (healthy on a result), a GET of an http:// URL (healthy on 2xx), or a TCP connect to
/// a loopback port.
[[nodiscard]] boost::asio::awaitable<ProbeResult> run_probe(const supervisor::Probe& p);

}  // namespace quon::proc
