/*
 * Checks how entry metadata is read from and written to JSON text. Decoding is lenient: a table
 * pairs each text with the struct it must give and whether an error is reported beside it.
 * Encoding is compared with exact text, then fed back through the decoder to show that nothing is
 * lost.
 */
#include "protocol/entry_meta.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using protocol::DecodeEntryMeta;
using protocol::EncodeEntryMeta;
using protocol::EntryMeta;

// A member of the wrong type keeps its default and raises the error, while the others are still
// filled in: {"uid":1.5,"gid":7} gives Gid 7, Uid 0 and an error. A null counts as absent, without
// an error.
TEST(EntryMeta, DecodeReadsKnownMembersAndKeepsGoingPastBadOnes) {
  struct Case {
    const char* json;
    EntryMeta want;
    bool error;
  } cases[] = {
      {R"({"st_ctime":1,"st_mtime":2,"uid":3,"gid":4,"st_size":5,"mode":420,"typ":"File","link_dest":"/t",)"
       R"("icon_hint":"vm","acl":"x","other":[1]})",
       {.Mode = 420,
        .Uid = 3,
        .Gid = 4,
        .St_size = 5,
        .Typ = "File",
        .Acl = "x",
        .St_ctime = 1,
        .St_mtime = 2,
        .Link_dest = "/t",
        .IconHint = "vm"},
       false},
      {"", {}, true},
      {"null", {}, false},
      {R"({"st_size":null,"typ":null})", {}, false},
      {"[1]", {}, true},
      {R"({"st_size":"big","st_mtime":9,"typ":"Dir"})", {.Typ = "Dir", .St_mtime = 9}, true},
      {R"({"uid":1.5,"gid":7,"typ":3,"link_dest":"l"})", {.Gid = 7, .Link_dest = "l"}, true},
      {"{broken", {}, true},
      {R"({"typ":"Dir"} trailing)", {}, true},
      {R"("File")", {}, true},
      // Only top-level members count, and the last of a repeated member wins.
      {R"({"x":{"typ":"Link","uid":{"gid":1}},"y":[{"mode":1}],"typ":"File"})", {.Typ = "File"}, false},
      {R"({"typ":7,"typ":"Dir","uid":1,"uid":2})", {.Uid = 2, .Typ = "Dir"}, false},
      {R"({"typ":"Dir","typ":{"a":1}})", {}, true},
      {R"({"st_size":9223372036854775807,"mode":9223372036854775808,"uid":-3})",
       {.Uid = -3, .St_size = 9223372036854775807},
       true},
  };
  // Result and error are checked separately because a failed decode still returns a usable struct.
  for (const auto& c : cases) {
    std::optional<util::Error> err;
    EXPECT_EQ(DecodeEntryMeta(c.json, &err), c.want) << c.json;
    EXPECT_EQ(err.has_value(), c.error) << c.json;
  }
}

// Empty acl and link_dest are still written; icon_hint is the member that disappears when empty.
TEST(EntryMeta, EncodesMembersInOrderAndLeavesOutAnEmptyIconHint) {
  EntryMeta m{.Mode = 6, .Uid = 3, .Gid = 4, .St_size = 5, .Typ = "File", .St_ctime = 1, .St_mtime = 2};
  EXPECT_EQ(
      EncodeEntryMeta(m),
      R"({"mode":6,"uid":3,"gid":4,"st_size":5,"typ":"File","acl":"","st_ctime":1,"st_mtime":2,"link_dest":""})");
  m.IconHint = "disk";
  EXPECT_EQ(DecodeEntryMeta(EncodeEntryMeta(m)), m);
}

TEST(EntryMeta, LinkTargetsThatAreNotUtf8RoundTripThroughTheNameMapping) {
  // Byte 0xE9 is not valid UTF-8 here, so it travels as U+10FFE9, which is 0x10FF00 + 0xE9 and
  // encodes as f4 8f bf a9.
  EntryMeta m{.Mode = 6, .Typ = "Link", .Link_dest = "caf\xe9"};
  const std::string text = EncodeEntryMeta(m);
  EXPECT_NE(text.find("\"link_dest\":\"caf\xf4\x8f\xbf\xa9\""), std::string::npos) << text;
  std::optional<util::Error> err;
  EXPECT_EQ(DecodeEntryMeta(text, &err), m);
  EXPECT_FALSE(err.has_value());
}

}  // namespace
