// Restore session exchanges and the restore stream.
#include <gtest/gtest.h>

#include "protocol/client.h"
#include "protocol/wire.h"
#include "fake_server.h"
#include "helpers.h"

namespace apitest {
namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; a failed read
// therefore adds a test failure and yields an empty string.
std::string ReadAll(util::ReadCloser& r) {
  auto s = transport::ReadAllAndClose(r);
  EXPECT_TRUE(s) << s.error().message();
  return s.value_or("");
}

// Builds the exact query text, with members in alphabetical order and the key in its escaped form,
// so a change of order or escaping fails the comparison. Here bid comes first, whereas the client
// calls take fid first: Restore2("42", "0", ...) matches Query("0", "42", ...).
std::string Query(const std::string& bid, const std::string& fid, const std::string& recursive) {
  return "bid=" + bid + "&depth=100&fid=" + fid + "&recursive=" + recursive + "&uid=" + kUid +
         "&vkey=" + kKeyEscaped;
}

TEST(ApiRestore, StartRestorationSendsTheBase64Path) {
  FakeServer srv([](const Req&) { return Reply{200, R"(["ok",null,{"restoration_id":"R7"}])"}; });
  util::ManualClock clock;
  auto c = MakeClient(srv.url(), clock);
  auto r = c->StartRestoration("/data/x");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, "ok");
  EXPECT_EQ(r->RestorationId, "R7");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/start_restoration");
  // The 7 bytes of "/data/x" become 12 base64 characters ending in "==", and form encoding turns
  // each "=" into "%3D".
  EXPECT_EQ(reqs[0].body, "b64path=L2RhdGEveA%3D%3D");
  EXPECT_EQ(reqs[0].Param("b64path"), "L2RhdGEveA==");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  // "b64path=" is 8 characters, the unpadded base64 10 and the two escaped signs 6, which makes
  // 24.
  EXPECT_EQ(reqs[0].Header("Content-Length"), "24");
  EXPECT_EQ(reqs[0].Header("Vserver-Vkey"), kKey);
  EXPECT_EQ(reqs[0].Header("Vserver-Uid"), kUid);
}

