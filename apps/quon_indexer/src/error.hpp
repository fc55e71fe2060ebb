#pragma once

#include <quon/env/error.hpp>

namespace quon::cli {

/// The message-only error value of the program: the display text of a transport error, a JSON
/// reader's or writer's description, ... It carries no cause; printing it prints the message.
using Error = env::Error;

template <class T>
using Result = env::Result<T>;

}  // namespace quon::cli
