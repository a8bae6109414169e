// Transport, retry policy, answer handling, request log line, key masking, bandwidth limits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "protocol/client.h"
#include "transport/throttle.h"
#include "protocol/wire.h"
#include "transport/text.h"
#include "compression/io.h"
#include "fake_server.h"
#include "helpers.h"

namespace apitest {
namespace {

using namespace std::chrono_literals;

// Builds the list in the clock's own duration type, so it compares directly with
// ManualClock::Sleeps.
std::vector<util::Clock::duration> Seconds(std::initializer_list<int> s) {
  std::vector<util::Clock::duration> out;
  for (int v : s) out.push_back(std::chrono::seconds(v));
  return out;
}

// The first attempt plus one after each of the ten waits makes 11 requests. The waits add up to
// 6291 seconds, nearly an hour and three quarters, which is why they go to the manual clock.
TEST(ApiRetry, FollowsTheScheduleThenFails) {
  FakeServer srv([](const Req&) { return Reply{500, R"({"message":"down"})"}; });
  util::ManualClock clock;
  auto c = MakeClient(srv.url(), clock);
  auto st = c->Stop("b1");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("500"), std::string::npos) << st.error().message();
  EXPECT_EQ(srv.RequestsTo("/stop").size(), 11u);
  EXPECT_EQ(clock.Sleeps(), Seconds({0, 1, 5, 15, 30, 60, 180, 600, 1800, 3600}));
}

TEST(ApiRetry, RecoversAfterA404WithAZeroWait) {
  std::atomic<int> n{0};
  FakeServer srv([&](const Req& r) {
    // The path is tested first, so n++ runs only for /stop and the client's /init probe cannot use
    // up the 404.
    return r.path == "/stop" && n++ == 0 ? Reply{404, "missing"} : Reply{200, "{}"};
  });
  util::ManualClock clock;
  auto c = MakeClient(srv.url(), clock);
  ASSERT_TRUE(c->Stop("b1"));
  EXPECT_EQ(clock.Sleeps(), Seconds({0}));
  // Each attempt carries the whole form again.
  auto reqs = srv.RequestsTo("/stop");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, reqs[1].body);
  EXPECT_FALSE(reqs[1].body.empty());
}

TEST(ApiRetry, TransportErrorsAreRetried) {
  util::ManualClock clock;
  auto c = MakeClient("http://127.0.0.1:" + std::to_string(testsupport::RefusedPort()), clock);
  auto st = c->Stop("b1");
  ASSERT_FALSE(st);
  // The same ten waits as for a 500 answer. The total also shows that creating a client against a
  // dead port adds no waits of its own.
  EXPECT_EQ(clock.Sleeps().size(), 10u);
  EXPECT_NE(st.error().message().find("Post \"http://127.0.0.1:"), std::string::npos) << st.error().message();
}

TEST(ApiRetry, TheSmallFileArchiveIsSentAgainWhole) {
  // Binary bytes, zeros included: each attempt must carry the archive byte for byte.
  std::string archive("ustar\0\x01\xff archive", 17);
  // The explicit length of 17 takes in the embedded zero and the literal's own terminator. The
  // loop brings the archive to 1017 bytes and, as 7 is odd, runs through all 256 byte values.
  for (int i = 0; i < 1000; ++i) archive += static_cast<char>(i * 7);
  struct Case {
    const char* name;
    std::vector<int> statuses;  // of the attempts before the one that succeeds
    std::vector<util::Clock::duration> sleeps;
  } cases[] = {
      {"one 404", {404}, Seconds({0})},
      {"a server restarting", {502, 503, 500}, Seconds({0, 1, 5})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::size_t> n{0};
    FakeServer srv([&](const Req& r) {
      if (r.path != "/mfull/lz4") return Reply{200, "{}"};
      // i numbers the attempts from 0: the listed statuses are used up in order, then the success
      // follows. With {502, 503, 500} the fourth attempt succeeds, after waits of 0, 1 and 5
      // seconds.
      std::size_t i = n++;
      return i < c.statuses.size() ? Reply{c.statuses[i], "{}"} : Reply{200, R"([["ok"],["/a"]])"};
    });
    util::ManualClock clock;
    auto client = MakeClient(srv.url(), clock);
    auto r = client->MFull("b1", std::make_shared<const std::string>(archive));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Statuses, (std::vector<std::string>{"ok"}));
    EXPECT_EQ(r->Paths, (std::vector<std::string>{"/a"}));
    auto reqs = srv.RequestsTo("/mfull/lz4");
    ASSERT_EQ(reqs.size(), c.statuses.size() + 1);
    for (const auto& q : reqs) {
      // std::string comparison covers the full length, so a body cut at a zero byte would be
      // noticed.
      EXPECT_EQ(q.body, archive);
      EXPECT_EQ(q.Header("Content-Length"), std::to_string(archive.size()));
    }
    EXPECT_EQ(clock.Sleeps(), c.sleeps);
  }
}

