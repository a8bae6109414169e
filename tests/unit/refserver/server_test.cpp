// The reference server in process, driven through the agent's own protocol::Client where the agent
// has an operation for the exchange, and through a plain HTTP client for input the agent never
// sends.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "catalog/localdb.h"
#include "catalog/sqlite.h"
#include "compression/io.h"
#include "protocol/client.h"
#include "refserver_helpers.h"
#include "registry.h"
#include "server.h"
#include "store.h"
#include "support/test_support.h"
#include "util/clock.h"

namespace refservertest {
namespace {

using json = nlohmann::json;

config::JobConfig Job(const std::string& server, const std::string& uid, const std::string& key) {
  config::JobConfig job;
  job.Key = "backup1";
  job.Params.Server = server;
  job.Params.Clientid = uid;
  job.Params.Clientkey = key;
  return job;
}

// A read error ends the loop just as the end of the data does. A broken restore therefore comes
// back short, and ReadArchive then rejects it for lacking its end block.
std::string ReadAll(util::ReadCloser& r) {
  std::string out;
  char buf[65536];
  while (true) {
    auto n = r.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  (void)r.Close();
  return out;
}

// Gives each test its own server in this process, with an empty data directory and one registered
// client. Members are destroyed in reverse order, so the client goes before the clock it points
// to, and the server before the directory it writes in.
class RefServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    refserver::ServerOptions o;
    o.DataDir = (dir_.path() / "data").string();
    // The /_admin routes used by Admin() depend on this.
    o.Admin = true;
    o.Sync = false;
    auto srv = refserver::RefServer::New(o);
    ASSERT_TRUE(srv) << srv.error().message();
    srv_ = std::move(*srv);
    // Port 0 lets the system pick a free port, so tests can run side by side. The port really
    // bound is returned.
    auto port = srv_->Start("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().message();
    port_ = *port;
    // Has to be set before the first MakeClient, which builds its job from url_.
    url_ = srv_->BaseURL();
    // Registration is the one exchange made without credentials. The id and key it returns are
    // used for every later client of the test.
    auto anon = MakeClient("", "");
    auto reg = anon->Register(url_, "demo", "machine-1");
    ASSERT_TRUE(reg) << reg.error().message();
    uid_ = reg->ClientId;
    key_ = reg->ClientKey;
    client_ = MakeClient(uid_, key_);
  }
  void TearDown() override {
    if (client_) client_->Close();  // the server then stops without waiting for idle connections
    if (srv_) srv_->Stop();
  }

  std::shared_ptr<protocol::Client> MakeClient(const std::string& uid, const std::string& key) {
    protocol::ClientOptions co;
    co.Clock = &clock_;
    return protocol::NewClient(Job(url_, uid, key), co);
  }

  // The same credentials in header form, for requests sent past protocol::Client.
  httplib::Headers Creds() const { return {{"vserver-uid", uid_}, {"vserver-vkey", key_}}; }

  // A transport error or any status but 200 gives a null JSON value. Looking up a key in it gives
  // null again, so a comparison with the expected value fails instead of throwing.
  json Admin(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Client c("127.0.0.1", port_);
    httplib::Result r = method == "GET"      ? c.Get(path)
                        : method == "DELETE" ? c.Delete(path)
                                             : c.Post(path, body, "application/json");
    if (!r || r->status != 200) return json();
    return json::parse(r->body);
  }
  std::vector<std::string> RecordedPaths() {
    std::vector<std::string> out;
    for (const auto& r : Admin("GET", "/_admin/requests")) out.push_back(r["path"].get<std::string>());
    return out;
  }

  // Opens a backup and returns its id, or an empty string after recording the failure, so the
  // caller goes on and fails at its own checks.
  std::string Start() {
    auto bid = client_->Start(config::Config{}, Job(url_, uid_, key_));
    EXPECT_TRUE(bid) << bid.error().message();
    return bid.value_or("");
  }

  // The big-file exchange as the sender runs it: the chunk list in two posts, the uploads the
  // server asks for, then the final post. Returns the final answer.
  protocol::BigFileResponse SendBig(const std::string& bid, const std::string& path, const std::string& data,
                                    std::int64_t mtime, int* uploads = nullptr) {
    auto chunks = ChunkBig(data);
    // At least two chunks are needed for both posts below to carry something.
    EXPECT_GE(chunks.size(), 2u);
    std::string meta = MetaJson("File", static_cast<std::int64_t>(data.size()), mtime);
    // The first post holds a single chunk and the second all the others, so the server has to join
    // lists that arrive separately.
    std::vector<chunker::Chunk> first(chunks.begin(), chunks.begin() + 1),
        rest(chunks.begin() + 1, chunks.end());
    for (const auto* batch : {&first, &rest}) {
      auto ans = client_->BigFullPost(bid, path, meta, "", *batch);
      EXPECT_TRUE(ans) << ans.error().message();
      if (!ans) return {};
      // Answers are matched to chunks by index, so there must be one for each chunk posted.
      EXPECT_EQ(ans->Segments.size(), batch->size());
      for (std::size_t i = 0; i < ans->Segments.size(); ++i) {
        // Any other answer means the server needs no upload. The uploads counter therefore shows
        // how much content was really new.
        if (ans->Segments[i].Res != "send") continue;
        auto sent = client_->BigFullSegBuffer((*batch)[i], "", ans->Fid, bid);
        EXPECT_TRUE(sent) << sent.error().message();
        if (uploads) ++*uploads;
      }
    }
    // The final post repeats the complete list and adds the digest of the whole file, which the
    // last chunk carries in FullSha. The earlier posts leave that digest empty.
    auto fin = client_->BigFullPost(bid, path, meta, chunks.back().FullSha, chunks);
    EXPECT_TRUE(fin) << fin.error().message();
    return fin.value_or(protocol::BigFileResponse{});
  }

  // The catalog download written to path when complete.
  util::Status SynchroTo(const std::string& path) {
    // Collected in memory first, so a download that breaks off leaves no partial file at path.
    std::string out;
    compression::StringWriter w(&out);
    if (auto st = client_->Synchro(w); !st) return util::Fail(st.error());
    testsupport::WriteFile(path, out);
    return {};
  }

  // A test that downloads twice passes different names, since the first catalog may still be open
  // when the second is written.
  std::unique_ptr<catalog::LocalDb> Download(const std::string& name = "cat.db") {
    std::string path = (dir_.path() / name).string();
    auto st = SynchroTo(path);
    EXPECT_TRUE(st) << st.error().message();
    auto db = catalog::newReadOnlyDBFromFilePath(path);
    EXPECT_TRUE(db) << db.error().message();
    return db ? std::move(*db) : nullptr;
  }

  // A lookup error and a path that is not in the catalog both give an empty string, which tests
  // use to show that a file was not recorded.
  std::string FidOf(catalog::LocalDb& db, const std::string& path) {
    auto f = db.GetFileByPath(path);
    if (!f || !*f) return "";
    return (*f)->FID;
  }

  // bid "0" asks for the newest state instead of one particular backup. An answer that fails is
  // recorded and read as an empty archive.
  std::string Restore(const std::string& fid, const std::string& bid, bool recursive) {
    auto body = client_->Restore2(fid, bid, recursive);
    EXPECT_TRUE(body) << body.error().message();
    return body ? ReadAll(**body) : "";
  }

  // Catalog rows (f, v) of the client, read beside the server.
  std::pair<std::int64_t, std::int64_t> CatalogRows() {
    // Goes to the database file directly, so the counts do not depend on the server's own answers.
    // A failure gives -1, which no real count can equal.
    auto db = catalog::sql::Database::Open((dir_.path() / "data" / "clients" / uid_ / "catalog.db").string(),
                                           catalog::sql::OpenMode::ReadOnly);
    if (!db) return {-1, -1};
    auto count = [&](const char* sql) -> std::int64_t {
      auto q = db->Prepare(sql);
      if (!q || !q->Step()) return -1;
      return q->Int64(0);
    };
    return {count("SELECT COUNT(*) FROM f"), count("SELECT COUNT(*) FROM v")};
  }

  testsupport::TempDir dir_;
  util::ManualClock clock_;
  std::unique_ptr<refserver::RefServer> srv_;
  int port_ = 0;
  std::string url_, uid_, key_;
  std::shared_ptr<protocol::Client> client_;
};

// The three fixtures of /data with content differ in mtime, so a test can tell whose metadata it
// was given.
const SmallFile kA{"/data/a.txt", "alpha contents\n", 1700000001};
const SmallFile kB{"/data/b.txt", std::string(5000, 'b'), 1700000002};

// One backup of /data: a directory, two small files, a link and a 20 MiB big file.
struct FirstBackup {
  std::string bid, big;
};

class BackupTest : public RefServerTest {
 protected:
  // Runs a complete backup in the agent's order: metadata, the archive of small files, the big
  // file, statistics, stop. Other tests depend on that order, because a restore lists entries as
  // they were recorded, and on the values sent here.
  FirstBackup RunFirstBackup() {
    FirstBackup fb;
    fb.bid = Start();
    // A fixed seed makes the content, and with it the chunks, the same in each test that uses this
    // backup.
    fb.big = RandomBytes(20 << 20, 7);
    std::vector<protocol::MetaRequest> batch = {
        {"Dir", "/data", MetaJson("Dir", 4096, 1700000000, 0755), ""},
        MetaOf(kA),
        MetaOf(kB),
        {"Link", "/data/l", MetaJson("Link", 5, 1700000003, 0777, "a.txt"), ""},
    };
    auto ans = client_->Meta(fb.bid, batch);
    EXPECT_TRUE(ans) << ans.error().message();
    // Keyed by path, so the order of the answers does not matter. A path without an answer reads
    // as an empty action.
    std::map<std::string, std::string> action;
    for (const auto& e : ans.value_or(std::vector<protocol::MetaAnswer>{})) action[e.Path] = e.Action;
    EXPECT_EQ(action["/data/a.txt"], "full");
    EXPECT_EQ(action["/data/b.txt"], "full");
    // Directories and links are complete with their metadata, so the server must not ask for their
    // content.
    EXPECT_NE(action["/data"], "full");
    EXPECT_NE(action["/data/l"], "full");

    std::string archive = SmallArchive({kA, kB});
    // Statuses and Paths come back in the order of the archive's members.
    auto mf = client_->MFull(fb.bid, std::make_shared<const std::string>(archive));
    EXPECT_TRUE(mf) << mf.error().message();
    EXPECT_EQ(mf.value_or(protocol::MFullAnswer{}).Statuses, (std::vector<std::string>{"ok", "ok"}));
    EXPECT_EQ(mf.value_or(protocol::MFullAnswer{}).Paths,
              (std::vector<std::string>{"/data/a.txt", "/data/b.txt"}));

    auto fin = SendBig(fb.bid, "/data/big.bin", fb.big, 1700000004);
    EXPECT_FALSE(fin.Segments.empty());
    for (const auto& s : fin.Segments) EXPECT_EQ(s.Res, "ok");

    // Fixed figures that are not computed from the data above. The catalog test expects exactly
    // these back, with TimeBackup returned as ElapsedTime.
    std::map<std::string, std::string> stats = {{"SourceFiles", "5"},
                                                {"SourceFileSize", "12587028"},
                                                {"SendTarFileSize", "12000000"},
                                                {"TimeBackup", "3"},
                                                {"NewFiles", "5"}};
    EXPECT_TRUE(client_->Stat(stats, fb.bid));
    EXPECT_TRUE(client_->Stop(fb.bid));
    return fb;
  }
};

TEST_F(BackupTest, CatalogAnswersTheAgentsQueries) {
  FirstBackup fb = RunFirstBackup();
  EXPECT_EQ(fb.bid.size(), 24u);
  auto db = Download();
  ASSERT_TRUE(db);

  // Ancestors exist as abstract entries up to "-1".
  auto top = db->GetFilesByPfid("-1");
  ASSERT_TRUE(top);
  // A single entry has no parent: "/", which the backup never sent. The server made it so that
  // /data has something to hang from, and Abstract tells it from entries that were backed up.
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0].Path, "/");
  EXPECT_EQ((*top)[0].Abstract, 1);
  auto data = db->GetFileByPath("/data");
  ASSERT_TRUE(data && *data);
  EXPECT_EQ((*data)->Pfid, (*top)[0].FID);

