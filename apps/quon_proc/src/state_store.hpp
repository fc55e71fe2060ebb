#pragma once

#include <quon/env/error.hpp>
#include <quon/env/fd.hpp>
#include <quon/proc_sdk/records.hpp>
#include <string>
#include <vector>

namespace quon::proc {

/// A service as kept across supervisor restarts: its definition and whether it should run.
struct StoredService {
  proc_sdk::ServiceConfig config;
  bool should_run = false;
};

struct StoredState {
  std::vector<proc_sdk::ActionSetInput> actions;
  std::vector<StoredService> services;
};

/// What loading found: the state, plus problems to report (a corrupt file kept aside, records
/// that no longer read).
struct LoadedState {
  StoredState state;
  std::vector<std::string> problems;
};

/// The supervisor's state directory: STATE_DIR/state.json, replaced atomically (temporary file,
/// fsync, rename, fsync of the directory), and STATE_DIR/lock, held for the life of the object so
/// that one supervisor uses a directory at a time.
///
/// What it holds decides what the supervisor runs, so the directory must be private (the rule of
/// libs/env's `unsafe_private_dir`), and so must logs/ and every logs/SERVICE/ in it; state.json,
/// lock and every log file must be regular files of this user (`unsafe_private_file`) reached
/// without following a symlink.
class StateStore {
 public:
  /// Creates the directory (mode 0700), checks it and what it holds as above, and takes the lock.
  /// Errors name the path and the reason, "another quon_proc uses DIR", and system errors naming
  /// the step.
  [[nodiscard]] static env::Result<StateStore> open(const std::string& dir);

  /// Reads state.json (nothing when it does not exist). A file that does not read is renamed to
  /// state.json.corrupt-SECONDS and reported; a record that does not read is dropped and reported.
  [[nodiscard]] LoadedState load() const;

  /// Writes the whole state atomically.
  [[nodiscard]] env::Result<void> save(const StoredState& s) const;

  [[nodiscard]] const std::string& dir() const { return dir_; }

 private:
  StateStore(std::string dir, env::Fd dir_fd, env::Fd lock)
      : dir_(std::move(dir)), dir_fd_(std::move(dir_fd)), lock_(std::move(lock)) {}

  std::string dir_;
  env::Fd dir_fd_;  // every file is opened and renamed relative to the directory checked
  env::Fd lock_;
};

/// Creates `dir` and its missing parents with mode 0700. Errors name the directory.
[[nodiscard]] env::Result<void> make_dirs(const std::string& dir);

}  // namespace quon::proc
