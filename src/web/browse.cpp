// Browsing, restore and task handlers.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "catalog/localdb.h"
#include "catalog/synchro.h"
#include "engine/progress.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "protocol/entry_meta.h"
#include "web/handlers.h"

namespace web {

// Precedence matters where rules overlap. With Include "/home" and Exclude "/home/tmp", "/home" is
// "selected", "/home/tmp/a" is "excluded" although it also lies inside the include, "/home/docs"
// is "included" and "/" is "contains". A path that is itself an include stays "selected" even
// inside an exclude. FolderStates::State must keep this same order.
std::string SelectionState(const config::JobConfig& job, std::string_view path) {
  // The tests in reverse order of precedence: the first that holds is the answer.
  const auto& inc = job.Files.Include;
  const auto& exc = job.Files.Exclude;
  for (const auto& i : inc)
    if (path == i) return "selected";
  for (const auto& e : exc)
    if (platform::IsPathInPath(path, e)) return "excluded";
  for (const auto& i : inc)
    if (platform::IsPathInPath(path, i)) return "included";
  for (const auto& i : inc)
    if (platform::IsPathInPath(i, path)) return "contains";
  return "";
}

// Only a reference to the job is kept, and the flags gathered here are matched to its lists by
// position, so the lists must not change while this object is in use.
FolderStates::FolderStates(const config::JobConfig& job, std::string_view listed) : job_(job) {
  // In a folder without a scheme, a "//" mark or a ".." anywhere, an entry's path elements are
  // the folder's followed by the entry's name, which the shortcuts below rely on.
  plain_ =
      listed.starts_with("/") && !listed.starts_with("//") && listed.find("..") == std::string_view::npos;
  // Both flag lists stay empty here; State must therefore test plain_ before it indexes them.
  if (!plain_) return;
  // Element k answers for Include[k], and likewise below for Exclude[k]. These are the comparisons
  // that no longer depend on the entry.
  for (const auto& i : job.Files.Include) folderInInclude_.push_back(platform::IsPathInPath(listed, i));
  for (const auto& e : job.Files.Exclude) folderInExclude_.push_back(platform::IsPathInPath(listed, e));
}

// Gives the answer SelectionState would give for path, but skips most full path comparisons by
// using the folder's flags and a cheap search for the entry's name.
std::string FolderStates::State(std::string_view path, std::string_view name) const {
  if (!plain_) return SelectionState(job_, path);
  const auto& inc = job_.Files.Include;
  const auto& exc = job_.Files.Exclude;
  for (const auto& i : inc)
    if (path == i) return "selected";
  // An entry lies inside a container that holds its folder; otherwise only when it is the
  // container itself, whose text then holds the entry's name.
  const auto inside = [&](const std::vector<std::string>& list, const std::vector<bool>& folder_inside) {
    for (std::size_t k = 0; k < list.size(); ++k) {
      if (folder_inside[k]) return true;
      // The text search is only a filter. Listing "/home/", the name "docs" does not occur in
      // "/home/tmp", so no comparison is made; the name "m" does occur there, and IsPathInPath
      // then settles that "/home/m" is not inside it.
      if (list[k].find(name) != std::string::npos && platform::IsPathInPath(path, list[k])) return true;
    }
    return false;
  };
  // Excludes are asked before includes, as in SelectionState, so an excluded folder within an
  // included one shows as "excluded".
  if (inside(exc, folderInExclude_)) return "excluded";
  if (inside(inc, folderInInclude_)) return "included";
  // An include inside the entry has the entry's name as one of its elements.
  for (const auto& i : inc)
    if (i.find(name) != std::string::npos && platform::IsPathInPath(i, path)) return "contains";
  return "";
}

namespace {

engine::BackupNodeInfo NodeOf(std::string path, std::string name, bool leaf, std::string state) {
  engine::BackupNodeInfo n;
  // Must be read before path is moved into the node below. The root can be opened but not ticked.
  n.Checkable = path != "/";
  n.Name = std::move(name);
  n.Path = std::move(path);
  n.Icon = leaf ? "file" : "folder";
  n.Openable = !leaf;
  n.Backuped = false;
  n.State = std::move(state);
  return n;
}

}  // namespace

// Builds the node of a single path, where treenode builds those of a whole folder. lstat does not
// follow links, so a symbolic link counts as openable whatever it points to, the same rule
// treenode applies.
util::Result<engine::BackupNodeInfo> newNodeInfo(const config::JobConfig& job, const std::string& path,
                                                 const std::string& name) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return util::Fail("lstat " + path + ": " + std::strerror(errno));
  return NodeOf(path, name, !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode), SelectionState(job, path));
}