  auto kids = db->GetFilesByPfid((*data)->FID);
  ASSERT_TRUE(kids);
  std::vector<std::string> paths;
  for (const auto& k : *kids) {
    paths.push_back(k.Path);
    EXPECT_EQ(k.Abstract, 0);
  }
  // This listing is sorted by path, although the link was recorded before the files. A restore
  // keeps the recorded order instead.
  EXPECT_EQ(paths, (std::vector<std::string>{"/data/a.txt", "/data/b.txt", "/data/big.bin", "/data/l"}));

  // The next backup's unchanged check reads st_mtime; reports read st_size.
  auto a = db->GetFileByPath("/data/a.txt");
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->GetMeta().St_mtime, kA.mtime);
  EXPECT_EQ((*a)->Pfid, (*data)->FID);
  EXPECT_EQ((*a)->Type, "File");

  auto versions = db->GetVersionInfoByFid(FidOf(*db, "/data/big.bin"));
  ASSERT_TRUE(versions);
  // The file was posted three times, twice with parts of the list and once in full, yet it counts
  // as one version.
  ASSERT_EQ(versions->size(), 1u);
  EXPECT_EQ((*versions)[0].Bid, fb.bid);
  EXPECT_EQ((*versions)[0].Size, fb.big.size());

  auto backups = db->GetBackups().value();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].Bid, fb.bid);
  // Status 1 belongs to a backup that has been stopped.
  EXPECT_EQ(backups[0].Status, 1);
  auto stats = db->GetStats().value();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].SourceFiles, 5u);
  EXPECT_EQ(stats[0].SourceFileSize, 12587028u);
  EXPECT_EQ(stats[0].SendTarFileSize, 12000000u);
  EXPECT_EQ(stats[0].ElapsedTime, 3u);
  auto infos = db->GetInfos();
  ASSERT_TRUE(infos);
  // The machine name is the one given when the client registered.
  EXPECT_EQ((*infos)["machine"], "machine-1");
  auto totals = db->SumCatalog();
  ASSERT_TRUE(totals);
}

