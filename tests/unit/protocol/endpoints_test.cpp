// Backup session, catalog, liveness and registration exchanges as the server sees them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>

#include "protocol/client.h"
#include "protocol/names.h"
#include "protocol/wire.h"
#include "transport/text.h"
#include "compression/io.h"
#include "fake_server.h"
#include "helpers.h"

namespace apitest {
namespace {

using namespace std::chrono_literals;

// Taken from the client's own constant, so the expected headers follow a version change.
const std::string kVersion = protocol::kClientVersion;

// Canned answers by path.
Reply Answer(const Req& r) {
  if (r.path == "/start2") return {200, R"({"bid":"B1"})"};
  // Only the first element is a usable entry. The object and the bare text check that the client
  // skips elements it cannot read without failing the call.
  if (r.path == "/meta") return {200, R"([["ok","full","","/home/a.txt"],{"sent":true},"x"])"};
  if (r.path == "/mfull/lz4") return {200, R"([["ok","ko: bad"],["/a","/b"]])"};
  if (r.path == "/bigfull") return {200, R"({"fid":"F1","segments":[{"res":"missing","sha":"aa"}]})"};
  if (r.path == "/bigfull/segment") return {200, R"({"status":"ok"})"};
  if (r.path == "/deleted") return {200, R"({"deleted":2})"};
  if (r.path == "/register") return {200, R"(["ok",{"uid":"U2","crt":"K2"}])"};
  return {200, "{}"};
}

// What one request must look like. The headers and params listed are the least it must hold, and
// extra ones go unnoticed unless absent_headers names them. A body of nullopt is not compared,
// while an empty string demands an empty body.
struct Expect {
  std::string method, path;
  std::map<std::string, std::string> headers;  // exact names and values
  std::vector<std::string> absent_headers;     // in any capitalisation
  std::optional<std::string> body;
  std::map<std::string, std::string> params;
};

struct OpCase {
  const char* name;
  // The server address is passed in because Register takes it as an argument; the other calls use
  // the one their client was built with.
  std::function<void(protocol::Client&, const std::string& server)> call;  // also checks the result
  Expect want;
};

// Headers carry the key as it is. The form bodies spelt out below need kKeyEscaped instead.
std::map<std::string, std::string> Creds() { return {{"Vserver-Vkey", kKey}, {"Vserver-Uid", kUid}}; }

std::map<std::string, std::string> With(std::map<std::string, std::string> base,
                                        std::map<std::string, std::string> more) {
  // insert keeps what is already there, so on a duplicate name the value in base wins.
  base.insert(more.begin(), more.end());
  return base;
}

// Encodes with the client's own function, so a body built here cannot reveal a fault in the
// escaping. The Stat and Stop cases write their bodies out by hand and do cover it.
std::string FormOf(protocol::FormValues v) { return protocol::EncodeForm(v); }

// Makes each client call once against a server that records requests, then compares the one
// request received with the table. The lambdas check the decoded result, the loop at the end
// checks the request.
TEST(ApiEndpoints, RequestsAsTheServerSeesThem) {
  // Handed to the calls as finished text. /meta carries it as a string inside the JSON, so its
  // quotes arrive escaped, while /bigfull carries it unchanged in a header.
  const std::string meta_json = R"({"mode":420,"size":3})";
  const std::string update_body =
      FormOf({{"bid", "B1"},
              {"data", R"({"percentage":50,"progressCount":3,"progressSize":1000})"},
              {"uid", kUid},
              {"vkey", kKey}});
  config::Config cfg;
  cfg.Jobs["backup1"] = Job("https://h:443");
  // The masking is done on a copy: the call gets cfg with the real key, and the form must hold the
  // text of the masked copy.
  config::Config sent = cfg;
  sent.Jobs["backup1"].Params.Clientkey = "********";
  const std::string conf = sent.AsString();

  OpCase cases[] = {
      {"Start",
       [&](protocol::Client& c, const std::string&) {
         auto bid = c.Start(cfg, cfg.Jobs["backup1"]);
         ASSERT_TRUE(bid);
         EXPECT_EQ(*bid, "B1");
       },
       {"POST",
        "/start2",
        With(Creds(), {{"Vserver-Version", kVersion}, {"Content-Type", "application/x-www-form-urlencoded"}}),
        {},
        FormOf({{"conf", conf}, {"tz_dec", "0"}}),
        {{"conf", conf}, {"tz_dec", "0"}}}},
      {"UpdateBackup",
       [](protocol::Client& c, const std::string&) { EXPECT_TRUE(c.UpdateBackup(kKey, kUid, "B1", 50, 3, 1000)); },
       {"POST",
        "/update_backup",
        With(Creds(), {{"Vserver-Bid", "B1"},
                       {"Accept", "application/json"},
                       {"Content-Type", "application/x-www-form-urlencoded"},
                       {"Content-Length", std::to_string(update_body.size())}}),
        {},
        update_body,
        {}}},
      {"Meta",
       [&](protocol::Client& c, const std::string&) {
         auto r = c.Meta("B1", {{"File", "/home/a.txt", meta_json, "ab12"}});
         ASSERT_TRUE(r);
         ASSERT_EQ(r->size(), 1u);  // the elements that name no entry are left out
         EXPECT_EQ((*r)[0].Path, "/home/a.txt");
         EXPECT_TRUE((*r)[0].WantsContent());
       },
       {"POST",
        "/meta",
        With(Creds(), {{"Vserver-Bid", "B1"}}),
        {"Content-Type", "Vserver-Version"},
        R"([{"type":"File","path":"/home/a.txt","meta":"{\"mode\":420,\"size\":3}","sha":"ab12"}])",
        {}}},
      {"MFull",
       [](protocol::Client& c, const std::string&) {
         auto r = c.MFull("B1", std::make_shared<const std::string>("lz4-archive"));
         ASSERT_TRUE(r);
         // The answer is two arrays, statuses first and paths second. A "ko" status for one entry
         // is handed back as data and does not fail the call.
         EXPECT_EQ(r->Statuses, (std::vector<std::string>{"ok", "ko: bad"}));
         EXPECT_EQ(r->Paths, (std::vector<std::string>{"/a", "/b"}));
       },
       {"PUT",
        "/mfull/lz4",
        With(Creds(), {{"Vserver-Bid", "B1"}, {"Vserver-Compress", "lz4"}, {"Content-Length", "11"}}),
        {"Content-Type"},
        "lz4-archive",
        {}}},
      {"BigFullPost",
       [&](protocol::Client& c, const std::string&) {
         chunker::Chunk ch;
         ch.Start = 0;
         ch.End = 10;
         ch.Sha = "aa";
         // The content must not travel with this request: the expected body lists only start, end
         // and sha for the chunk.
         ch.Bytes = "ignored";
         auto r = c.BigFullPost("B1", "/home/a.txt", meta_json, "ff00", {ch});
         ASSERT_TRUE(r);
         EXPECT_EQ(r->Fid, "F1");
         ASSERT_EQ(r->Segments.size(), 1u);
         EXPECT_EQ(r->Segments[0].Res, "missing");
         EXPECT_EQ(r->Segments[0].Sha, "aa");
       },
       {"POST",
        "/bigfull",
        With(Creds(), {{"Vserver-Bid", "B1"},
                       {"Vserver-Type", "File"},
                       {"Vserver-Path", "L2hvbWUvYS50eHQ="},
                       {"Vserver-Meta", meta_json},
                       {"Vserver-Sha", "ff00"},
                       {"Content-Type", "application/json"}}),
        {},
        R"({"base_sha":"ff00","shas":[{"start":0,"end":10,"sha":"aa"}]})",
        {}}},
      {"BigFullSegBuffer",
       [](protocol::Client& c, const std::string&) {
         chunker::Chunk ch;
         // The size header is End minus Start, 150 - 100 = 50, and not the length of Bytes.
         ch.Start = 100;
         ch.End = 150;
         ch.Sha = "5e9";
         ch.Bytes = "lz4-frame";
         auto n = c.BigFullSegBuffer(ch, "ff00", "F1", "B1");
         ASSERT_TRUE(n);
         // The result is the number of bytes sent, the 9 of "lz4-frame", and not the 50 that the
         // segment spans.
         EXPECT_EQ(*n, 9);
       },
       {"PUT",
        "/bigfull/segment",
        With(Creds(), {{"Vserver-Bid", "B1"},
                       {"Vserver-Fid", "F1"},
                       {"Vserver-Compress", "1"},
                       {"Vserver-File-Sha", "ff00"},
                       {"Vserver-Seg-Sha", "5e9"},
                       {"Vserver-Seg-Start", "100"},
                       {"Vserver-Seg-Size", "50"},
                       {"Content-Type", "application/binary"}}),
        {},
        "lz4-frame",
        {}}},
      {"Deleted",
       [](protocol::Client& c, const std::string&) {
         EXPECT_TRUE(c.Deleted("B1", {{"7"}, {"9"}}));
       },
       {"POST",
        "/deleted",
        With(Creds(), {{"Vserver-Bid", "B1"}}),
        {"Content-Type"},
        R"([{"fid":"7"},{"fid":"9"}])",
        {}}},
      {"Stat",
       [](protocol::Client& c, const std::string&) {
         // The statistics are given as TimeBackup, NewFiles but must arrive sorted by name. The
         // credentials and the bid go into the form here, so the matching headers must be absent.
         EXPECT_TRUE(c.Stat({{"TimeBackup", "12"}, {"NewFiles", "3"}}, "B1"));
       },
       {"POST",
        "/stat",
        {{"Content-Type", "application/x-www-form-urlencoded"}},
        {"Vserver-Vkey", "Vserver-Uid", "Vserver-Bid"},
        std::string("NewFiles=3&TimeBackup=12&bid=B1&tz_dec=0&uid=") + kUid + "&vkey=" + kKeyEscaped,
        {}}},
      {"Stop",
       [](protocol::Client& c, const std::string&) { EXPECT_TRUE(c.Stop("B1")); },
       {"POST",
        "/stop",
        {{"Content-Type", "application/x-www-form-urlencoded"}},
        {"Vserver-Vkey"},
        std::string("bid=B1&uid=") + kUid + "&vkey=" + kKeyEscaped,
        {}}},
      {"Synchro",
       [](protocol::Client& c, const std::string&) {
         std::string out;
         compression::StringWriter w(&out);
         (void)c.Synchro(w);  // the answer is not gzip here; the request is what counts
       },
       {"GET", "/dbm", With(Creds(), {{"Accept-Encoding", "gzip"}}), {"Vserver-Bid"}, "", {}}},
      {"Alive",
       [](protocol::Client& c, const std::string&) { EXPECT_TRUE(c.Alive()); },
       {"GET", "/alive", With(Creds(), {{"Vserver-Version", kVersion}}), {}, "", {}}},
      {"AliveStopped",
       [](protocol::Client& c, const std::string&) { EXPECT_TRUE(c.AliveStopped()); },
       {"GET", "/alive", With(Creds(), {{"Vserver-Version", kVersion}}), {}, "", {{"action", "stopped"}}}},
      {"Register",
       [](protocol::Client& c, const std::string& server) {
         auto r = c.Register(server, "contract-1", "Machine é");
         ASSERT_TRUE(r);
         // "uid" and "crt" in the answer become ClientId and ClientKey. The request itself carries
         // the contract key and no client credentials, which it is there to obtain.
         EXPECT_EQ(r->ClientId, "U2");
         EXPECT_EQ(r->ClientKey, "K2");
       },
       {"PUT",
        "/register",
        {{"Vserver-Key", "contract-1"},
         {"Vserver-Name", "Machine é"},
         {"Vserver-Locale", "fr"},
         {"Vserver-Version", kVersion},
         {"Content-Type", "application/json; charset=utf-8"},
         {"Accept", "application/json; charset=utf-8"}},
        {"Vserver-Vkey", "Vserver-Uid"},
        "",
        {}}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and clock for each case keep requests and sleeps from one call out of the next
    // one's counts.
    FakeServer srv(Answer);
    util::ManualClock clock;
    auto client = MakeClient(srv.url(), clock);
    c.call(*client, srv.url());
    auto reqs = srv.Requests();
    // A retry or an extra request would show up here. The later checks index the first request, so
    // the test has to stop when there is none.
    ASSERT_EQ(reqs.size(), 1u);
    const Req& r = reqs[0];
    EXPECT_EQ(r.method, c.want.method);
    EXPECT_EQ(r.path, c.want.path);
    for (const auto& [k, v] : c.want.headers) EXPECT_EQ(r.Header(k), v) << k;
    for (const auto& k : c.want.absent_headers) EXPECT_FALSE(r.HasHeader(k)) << k;
    if (c.want.body) {
      EXPECT_EQ(r.body, *c.want.body);
    }
    for (const auto& [k, v] : c.want.params) EXPECT_EQ(r.Param(k), v) << k;
    // The manual clock records the sleeps asked of it; an empty list means that the client did not
    // back off.
    EXPECT_TRUE(clock.Sleeps().empty());
  }
}

TEST(ApiEndpoints, UploadsNeverOverlap) {
  // Each upload waits (bounded) for a second one to arrive; only concurrent requests meet.
  std::mutex mu;
  // mu guards both counters, which the handler changes for each request and run_pair resets and
  // reads from the test's thread.
  std::condition_variable cv;
  int inflight = 0, max_inflight = 0;
  auto meet = [&](const Req& r) {
    std::unique_lock lk(mu);
    ++inflight;
    // The peak is kept apart from the current count, so an overlap stays on record even when one
    // request leaves before the other wakes up.
    max_inflight = std::max(max_inflight, inflight);
    cv.notify_all();
    // A lone request gives up after one second and is answered normally, so calls that do not
    // overlap finish with a peak of 1 instead of blocking for good.
    cv.wait_for(lk, 1s, [&] { return inflight >= 2; });
    // The lock is dropped while the reply is built and taken again for the count, so the other
    // request can enter in between.
    lk.unlock();
    Reply reply = Answer(r);
    lk.lock();
    --inflight;
    return reply;
  };
  FakeServer srv(meet);
  util::ManualClock clock;
  auto c = MakeClient(srv.url(), clock);

  // Runs two calls at the same time and returns the highest number of requests the server held at
  // once: 1 when the client puts them in sequence, 2 when they meet.
  auto run_pair = [&](std::function<void()> a, std::function<void()> b) {
    {
      std::lock_guard lk(mu);
      // Forgets the peak of the previous pair, which would otherwise hide a pair that does not
      // overlap.
      max_inflight = 0;
    }
    // Both threads wait here for each other, so a slow thread start is not mistaken for calls made
    // in sequence.
    std::latch go(2);
    std::thread ta([&] {
      go.arrive_and_wait();
      a();
    });
    std::thread tb([&] {
      go.arrive_and_wait();
      b();
    });
    // Both calls must be over before the peak is read, or a late overlap would be missed.
    ta.join();
    tb.join();
    std::lock_guard lk(mu);
    return max_inflight;
  };
  auto meta = [&] { EXPECT_TRUE(c->Meta("B1", {{"File", "/a", "{}", "s"}})); };
  auto mfull = [&] {
    EXPECT_TRUE(c->MFull("B1", std::make_shared<const std::string>("abc")));
  };
  auto bigfull = [&] { EXPECT_TRUE(c->BigFullPost("B1", "/b", "{}", "", {})); };
  chunker::Chunk ch;
  // One byte of content and a range of 0 to 1, so the segment is a consistent one.
  ch.Bytes = "x";
  ch.End = 1;
  auto segment = [&] { EXPECT_TRUE(c->BigFullSegBuffer(ch, "s", "F1", "B1")); };

  // Different kinds of upload are paired on purpose: a peak of 1 shows that they share one lock,
  // not one lock for each kind.
  EXPECT_EQ(run_pair(meta, mfull), 1);
  EXPECT_EQ(run_pair(mfull, bigfull), 1);
  // Chunk uploads do not take the lock: the same server sees them side by side.
  EXPECT_EQ(run_pair(segment, segment), 2);
  // One side holding the lock is not enough to keep a segment out, so these two meet as well.
  EXPECT_EQ(run_pair(segment, meta), 2);
}

// Puts a distinct secret in each place the configuration can hold one here, starts a backup, and
// checks that the text sent has lost the secrets and nothing else that is looked at.
TEST(ApiEndpoints, StartSendsTheConfigurationWithoutSecrets) {
  config::Config cfg;
  cfg.Jobs["backup1"] = Job("https://h:443");
  cfg.Jobs["backup2"] = Job("https://other:443");
  // Job() is called the same way for both entries, so the second one is given its own key and
  // client key here.
  cfg.Jobs["backup2"].Key = "backup2";
  cfg.Jobs["backup2"].Params.Clientkey = "OtherJobKey-987654321";
  cfg.Jobs["backup1"].Hypervisors.push_back({"pve1", "proxmox", "https://pve:8006", false, "root@pam!vexo",
                                             "TokenSecret-1234-abcd"});
  cfg.Jobs["backup1"].RemoteDisk.push_back({{"nas", {"Z:", "DiskPass-4321", "CryptPass-8765", "//nas/x", "bob"}}});
  cfg.Global.Security.Users.push_back({"alice", "PassHash-ffee0011", "Salt-77aa", true, true, true});
  const std::vector<std::string> secrets = {kKey, "OtherJobKey-987654321", "TokenSecret-1234-abcd",
                                            "DiskPass-4321", "CryptPass-8765", "PassHash-ffee0011",
                                            "Salt-77aa"};
  // Each secret has to be in the plain text first; otherwise its absence from the request would
  // prove nothing.
  for (const auto& s : secrets) ASSERT_NE(cfg.AsString().find(s), std::string::npos) << s;

  FakeServer srv([](const Req&) { return Reply{200, R"({"bid":"B1"})"}; });
  util::ManualClock clock;
  auto c = MakeClient(srv.url(), clock);
  ASSERT_TRUE(c->Start(cfg, cfg.Jobs["backup1"]));
  auto reqs = srv.RequestsTo("/start2");
  ASSERT_EQ(reqs.size(), 1u);
  const std::string conf = reqs[0].Param("conf");
  for (const auto& s : secrets) EXPECT_EQ(conf.find(s), std::string::npos) << s;
  // The same document, each secret in its place as the log mask.
  auto got = config::ParseConfigText(conf);
  // Parsing what was sent shows that masking leaves a valid configuration, and allows checks field
  // by field.
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->Jobs.size(), 2u);
  const auto& j1 = got->Jobs.at("backup1");
  EXPECT_EQ(j1.Params.Clientkey, "********");
  // Identifiers, addresses and user names are not secrets and must come through unchanged.
  EXPECT_EQ(j1.Params.Clientid, kUid);
  EXPECT_EQ(j1.Params.Server, "https://h:443");
  EXPECT_EQ(got->Jobs.at("backup2").Params.Clientkey, "********");
  ASSERT_EQ(j1.Hypervisors.size(), 1u);
  EXPECT_EQ(j1.Hypervisors[0].Password, "********");
  EXPECT_EQ(j1.Hypervisors[0].Username, "root@pam!vexo");
  ASSERT_EQ(j1.RemoteDisk.size(), 1u);
  EXPECT_EQ(j1.RemoteDisk[0].at("nas").Password, "********");
  EXPECT_EQ(j1.RemoteDisk[0].at("nas").CryptPassword, "********");
  EXPECT_EQ(j1.RemoteDisk[0].at("nas").User, "bob");
  ASSERT_EQ(got->Global.Security.Users.size(), 1u);
  EXPECT_EQ(got->Global.Security.Users[0].AuthUser, "alice");
  EXPECT_EQ(got->Global.Security.Users[0].AuthPass, "********");
  EXPECT_EQ(got->Global.Security.Users[0].Salt, "********");
  // The caller's configuration is left as it was.
  EXPECT_EQ(cfg.Jobs["backup1"].Params.Clientkey, kKey);
}

