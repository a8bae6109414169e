// The reversible mapping of names that are not UTF-8 into JSON texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "protocol/names.h"

namespace apitest {
namespace {

TEST(ProtocolNames, BytesRoundTripThroughJson) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string encoded;  // empty: not checked beyond the round trip
  } cases[] = {
      {"ascii", "/home/a.txt", "/home/a.txt"},
      {"valid UTF-8 kept", "/caf\xc3\xa9", "/caf\xc3\xa9"},
      {"Latin-1 byte", "/caf\xe9", "/caf\xf4\x8f\xbf\xa9"},
      {"lone continuation byte", "a\x80z", "a\xf4\x8f\xbe\x80z"},
      {"truncated sequence at the end", "x\xe2\x82", "x\xf4\x8f\xbf\xa2\xf4\x8f\xbe\x82"},
      {"overlong slash", "\xc0\xaf", "\xf4\x8f\xbf\x80\xf4\x8f\xbe\xaf"},
      {"surrogate", "\xed\xa0\x80", ""},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", ""},
      {"0xFF", "\xff", "\xf4\x8f\xbf\xbf"},
      // A real name that spells a mapped code point is mapped byte by byte, not taken as one.
      {"name spelling a mapped code point", "\xf4\x8f\xbf\xa9", "\xf4\x8f\xbf\xb4\xf4\x8f\xbe\x8f\xf4\x8f\xbe\xbf\xf4\x8f\xbe\xa9"},
      {"private use below the mapped range kept", "\xf4\x8f\xbc\x80", "\xf4\x8f\xbc\x80"},
      {"a valid sequence right after a bad byte", "\xe9\xc3\xa9", "\xf4\x8f\xbf\xa9\xc3\xa9"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string enc = protocol::EncodeName(c.bytes);
    if (!c.encoded.empty() || c.bytes.empty()) {
      EXPECT_EQ(enc, c.encoded);
    }
    // Strict dumping throws on anything that is not UTF-8.
    std::string dumped;
    ASSERT_NO_THROW(dumped = nlohmann::json(enc).dump());
    EXPECT_EQ(protocol::DecodeName(nlohmann::json::parse(dumped).get<std::string>()), c.bytes);
  }
}

TEST(ProtocolNames, DecodingLeavesOtherTextAlone) {
  EXPECT_EQ(protocol::DecodeName("/caf\xc3\xa9"), "/caf\xc3\xa9");
  EXPECT_EQ(protocol::DecodeName("raw \xe9 byte"), "raw \xe9 byte");
}

}  // namespace
}  // namespace apitest
