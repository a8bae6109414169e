// The configuration file: decode a document, write it back, and decoding what was written must
// give the same text again.
#include "config/config.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto cfg = config::ParseConfigText(text);
  if (!cfg) return 0;
  std::string written = cfg->AsString();
  auto again = config::ParseConfigText(written);
  fuzz::Check(again.has_value());
  fuzz::Check(again->AsString() == written);
  return 0;
}