TEST(ApiEndpoints, MetaAnswersAreReadElementByElement) {
  struct Case {
    const char* name;
    std::string element;
    // nullopt means that the element is left out of the result. An element needs four members and
    // a text path; a status that is not text only becomes empty, and the third member is ignored.
    std::optional<protocol::MetaAnswer> want;
  } cases[] = {
      {"ok full", R"(["ok","full",0,"/e"])", protocol::MetaAnswer{"ok", "full", "/e"}},
      {"other action", R"(["ok","exists","","/e"])", protocol::MetaAnswer{"ok", "exists", "/e"}},
      {"status not a text", R"([1,"full","","/e"])", protocol::MetaAnswer{"", "full", "/e"}},
      {"three members", R"(["ok","full","/e"])", std::nullopt},
      {"path not a text", R"(["ok","full",0,5])", std::nullopt},
      {"not an array", R"("ok")", std::nullopt},
      // A name that is not UTF-8 comes back mapped (U+10FFE9 for the byte E9) and is read as bytes.
      {"mapped name", "[\"ok\",\"full\",\"\",\"/caf\xf4\x8f\xbf\xa9\"]",
       protocol::MetaAnswer{"ok", "full", "/caf\xe9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wraps the element in brackets, so the answer is an array holding just that one.
    FakeServer srv([&](const Req&) { return Reply{200, "[" + c.element + "]"}; });
    util::ManualClock clock;
    auto client = MakeClient(srv.url(), clock);
    auto r = client->Meta("B1", {{"File", "/e", "{}", ""}});
    // An unreadable element must not turn into an error for the call, not even when it is the only
    // one.
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), c.want ? 1u : 0u);
    // The result is empty in these rows, so there is no first entry to compare.
    if (!c.want) continue;
    EXPECT_EQ((*r)[0].Status, c.want->Status);
    EXPECT_EQ((*r)[0].Action, c.want->Action);
    EXPECT_EQ((*r)[0].Path, c.want->Path);
  }
}