// A client that names the catalog it holds gets it again only once something it reads changed.
TEST_F(BackupTest, CatalogComesAgainOnlyWhenItChanged) {
  RunFirstBackup();
  std::string body;
  auto fetch = [&](const std::string& known) {
    // Emptied before each call, so an empty body afterwards proves that this very call transferred
    // nothing.
    body.clear();
    compression::StringWriter w(&body);
    auto a = client_->Synchro(w, known);
    EXPECT_TRUE(a) << a.error().message();
    return a.value_or(protocol::SynchroAnswer{});
  };
  // An empty name says that the client holds no catalog, so the whole of it must come.
  const auto first = fetch("");
  ASSERT_FALSE(first.Version.empty());
  EXPECT_FALSE(first.Unchanged);
  EXPECT_FALSE(body.empty());
  EXPECT_TRUE(fetch(first.Version).Unchanged);
  EXPECT_TRUE(body.empty());
  const std::string bid2 = Start();
  EXPECT_TRUE(fetch(first.Version).Unchanged) << "opening a backup is not news";

  SmallFile touched = kA;
  // Only the time moves and the content stays, so the metadata post alone makes a new version and
  // no upload is needed.
  touched.mtime += 60;
  // The changes run in this order on the same open backup, so closing it has to come last.
  const std::vector<std::pair<const char*, std::function<bool()>>> changes = {
      {"a new version", [&] { return client_->Meta(bid2, {MetaOf(touched)}).has_value(); }},
      {"statistics",
       [&] {
         return client_->Stat({{"SourceFiles", "1"}}, bid2).has_value();
       }},
      {"the backup closed", [&] { return client_->Stop(bid2).has_value(); }},
  };
  std::string known = first.Version;
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(change());
    const auto a = fetch(known);
    EXPECT_FALSE(a.Unchanged);
    EXPECT_FALSE(body.empty());
    EXPECT_NE(a.Version, known);
    // Each round starts from the name the last one returned. The fetch that follows shows that a
    // name settles again after its change.
    known = a.Version;
    EXPECT_TRUE(fetch(known).Unchanged);
  }
  // A name the server does not know is treated like no name: the catalog comes whole, under its
  // current name.
  const auto unknown = fetch("another catalog");
  EXPECT_FALSE(unknown.Unchanged);
  EXPECT_EQ(unknown.Version, known);
  EXPECT_FALSE(body.empty());
}

TEST_F(BackupTest, SecondBackupAddsVersionsAndDeletions) {
  FirstBackup fb = RunFirstBackup();
  // Taken before the second backup, because deletions are reported by the ids this catalog holds.
  auto db1 = Download("one.db");
  const std::string fid_a = FidOf(*db1, "/data/a.txt"), fid_b = FidOf(*db1, "/data/b.txt");

  std::string bid2 = Start();
  EXPECT_GT(bid2, fb.bid);  // ids sort as text in creation order
  SmallFile touched = kA;
  touched.mtime += 60;
  Admin("DELETE", "/_admin/requests");
  auto ans = client_->Meta(bid2, {MetaOf(touched)});
  ASSERT_TRUE(ans);
  ASSERT_EQ(ans->size(), 1u);
  EXPECT_NE((*ans)[0].Action, "full");  // the content is stored already
  // Only b.txt is reported as deleted. a.txt gets a new version in the same backup, so the checks
  // below can tell the two apart.
  auto del = client_->Deleted(bid2, {{fid_b}});
  ASSERT_TRUE(del) << del.error().message();
  ASSERT_TRUE(client_->Stop(bid2));

  auto db = Download("two.db");
  // Deletion is tied to a backup: b.txt still exists as of the first one and is gone as of the
  // second.
  EXPECT_FALSE(db->IsDeleted(fid_b, fb.bid).value());
  EXPECT_TRUE(db->IsDeleted(fid_b, bid2).value());
  EXPECT_FALSE(db->IsDeleted(fid_a, bid2).value());
  auto va = db->GetVersionInfoByFid(fid_a);
  ASSERT_TRUE(va);
  // Two versions share one content; they differ in their metadata, and the newer time is found
  // under the second backup's id.
  EXPECT_EQ(va->size(), 2u);
  auto meta = db->GetRelatedMeta(fid_a, bid2).value();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->St_mtime, touched.mtime);

  // A deleted entry is not reported again by the next backup's deletion listing.
  auto copy = catalog::newDBFromFilePath((dir_.path() / "two.db").string());
  ASSERT_TRUE(copy);
  // The listing runs in its own thread while this one drains the channel, so it cannot stall on a
  // full buffer. The loop ends when recv has nothing more to give, and only then is the thread
  // joined.
  util::Chan<std::string> ch(512);
  std::thread lister([&] { (void)(*copy)->GetDeleted(ch); });
  std::vector<std::string> listed;
  while (auto f = ch.recv()) listed.push_back(*f);
  lister.join();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), fid_b), 0);
  // a.txt is still live and is listed once, which shows that the listing did run and that b.txt
  // was left out on purpose.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), fid_a), 1);

  // The deleted file comes from the last backup that held it; not from the one that deleted it.
  auto entries = ReadArchive(Restore(fid_b, "0", false));
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].data, kB.content);
  // Asking for the deleting backup by its id fails with the HTTP status, not with an empty
  // archive.
  auto gone = client_->Restore2(fid_b, bid2, false);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message().find("404"), std::string::npos);
}