namespace {

// Lists one local folder as sorted nodes. A folder that cannot be opened is logged and gives an
// empty list, so the caller cannot tell it from an empty folder.
std::vector<engine::BackupNodeInfo> treenode(const config::JobConfig& job, const std::string& dir) {
  logging::Debug("treenode", dir);
  std::vector<engine::BackupNodeInfo> nodes;
  // "/etc" becomes "/etc/" while "/" stays as it is, so folder and name can simply be joined, and
  // FolderStates gets the trailing "/" it expects.
  const std::string listed = dir.ends_with("/") ? dir : dir + "/";
  DIR* d = ::opendir(listed.c_str());
  if (!d) {
    logging::Error("treenode() error - ", std::string("open ") + listed + ": " + std::strerror(errno));
    return nodes;
  }
  const FolderStates states(job, listed);
  // The descriptor belongs to the directory stream: closedir releases it, and it must not be
  // closed on its own.
  const int fd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // Besides being useless in a tree, these two names would break the precondition of
    // FolderStates::State.
    if (name == "." || name == "..") continue;
    std::string path = listed + name;
    // The listing's own entry type is all a node needs; only file systems that do not give it
    // cost a lookup, by name in the open folder.
    bool leaf = e->d_type != DT_DIR && e->d_type != DT_LNK;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        logging::Error("lstat " + path + ": " + std::strerror(errno));
        // An entry may vanish between the listing and this lookup; it is left out and the rest of
        // the folder is still shown.
        continue;
      }
      leaf = !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
    }
    // Worked out before the next line moves path and name away.
    std::string state = states.State(path, name);
    nodes.push_back(NodeOf(std::move(path), std::move(name), leaf, std::move(state)));
  }
  ::closedir(d);
  // Every path starts with the folder: the lower-cased names order them as their paths would.
  std::vector<std::string> lowered;
  lowered.reserve(nodes.size());
  for (const auto& n : nodes) {
    std::string l = n.Name;
    for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    lowered.push_back(std::move(l));
  }
  // Positions are sorted instead of the nodes, because the comparison looks up nodes and lowered
  // by the same index and the two must stay aligned.
  std::vector<std::size_t> order(nodes.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& x = nodes[a];
    const auto& y = nodes[b];
    // Openable entries come first, then names without a leading dot, then alphabetical order
    // regardless of case. Folders ".git" and "src" with files "README" and "a.txt" come out as
    // src, .git, a.txt, README.
    if (x.Openable != y.Openable) return x.Openable;
    const bool xd = x.Name.starts_with("."), yd = y.Name.starts_with(".");
    if (xd != yd) return !xd;
    if (lowered[a] != lowered[b]) return lowered[a] < lowered[b];
    return x.Name < y.Name;  // names that differ in case only: a fixed order
  });
  std::vector<engine::BackupNodeInfo> sorted;
  sorted.reserve(nodes.size());
  // Each position occurs once in order, so no node is moved from twice.
  for (auto i : order) sorted.push_back(std::move(nodes[i]));
  return sorted;
}

std::string NodesJson(const std::vector<engine::BackupNodeInfo>& nodes) {
  // An estimate to avoid repeated growth: 2 for the brackets, and per node 100 for keys, flags and
  // punctuation plus its texts. Escaping may exceed it, and the string then simply grows.
  std::size_t size = 2;
  for (const auto& n : nodes) size += 100 + n.Name.size() + n.Path.size() + n.State.size();
  std::string out;
  out.reserve(size);
  out += '[';
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i) out += ',';
    nodes[i].AppendJson(out);
  }
  out += ']';
  return out;
}

