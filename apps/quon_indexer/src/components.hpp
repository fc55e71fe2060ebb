#pragma once

#include <quon/env/env.hpp>
#include <quon/proc_sdk/builders.hpp>
#include <string_view>

#include "error.hpp"

namespace quon::cli {

/// Name under which the supervisor knows this service.
inline constexpr const char* kServiceName = "quon_indexer";

/// The service "quon_indexer" with its two actions, the search server and the admin UI, both
/// expected beside the running executable. Errors: the OS's text when the executable's own path
/// cannot be found.
[[nodiscard]] Result<proc_sdk::ServiceBuildResult> build_service_definition();

/// The same for an executable at the absolute path `exe` and the given environment
/// (QUON_SOCKET_DIR, HOME).
[[nodiscard]] proc_sdk::ServiceBuildResult build_service_definition(std::string_view exe,
                                                                    const env::Environment& env);

/// The absolute path of the running executable. Errors: the OS's text.
[[nodiscard]] Result<std::string> executable_path();

}  // namespace quon::cli