TEST_F(BackupTest, RestoreArchiveHoldsTheTree) {
  FirstBackup fb = RunFirstBackup();
  auto db = Download();
  auto rs = client_->StartRestoration("/data");
  ASSERT_TRUE(rs) << rs.error().message();
  auto entries = ReadArchive(Restore(FidOf(*db, "/data"), "0", true));
  ASSERT_TRUE(entries) << entries.error().message();
  // The five entries are the directory, the link and three files.
  ASSERT_EQ(entries->size(), 5u);
  // A directory's entries come in the order the server recorded them, not sorted by name: the
  // link with its metadata, the files as their content came (which is how the store holds them).
  const auto& e = *entries;
  EXPECT_EQ(e[0].path, "/data");
  // Types follow the tar numbering, 5 for a directory and 2 for a symbolic link. Mode and link
  // target are the ones sent in the metadata of the first backup.
  EXPECT_EQ(e[0].type, 5);
  EXPECT_EQ(e[0].mode, 0755);
  EXPECT_EQ(e[1].path, "/data/l");
  EXPECT_EQ(e[1].type, 2);
  EXPECT_EQ(e[1].link, "a.txt");
  EXPECT_EQ(e[2].path, "/data/a.txt");
  EXPECT_EQ(e[2].data, kA.content);
  EXPECT_EQ(e[2].mtime, kA.mtime);
  EXPECT_EQ(e[3].data, kB.content);
  EXPECT_EQ(e[4].path, "/data/big.bin");
  EXPECT_EQ(e[4].size, static_cast<std::int64_t>(fb.big.size()));
  // Compared inside EXPECT_TRUE, so a mismatch does not print 20 MiB of binary data.
  EXPECT_TRUE(e[4].data == fb.big);
  EXPECT_TRUE(client_->StopRestoration(rs->RestorationId));
  EXPECT_FALSE(client_->StopRestoration(rs->RestorationId));  // the session is gone

  // Not recursive: the directory alone.
  auto alone = ReadArchive(Restore(FidOf(*db, "/data"), fb.bid, false));
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->size(), 1u);
  // From the abstract top: the ancestors as directories, then the tree.
  auto all = ReadArchive(Restore(FidOf(*db, "/"), "0", true));
  ASSERT_TRUE(all);
  // The same five entries, with "/" in front of them. The abstract top has no metadata of its own
  // but still arrives as a directory.
  ASSERT_EQ(all->size(), 6u);
  EXPECT_EQ((*all)[0].path, "/");
  EXPECT_EQ((*all)[0].type, 5);
}

// The server reads ahead of the connection: a client that stops reading leaves nothing behind
// that keeps the next restores, or the server's stop, waiting.
TEST_F(BackupTest, RestoresLeftHalfReadDoNotHoldTheServer) {
  FirstBackup fb = RunFirstBackup();
  auto db = Download();
  const std::string fid = FidOf(*db, "/data");
  // Each round reads at most 4 KiB of a tree of more than 20 MiB, so plenty of the answer is still
  // waiting when the body is closed.
  for (int i = 0; i < 3; ++i) {
    auto body = client_->Restore2(fid, "0", true);
    ASSERT_TRUE(body) << body.error().message();
    char buf[4096];
    auto n = (*body)->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    // Some data must have arrived, or the restore would not have been under way when it was
    // dropped.
    EXPECT_GT(*n, 0u);
    (void)(*body)->Close();
  }
  // A complete restore must still work after the abandoned ones. TearDown then covers the other
  // half, stopping the server.
  auto entries = ReadArchive(Restore(fid, "0", true));
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 5u);
  EXPECT_TRUE((*entries)[4].data == fb.big);
}

TEST_F(BackupTest, RestoreCodecs) {
  FirstBackup fb = RunFirstBackup();
  auto db = Download();
  const std::string fid = FidOf(*db, "/data/big.bin");
  // With LZ4 blocks each chunk travels as the frame it was uploaded as; otherwise it is decoded
  // and cut into blocks of at most 1 MiB.
  std::vector<std::string> frames;
  // Cutting the same data again gives the same chunks, so these are the frames that were uploaded.
  for (const auto& ch : ChunkBig(fb.big)) frames.push_back(ch.Bytes);
  // The number is the codec byte in front of each data block. The 9 for "none" has nothing to do
  // with the block type 9 that ends an archive.
  for (auto [name, code] : {std::pair{"gzip", 0}, std::pair{"none", 9}, std::pair{"lz4", 1}}) {
    SCOPED_TRACE(name);
    // The setting applies to the running server, so each round changes it before it asks for the
    // restore.
    ASSERT_EQ(Admin("POST", "/_admin/settings", json{{"restore_codec", name}}.dump())["status"], "ok");
    auto entries = ReadArchive(Restore(fid, "0", false));
    ASSERT_TRUE(entries) << entries.error().message();
    ASSERT_EQ(entries->size(), 1u);
    const auto& e = (*entries)[0];
    EXPECT_TRUE(e.data == fb.big);
    for (int c : e.codecs) EXPECT_EQ(c, code);
    if (code == 1) {
      // Comparing the whole list also checks the number of frames and their order.
      EXPECT_TRUE(e.payloads == frames);
      continue;
    }
    // 20 MiB in blocks of at most 1 MiB makes 20 blocks or more.
    EXPECT_GE(e.codecs.size(), 20u);
    for (auto n : e.raw_block_sizes) EXPECT_LE(n, 1u << 20);
  }
}