// One restoreNodeInfo; members in this order.
void AppendRestoreNode(std::string& out, std::string_view name, std::string_view path,
                       std::string_view fullpath, std::string_view date, std::string_view icon,
                       bool checkable, bool openable, bool abstract) {
  // Keys are passed with their punctuation already in place, the first one with the opening brace,
  // so the calls below must keep their order. Only the values go through JSON escaping.
  const auto text = [&](std::string_view key, std::string_view v) {
    out += key;
    engine::AppendJsonText(out, v);
  };
  const auto flag = [&](std::string_view key, bool v) {
    out += key;
    out += v ? "true" : "false";
  };
  text("{\"name\":", name);
  text(",\"path\":", path);
  text(",\"fullpath\":", fullpath);
  text(",\"date\":", date);
  text(",\"icon\":", icon);
  flag(",\"checkable\":", checkable);
  flag(",\"openable\":", openable);
  flag(",\"abstract\":", abstract);
  out += ",\"state\":\"\"}";
}

// A JSON array of restore nodes, written one after the other.
class RestoreList {
 public:
  void Add(std::string_view name, std::string_view path, std::string_view fullpath, std::string_view date,
           std::string_view icon, bool checkable, bool openable, bool abstract) {
    // Empty text means that nothing was added yet, so the first node opens the array and later
    // ones are preceded by a comma.
    out_ += out_.empty() ? '[' : ',';
    AppendRestoreNode(out_, name, path, fullpath, date, icon, checkable, openable, abstract);
  }
  // Closes the array and gives the buffer away, so it is meant to be the last call on a list. With
  // no nodes added, the bracket was never opened and "[]" is returned whole.
  std::string Take() { return out_.empty() ? "[]" : std::move(out_) + "]"; }

 private:
  std::string out_;
};

// "/a/b/" gives "b", a text without "/" is returned unchanged, and "/" gives an empty text because
// the stripping stops at one character.
std::string LastElement(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  auto at = s.rfind('/');
  return at == std::string::npos ? s : s.substr(at + 1);
}

bool IsHexId(const std::string& s) {
  return s.size() == 24 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// File ids: up to 24 lower-case hexadecimal digits (servers that count in decimal fit too).
bool IsHexDigits(const std::string& s) {
  return !s.empty() && s.size() <= 24 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// On false the 400 reply is already filled in and the handler must return at once. The key is
// written in both cases but may be used only after true.
bool JobKeyOk(const Request& req, Reply& out, std::string* key) {
  *key = req.JobId();
  if (!ValidJobKey(*key)) {
    out.Error(400, "invalid job key");
    return false;
  }
  return true;
}

// The executable behind a process id, as /proc shows it.
std::string ProcExe(int pid) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  // A process that has ended, or whose link may not be read, gives an empty text, which
  // KillCurrentTaskHandler treats as not found.
  return ec ? std::string() : p.string();
}

std::string Canonical(const std::string& p) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  // A path that cannot be resolved is returned as given, so comparisons still have something to
  // work with.
  return ec ? p : c.string();
}

// Children are waited for beside the server, so none is left a zombie.
void StartChild(Env& env, const std::vector<std::string>& args) {
  int pid = platform::RunForkedCommand(env.exe, args);
  if (pid > 0) {
    // The thread is detached and holds only a copy of the pid, so it can outlive the request that
    // started the child. The wait is repeated when a signal interrupts it.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
}

}  // namespace

