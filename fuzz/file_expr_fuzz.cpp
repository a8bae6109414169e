// Filter expressions of a job: compile, then evaluate on a fixed entry.
#include "engine/file_expr.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto e = engine::FileExpr::Compile(text);
  if (!e) return 0;
  engine::FileExprEnv env{"/home/u/docs/report.pdf", "report.pdf", "File", 123456, 1700000000, 0};
  (void)e->Evaluate(env);
  env.Size = INT64_MIN;
  env.ModTime = -1;
  (void)e->Evaluate(env);
  return 0;
}