TEST_F(RefServerTest, ObjectsOfSeveralFramesAreDecodedForRestore) {
  // The agent sends one frame per file; another client may send several. They are valid, but
  // a data block is one frame: such an object is decoded and encoded again.
  std::string bid = Start();
  // 2,400,000 bytes in all: 1,500,000 that hardly compress and 900,000 that compress very well.
  const std::string content = RandomBytes(1500000, 11) + std::string(900000, 'z');
  // Cut at 1,000,000 bytes, inside the random part, and joined as two complete frames one after
  // the other.
  const std::string two = Lz4Frame(content.substr(0, 1000000)) + Lz4Frame(content.substr(1000000));
  SmallFile f{"/multi/two-frames.bin", content, 1700000300};
  auto m = MetaOf(f);
  // The archive is put together by hand because SmallArchive would write the content as a single
  // frame. The record's digest still covers the whole content, so both frames must be decoded to
  // check it.
  nlohmann::ordered_json meta = nlohmann::ordered_json::array();
  meta.push_back({{"type", m.Type}, {"path", m.Path}, {"meta", m.Meta}, {"sha", m.Sha}});
  const std::string archive = Tar({{"0", two}, {".vfiles_meta", meta.dump()}});
  auto mf = client_->MFull(bid, std::make_shared<const std::string>(archive));
  ASSERT_TRUE(mf) << mf.error().message();
  ASSERT_EQ(mf->Statuses, std::vector<std::string>{"ok"});
  auto db = Download();
  auto entries = ReadArchive(Restore(FidOf(*db, f.path), "0", false));
  ASSERT_TRUE(entries) << entries.error().message();
  const auto& e = (*entries)[0];
  EXPECT_TRUE(e.data == content);
  // 2,400,000 bytes at no more than 1,048,576 per block need at least three blocks.
  ASSERT_GE(e.payloads.size(), 3u);
  for (std::size_t i = 0; i < e.payloads.size(); ++i) {
    EXPECT_EQ(e.codecs[i], 1);
    EXPECT_LE(e.raw_block_sizes[i], 1u << 20);
    // No block may simply carry the two-frame object on as it was stored.
    EXPECT_NE(e.payloads[i], two);
  }
}

TEST_F(BackupTest, KnownContentIsNotSentAgain) {
  FirstBackup fb = RunFirstBackup();
  std::string bid2 = Start();
  Admin("DELETE", "/_admin/requests");
  SmallFile copy = kA;
  // A new path in another directory with old content, so only the digest can tell the server that
  // it has the bytes.
  copy.path = "/other/a-copy.txt";
  auto ans = client_->Meta(bid2, {MetaOf(copy)});
  ASSERT_TRUE(ans);
  EXPECT_EQ((*ans)[0].Action, "exists");
  int uploads = 0;
  auto fin = SendBig(bid2, "/other/big-copy.bin", fb.big, 1700000100, &uploads);
  // Every chunk was already held, so no post was answered with "send".
  EXPECT_EQ(uploads, 0);
  for (const auto& s : fin.Segments) EXPECT_EQ(s.Res, "ok");
  auto paths = RecordedPaths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/bigfull/segment"), 0);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/mfull/lz4"), 0);
  // Two partial lists and the final one. Finding these three also shows that requests were being
  // recorded, which gives the zeros above their meaning.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/bigfull"), 3);
  // The copies restore from the shared content.
  auto db = Download();
  auto entries = ReadArchive(Restore(FidOf(*db, "/other/big-copy.bin"), "0", false));
  ASSERT_TRUE(entries);
  EXPECT_TRUE((*entries)[0].data == fb.big);
}

// ---- integrity ----

TEST_F(RefServerTest, ChunkWhoseContentDoesNotMatchItsDigestIsRefused) {
  std::string bid = Start();
  auto chunks = ChunkBig(RandomBytes(20 << 20, 3));
  ASSERT_GE(chunks.size(), 2u);
  // Posting the list first yields the Fid that an upload has to name, and makes chunk 0 one the
  // server is waiting for.
  auto ans = client_->BigFullPost(bid, "/x.bin", MetaJson("File", 20 << 20, 1), "", chunks);
  ASSERT_TRUE(ans);
  const std::size_t before = srv_->store().Count();
  chunker::Chunk forged = chunks[0];
  // The frame itself is valid, so only a comparison of the decoded bytes with the claimed digest
  // can find the swap.
  forged.Bytes = chunks[1].Bytes;  // another chunk's bytes under chunk 0's digest
  auto sent = client_->BigFullSegBuffer(forged, "", ans->Fid, bid);
  EXPECT_FALSE(sent);
  chunker::Chunk garbage = chunks[0];
  garbage.Bytes = "not an lz4 frame";
  EXPECT_FALSE(client_->BigFullSegBuffer(garbage, "", ans->Fid, bid));
  EXPECT_EQ(srv_->store().Count(), before);
  // The count alone would miss an object that replaced another, so the digest is looked up too.
  EXPECT_FALSE(srv_->store().Has(chunks[0].Sha));
  // The final post of the file cannot succeed without it.
  auto fin =
      client_->BigFullPost(bid, "/x.bin", MetaJson("File", 20 << 20, 1), chunks.back().FullSha, chunks);
  // The post itself is answered; the refusal stands in the result of the segment.
  ASSERT_TRUE(fin);
  ASSERT_EQ(fin->Segments.size(), chunks.size());
  EXPECT_NE(fin->Segments[0].Res, "ok");
  // Not even the abstract parents of the file may have been written.
  EXPECT_EQ(CatalogRows(), std::make_pair(std::int64_t{0}, std::int64_t{0}));
}

