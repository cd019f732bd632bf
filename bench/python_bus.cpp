// bench_python_bus: runs bench/python_bus.py with Debian's interpreter against the _vyx module
// of this build directory, so that `make bench` reports the Python figure beside the others.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    std::perror("bench_python_bus: readlink");
    return 1;
  }
  exe[n] = '\0';
  std::string build = exe;
  build = build.substr(0, build.rfind('/'));  // <build>/bench
  build = build.substr(0, build.rfind('/'));  // <build>
  const std::string source = VYX_SOURCE_DIR;
  const std::string path = build + "/python:" + source + "/python";
  setenv("PYTHONPATH", path.c_str(), 1);
  const std::string script = source + "/bench/python_bus.py";
  execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char*>(nullptr));
  std::perror("bench_python_bus: /usr/bin/python3");
  return 1;
}