TEST(ApiRetry, AnUnsendableHeaderFailsAtOnce) {
  FakeServer srv;
  util::ManualClock clock;
  auto c = MakeClient(srv.url(), clock);
  // The line break in the metadata cannot be part of a header value. Sending it again could not
  // help, so the call has to fail without a request or a retry wait.
  auto r = c->BigFullPost("b1", "/a", "{}\r\nInjected: 1", "", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "net/http: invalid header field value for \"Vserver-Meta\"");
  EXPECT_TRUE(srv.Requests().empty());
  EXPECT_TRUE(clock.Sleeps().empty());
}

// Separates final answers from retried ones. Statuses 400, 403 and 418 fail at once, while a 2xx
// answer succeeds even if its body cannot be decoded; the bad body is merely logged.
TEST(ApiAnswers, StatusAndDecodingRules) {
  struct Case {
    const char* name;
    Reply reply;
    bool ok;
    std::string error_prefix;  // for failures: the start of the error text ("{url}" stands for the URL)
    bool logs_decode_failure;
  } cases[] = {
      {"403 is an authentication failure", {403, "nope"}, false, transport::kAuthRejectedText, false},
      {"4xx gives the message",
       {400, R"({"code":400,"message":"bid inconnu"})"},
       false,
       "bid inconnu",
       false},
      {"4xx without JSON", {418, "teapot"}, false, "unknown error, {url} status code: 418 , ", false},
      {"2xx not JSON", {200, "<html>"}, true, "", true},
      {"2xx empty", {200, ""}, true, "", true},
      {"2xx JSON", {200, R"({"ok":1})"}, true, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer srv([&](const Req&) { return c.reply; });
    util::ManualClock clock;
    auto client = MakeClient(srv.url(), clock);
    // Capturing starts after MakeClient because the /init probe gets the same answer and could log
    // a decoding failure of its own.
    LogCapture log;
    auto st = client->Stop("b1");
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      // The port is known only at run time, so the placeholder is filled in here. Just the start
      // of the message is compared, which leaves the text after it free.
      std::string want = std::regex_replace(c.error_prefix, std::regex(R"(\{url\})"), srv.url() + "/stop");
      EXPECT_EQ(st.error().message().substr(0, want.size()), want) << st.error().message();
    }
    EXPECT_EQ(log.Contains("Failed to decode response body"), c.logs_decode_failure);
    EXPECT_EQ(srv.RequestsTo("/stop").size(), 1u);  // none of these is retried
    EXPECT_TRUE(clock.Sleeps().empty());
  }
}

TEST(ApiAnswers, AuthenticationRejectionIsLogged) {
  FakeServer srv([](const Req&) { return Reply{403, "bad \"key\""}; });
  util::ManualClock clock;
  auto c = MakeClient(srv.url(), clock);
  LogCapture log;
  EXPECT_FALSE(c->Stop("b1"));
  // The body is logged as a quoted string, so its inner quotes appear escaped.
  EXPECT_TRUE(log.Contains(srv.url() + "/stop authentication rejected (HTTP 403, body: \"bad \\\"key\\\"\")"))
      << log.Text();
}

// A missing scheme is a configuration error, not a transport error: the message names the setting
// and the URL, and the retry schedule is never entered.
TEST(ApiUrls, AServerWithoutSchemeFailsBeforeSending) {
  util::ManualClock clock;
  auto c = MakeClient("127.0.0.1:1", clock);
  auto st = c->Stop("b1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "URL du serveur invalide : params.server manquant ou sans préfixe http(s):// (URL "
            "\"127.0.0.1:1/stop\")");
  EXPECT_TRUE(clock.Sleeps().empty());
}