TEST_F(RefServerTest, FinalListWithWrongFileDigestIsNotOk) {
  std::string bid = Start();
  std::string data = RandomBytes(20 << 20, 5);
  auto chunks = ChunkBig(data);
  auto ans = client_->BigFullPost(bid, "/y.bin", MetaJson("File", 20 << 20, 1), "", chunks);
  ASSERT_TRUE(ans);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // The store is empty, so each chunk has to be asked for.
    ASSERT_EQ(ans->Segments[i].Res, "send");
    ASSERT_TRUE(client_->BigFullSegBuffer(chunks[i], "", ans->Fid, bid));
  }
  // All the chunks are held and correct here. Only the digest of the whole file is wrong, and that
  // must hold back every segment, not just one.
  auto fin = client_->BigFullPost(bid, "/y.bin", MetaJson("File", 20 << 20, 1), Sha1Hex("other"), chunks);
  ASSERT_TRUE(fin);
  ASSERT_EQ(fin->Segments.size(), chunks.size());
  for (const auto& s : fin->Segments) EXPECT_NE(s.Res, "ok");
  // Chunks out of order do not make the file either.
  std::vector<chunker::Chunk> swapped = {chunks[1], chunks[0]};
  swapped.insert(swapped.end(), chunks.begin() + 2, chunks.end());
  auto bad =
      client_->BigFullPost(bid, "/y.bin", MetaJson("File", 20 << 20, 1), chunks.back().FullSha, swapped);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("bad chunk list"), std::string::npos) << bad.error().message();
  EXPECT_EQ(CatalogRows(), std::make_pair(std::int64_t{0}, std::int64_t{0}));
  // The right digest records it.
  auto good =
      client_->BigFullPost(bid, "/y.bin", MetaJson("File", 20 << 20, 1), chunks.back().FullSha, chunks);
  ASSERT_TRUE(good);
  for (const auto& s : good->Segments) EXPECT_EQ(s.Res, "ok");
  // Only the versions are counted, since the other table also receives the file's ancestors.
  EXPECT_EQ(CatalogRows().second, 1);
}

// The whole-file digest is carried along the uploads of a file's chunks; a final list is "ok"
// only for the digest of the chunks it names, in its order, whatever was posted before it.
TEST_F(RefServerTest, FinalListIsCheckedAgainstItsOwnChunks) {
  std::string bid = Start();
  const std::string x = RandomBytes(20 << 20, 21), y = RandomBytes(20 << 20, 22);
  const auto xs = ChunkBig(x), ys = ChunkBig(y);
  const std::string meta = MetaJson("File", 20 << 20, 1);
  // Posts a list without a file digest and uploads what is asked for. It can be called again for
  // the same path, as an agent that starts over would do. Its ASSERTs leave only the lambda.
  auto upload = [&](const std::string& path, const std::vector<chunker::Chunk>& list) {
    auto ans = client_->BigFullPost(bid, path, meta, "", list);
    ASSERT_TRUE(ans) << ans.error().message();
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (ans->Segments[i].Res == "send") {
        ASSERT_TRUE(client_->BigFullSegBuffer(list[i], "", ans->Fid, bid));
      }
    }
  };
  auto results = [&](const std::string& path, const std::string& base,
                     const std::vector<chunker::Chunk>& list) {
    auto fin = client_->BigFullPost(bid, path, meta, base, list);
    EXPECT_TRUE(fin) << fin.error().message();
    // The results are reduced to the distinct ones, so {"ok"} means that there was at least one
    // segment and all of them passed.
    std::set<std::string> res;
    for (const auto& seg : fin.value_or(protocol::BigFileResponse{}).Segments) res.insert(seg.Res);
    return res;
  };
  // y goes first, so that its chunks are already held when a list posted for another path names
  // them.
  upload("/y.bin", ys);
  EXPECT_EQ(results("/y.bin", ys.back().FullSha, ys), std::set<std::string>{"ok"});

  // x's chunks posted and uploaded in order, then a final list of y's chunks (all held by this
  // client) claiming x's digest: y's bytes are what is checked.
  upload("/x.bin", xs);
  EXPECT_EQ(results("/x.bin", xs.back().FullSha, ys), std::set<std::string>{"file_sha_mismatch"});
  // Half of x, then the agent's next attempt from offset 0 (the first half already held).
  const std::vector<chunker::Chunk> half(xs.begin(), xs.begin() + static_cast<std::ptrdiff_t>(xs.size() / 2));
  upload("/x2.bin", half);
  // The list begins again at offset 0, so a digest carried on from the first attempt would count
  // the first half twice.
  upload("/x2.bin", xs);
  EXPECT_EQ(results("/x2.bin", xs.back().FullSha, xs), std::set<std::string>{"ok"});
  // Lists that do not follow each other leave the file to the full check, which finds it whole.
  upload("/x3.bin", half);
  // This list starts at the second chunk, though the one before it ended in the middle of the
  // file, so the two do not join up.
  upload("/x3.bin", std::vector<chunker::Chunk>(xs.begin() + 1, xs.end()));
  EXPECT_EQ(results("/x3.bin", xs.back().FullSha, xs), std::set<std::string>{"ok"});
  // The reverse mix: x's chunks under y's digest. The last line then shows that the earlier
  // mismatches do not keep the same path from being accepted.
  EXPECT_EQ(results("/x.bin", ys.back().FullSha, xs), std::set<std::string>{"file_sha_mismatch"});
  EXPECT_EQ(results("/x.bin", xs.back().FullSha, xs), std::set<std::string>{"ok"});
}