// A good answer is an array with a string first and an object holding a string restoration_id
// third; the second element may be null or a number. Anything else with status 200 is quoted back
// in the error, and text that is not JSON shows up there as "[]". For a 400 the error is the
// server's own message.
TEST(ApiRestore, StartRestorationAnswerShapes) {
  struct Case {
    Reply reply;
    std::string error;  // empty: success
  } cases[] = {
      {{200, R"(["ok",1,{"restoration_id":"R"}])"}, ""},
      {{200, R"(["ok"])"}, "unexpected /start_restoration answer: [\"ok\"]"},
      {{200, R"([1,null,{"restoration_id":"R"}])"},
       "unexpected /start_restoration answer: [1,null,{\"restoration_id\":\"R\"}]"},
      {{200, R"(["ok",null,{"restoration_id":3}])"},
       "unexpected /start_restoration answer: [\"ok\",null,{\"restoration_id\":3}]"},
      {{200, "not json"}, "unexpected /start_restoration answer: []"},
      {{400, R"({"code":400,"message":"chemin inconnu"})"}, "chemin inconnu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    FakeServer srv([&](const Req&) { return c.reply; });
    util::ManualClock clock;
    auto client = MakeClient(srv.url(), clock);
    auto r = client->StartRestoration("/a");
    ASSERT_EQ(r.has_value(), c.error.empty());
    if (!r) {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Covers decoding and failure of the stream. Restore2 makes a single attempt whatever the status,
// unlike Stop, which retries on 404 and 500.
TEST(ApiRestore, Restore2StreamsTheArchiveOnce) {
  const std::string archive(700000, 'a');
  struct Case {
    const char* name;
    Reply reply;
    bool recursive;
    std::string error;  // empty: the stream gives want
    std::string want;
  } cases[] = {
      {"plain", {200, archive, "application/octet-stream"}, false, "", archive},
      {"gzip decoded on the way",
       {200, Gzip(archive), "application/octet-stream", {{"Content-Encoding", "gzip"}}},
       true,
       "",
       archive},
      {"204 is an empty stream", {204, "", "application/octet-stream"}, false, "", ""},
      {"500 fails at once", {500, "boom", "text/plain"}, false, "/restore2 unexpected status 500: boom", ""},
      {"404 fails at once", {404, "gone", "text/plain"}, false, "/restore2 unexpected status 404: gone", ""},
      {"403", {403, "no", "text/plain"}, false, transport::kAuthRejectedText, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer srv([&](const Req&) { return c.reply; });
    util::ManualClock clock;
    auto client = MakeClient(srv.url(), clock);
    auto r = client->Restore2("42", "0", c.recursive);
    // The requests are checked before the result, so the failing cases also prove that exactly one
    // well-formed request went out.
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/restore2?" + Query("0", "42", c.recursive ? "1" : "0"));
    EXPECT_EQ(reqs[0].Header("Vserver-Vkey"), kKey);
    EXPECT_EQ(reqs[0].Header("Vserver-Uid"), kUid);
    // An empty list means that no retry wait was even asked for.
    EXPECT_TRUE(clock.Sleeps().empty());
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(ReadAll(**r), c.want);
  }
}

TEST(ApiRestore, Restore2StreamCanBeClosedEarly) {
  // At 8 MiB against a 1000-byte read, nearly the whole body is still outstanding when Close is
  // called.
  const std::string archive(8 << 20, 'z');
  FakeServer srv([&](const Req&) { return Reply{200, archive, "application/octet-stream"}; });
  util::ManualClock clock;
  auto client = MakeClient(srv.url(), clock);
  auto r = client->Restore2("1", "0", false);
  ASSERT_TRUE(r);
  char buf[1000];
  auto n = (*r)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_GT(*n, 0u);
  EXPECT_TRUE((*r)->Close());
  // A read after Close must give an error, not a count of zero that could pass for the end of the
  // archive.
  EXPECT_FALSE((*r)->Read(buf, sizeof buf));
}

TEST(ApiRestore, Restore2TransportErrorIsLogged) {
  util::ManualClock clock;
  // Nothing listens on this port, so the connection itself fails and no HTTP status is involved.
  protocol::Client c("http://127.0.0.1:" + std::to_string(testsupport::RefusedPort()), kUid, kKey,
                std::make_shared<transport::HttpClient>(), {&clock});
  LogCapture log;
  auto r = c.Restore2("1", "0", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(log.Contains("download Stream error Get \"")) << log.Text();
  EXPECT_TRUE(clock.Sleeps().empty());
}

TEST(ApiRestore, StopRestorationClosesTheSession) {
  // The mixed element types and the surplus fourth element must not make the call fail.
  FakeServer srv([](const Req&) { return Reply{200, R"(["a",2,{"b":1},"dropped"])"}; });
  util::ManualClock clock;
  auto c = MakeClient(srv.url(), clock);
  auto r = c->StopRestoration("R7");
  ASSERT_TRUE(r) << r.error().message();
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/stop_restoration");
  EXPECT_EQ(reqs[0].body, "restoration_id=R7");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].Header("Vserver-Vkey"), kKey);
  EXPECT_EQ(reqs[0].Header("Vserver-Uid"), kUid);
}

// Restore hands over the gzip bytes just as the server sent them, where Restore2 decodes them on
// the way. Callers of Restore therefore have to decompress the stream themselves.
TEST(ApiRestore, RestoreReturnsTheBodyUndecoded) {
  const std::string gz = Gzip("tar bytes");
  struct Case {
    Reply reply;
    std::string error;
  } cases[] = {{{200, gz, "application/octet-stream", {{"Content-Encoding", "gzip"}}}, ""},
               {{500, "boom", "text/plain"}, "unknown error, status code: 500"}};
  for (const auto& c : cases) {
    FakeServer srv([&](const Req&) { return c.reply; });
    util::ManualClock clock;
    auto client = MakeClient(srv.url(), clock);
    auto r = client->Restore("42", "7", true);
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 1u);  // never retried
    EXPECT_EQ(reqs[0].target, "/tarmrestore?" + Query("7", "42", "1"));
    EXPECT_EQ(reqs[0].Header("Accept-Encoding"), "gzip");
    // For this request the credentials travel in the query alone; the check ignores
    // capitalisation, so no spelling of the headers gets through.
    EXPECT_FALSE(reqs[0].HasHeader("Vserver-Vkey"));
    EXPECT_FALSE(reqs[0].HasHeader("Vserver-Uid"));
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r);
    // Compared with the compressed bytes, not with "tar bytes": decoding along the way would fail
    // here.
    EXPECT_EQ(ReadAll(**r), gz);
  }
}

}  // namespace
}  // namespace apitest
