#pragma once

// Everything of the test-support library in one include.
#include <quon/testing/deadline.hpp>
#include <quon/testing/fake_rpc_server.hpp>
#include <quon/testing/matchers.hpp>
#include <quon/testing/run_coro.hpp>
#include <quon/testing/subprocess.hpp>
#include <quon/testing/temp_dir.hpp>
#include <quon/testing/written.hpp>