TEST_F(RefServerTest, SmallFileWhoseContentDoesNotMatchIsRefused) {
  std::string bid = Start();
  SmallFile lying = kA;
  // The record claims a digest that its member does not have. The frame and the archive around it
  // are valid.
  lying.sha_override = Sha1Hex("something else");
  std::string archive = SmallArchive({lying, kB});
  auto mf = client_->MFull(bid, std::make_shared<const std::string>(archive));
  ASSERT_TRUE(mf) << mf.error().message();
  ASSERT_EQ(mf->Statuses.size(), 2u);
  EXPECT_TRUE(mf->Statuses[0].starts_with("ko"));
  // A bad member fails alone, and the rest of the archive is still taken.
  EXPECT_EQ(mf->Statuses[1], "ok");
  // The refused bytes must not be kept under their true digest either.
  EXPECT_FALSE(srv_->store().Has(Sha1Hex(kA.content)));
  EXPECT_TRUE(srv_->store().Has(Sha1Hex(kB.content)));
  auto db = Download();
  // An empty id means that the refused file never reached the catalog, although its metadata was
  // in the archive.
  EXPECT_EQ(FidOf(*db, "/data/a.txt"), "");
  EXPECT_NE(FidOf(*db, "/data/b.txt"), "");
}

// ---- bad input ----

