// The tree answers' shortcuts against the plain rules they stand for: the JSON text writer against
// nlohmann's encoder, a folder's selection states against the state of each path on its own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/vfile.h"
#include "web/handlers.h"

namespace webtest {
namespace {

std::string Library(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Ours(const std::string& s) {
  std::string out = "x";  // text already in the buffer stays
  engine::AppendJsonText(out, s);
  return out.substr(1);
}

TEST(JsonText, WritesWhatTheLibraryWrites) {
  const std::vector<std::pair<std::string, std::string>> pinned = {
      {"", R"("")"},
      {"plain /path", R"("plain /path")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80", "\"\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"a\xff"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xc3(", "\"\xEF\xBF\xBD(\""},
      {"\"\xe2\x82", "\"\\\"\xEF\xBF\xBD\""},
  };
  for (const auto& [in, want] : pinned) {
    EXPECT_EQ(Ours(in), want) << in;
    EXPECT_EQ(Library(in), want) << in;
  }
  std::vector<std::string> awkward = {
      "\xed\xa0\x80",         "\xf4\x90\x80\x80", "\xc0\xaf",
      "\xe0\x80\x80",         "\xf0\x80\x80\x80", "\xc2",
      "\xe2\x82\xac\xe2\x82", "\x80\x80",         "ok\xc3\xa9\xff\n\"\xf0\x9f\x98"};
  // Short random byte strings over the bytes that matter: escapes, UTF-8 leads and continuations.
  const std::string alphabet(
      "a\"\\\n\x01\x1f\x7f\x80\x8f\x9f\xa0\xbf\xc0\xc2\xdf\xe0\xed\xef\xf0\xf4\xf5\xff", 22);
  std::mt19937 rng(1234);
  for (int i = 0; i < 20000; ++i) {
    std::string s(rng() % 9, ' ');
    for (auto& c : s) c = alphabet[rng() % alphabet.size()];
    awkward.push_back(s);
  }
  for (const auto& s : awkward) {
    ASSERT_EQ(Ours(s), Library(s)) << testing::PrintToString(s);
    ASSERT_FALSE(nlohmann::json::parse(Ours(s), nullptr, false).is_discarded());
  }
}

TEST(JsonText, NodeMembersInTheirOrder) {
  engine::BackupNodeInfo n{"a\"b", "/x/a\"b", "folder", true, false, true, "contains"};
  EXPECT_EQ(n.ToJson(),
            R"({"name":"a\"b","path":"/x/a\"b","icon":"folder","checkable":true,"openable":false,)"
            R"("backuped":true,"state":"contains"})");
}

// Every folder, entry name and selection below: the state of a folder's entry must be the state
// of its path on its own, whatever quirk of path containment the names hit.
TEST(FolderStatesTest, AgreeWithEachPathOnItsOwn) {
  const std::vector<std::string> folders = {"/",    "/a/",  "/a/b/",  "/a//b/",  "/a/./b/", "/x../",
                                            "//x/", "rel/", "vm:/a/", "/a/b../", "/a/b/c/"};
  const std::vector<std::string> names = {"b", "c", "x..", "...", "?", "b c", "\xc3\xa9", "bb", "a", "y"};
  const std::vector<std::string> containers = {
      "/",       "/a",      "/a/",     "/a/b",  "/a/b/c",   "/a/b/x..", "/a/b/x../y", "/a/bb",
      "a/b",     "vm:/a/b", "//?/a/b", "",      "/x..",     "/x../b",   "/a/./b/c",   "/a/b/c/..",
      "/a/b/..", "/a//b/b", "/a/b/b/", "//x/y", "/a/b../c", "/a/b../",  "rel",        "rel/b"};
  // Lists made of consecutive slices of the containers, so each shows up as include and exclude.
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> selections;
  for (std::size_t i = 0; i < containers.size(); ++i) {
    std::vector<std::string> inc, exc;
    for (std::size_t k = 0; k < 3; ++k) inc.push_back(containers[(i + k) % containers.size()]);
    for (std::size_t k = 3; k < 5; ++k) exc.push_back(containers[(i + k) % containers.size()]);
    selections.emplace_back(inc, exc);
    selections.emplace_back(exc, inc);
  }
  for (const auto& [inc, exc] : selections) {
    config::JobConfig job;
    job.Files.Include = inc;
    job.Files.Exclude = exc;
    for (const auto& folder : folders) {
      web::FolderStates states(job, folder);
      for (const auto& name : names) {
        const std::string path = folder + name;
        ASSERT_EQ(states.State(path, name), web::SelectionState(job, path))
            << path << " includes " << testing::PrintToString(inc) << " excludes "
            << testing::PrintToString(exc);
      }
    }
  }
  // The table reaches every state.
  std::set<std::string> seen;
  for (const auto& [inc, exc] : selections) {
    config::JobConfig job;
    job.Files.Include = inc;
    job.Files.Exclude = exc;
    for (const auto& folder : folders)
      for (const auto& name : names) seen.insert(web::SelectionState(job, folder + name));
  }
  EXPECT_EQ(seen, (std::set<std::string>{"", "contains", "included", "excluded", "selected"}));
}

}  // namespace
}  // namespace webtest
