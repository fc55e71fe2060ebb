#pragma once

#include <quon/env/env.hpp>
#include <string>

namespace quon::proc_sdk {

/// Where the supervisor's socket is (the rule is `env::proc_socket`). Never fails.
[[nodiscard]] std::string default_path(const env::Environment& env);

/// `default_path` over the process environment.
[[nodiscard]] std::string default_path();

}  // namespace quon::proc_sdk
