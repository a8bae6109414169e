// Server answers: the JSON decoder, the entry-metadata record, the name mapping and the boolean
// and integer texts of answer members.
#include "fuzz_common.h"
#include "protocol/entry_meta.h"
#include "protocol/names.h"
#include "protocol/wire.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto j = protocol::DecodeJSON(in)) {
    // Whatever was decoded prints and decodes again to the same value.
    auto again = protocol::DecodeJSON(j->dump());
    fuzz::Check(again.has_value() && *again == *j);
  }
  // Whatever a record decodes to encodes to text that decodes to the same record.
  const std::string once = protocol::EncodeEntryMeta(protocol::DecodeEntryMeta(in));
  fuzz::Check(protocol::EncodeEntryMeta(protocol::DecodeEntryMeta(once)) == once);
  // Names are bytes: the mapping into JSON text is reversible for any of them.
  fuzz::Check(protocol::DecodeName(protocol::EncodeName(in)) == in);
  if (in.size() <= 64) {
    (void)protocol::ParseBool(in);
    if (auto n = protocol::ParseInt(in)) fuzz::Check(protocol::ParseInt(std::to_string(*n)) == *n);
  }
  return 0;
}