// Merges what the modules offer for a path with the local file system's entries, each marked with
// its state in the job's selection.
void TreenodeHandler(Env& env, const Request& req, Reply& out) {
  std::string key;
  if (!JobKeyOk(req, out, &key)) return;
  const std::string path = req.Query("path");
  if (!ValidBrowsePath(path)) {
    out.Error(400, "invalid path");
    return;
  }
  auto cfg = config::ReadConfig();
  if (!cfg) {
    logging::Error("TreenodeHandler ReadConfig could not parse config file - ", cfg.error());
    out.status = 200;
    return;
  }
  config::JobConfig job = cfg->GetJob(key);
  std::vector<engine::BackupNodeInfo> module_nodes;
  for (const auto& m : env.ctx.modules) {
    if (!m->SupportScheme(path)) continue;
    auto tp = m->GetTreenodeProvider(job);
    if (!tp) continue;
    auto nodes = tp->GetNodesInPath(path);
    if (!nodes) {
      logging::Error("TreenodeHandler GetNodesInPath error - ", nodes.error());
      // A failing module is logged and passed over, so the others still contribute.
      continue;
    }
    module_nodes.insert(module_nodes.end(), nodes->begin(), nodes->end());
  }
  std::vector<engine::BackupNodeInfo> nodes;
  // Local entries are used when no module had nodes for the path, and also at the top, where both
  // kinds appear together with the local ones first.
  if (module_nodes.empty() || path.empty() || path == "/") {
    if (path.empty()) {
      // An empty path asks for the starting point of the tree: one node for "/", not its contents.
      if (auto root = newNodeInfo(job, "/", "/")) nodes.push_back(*root);
    } else {
      nodes = treenode(job, path);
    }
  }
  nodes.insert(nodes.end(), module_nodes.begin(), module_nodes.end());
  out.status = 200;
  out.body = NodesJson(nodes);
}

// Answers three levels of the restore tree: no path lists the backups, "bid_" with a backup id
// lists that backup's top entries, and a further "/fid_" with a file id lists the children of that
// folder as they were in the backup.
void RestoTreenodeHandler(Env&, const Request& req, Reply& out) {
  std::string key;
  if (!JobKeyOk(req, out, &key)) return;
  const std::string path = req.Query("path");
  auto db = catalog::NewRODB(key);
  if (!db) {
    out.Json(ojson::array());
    return;
  }
  RestoreList list;
  if (path.empty() || path == "/") {
    if (auto backups = (*db)->GetBackups()) {
      for (const auto& b : *backups)
        list.Add(b.FormatedDate, "bid_" + b.Bid, "", "", "backup", false, true, false);
    }
  } else if (path.starts_with("bid_") && (path.size() == 28 || path.size() >= 33)) {
    // "bid_" takes 4 characters and the id 24, so a path of 28 names a backup alone. "/fid_" takes
    // 5 more, which puts the folder's id at 33. The parent id "-1" stands for the top level.
    const std::string bid = path.substr(4, 24);
    const std::string pfid = path.size() == 28 ? "-1" : path.substr(33);
    auto backup = (*db)->GetBackup(bid);
    if (!backup) {
      logging::Error("RestoTreenodeHandler - ", backup.error());
    } else {
      // A backup that is not found leaves the date empty, and the listing is still made.
      const std::string date = *backup ? (*backup)->FormatedDate : "";
      const std::string prefix = "bid_" + bid + "/fid_";
      std::string node_path = prefix;
      auto listed = (*db)->ForEachFileByPfidAsOf(pfid, bid, [&](const catalog::LocalDb::ChildAsOf& child) {
        const catalog::DbFile& f = child.File;
        const auto& version_type = child.VersionType;
        // Abstract entries only hold the path to real ones and have no versions of their own.
        // Without a version at or before the backup, or with a deletion there, it is not in it.
        if (f.Virtual != 1 && f.Abstract != 1 && (!version_type || *version_type == "deleted")) return;
        // Type and icon are refined in steps, the later one winning: the file's record, then its
        // own metadata, then the metadata of the version in this backup. Empty values never
        // replace earlier ones.
        std::string type = f.Type, icon;
        if (!f.StrMeta.empty()) {
          auto m = f.GetMeta();
          if (!m.Typ.empty()) type = m.Typ;
          icon = m.IconHint;
        }
        if (child.VersionMeta) {
          std::optional<util::Error> err;
          protocol::EntryMeta m = protocol::DecodeEntryMeta(*child.VersionMeta, &err);
          // Metadata that cannot be decoded is ignored and the values from the file's record
          // stand.
          if (!err) {
            if (!m.Typ.empty()) type = m.Typ;
            if (!m.IconHint.empty()) icon = m.IconHint;
          }
        }
        // Chosen only after the type is final, since the version's metadata may have changed it.
        if (icon.empty()) icon = type == "Dir" ? "folder" : "file";
        // One buffer serves all children: it is cut back to "bid_…/fid_" and the next id is
        // appended.
        node_path.resize(prefix.size());
        node_path += f.FID;
        // An entry with children can be opened even when its type is not "Dir".
        list.Add(LastElement(f.Path), node_path, f.Path, date, icon, true, type == "Dir" || f.HasChildren,
                 f.Abstract == 1);
      });
      if (!listed) {
        logging::Error("RestoTreenodeHandler - ", listed.error());
        list = RestoreList();  // a lookup error answers an empty list, not a part of the folder
      }
    }
  }
  (*db)->Close();
  out.status = 200;
  out.body = list.Take();
}

