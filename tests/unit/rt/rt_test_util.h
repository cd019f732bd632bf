// Helpers shared by the runtime tests: building small runtimes, reading thread names of the
// process, waiting for a condition with a bound.
#pragma once

#include "core/rt/runtime.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace vyx::rt::testing {

using namespace std::chrono_literals;

inline Runtime make_runtime(std::size_t workers, std::string name = "vyx-test") {
  RuntimeOptions o;
  o.worker_threads = workers;
  o.thread_name = std::move(name);
  return std::move(Runtime::create(std::move(o)).value());
}

// Names of this process's live threads that start with `prefix`.
inline std::multiset<std::string> thread_names(std::string_view prefix) {
  std::multiset<std::string> names;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return names;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with(prefix)) names.insert(name);
  }
  ::closedir(dir);
  return names;
}

inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 3s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Whether `check` holds in a child made by fork() while another thread of this process holds
// what `hold` takes: `hold` takes it and calls the wait it is given, which returns once the
// child has ended. The child reports through its exit status.
inline bool holds_in_forked_child(const std::function<void(const std::function<void()>& wait)>& hold,
                                  const std::function<bool()>& check) {
  std::promise<void> held, release;
  std::shared_future<void> released = release.get_future().share();
  std::thread holder([&] {
    hold([&] {
      held.set_value();
      released.wait();
    });
  });
  held.get_future().wait();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(check() ? 0 : 1);
  release.set_value();
  holder.join();
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline std::chrono::milliseconds since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

}  // namespace vyx::rt::testing
