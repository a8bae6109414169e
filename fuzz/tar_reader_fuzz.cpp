// Small-file upload streams as the reference server parses them: every member's bytes must add
// up to the size its header announced.
#include "fuzz_common.h"
#include "tar_reader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets how much each Feed call gets: 0, 32 or 64 give 1024 bytes, 33 gives 1 and
  // 63 gives 31. It is never zero, or the feeding loop below would not advance.
  std::size_t piece = data[0] % 32 == 0 ? 1024 : data[0] % 32;
  std::int64_t announced = -1, got = 0;
  bool open = false;
  refserver::TarReader::Callbacks cb;
  cb.Begin = [&](const std::string&, std::int64_t n) -> util::Status {
    // A member may not begin while the previous one is still open.
    fuzz::Check(!open && n >= 0);
    open = true;
    announced = n;
    got = 0;
    return {};
  };
  cb.Data = [&](const char*, std::size_t n) -> util::Status {
    fuzz::Check(open);
    got += static_cast<std::int64_t>(n);
    fuzz::Check(got <= announced);
    return {};
  };
  cb.End = [&]() -> util::Status {
    fuzz::Check(open && got == announced);
    open = false;
    return {};
  };
  refserver::TarReader tr(std::move(cb));
  const char* p = reinterpret_cast<const char*>(data) + 1;
  std::size_t left = size - 1;
  while (left > 0) {
    std::size_t k = std::min(piece, left);
    // A refused stream ends the run normally: malformed input is expected, and what traps is a
    // broken callback order or byte count.
    if (!tr.Feed(p, k)) return 0;
    p += k;
    left -= k;
  }
  (void)tr.Finish();
  return 0;
}
