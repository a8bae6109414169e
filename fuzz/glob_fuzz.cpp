// Glob patterns: the input is a pattern, a line break, then a path. Both ways of matching must
// agree.
#include "engine/glob.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t nl = in.find('\n');
  std::string_view pattern = in.substr(0, nl);
  std::string_view path = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  if (auto g = engine::Glob::Compile(pattern)) {
    fuzz::Check(g->Match(path) == g->MatchWithoutFastPath(path));
  }
  if (auto g = engine::CompilePathPattern(pattern)) {
    fuzz::Check(g->Match(path) == g->MatchWithoutFastPath(path));
  }
  return 0;
}
