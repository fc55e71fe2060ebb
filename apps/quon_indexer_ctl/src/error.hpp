#pragma once

#include <quon/env/error.hpp>

namespace quon::ctl {

/// The message-only error value shared with the other programs; `main` prints it after "Error: ".
using Error = env::Error;

template <class T>
using Result = env::Result<T>;

}  // namespace quon::ctl
