// One executable serves every fuzz target: build/.../fuzz/fuzz_<name> links to it, and the name
// it was started under picks the target. Each target's own entry points were renamed when its
// source was compiled (fuzz/CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define APP_FUZZ_DECLARE(one, init)                     \
  extern "C" int one(const uint8_t* data, size_t size); \
  extern "C" __attribute__((weak)) int init(int* argc, char*** argv);
#include "FuzzTargets.inc"

namespace {

struct Target {
  const char* name;
  int (*testOneInput)(const uint8_t*, size_t);
  int (*initialize)(int*, char***);  // null when the target has none
};

constexpr Target kTargets[] = {APP_FUZZ_TABLE};

int (*selected)(const uint8_t*, size_t) = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  std::string_view self = (*argv)[0];
  if (auto slash = self.rfind('/'); slash != std::string_view::npos) self.remove_prefix(slash + 1);
  constexpr std::string_view prefix = "fuzz_";
  if (self.starts_with(prefix)) self.remove_prefix(prefix.size());
  for (const Target& target : kTargets) {
    if (self == target.name) {
      selected = target.testOneInput;
      return target.initialize ? target.initialize(argc, argv) : 0;
    }
  }
  std::fprintf(stderr, "%s: not a fuzz target; run one of the links beside it:\n", (*argv)[0]);
  for (const Target& target : kTargets) std::fprintf(stderr, "  fuzz_%s\n", target.name);
  std::exit(2);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return selected(data, size); }
