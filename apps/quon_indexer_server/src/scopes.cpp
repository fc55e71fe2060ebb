/*
 * Keeps one fixed table pairing method names with scopes and hands it out in two ways: as a
 * read-only view for code that inspects it, and as a loop that sets the scopes on a method table.
 */
#include "scopes.hpp"

#include <array>
#include <string>

namespace quon::server {

namespace {

using rpc_server::Scope;

// A method missing here needs admin (the table's default).
constexpr std::array kScopes{
    MethodScope{"rpc.health", Scope::none},       MethodScope{"server.ping", Scope::search},
    MethodScope{"rpc.discover", Scope::search},   MethodScope{"db.list", Scope::search},
    MethodScope{"db.info", Scope::search},        MethodScope{"db.select", Scope::search},
    MethodScope{"doc.get", Scope::search},        MethodScope{"doc.scan", Scope::search},
    MethodScope{"search.query", Scope::search},   MethodScope{"doc.add", Scope::write},
    MethodScope{"doc.add_batch", Scope::write},   MethodScope{"doc.delete", Scope::write},
    MethodScope{"db.create", Scope::admin},       MethodScope{"db.settings", Scope::search},
    MethodScope{"db.set_settings", Scope::admin}, MethodScope{"db.delete", Scope::admin},
    MethodScope{"db.compact", Scope::admin},      MethodScope{"db.snapshot", Scope::admin},
    MethodScope{"db.restore", Scope::admin},      MethodScope{"db.commit", Scope::write},
};

}  // namespace

std::span<const MethodScope> method_scopes() {
  // The span points into an array with static storage, so it stays valid as long as the program
  // runs.
  return kScopes;
}

void require_scopes(rpc_server::MethodTable& table) {
  // Each row goes to require without a check here that the table serves that method.
  for (const auto& m : kScopes) table.require(std::string(m.method), m.scope);
}

}  // namespace quon::server