TEST(ApiUrls, InitAnswerMovesTheBaseUrl) {
  // Declared outside the loop because the first case needs its URL; its request list therefore
  // grows across cases, and the loop compares counts before and after.
  FakeServer next;
  struct Case {
    std::string init_body;
    bool moves;
  } cases[] = {{R"({"newUrl":")" + next.url() + R"("})", true},
               {R"({"newUrl":""})", false},
               {"not json", false},
               {R"({"newUrl":5})", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.init_body);
    FakeServer first([&](const Req&) { return Reply{200, c.init_body}; });
    util::ManualClock clock;
    auto client = MakeClient(first.url(), clock);
    // The base URL has already moved when MakeClient returns. An empty, non-string or undecodable
    // newUrl leaves the configured server in place.
    EXPECT_EQ(client->BaseURL, c.moves ? next.url() : first.url());
    size_t before = next.RequestsTo("/stop").size();
    ASSERT_TRUE(client->Stop("b1"));
    EXPECT_EQ(next.RequestsTo("/stop").size() - before, c.moves ? 1u : 0u);
    EXPECT_EQ(first.RequestsTo("/stop").size(), c.moves ? 0u : 1u);
  }
}

TEST(ApiTransport, ConnectionsAreReusedAcrossRequestsAndThreads) {
  FakeServer srv;
  util::ManualClock clock;
  auto c = MakeClient(srv.url(), clock);
  ASSERT_TRUE(c->Stop("1"));
  ASSERT_TRUE(c->Stop("2"));
  // An ASSERT inside the lambda ends only the lambda. Joining at once keeps the requests
  // sequential, so the connection is idle again before the next step.
  std::thread([&] { ASSERT_TRUE(c->Stop("3")); }).join();
  auto reqs = srv.RequestsTo("/stop");
  ASSERT_EQ(reqs.size(), 3u);
  // An equal client port means the same TCP connection was used, here even from another thread.
  EXPECT_EQ(reqs[0].remote_port, reqs[1].remote_port);
  EXPECT_EQ(reqs[1].remote_port, reqs[2].remote_port);
  // Closing drops the idle connection: the next request opens a new one.
  c->Close();
  ASSERT_TRUE(c->Stop("4"));
  EXPECT_NE(srv.RequestsTo("/stop").back().remote_port, reqs[0].remote_port);
}

// The server waits 1500 ms before answering while the client allows 200 ms for the headers. The
// delay applies to every path, so NewClient must still return a usable client when its probe is
// just as slow.
TEST(ApiTransport, ResponseHeadersHaveATimeLimit) {
  FakeServer srv([](const Req&) { return Reply{200, "late", "text/plain", {}, 1500ms}; });
  util::ManualClock clock;
  protocol::ClientOptions o;
  o.Clock = &clock;
  o.ResponseHeaderTimeout = 200ms;
  auto c = protocol::NewClient(Job(srv.url()), o);
  auto r = c->Restore("1", "0", false);  // one attempt
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("timeout awaiting response headers"), std::string::npos)
      << r.error().message();
}

TEST(ApiLogging, OneLinePerRequestButNotForProgress) {
  FakeServer srv([](const Req& r) { return Reply{200, r.path == "/meta" ? "[1]" : "{}"}; });
  util::ManualClock clock;
  auto c = MakeClient(srv.url(), clock);
  LogCapture log;
  ASSERT_TRUE(c->Meta("b1", {{"File", "/a", "{}", "ff"}}));
  ASSERT_TRUE(c->UpdateBackup(kKey, kUid, "b1", 50, 1, 2));
  std::string text = log.Text();
  // Duration and rates vary from run to run, so the pattern fixes only their form. The upload rate
  // must be a number, whereas the download rate may be "-".
  std::regex line(
      R"(POST http://127\.0\.0\.1:\d+/meta 200 [0-9.]+(ns|µs|ms|s) up:\d+\.\d\d MB/s down:(-|\d+\.\d\d MB/s)\n)");
  EXPECT_TRUE(std::regex_search(text, line)) << text;
  EXPECT_EQ(text.find("/update_backup 200"), std::string::npos) << text;
  EXPECT_NE(text.find("Start Request POST " + srv.url() + "/meta map["), std::string::npos) << text;
}