TEST(ApiEndpoints, NamesThatAreNotUtf8TravelMapped) {
  // "café" in Latin-1: the byte E9 is no UTF-8, and strict JSON writers throw on it.
  const std::string raw = "/data/caf\xe9";
  // The byte E9 is mapped to U+10FFE9, which UTF-8 writes as F4 8F BF A9. That is valid text, so
  // it passes through JSON, and it can be turned back into the single byte.
  const std::string mapped = "/data/caf\xf4\x8f\xbf\xa9";
  // Answers with the mapped spelling, as a server does that returns the names it was sent.
  FakeServer srv([&](const Req& r) {
    if (r.path == "/meta") return Reply{200, "[[\"ok\",\"full\",\"\",\"" + mapped + "\"]]"};
    return Reply{200, "[[\"ok\"],[\"" + mapped + "\"]]"};
  });
  util::ManualClock clock;
  auto c = MakeClient(srv.url(), clock);
  auto r = c->Meta("B1", {{"File", raw, R"({"link_dest":""})", "ab"}});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Path, raw);  // matches the entry the sender holds
  auto reqs = srv.RequestsTo("/meta");
  ASSERT_EQ(reqs.size(), 1u);
  // The parser rejects text that is not valid UTF-8, so getting past this line already shows that
  // the raw byte was not sent.
  auto sent = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(sent[0]["path"], mapped);
  EXPECT_EQ(protocol::DecodeName(sent[0]["path"].get<std::string>()), raw);

  auto m = c->MFull("B1", std::make_shared<const std::string>("archive"));
  ASSERT_TRUE(m) << m.error().message();
  // The second array of this answer goes through the same decoding, so a path can be matched with
  // the local name here too.
  EXPECT_EQ(m->Paths, (std::vector<std::string>{raw}));
}