// Lists a folder's entries from the catalog regardless of backup, so there is no version filter
// and no date. The nodes cannot be ticked, because a restore needs a backup id as well.
void RestoTreenodeAllHandler(Env&, const Request& req, Reply& out) {
  std::string key;
  if (!JobKeyOk(req, out, &key)) return;
  const std::string path = req.Query("path");
  auto db = catalog::NewRODB(key);
  if (!db) {
    out.Json(ojson::array());
    return;
  }
  RestoreList list;
  // "fid_12" gives "12"; a path too short to hold an id after the 4-character prefix means the top
  // level.
  const std::string pfid = path.size() < 5 ? "-1" : path.substr(4);
  auto files = (*db)->GetFilesByPfid(pfid);
  if (!files) {
    logging::Error("RestoTreenodeAllHandler - ", files.error());
  } else {
    for (const auto& f : *files) {
      std::string type = f.Type, icon;
      if (!f.StrMeta.empty()) {
        auto m = f.GetMeta();
        if (!m.Typ.empty()) type = m.Typ;
        icon = m.IconHint;
      }
      if (icon.empty()) icon = type == "Dir" ? "folder" : "file";
      list.Add(LastElement(f.Path), "fid_" + f.FID, f.Path, "", icon, false, type == "Dir" || f.HasChildren,
               f.Abstract == 1);
    }
  }
  (*db)->Close();
  out.status = 200;
  out.body = list.Take();
}

void RestoVersionsHandler(Env&, const Request& req, Reply& out) {
  std::string key;
  if (!JobKeyOk(req, out, &key)) return;
  ojson list = ojson::array();
  auto db = catalog::NewRODB(key);
  if (!db) {
    out.Json(list);
    return;
  }
  const std::string fid = req.Query("fid");
  std::printf("%s\n", fid.c_str());
  if (auto versions = (*db)->GetVersionInfoByFid(fid)) {
    for (auto v : *versions) {
      // The path is replaced by the "bid_…/fid_…" form that RunRestoreHandler takes apart again.
      // The loop works on a copy of each version, so the changes stay local.
      v.Path = "bid_" + v.Bid + "/fid_" + fid;
      v.Bid.clear();
      list.push_back(ojson::parse(v.ToJson()));
    }
  }
  (*db)->Close();
  std::printf("%s\n", list.dump().c_str());
  out.Json(list);
}

// An unreadable configuration, a job without a client id, a database that does not open or a
// failed query all end in an empty array with status 200.
void StatsHandler(Env&, const Request& req, Reply& out) {
  std::string key;
  if (!JobKeyOk(req, out, &key)) return;
  auto cfg = ReadConfigLogged("StatsHandler");
  std::string body = "[";
  if (cfg && !cfg->GetJob(key).Params.Clientid.empty()) {
    if (auto db = catalog::NewRODB(key)) {
      if (auto stats = (*db)->GetStats()) {
        for (std::size_t i = 0; i < stats->size(); ++i) body += (i ? "," : "") + (*stats)[i].ToJson();
      }
      (*db)->Close();
    }
  }
  out.status = 200;
  out.body = body + "]";
}