// Drives the key through several routes into the log: request headers, query, form, answers that
// echo it, and transport errors that quote the URL. The capture is opened before the client is
// created, so the client's setup is covered too.
TEST(ApiLogging, TheClientKeyNeverAppearsInTheLog) {
  // The server echoes whatever it can: key headers, query and form members.
  auto echo = [](const Req& r) {
    // Takes the key from wherever the request carried it; each path below then returns it through
    // a different kind of answer, such as a rejection, an error message or undecodable text.
    std::string key = r.Header("Vserver-Vkey") + r.Param("vkey");
    if (r.path == "/stop") return Reply{403, "key=" + key};
    if (r.path == "/stat") return Reply{400, R"({"message":"bad key )" + key + R"("})"};
    if (r.path == "/start2") return Reply{200, "not json " + key};
    if (r.path == "/restore2") return Reply{500, "boom " + key};
    return Reply{200, "[]"};
  };
  FakeServer srv(echo);
  util::ManualClock clock;
  LogCapture log;
  auto c = MakeClient(srv.url(), clock);
  (void)c->Meta("b1", {});
  (void)c->Stop("b1");
  (void)c->Stat({{"NewFiles", "1"}}, "b1");
  config::Config cfg;
  (void)c->Start(cfg, Job(srv.url()));
  auto r2 = c->Restore2("1", "0", true);
  // Returned errors are logged here as a caller would do, because their text must already be
  // masked.
  if (!r2) logging::Error(r2.error());
  auto r = c->Restore("1", "0", true);
  if (r) (void)(*r)->Close();
  // Transport failures name the URL, which carries the key in its query.
  protocol::Client refused("http://127.0.0.1:" + std::to_string(testsupport::RefusedPort()), kUid, kKey,
                      std::make_shared<transport::HttpClient>(), {&clock});
  auto r3 = refused.Restore2("1", "0", false);
  ASSERT_FALSE(r3);
  logging::Error(r3.error());
  protocol::Client bad_url("ftp://h", kUid, kKey, std::make_shared<transport::HttpClient>(), {&clock});
  (void)bad_url.Restore("1", "0", false);
  std::string text = log.Text();
  // Both spellings must be absent. The two checks for the mask after them keep the test from
  // passing on a log that never mentioned the key at all.
  EXPECT_EQ(text.find(kKey), std::string::npos) << text;
  EXPECT_EQ(text.find(kKeyEscaped), std::string::npos) << text;
  EXPECT_NE(text.find(std::string("vkey=") + transport::kSecretMask), std::string::npos) << text;
  EXPECT_NE(text.find(std::string("Vserver-Vkey:[") + transport::kSecretMask + "]"), std::string::npos) << text;
}

TEST(ApiWire, TextsAsTheLogsPrintThem) {
  EXPECT_EQ(transport::FormatDuration(250ms), "250ms");
  EXPECT_EQ(transport::FormatDuration(1234500us), "1.2345s");
  EXPECT_EQ(transport::FormatDuration(90s), "1m30s");
  EXPECT_EQ(transport::FormatDuration(3661s), "1h1m1s");
  EXPECT_EQ(transport::FormatDuration(1500ns), "1.5µs");
  // 1048576 bytes in half a second print as 2.00, so one MB here is 2^20 bytes. A negative size or
  // a zero duration gives "-" instead of a meaningless rate.
  EXPECT_EQ(transport::FormatRate(1048576, 0.5), "2.00 MB/s");
  EXPECT_EQ(transport::FormatRate(-1, 1), "-");
  EXPECT_EQ(transport::FormatRate(10, 0), "-");
  EXPECT_EQ(transport::Quote("a\"b\\c\n\x01é"), "\"a\\\"b\\\\c\\n\\x01é\"");
  // Members are sorted by byte value, which puts "Z" before "bid", and a space becomes "+".
  EXPECT_EQ(protocol::EncodeForm({{"vkey", "a b"}, {"bid", "1"}, {"Z", "&="}}), "Z=%26%3D&bid=1&vkey=a+b");
  EXPECT_EQ(transport::MaskURL("http://h/r?bid=1&vkey=abc&uid=2"),
            std::string("http://h/r?bid=1&vkey=") + transport::kSecretMask + "&uid=2");
  // In a text the value ends where the URL does.
  EXPECT_EQ(transport::MaskURL("Get \"http://h/r?vkey=a%2Fb\": refused; http://g/?VKEY=c#f"),
            std::string("Get \"http://h/r?vkey=") + transport::kSecretMask +
                "\": refused; http://g/?VKEY=" + transport::kSecretMask + "#f");
  EXPECT_EQ(transport::CanonicalHeaderKey("vserver-seg-start"), "Vserver-Seg-Start");
  // Text after the first JSON value is ignored here, whereas DecodeEntryMeta reports it as an
  // error.
  auto j = protocol::DecodeJSON(R"({"a":1} trailing)");
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["a"], 1);
  EXPECT_EQ(protocol::DecodeJSON("  ").error().message(), "EOF");
}

