// What the Python benchmark programs share: run bench/<script> with Debian's interpreter
// against the _vyx module of this build directory, so that `make bench` reports the Python
// figures beside the others. The script learns the build directory from VYX_BUILD_DIR.
#pragma once

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

inline int run_python_bench(const char* program, const char* script_name) {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    std::fprintf(stderr, "%s: readlink: failed\n", program);
    return 1;
  }
  exe[n] = '\0';
  std::string build = exe;
  build = build.substr(0, build.rfind('/'));  // <build>/bench
  build = build.substr(0, build.rfind('/'));  // <build>
  const std::string source = VYX_SOURCE_DIR;
  const std::string path = build + "/python:" + source + "/python";
  setenv("PYTHONPATH", path.c_str(), 1);
  setenv("VYX_BUILD_DIR", build.c_str(), 1);
  const std::string script = source + "/bench/" + script_name;
  execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char*>(nullptr));
  std::perror("/usr/bin/python3");
  return 1;
}
