#pragma once

#include <quon/args/args.hpp>
#include <quon/env/env.hpp>

namespace quon::proc {

/// The command-line grammar; the defaults shown in the help come from `env`.
[[nodiscard]] args::Program grammar(const env::Environment& env);

}  // namespace quon::proc