TEST_F(RefServerTest, BadInputGetsAClear4xxAndChangesNothing) {
  std::string bid = Start();
  std::string archive = SmallArchive({kA, kB});
  std::string fid;
  {
    // Gives the segment cases a real file id, so that the wrong size is the one thing to object
    // to.
    auto chunks = ChunkBig(RandomBytes(20 << 20, 9));
    auto ans = client_->BigFullPost(bid, "/z.bin", MetaJson("File", 20 << 20, 1), "", chunks);
    ASSERT_TRUE(ans);
    fid = ans->Fid;
  }
  // Works on a copy of the headers. httplib keeps them in a multimap, so a name that is already
  // present gets a second value instead of a new one. That is why the unknown bid is added to
  // Creds() and not to creds.
  auto with = [&](httplib::Headers h, std::initializer_list<std::pair<const char*, std::string>> more) {
    for (const auto& [k, v] : more) h.emplace(k, v);
    return h;
  };
  const auto creds = with(Creds(), {{"vserver-bid", bid}});
  struct Case {
    std::string name, method, path;
    httplib::Headers headers;
    std::string body;
    int status;
  };
  // Decodes to 13 bytes. The unknown fid case states 13, so only its fid is wrong; the wrong size
  // case states 14.
  std::string seg = Lz4Frame("segment bytes");
  // Malformed or inconsistent input must give 400, a restore of something that does not exist 404,
  // and bad or absent credentials 403. Credentials in the query string are held to the same check
  // as those in the headers.
  const std::vector<Case> cases = {
      {"meta malformed JSON", "POST", "/meta", creds, "[{\"path\": ", 400},
      {"meta not an array", "POST", "/meta", creds, "{\"path\":\"/a\"}", 400},
      {"meta unknown bid", "POST", "/meta", with(Creds(), {{"vserver-bid", "ffffffffffffffffffffffff"}}),
       "[]", 400},
      {"mfull truncated tar", "PUT", "/mfull/lz4", creds, archive.substr(0, archive.size() / 2), 400},
      {"mfull tar without its end", "PUT", "/mfull/lz4", creds, archive.substr(0, archive.size() - 1024),
       400},
      {"mfull not a tar", "PUT", "/mfull/lz4", creds, std::string(2048, 'x'), 400},
      {"bigfull malformed JSON", "POST", "/bigfull",
       with(creds, {{"vserver-path", "L3ouYmlu"}, {"vserver-meta", "{}"}}), "{\"shas\": [", 400},
      {"bigfull bad chunk", "POST", "/bigfull", with(creds, {{"vserver-path", "L3ouYmlu"}}),
       R"({"base_sha":"","shas":[{"start":0,"end":1,"sha":"nothex"}]})", 400},
      {"segment unknown fid", "PUT", "/bigfull/segment",
       with(creds, {{"vserver-fid", "999999"},
                    {"vserver-compress", "1"},
                    {"vserver-seg-sha", Sha1Hex("segment bytes")},
                    {"vserver-seg-size", "13"}}),
       seg, 400},
      {"segment wrong size", "PUT", "/bigfull/segment",
       with(creds, {{"vserver-fid", fid},
                    {"vserver-compress", "1"},
                    {"vserver-seg-sha", Sha1Hex("segment bytes")},
                    {"vserver-seg-size", "14"}}),
       seg, 400},
      {"deleted unknown fid", "POST", "/deleted", creds, R"([{"fid":"424242"}])", 400},
      {"deleted malformed JSON", "POST", "/deleted", creds, "[{", 400},
      {"restore2 unknown fid", "GET", "/restore2?fid=424242&bid=0&recursive=1&depth=100", Creds(), "", 404},
      {"stat unknown bid", "POST", "/stat", Creds(), "bid=nope&SourceFiles=1", 400},
      {"wrong key", "POST", "/meta",
       with({{"vserver-uid", uid_}, {"vserver-vkey", "wrong"}}, {{"vserver-bid", bid}}), "[]", 403},
      {"unknown client", "POST", "/meta", with({{"vserver-uid", "nobody"}, {"vserver-vkey", key_}}, {}), "[]",
       403},
      {"no credentials", "PUT", "/mfull/lz4", {}, archive, 403},
      {"wrong key in query",
       "GET",
       "/restore2?fid=1&bid=0&recursive=1&depth=100&uid=" + uid_ + "&vkey=x",
       {},
       "",
       403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken again for each case, so a change is blamed on the request that caused it.
    const std::size_t objects = srv_->store().Count();
    const auto rows = CatalogRows();
    // A new connection for each case keeps one refused request from affecting the next.
    httplib::Client http("127.0.0.1", port_);
    const char* type = c.path == "/stat" ? "application/x-www-form-urlencoded" : "application/octet-stream";
    httplib::Result r = c.method == "GET"   ? http.Get(c.path, c.headers)
                        : c.method == "PUT" ? http.Put(c.path, c.headers, c.body, type)
                                            : http.Post(c.path, c.headers, c.body, type);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // Parsing without exceptions turns a body that is not JSON into a discarded value, which the
    // next check reports together with the body.
    auto body = json::parse(r->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r->body;
    EXPECT_EQ(body["code"], c.status);
    EXPECT_FALSE(body["message"].get<std::string>().empty());
    EXPECT_EQ(srv_->store().Count(), objects);
    EXPECT_EQ(CatalogRows(), rows);
  }
}

TEST_F(RefServerTest, ClientKeysAreKeptHashed) {
  std::string db = testsupport::ReadFile(dir_.path() / "data" / "server.db");
  // SQLite may still hold recent writes in its write-ahead log, so the log is searched along with
  // the main file if it exists.
  std::string wal;
  if (std::filesystem::exists(dir_.path() / "data" / "server.db-wal"))
    wal = testsupport::ReadFile(dir_.path() / "data" / "server.db-wal");
  EXPECT_EQ((db + wal).find(key_), std::string::npos);
  // Finding the hash proves that the registration is in the bytes searched. Without it, the
  // absence of the key would show nothing.
  EXPECT_NE((db + wal).find(refserver::Sha256Hex(key_)), std::string::npos);
  EXPECT_TRUE(client_->Alive());
  EXPECT_FALSE(MakeClient(uid_, key_ + "x")->Alive());

  auto bad = MakeClient("", "")->Register(url_, "unknown-contract", "m2");
  ASSERT_FALSE(bad);
  // The agent receives the server's message word for word.
  EXPECT_EQ(bad.error().message(), "unknown contract key");
}

// ---- server-pushed updates, remote log, faults ----

TEST_F(RefServerTest, QueuedUpdatesAreServedOnce) {
  // One value is a JSON object and the other a string that holds JSON; the server takes both. The
  // agent reads Value as text and parses it, so the object has to be delivered in encoded form.
  json q = {
      {"uid", uid_},
      {"updates", json::array({json{{"key", "hour"}, {"value", json{{"add", false}, {"value", "9"}}}},
                               json{{"key", "include"}, {"value", R"({"add":true,"value":"/srv"})"}}})}};
  ASSERT_EQ(Admin("POST", "/_admin/vupdate", q.dump())["queued"], 2);
  auto ups = client_->RetrieveVUpdates();
  ASSERT_TRUE(ups) << ups.error().message();
  ASSERT_EQ(ups->size(), 2u);
  // Updates arrive in the order in which they were queued.
  EXPECT_EQ((*ups)[0].Key, "hour");
  EXPECT_EQ(json::parse((*ups)[0].Value)["value"], "9");
  EXPECT_EQ((*ups)[1].Key, "include");
  // The first retrieval emptied the queue, and the next one is a success with an empty list, not
  // an error.
  auto again = client_->RetrieveVUpdates();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST_F(RefServerTest, LogEventsAreKeptPerClient) {
  httplib::Client http("127.0.0.1", port_);
  httplib::Params form = {
      {"bid", ""}, {"levelname", "INFO"}, {"message", "SynchroOk done"}, {"name", "SynchroOk"}};
  // The credentials travel in the query here and the event itself in the form.
  auto r = http.Post("/log?uid=" + uid_ + "&vkey=" + key_, form);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto bad = http.Post("/log?uid=" + uid_ + "&vkey=nope", form);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 403);
  auto logs = Admin("GET", "/_admin/logs?uid=" + uid_);
  // One entry: the event posted with the wrong key left nothing behind.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["message"], "SynchroOk done");
  EXPECT_EQ(logs[0]["levelname"], "INFO");
  // The key was part of the request's URL, so it must not have been copied into the stored event.
  EXPECT_EQ(logs.dump().find(key_), std::string::npos);
}

TEST_F(RefServerTest, ScriptedFaults) {
  std::string bid = Start();
  // Two failures and then normal service, which stays within the number of tries the client makes.
  ASSERT_EQ(Admin("POST", "/_admin/faults",
                  json{{"path", "/meta"}, {"status", 503}, {"count", 2}}.dump())["status"],
            "ok");
  Admin("DELETE", "/_admin/requests");
  auto ans = client_->Meta(bid, {{"Dir", "/d", MetaJson("Dir", 0, 1), ""}});
  ASSERT_TRUE(ans) << ans.error().message();
  EXPECT_EQ(ans->size(), 1u);
  // The waits between tries go to the manual clock, so the test can count them without really
  // waiting.
  EXPECT_EQ(clock_.Sleeps().size(), 2u);  // two retries
  auto recorded = Admin("GET", "/_admin/requests");
  // Each try is recorded, failed ones included: 503, 503, 200.
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0]["status"], 503);
  EXPECT_EQ(recorded[2]["status"], 200);
  EXPECT_GT(recorded[2]["body_length"].get<int>(), 0);
  EXPECT_EQ(recorded[2]["headers"]["vserver-bid"], bid);
  // Recorded headers keep the backup id but leave out the client's key.
  EXPECT_FALSE(recorded[2]["headers"].contains("vserver-vkey"));

  // A cut answer fails the download; the next one is whole.
  Admin("POST", "/_admin/faults", json{{"path", "/dbm"}, {"cut_after", 20}}.dump());
  std::string path = (dir_.path() / "cut.db").string();
  EXPECT_FALSE(SynchroTo(path));
  EXPECT_TRUE(SynchroTo(path));
  EXPECT_TRUE(catalog::newReadOnlyDBFromFilePath(path));

  // Five failures are queued and then removed before any is used. If the removal did nothing, the
  // call below would meet them.
  Admin("POST", "/_admin/faults", json{{"path", "/alive"}, {"status", 500}, {"count", 5}}.dump());
  Admin("DELETE", "/_admin/faults");
  EXPECT_TRUE(client_->Alive());
}

TEST_F(RefServerTest, ConcurrentUploadsOfOneChunkStoreItOnce) {
  std::string bid = Start();
  auto chunks = ChunkBig(RandomBytes(20 << 20, 11));
  auto ans = client_->BigFullPost(bid, "/c.bin", MetaJson("File", 20 << 20, 1), "", chunks);
  ASSERT_TRUE(ans);
  // Atomic because the three upload threads add to it at the same time.
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) {
    // All threads send the same chunk through one shared client, so the uploads may overlap inside
    // the server.
    ts.emplace_back([&] {
      if (client_->BigFullSegBuffer(chunks[0], "", ans->Fid, bid)) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  // An upload that finds the chunk already stored by another must still succeed, or the agent
  // would count a file as failed that is in fact complete.
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(srv_->store().Count(), 1u);
}

}  // namespace
}  // namespace refservertest
