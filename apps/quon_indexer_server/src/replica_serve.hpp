#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <quon/logging/logger.hpp>
#include <quon/rpc_server/tcp_door.hpp>
#include <string>
#include <vector>

#include "remote_readers.hpp"

namespace quon::server {

/// The options that make a server a replica node.
struct ReplicaConfig {
  std::string primary_url;     ///< --replica-of
  std::string key_file;        ///< --replica-key-file
  std::string replicate_from;  ///< --replicate-from
  PortRange remote_ports;      ///< --remote-ports
  std::string listen;          ///< --listen (its host is where the copies are served)
};

/// Runs a replica node on `socket_path` and `doors` until SIGTERM or SIGINT; the exit status.
[[nodiscard]] int serve_replica(boost::asio::io_context& ioc, const std::string& socket_path,
                                const std::string& data_dir, std::chrono::seconds read_timeout,
                                std::vector<std::unique_ptr<rpc_server::TcpDoor>> doors,
                                const ReplicaConfig& config, const logging::Logger& log);

}  // namespace quon::server
