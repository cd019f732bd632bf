// Notice of the engines sharing a state file ending, for the background pass of each one that
// lives: a claim or an unknown settle left by an engine whose process died is this pass's to
// resolve from then on, and nothing else would start a pass for it (no caller comes back, and
// no engine starts again on the file).
//
// An engine that takes part in telling live claims from dead ones (see liveness.h) keeps the
// only descriptor of the state's lock file that is open read-only (the store opens it for
// writing), until it is dropped or its process dies, however it dies. The kernel reports each
// such close to an inotify watch as it happens; the watch never reads the state, and wakes for
// nothing else. While the lock file is not watched yet, its directory is, for the file's making
// and for its closes: a close between the file's making and the watch on it is seen there. While
// that directory does not exist either, the nearest one above it that does is watched, for what
// is made there; an engine that makes the directory, the file and the state, and ends before the
// watch has come down to them, is told from the marks held on the file once it has (see
// `unseen` below).
#pragma once

#include <filesystem>
#include <functional>

#include "core/rt/join_handle.h"

namespace vyx::payments::engine {

// Calls `watching(true)` once the watch is set, then `ended()` after each close (a burst of
// them once), until cancelled. The kernel reports the close just before it drops the record
// locks held through the file: a look right after `ended()` may still find the ended engine's.
// Where the watch comes to a lock file that was made while only a directory above the file's
// own was watched, it asks `unseen()` whether an engine that made the state has ended meanwhile,
// and calls `ended()` when it has. A path that comes to name another file (the lock file
// removed or replaced) is watched anew the same way. When it cannot watch (no inotify instance
// to be had, a lock file on a file system where other hosts' closes are not seen, its directory
// gone) it calls `watching(false)` and ends; its caller then looks on a slow period instead.
rt::awaitable<void> watch_engine_ends(std::filesystem::path lock_path, std::function<void(bool)> watching,
                                      std::function<void()> ended, std::function<bool()> unseen);

}  // namespace vyx::payments::engine
