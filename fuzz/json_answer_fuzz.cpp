// Server answers: the JSON decoder and the boolean and integer texts of answer members.
#include "api/wire.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto j = api::DecodeJSON(in)) {
    // Whatever was decoded prints and decodes again to the same value.
    auto again = api::DecodeJSON(j->dump());
    fuzz::Check(again.has_value() && *again == *j);
  }
  if (in.size() <= 64) {
    (void)api::ParseBool(in);
    if (auto n = api::ParseInt(in)) fuzz::Check(api::ParseInt(std::to_string(*n)) == *n);
  }
  return 0;
}
