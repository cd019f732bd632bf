// The program of several fuzz targets. The target is the one named by the program's own name
// (fuzz_header, a link to this program, runs fuzz_header.cpp's), else by VYX_FUZZ_TARGET (fuzz_header
// or header). libFuzzer's children (-fork, -jobs, -merge) run under the same name and environment,
// so they pick the same target. Only the chosen target's initialisation runs.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define VYX_FUZZ_TARGET(name)                                                   \
  extern "C" int name##_test_one_input(const std::uint8_t*, std::size_t);       \
  extern "C" __attribute__((weak)) int name##_initialize(int*, char***);
#include "fuzz_targets.inc"
#undef VYX_FUZZ_TARGET

namespace {

struct Target {
  std::string_view name;
  int (*test_one_input)(const std::uint8_t*, std::size_t);
  int (*initialize)(int*, char***);  // null where the target has none
};

constexpr Target kTargets[] = {
#define VYX_FUZZ_TARGET(name) {#name, name##_test_one_input, name##_initialize},
#include "fuzz_targets.inc"
#undef VYX_FUZZ_TARGET
};

const Target* chosen = nullptr;

const Target* find(std::string_view name) {
  for (const Target& t : kTargets) {
    if (name == t.name || (name.size() + 5 == t.name.size() && t.name.substr(5) == name)) return &t;
  }
  return nullptr;
}

std::string_view base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  if (*argc > 0) chosen = find(base_name((*argv)[0]));
  if (chosen == nullptr) {
    if (const char* name = std::getenv("VYX_FUZZ_TARGET")) chosen = find(name);
  }
  if (chosen == nullptr) {
    std::fprintf(stderr,
                 "%s: run it as one of its links (fuzz_<name>), or name the target in "
                 "VYX_FUZZ_TARGET; its targets:\n",
                 *argc > 0 ? (*argv)[0] : "fuzz");
    for (const Target& t : kTargets) std::fprintf(stderr, "  %.*s\n", int(t.name.size()), t.name.data());
    std::exit(2);
  }
  return chosen->initialize != nullptr ? chosen->initialize(argc, argv) : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return chosen->test_one_input(data, size);
}
