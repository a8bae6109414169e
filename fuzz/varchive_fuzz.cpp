// Restore archives as the server sends them: list every entry and skip the data blocks.
#include <sstream>

#include "fuzz_common.h"
#include "restore/varchive.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the read size; the rest is the stream.
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  fuzz::PieceReader src(in, data[0] % 64 == 0 ? 4096 : data[0] % 64);
  auto r = restore::VArchiveReader::New(src);
  if (!r) return 0;
  std::ostringstream out;
  (void)r->List(out);
  return 0;
}