// Sends the progress record's bytes exactly as stored, without parsing them. If there is no record
// yet, an initial one is written and read back once.
void ProgressHandler(Env&, const Request& req, Reply& out) {
  std::string key;
  if (!JobKeyOk(req, out, &key)) return;
  auto read = [&]() -> std::optional<std::string> {
    std::FILE* f = std::fopen(engine::ProgressPath(key).c_str(), "rb");
    // Only a file that cannot be opened counts as missing; an empty one yields an empty text and
    // is sent as it is.
    if (!f) return std::nullopt;
    std::string s;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
  };
  auto bytes = read();
  if (!bytes) {
    engine::NewProgressInfoInitialized(key).WriteProgress();
    bytes = read();
  }
  if (!bytes) {
    logging::Debug("Cannot re-read progress file.");
    out.Json(json("error: cannot re-read progress file"), false);
    return;
  }
  out.status = 200;
  out.body = std::move(*bytes);
}

void RunCalcHandler(Env& env, const Request& req, Reply& out) {
  std::string key;
  if (!JobKeyOk(req, out, &key)) return;
  // The calculation would end the process on a configuration that cannot serve the job: the
  // request fails instead, and the interface sees it in the progress record too.
  auto cfg = config::ReadConfig();
  std::optional<util::Error> err;
  // Each test relies on the ones before it: cfg may be used only once it is known to hold a value,
  // and the job is looked up only when there are jobs at all.
  if (!cfg)
    err = util::Error("RunCalc ReadConfig() cannot read config file - " + cfg.error().message());
  else if (cfg->Jobs.empty())
    err = util::Error("Configuration is missing important information, please configure a backup job first");
  else if (!cfg->Jobs.contains(key))
    err = util::Error(key +
                      " job doesn't seem to have been configured yet. Please check configuration and backup "
                      "job name.");
  else if (!env.ctx.run_calc)
    err = util::Error("calculation is not available");
  if (err) {
    logging::Error("RunCalcHandler - ", *err);
    engine::WriteErrorProgress(key, "calc", *err);
    out.Error(409, err->message());
    return;
  }
  // The function and the key are copied into the task, because the request and its key are gone by
  // the time it may run. The reply does not wait for the result; a failure there is only logged.
  auto run = env.ctx.run_calc;
  env.background([run, key] {
    if (auto st = run(key); !st) logging::Error("RunCalcHandler - ", st.error());
  });
  out.status = 200;
}

void RunBackupHandler(Env& env, const Request& req, Reply& out) {
  std::string key;
  if (!JobKeyOk(req, out, &key)) return;
  // The reply says only that the request was taken, since the backup runs in its own process and
  // nothing here waits for it.
  StartChild(env, {"backup", "--job", key});
  out.status = 200;
}

void RunSynchroHandler(Env&, const Request& req, Reply& out) {
  std::string key;
  if (!JobKeyOk(req, out, &key)) return;
  (void)catalog::RunSynchroForJob(key);
  out.status = 200;
}

