// The configuration file: decode a document, write it back, and decoding what was written must
// give the same text again.
#include "config/config.h"
#include "fuzz_common.h"

namespace {
// Strict UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool ValidUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    std::size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
    if (n == 9 || i + n >= s.size() + (n ? 0 : 1)) return n == 0;
    std::uint32_t cp = n == 0 ? c : c & (0x3f >> n);
    for (std::size_t k = 1; k <= n; ++k) {
      unsigned char d = s[i + k];
      if ((d >> 6) != 2) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n + 1;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  // A job that does not decode is a fatal stop of the command, by design: turn it into an
  // exception here so the fuzzer goes on.
  logging::SetFatalHandler([](const std::string& m) { throw logging::FatalExit{m}; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  util::Result<config::Config> cfg;
  try {
    cfg = config::ParseConfigText(text);
  } catch (const logging::FatalExit&) {
    return 0;
  }
  if (!cfg) return 0;
  std::string written = cfg->AsString();
  auto again = config::ParseConfigText(written);
  fuzz::Check(again.has_value());
  // Keys that are not UTF-8 do not keep their order through a write and a read (yaml-cpp writes
  // them raw); the property is checked on text documents only.
  if (ValidUtf8(text)) fuzz::Check(again->AsString() == written);
  return 0;
}