// The expected sizes fit a tenth of the limit, raised to at least 16384, cut to 1048576 and never
// above the limit itself. So 50000 gives 5000, raised to 16384; 200000 gives 20000; 10000 stays at
// 10000.
TEST(ApiBandwidth, BucketSizes) {
  struct Case {
    std::int64_t limit, burst;
  } cases[] = {{50000, 16384}, {200000, 20000}, {20000000, 1048576}, {10000, 10000}, {1048576, 104857}};
  for (const auto& c : cases) {
    auto l = transport::newBandwidthLimiter(0, c.limit);
    ASSERT_TRUE(l) << c.limit;
    ASSERT_TRUE(l->write);
    EXPECT_FALSE(l->read);
    EXPECT_EQ(l->write->Burst(), c.burst) << c.limit;
    EXPECT_EQ(l->write->Rate(), c.limit);
  }
  // Zero and negative both mean unlimited. With no limit in either direction there is no limiter
  // at all, so callers must expect null.
  EXPECT_EQ(transport::newBandwidthLimiter(0, 0), nullptr);
  EXPECT_EQ(transport::newBandwidthLimiter(-5, -1), nullptr);
  auto recv_only = transport::newBandwidthLimiter(50000, 0);
  ASSERT_TRUE(recv_only);
  EXPECT_FALSE(recv_only->write);
  EXPECT_EQ(recv_only->read->Burst(), 16384);
}

// Measures real time, as the manual clock passed to the client takes only the retry waits and not
// the throttling.
double SecondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Sha is a fixed label, not a digest of the bytes; End equals the size so that the chunk's range
// agrees with its data.
chunker::Chunk BigChunk(std::size_t size) {
  chunker::Chunk ch;
  ch.Sha = "aa";
  ch.End = static_cast<std::int64_t>(size);
  ch.Bytes.assign(size, 'x');
  return ch;
}

const Reply kSegmentOk{200, R"({"status":"ok"})"};

// 4 MiB at 1 MiB/s needs about 4 seconds, less the tenth of a second that the initial burst of
// 104857 bytes saves. The bound of 3 seconds leaves room for timing noise.
TEST(ApiBandwidth, SendLimitHoldsForOneUpload) {
  FakeServer srv([](const Req&) { return kSegmentOk; });
  util::ManualClock clock;
  auto c = MakeClient(srv.url(), clock, 0, 1048576);
  auto t0 = std::chrono::steady_clock::now();
  auto sent = c->BigFullSegBuffer(BigChunk(4 << 20), "ff", "fid", "b1");
  double secs = SecondsSince(t0);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, 4 << 20);
  ASSERT_EQ(srv.RequestsTo("/bigfull/segment").size(), 1u);
  EXPECT_EQ(srv.RequestsTo("/bigfull/segment")[0].body.size(), 4u << 20);
  EXPECT_GE(secs, 3.0);
}

// Two uploads of 2 MiB share one client. If each had its own allowance they would end together
// after about 2 seconds, so the 3-second bound shows that the limit is shared.
TEST(ApiBandwidth, SendLimitHoldsForTheClientAsAWhole) {
  FakeServer srv([](const Req&) { return kSegmentOk; });
  util::ManualClock clock;
  auto c = MakeClient(srv.url(), clock, 0, 1048576);
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ths;
  for (int i = 0; i < 2; ++i)
    ths.emplace_back([&] { EXPECT_TRUE(c->BigFullSegBuffer(BigChunk(2 << 20), "ff", "f", "b")); });
  for (auto& t : ths) t.join();
  EXPECT_GE(SecondsSince(t0), 3.0);
  EXPECT_EQ(srv.RequestsTo("/bigfull/segment").size(), 2u);
}

TEST(ApiBandwidth, ReceiveLimitHolds) {
  const std::string payload(4 << 20, 'y');
  FakeServer srv([&](const Req&) { return Reply{200, payload, "application/octet-stream"}; });
  util::ManualClock clock;
  auto c = MakeClient(srv.url(), clock, 1048576, 0);
  auto t0 = std::chrono::steady_clock::now();
  auto body = c->Restore("1", "0", false);
  ASSERT_TRUE(body) << body.error().message();
  // Restore returns a stream, so the measured time has to run until the body has been read to its
  // end.
  auto got = transport::ReadAllAndClose(**body);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), payload.size());
  EXPECT_GE(SecondsSince(t0), 3.0);
}

}  // namespace
}  // namespace apitest