// Turns the ticked nodes of the restore tree into one "restore" child process. Entries that do not
// fit are logged and skipped, but the remaining ones must all belong to a single backup.
void RunRestoreHandler(Env& env, const Request& req, Reply& out) {
  std::string key;
  if (!JobKeyOk(req, out, &key)) return;
  std::vector<std::string> files;
  std::string dest;
  try {
    json j = json::parse(req.body);
    if (!j.is_object())
      throw std::runtime_error("json: cannot unmarshal " + std::string(j.type_name()) + " into RestoreSpec");
    // A missing or null member keeps its empty default. A value of another type makes get throw,
    // which is answered with 400 below.
    if (j.contains("files") && !j["files"].is_null()) files = j["files"].get<std::vector<std::string>>();
    if (j.contains("restoration_directory") && !j["restoration_directory"].is_null())
      dest = j["restoration_directory"].get<std::string>();
  } catch (const std::exception& e) {
    logging::Error("RunRestoreHandler - ", std::string(e.what()));
    out.Error(400, e.what());
    return;
  }
  // An empty destination and "INPLACE" are passed on as they are; anything else has to pass the
  // path check.
  if (!dest.empty() && dest != "INPLACE" && !ValidBrowsePath(dest)) {
    out.Error(400, "invalid restoration directory");
    return;
  }
  std::vector<std::pair<std::string, std::string>> pairs;  // fid, bid
  std::set<std::string> bids;
  for (const auto& f : files) {
    // The layout is "bid_" at 0, the backup id from 4 to 27, "/fid_" from 28 to 32 and a file id
    // of 1 to 24 digits from 33, so valid lengths run from 34 to 57. The length is tested first,
    // which keeps the fixed positions in range.
    if (f.size() > 33 && f.size() <= 33 + 24 && f.starts_with("bid_") && f.compare(28, 5, "/fid_") == 0 &&
        IsHexId(f.substr(4, 24)) && IsHexDigits(f.substr(33))) {
      pairs.emplace_back(f.substr(33), f.substr(4, 24));
      // The set keeps distinct ids only: many files from one backup leave one element.
      bids.insert(f.substr(4, 24));
    } else {
      logging::Error("Invalid file specification: " + f);
    }
  }
  if (bids.empty()) {
    logging::Info("No BID has been passed, skipping.");
    out.status = 200;
    return;
  }
  if (bids.size() > 1) {
    logging::Info("Restoring files from different backups at the same time is not supported.");
    out.status = 200;
    return;
  }
  std::vector<std::string> args{"restore"};
  for (const auto& [fid, bid] : pairs) args.push_back("--fid=" + fid);
  // Exactly one id is left at this point, since the checks above returned for none and for
  // several.
  args.push_back("--bid=" + *bids.begin());
  args.push_back("--dest=" + dest);
  args.push_back("--recursive=true");
  args.push_back("--jobid=" + key);
  StartChild(env, args);
  out.status = 200;
}

// Stops the process named in the job's progress record, after ruling out the server itself,
// unusable ids and processes of other programs. The order of these checks matters, as the signal
// cannot be taken back.
void KillCurrentTaskHandler(Env& env, const Request& req, Reply& out) {
  std::string key;
  if (!JobKeyOk(req, out, &key)) return;
  engine::ProgressInfo p = engine::ReadProgress(key);
  // Work such as the calculation runs inside the server, so killing this id would end the
  // interface too.
  if (p.Pid == env.self_pid) {
    logging::Info("KillCurrentTaskHandler: current \"" + p.Operation +
                  "\" operation cannot be stopped, skipping.");
    out.Text(406, "Current " + p.Operation + " operation cannot be stopped.");
    return;
  }
  // Must come before the signal: kill takes 0 and negative numbers as process groups, not as one
  // process.
  if (p.Pid <= 0) {
    logging::Info("KillCurrentTaskHandler: cannot kill process referred by PID ", p.Pid);
    out.Text(412, "Error: cannot kill running process");
    return;
  }
  // Only this program's own tasks: a process id from the file may since name anything.
  const std::string exe = ProcExe(p.Pid);
  // Both sides are resolved, so a program started through a symbolic link still matches the real
  // path that /proc reports.
  if (exe.empty() || Canonical(exe) != Canonical(env.exe)) {
    logging::Info("KillCurrentTaskHandler: cannot find process referred by PID ", p.Pid);
    out.Text(410, "Error: cannot find a running process");
    return;
  }
  if (::kill(p.Pid, SIGKILL) != 0) {
    logging::Info("KillCurrentTaskHandler: cannot kill process referred by PID ", p.Pid);
    out.Text(412, "Error: cannot kill running process");
    return;
  }
  logging::Warning("Killed by GUI");
  // A process ended by SIGKILL cannot write a last record of its own, so the end is recorded here
  // for the interface to see.
  p.End = true;
  p.Label = "Killed";
  p.WriteProgress();
  out.Text(200, "ok");
}

}  // namespace web