TEST(ApiEndpoints, StartReadsAnyAnswerBelow500) {
  struct Case {
    // A 400 with a JSON body counts as an answer: without "bid" the call succeeds with an empty
    // one. Text that is not JSON, or a "bid" that is not text, fails even with status 200.
    Reply reply;
    bool ok;
    std::string bid;
  } cases[] = {{{400, R"({"error":"x"})"}, true, ""},
               {{200, R"({"bid":"77"})"}, true, "77"},
               {{200, "garbage"}, false, ""},
               {{200, R"({"bid":5})"}, false, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    FakeServer srv([&](const Req&) { return c.reply; });
    util::ManualClock clock;
    auto client = MakeClient(srv.url(), clock);
    // Has to exist before the call, as the text it is searched for is logged during Start.
    LogCapture log;
    config::Config cfg;
    auto bid = client->Start(cfg, Job(srv.url()));
    EXPECT_EQ(bid.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*bid, c.bid);
    }
    if (!c.ok) {
      EXPECT_TRUE(log.Contains("Error while unmarshalling /start2 response : ")) << log.Text();
      // Both failing rows answer with status 200, which is why the number can be fixed in the
      // expected text. The body is logged quoted.
      EXPECT_TRUE(log.Contains("(HTTP 200, body: " + transport::Quote(c.reply.body) + ")")) << log.Text();
    }
  }
}

TEST(ApiEndpoints, SegmentStatusMustStartWithOk) {
  // Only the first two letters count, so "okay" passes. An empty, missing or non-text status is
  // refused, and members beside it are ignored.
  struct Case {
    std::string answer;
    bool ok;
  } cases[] = {{R"({"status":"ok"})", true},      {R"({"status":"okay"})", true},
               {R"({"status":"ko"})", false},     {R"({"status":""})", false},
               {R"({"other":"ok"})", false},      {R"({"status":5})", false},
               {R"({"status":"ok","n":1})", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeServer srv([&](const Req&) { return Reply{200, c.answer}; });
    util::ManualClock clock;
    auto client = MakeClient(srv.url(), clock);
    chunker::Chunk ch;
    ch.Bytes = "abcd";
    ch.End = 4;
    auto n = client->BigFullSegBuffer(ch, "s", "F", "B");
    EXPECT_EQ(n.has_value(), c.ok);
    if (n) {
      // On success the result is the length of Bytes, 4 here.
      EXPECT_EQ(*n, 4);
    }
    if (!n) {
      // Only part of the message is compared, so the rest of it may change without breaking the
      // test.
      EXPECT_NE(n.error().message().find("BigFullSegBuffer response status not ok"), std::string::npos);
    }
  }
}

TEST(ApiEndpoints, RegisterAnswers) {
  // "ok" needs an object with text members, and "ko" needs a text, which becomes the error
  // message. Any other first word, such as "wait", is a success with empty credentials, so success
  // alone does not mean that the client is registered.
  struct Case {
    std::string answer;
    bool ok;
    std::string uid, key, error;
  } cases[] = {
      {R"(["ok",{"uid":"U","crt":"K"}])", true, "U", "K", ""},
      {R"(["ko","contrat inconnu"])", false, "", "", "contrat inconnu"},
      {R"(["wait","later"])", true, "", "", ""},
      {R"([])", false, "", "", "unexpected /register answer: []"},
      {R"(["ok","x"])", false, "", "", "unexpected /register answer: [\"ok\",\"x\"]"},
      {R"(["ko",5])", false, "", "", "unexpected /register answer: [\"ko\",5]"},
      // A malformed answer is shown without the key it carries.
      {R"(["ok",{"uid":5,"crt":"SECRET"}])", false, "", "",
       R"(unexpected /register answer: ["ok",{"crt":"********","uid":5}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeServer srv([&](const Req&) { return Reply{200, c.answer}; });
    util::ManualClock clock;
    auto client = MakeClient(srv.url(), clock);
    auto r = client->Register(srv.url(), "contract", "m");
    ASSERT_EQ(r.has_value(), c.ok);
    if (r) {
      EXPECT_EQ(r->ClientId, c.uid);
      EXPECT_EQ(r->ClientKey, c.key);
    } else {
      // The whole message is compared. For a malformed answer it holds the JSON written anew, with
      // members in name order: "crt" comes before "uid" although the server sent them the other
      // way round.
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ApiEndpoints, SynchroWritesTheDecodedCatalogPrivately) {
  // Long and uniform, so it shrinks to very little in gzip; comparing the output with it shows
  // that all of the decoded bytes arrive.
  const std::string catalog(300000, 'c');
  struct Case {
    const char* name;
    Reply reply;
    bool ok;
    std::string error;
  } cases[] = {
      {"gzip", {200, Gzip(catalog), "application/octet-stream"}, true, ""},
      {"not gzip", {200, "plain bytes", "application/octet-stream"}, false, "gzip: invalid header"},
      {"refused", {401, "{}", "application/json"}, false, "unknown error, status code: 401"},
  };
  // The refused row has a body that is not gzip either, yet its error names the status: the status
  // is looked at before any decoding.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer srv([&](const Req&) { return c.reply; });
    util::ManualClock clock;
    auto client = MakeClient(srv.url(), clock);
    std::string out;
    // The writer holds a pointer to out, so out is declared first and outlives it.
    compression::StringWriter w(&out);
    auto st = client->Synchro(w);
    ASSERT_EQ(st.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, catalog);
    } else {
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(ApiEndpoints, AliveIsOneAttempt) {
  // A 503 is the kind of answer a client might try again; one recorded request and no sleep show
  // that Alive reports it at once and leaves any repeat to its caller.
  FakeServer srv([](const Req&) { return Reply{503, "busy"}; });
  util::ManualClock clock;
  auto c = MakeClient(srv.url(), clock);
  auto st = c->Alive();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "/alive: statut inattendu 503");
  EXPECT_EQ(srv.RequestsTo("/alive").size(), 1u);
  EXPECT_TRUE(clock.Sleeps().empty());
}

TEST(ApiEndpoints, AliveStoppedGivesUpOnASilentServer) {
  SilentServer silent;
  // Built without MakeClient and its manual clock, so giving up has to happen in real time. The
  // test ends only if the call has a limit of its own.
  protocol::Client c(silent.url(), kUid, kKey, std::make_shared<transport::HttpClient>());
  auto st = c.AliveStopped();
  ASSERT_FALSE(st);
  // Method and address, query included, must be in the message. The cause that follows is left
  // open, since its wording is not what is tested.
  EXPECT_NE(st.error().message().find("Get \"" + silent.url() + "/alive?action=stopped\""), std::string::npos)
      << st.error().message();
}

}  // namespace
}  // namespace apitest
