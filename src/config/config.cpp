/*
 * Reads, repairs and writes the YAML configuration: one section per backup job, plus the section
 * "___" for global settings. ReadConfig decodes the text through ParseConfigText, lets Sanitize
 * bring old or incomplete values into their current form, and saves the result if Sanitize reports
 * a change. Save renders the whole Config with ToYaml, replaces the file and, when the text
 * differs from what was there, starts the rescheduling launcher. One mutex covers decoding and
 * saving, so Save must not be entered while it is held. The remaining functions build or check a
 * Config in memory, and what they change reaches the disk only through Save.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <unordered_set>

#include "config/app_config.h"
#include "config/paths.h"
#include "config/yaml_codec.h"
#include "platform/atomic_file.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "util/strings.h"

namespace config {

namespace fs = std::filesystem;
using yamlx::AsBool;
using yamlx::AsInt;
using yamlx::AsList;
using yamlx::AsText;

namespace {

std::mutex g_config_mu;  // guards the decoding step of ReadConfig and the whole of Save

// Save takes this lock while it holds g_config_mu, so code needing both must take them in that
// order.
std::mutex g_launcher_mu;
std::function<void()> g_launcher;

// Used while no launcher is set: runs this same executable with the argument schedulebackups.
void DefaultLauncher() { platform::RunForkedCommand(platform::ExecutablePath(), {"schedulebackups"}); }

// Decoding helpers: each assigns the field when the key is present, or returns the error.
struct Decoder {
  // A reference, so a Decoder must not outlive the node it was made from.
  const YAML::Node& node;
  // The enclosing section's path, used only to name keys in errors: "files" and "exclude" give
  // "files.exclude".
  std::string prefix;
  // The first error met. Once it is set the other helpers do nothing, so a run of calls needs a
  // single check at its end, and that check must not be left out.
  std::optional<util::Error> err;

  // The node is const, so looking up a missing key gives an undefined node and adds nothing to the
  // document. A node that is no map gives a null node instead, which counts as present for the
  // helpers' test.
  YAML::Node Get(const char* key) const { return node.IsMap() ? node[key] : YAML::Node(); }
  std::string Name(const char* key) const { return prefix.empty() ? key : prefix + "." + key; }

  void Text(const char* key, std::string& f) {
    auto n = Get(key);
    if (err || !n) return;
    auto r = AsText(n, Name(key));
    if (r)
      f = *r;
    else
      err = r.error();
  }
  void Bool(const char* key, bool& f) {
    auto n = Get(key);
    if (err || !n) return;
    auto r = AsBool(n, Name(key));
    if (r)
      f = *r;
    else
      err = r.error();
  }
  // One template for the integer fields: AsInt's result is cast to whatever type the field has.
  template <typename I>
  void Int(const char* key, I& f) {
    auto n = Get(key);
    if (err || !n) return;
    auto r = AsInt(n, Name(key));
    if (r)
      f = static_cast<I>(*r);
    else
      err = r.error();
  }
  void List(const char* key, std::vector<std::string>& f) {
    auto n = Get(key);
    if (err || !n) return;
    auto r = AsList(n, Name(key));
    if (r)
      f = *r;
    else
      err = r.error();
  }
  // Keeps the form the value was written in, integer or text, because EmitSched writes the two
  // differently. Sanitize later brings them all to text.
  void Sched(const char* key, SchedValue& f) {
    auto n = Get(key);
    if (err || !n) return;
    switch (yamlx::Resolve(n)) {
      case yamlx::ScalarKind::Null:
        f = SchedValue{};
        break;
      case yamlx::ScalarKind::Text:
        // Only a scalar node has text to keep; whatever else resolves as Text is recorded as
        // Other.
        if (n.IsScalar()) {
          f = SchedValue::Text(n.Scalar());
        } else {
          f = SchedValue{SchedValue::Kind::Other, "", 0};
        }
        break;
      case yamlx::ScalarKind::Int: {
        // An integer that AsInt refuses is stored as 0 and does not set err, so it does not make
        // the job's decoding fail.
        auto r = AsInt(n, Name(key));
        f = SchedValue{SchedValue::Kind::Int, "", r ? *r : 0};
        break;
      }
      default:
        f = SchedValue{SchedValue::Kind::Other, "", 0};
    }
  }
  // A nested mapping: null or absent is fine; anything but a map is an error.
  std::optional<YAML::Node> Section(const char* key) {
    // nullopt means absent, null or wrong type. Only err tells the last case apart, so the caller
    // still has to test it after skipping the section.
    auto n = Get(key);
    if (err || !n || n.IsNull()) return std::nullopt;
    if (!n.IsMap()) {
      err = util::Error("'" + Name(key) + "' expected a map, got '" + (n.IsSequence() ? "slice" : "string") +
                        "'");
      return std::nullopt;
    }
    return n;
  }
};

// name goes in front of the keys in errors: a bad url in the third list entry is reported as
// "hypervisor[2].url". A null entry is not a map and so is refused.
util::Status DecodeHypervisor(const YAML::Node& n, const std::string& name, Hypervisor& h) {
  if (!n.IsMap())
    return util::Fail("'" + name + "' expected a map, got '" + (n.IsSequence() ? "slice" : "string") + "'");
  Decoder d{n, name, {}};
  d.Text("id", h.ID);
  d.Text("type", h.Type);
  d.Text("url", h.Url);
  d.Bool("insecure", h.Insecure);
  d.Text("username", h.Username);
  d.Text("password", h.Password);
  if (d.err) return util::Fail(*d.err);
  return {};
}

// Fills job in place: a key missing from the file leaves the value the caller put there, which is
// how ParseConfigText's preset for Active survives. After an error job may be half filled and must
// be dropped. A null section is valid and changes nothing.
util::Status DecodeJob(const YAML::Node& n, JobConfig& job) {
  if (!n || n.IsNull()) return {};
  if (!n.IsMap())
    return util::Fail(std::string("'' expected a map, got '") + (n.IsSequence() ? "slice" : "string") + "'");
  Decoder d{n, "", {}};
  d.Text("key", job.Key);
  if (auto f = d.Section("files")) {
    // Each section has a Decoder of its own, whose err is unknown to d; it has to be tested before
    // the block ends or the error is lost.
    Decoder fd{*f, "files", {}};
    fd.List("exclude", job.Files.Exclude);
    fd.List("excludepattern", job.Files.Excludepattern);
    fd.List("include", job.Files.Include);
    fd.List("includepattern", job.Files.Includepattern);
    fd.Text("expression", job.Files.Expression);
    if (fd.err) return util::Fail(*fd.err);
  }
  d.Text("label", job.Label);
  if (auto p = d.Section("params")) {
    Decoder pd{*p, "params", {}};
    pd.Text("clientid", job.Params.Clientid);
    pd.Text("clientkey", job.Params.Clientkey);
    pd.Bool("registered", job.Params.Registered);
    pd.Text("server", job.Params.Server);
    pd.Int("total_size", job.Params.TotalSize);
    pd.Int("total", job.Params.Total);
    pd.Int("active", job.Params.Active);
    if (pd.err) return util::Fail(*pd.err);
  }
  if (auto s = d.Section("scheduler")) {
    Decoder sd{*s, "scheduler", {}};
    sd.Sched("hour", job.Scheduler.Hour);
    sd.Sched("min", job.Scheduler.Min);
    sd.Bool("monday", job.Scheduler.Monday);
    sd.Bool("tuesday", job.Scheduler.Tuesday);
    sd.Bool("wednesday", job.Scheduler.Wednesday);
    sd.Bool("thursday", job.Scheduler.Thursday);
    sd.Bool("friday", job.Scheduler.Friday);
    sd.Bool("saturday", job.Scheduler.Saturday);
    sd.Bool("sunday", job.Scheduler.Sunday);
    sd.Bool("backup_if_planning_missed", job.Scheduler.BackupIfPlanningMissed);
    sd.Sched("repetition_min", job.Scheduler.RepetitionMin);
    if (sd.err) return util::Fail(*sd.err);
  }
  if (auto s = d.Section("security")) {
    Decoder sd{*s, "security", {}};
    sd.Int("max_recv_speed", job.Security.MaxRecvSpeed);
    sd.Int("max_send_speed", job.Security.MaxSendSpeed);
    sd.Text("io_priority", job.Security.IoPriority);
    if (sd.err) return util::Fail(*sd.err);
  }
  d.Bool("shutdown_after_backup", job.ShutdownAfterBackup);
  d.Bool("disable_vss", job.DisableVss);
  d.Int("skip_start_synchro_if_synced_within_seconds", job.SkipStartSynchroIfSyncedWithinSeconds);
  d.Int("full_scan_interval_seconds", job.FullScanIntervalSeconds);
  // Reports an error from any of d's calls so far, before the disks are decoded. The script
  // section below uses d again, which is why the test is repeated after it.
  if (d.err) return util::Fail(*d.err);
  // Both a list of maps and a single map are accepted. The single map is treated as a list of one,
  // and EmitJob writes it back as a list.
  if (auto rd = n["remote_disk"]; rd && !rd.IsNull()) {
    std::vector<YAML::Node> items;
    if (rd.IsSequence()) {
      for (auto it : rd) items.push_back(it);
    } else {
      items.push_back(rd);
    }
    for (auto& item : items) {
      if (!item.IsMap()) return util::Fail("'remote_disk' expected a map, got 'string'");
      // One list entry can hold several disks: each key is a disk's name and its value the map of
      // that disk's settings.
      std::map<std::string, Disk> m;
      for (auto kv : item) {
        Disk disk;
        Decoder dd{kv.second, "remote_disk." + kv.first.Scalar(), {}};
        if (!kv.second.IsNull() && !kv.second.IsMap())
          return util::Fail("'remote_disk' expected a map, got 'string'");
        dd.Text("drive", disk.Drive);
        dd.Text("password", disk.Password);
        dd.Text("cryptpassword", disk.CryptPassword);
        dd.Text("unc", disk.Unc);
        dd.Text("user", disk.User);
        if (dd.err) return util::Fail(*dd.err);
        m[kv.first.Scalar()] = disk;
      }
      job.RemoteDisk.push_back(std::move(m));
    }
  }
  if (auto sc = d.Section("script")) {
    Decoder sd{*sc, "script", {}};
    sd.Text("before_backup", job.Script.BeforeBackup);
    sd.Text("after_backup", job.Script.AfterBackup);
    if (sd.err) return util::Fail(*sd.err);
  }
  // Catches a "script" that is not a map; Section reports that through d.err only.
  if (d.err) return util::Fail(*d.err);
  if (auto hv = n["hypervisor"]; hv && !hv.IsNull()) {
    // As with remote_disk, one map may stand in place of a list. Only list entries carry an index
    // in their error names.
    if (hv.IsSequence()) {
      for (size_t i = 0; i < hv.size(); ++i) {
        Hypervisor h;
        if (auto st = DecodeHypervisor(hv[i], "hypervisor[" + std::to_string(i) + "]", h); !st) return st;
        job.Hypervisors.push_back(h);
      }
    } else {
      Hypervisor h;
      if (auto st = DecodeHypervisor(hv, "hypervisor", h); !st) return st;
      job.Hypervisors.push_back(h);
    }
  }
  return {};
}

// Decodes the "___" section into g, adding to the Users already there. A null section is valid and
// leaves g alone.
util::Status DecodeGlobal(const YAML::Node& n, ConfigGlobal& g) {
  if (!n || n.IsNull()) return {};
  if (!n.IsMap()) return util::Fail("'' expected a map, got 'string'");
  Decoder d{n, "", {}};
  if (auto s = d.Section("security")) {
    Decoder sd{*s, "security", {}};
    // These three, directly under security, are the single-user form; Sanitize moves them into
    // Users.
    sd.Text("auth_user", g.Security.AuthUser);
    sd.Text("auth_pass", g.Security.AuthPass);
    sd.Text("salt", g.Security.Salt);
    if (sd.err) return util::Fail(*sd.err);
    // Read from the security node itself because Decoder has no helper for a list of maps. A
    // single map counts as a list of one user.
    if (auto users = (*s)["users"]; users && !users.IsNull()) {
      std::vector<YAML::Node> items;
      if (users.IsSequence()) {
        for (auto u : users) items.push_back(u);
      } else {
        items.push_back(users);
      }
      for (auto& u : items) {
        if (!u.IsMap()) return util::Fail("'security.users' expected a map, got 'string'");
        ConfigGlobalSecurityUser user;
        Decoder ud{u, "security.users", {}};
        ud.Text("auth_user", user.AuthUser);
        ud.Text("auth_pass", user.AuthPass);
        ud.Text("salt", user.Salt);
        ud.Bool("allow_config", user.AllowConfig);
        ud.Bool("allow_restore", user.AllowRestore);
        ud.Bool("allow_admin", user.AllowAdmin);
        if (ud.err) return util::Fail(*ud.err);
        g.Security.Users.push_back(user);
      }
    }
  }
  if (d.err) return util::Fail(*d.err);
  return {};
}

// An integer is written as a YAML number, every other kind through its text form.
void EmitSched(YAML::Emitter& out, const SchedValue& v) {
  if (v.kind == SchedValue::Kind::Int) {
    out << v.num;
  } else {
    yamlx::EmitText(out, v.AsText());
  }
}

// Writes a job with all its keys, empty ones included, in a fixed order. Save compares the
// rendered text with the file's, so an order that varied would look like a change and start the
// launcher. A key renamed here must be renamed in DecodeJob too, or its value is lost at the next
// read.
void EmitJob(YAML::Emitter& out, const JobConfig& j) {
  using namespace YAML;
  out << BeginMap;
  out << Key << "key" << Value;
  yamlx::EmitText(out, j.Key);
  out << Key << "files" << Value << BeginMap;
  out << Key << "exclude" << Value;
  yamlx::EmitList(out, j.Files.Exclude);
  out << Key << "excludepattern" << Value;
  yamlx::EmitList(out, j.Files.Excludepattern);
  out << Key << "include" << Value;
  yamlx::EmitList(out, j.Files.Include);
  out << Key << "includepattern" << Value;
  yamlx::EmitList(out, j.Files.Includepattern);
  out << Key << "expression" << Value;
  yamlx::EmitText(out, j.Files.Expression);
  out << EndMap;
  out << Key << "label" << Value;
  yamlx::EmitText(out, j.Label);
  out << Key << "params" << Value << BeginMap;
  out << Key << "clientid" << Value;
  yamlx::EmitText(out, j.Params.Clientid);
  out << Key << "clientkey" << Value;
  yamlx::EmitText(out, j.Params.Clientkey);
  out << Key << "registered" << Value << j.Params.Registered;
  out << Key << "server" << Value;
  yamlx::EmitText(out, j.Params.Server);
  out << Key << "total_size" << Value << j.Params.TotalSize;
  out << Key << "total" << Value << j.Params.Total;
  out << Key << "active" << Value << j.Params.Active;
  out << EndMap;
  out << Key << "scheduler" << Value << BeginMap;
  out << Key << "hour" << Value;
  EmitSched(out, j.Scheduler.Hour);
  out << Key << "min" << Value;
  EmitSched(out, j.Scheduler.Min);
  out << Key << "monday" << Value << j.Scheduler.Monday;
  out << Key << "tuesday" << Value << j.Scheduler.Tuesday;
  out << Key << "wednesday" << Value << j.Scheduler.Wednesday;
  out << Key << "thursday" << Value << j.Scheduler.Thursday;
  out << Key << "friday" << Value << j.Scheduler.Friday;
  out << Key << "saturday" << Value << j.Scheduler.Saturday;
  out << Key << "sunday" << Value << j.Scheduler.Sunday;
  out << Key << "backup_if_planning_missed" << Value << j.Scheduler.BackupIfPlanningMissed;
  out << Key << "repetition_min" << Value;
  EmitSched(out, j.Scheduler.RepetitionMin);
  out << EndMap;
  out << Key << "security" << Value << BeginMap;
  out << Key << "max_recv_speed" << Value << j.Security.MaxRecvSpeed;
  out << Key << "max_send_speed" << Value << j.Security.MaxSendSpeed;
  out << Key << "io_priority" << Value;
  yamlx::EmitText(out, j.Security.IoPriority);
  out << EndMap;
  out << Key << "shutdown_after_backup" << Value << j.ShutdownAfterBackup;
  out << Key << "disable_vss" << Value << j.DisableVss;
  out << Key << "skip_start_synchro_if_synced_within_seconds" << Value
      << j.SkipStartSynchroIfSyncedWithinSeconds;
  out << Key << "full_scan_interval_seconds" << Value << j.FullScanIntervalSeconds;
  out << Key << "remote_disk" << Value;
  // Flow applies to the next sequence only and gives "[]" on the key's line, which DecodeJob reads
  // back as no disks.
  if (j.RemoteDisk.empty()) {
    out << Flow << BeginSeq << EndSeq;
  } else {
    out << BeginSeq;
    // Each entry is a std::map, so disk names come out sorted and the text stays the same from one
    // save to the next.
    for (auto& m : j.RemoteDisk) {
      out << BeginMap;
      for (auto& [name, d] : m) {
        out << Key;
        yamlx::EmitText(out, name);
        out << Value << BeginMap;
        // The first pair is spelled out to fix the element type, which lets the others be bare
        // braces. The pairs hold pointers, so no string is copied.
        for (auto [k, v] : {std::pair{"drive", &d.Drive},
                            {"password", &d.Password},
                            {"cryptpassword", &d.CryptPassword},
                            {"unc", &d.Unc},
                            {"user", &d.User}}) {
          out << Key << k << Value;
          yamlx::EmitText(out, *v);
        }
        out << EndMap;
      }
      out << EndMap;
    }
    out << EndSeq;
  }
  out << Key << "script" << Value << BeginMap;
  out << Key << "before_backup" << Value;
  yamlx::EmitText(out, j.Script.BeforeBackup);
  out << Key << "after_backup" << Value;
  yamlx::EmitText(out, j.Script.AfterBackup);
  out << EndMap;
  out << Key << "hypervisor" << Value;
  if (j.Hypervisors.empty()) {
    out << Flow << BeginSeq << EndSeq;
  } else {
    out << BeginSeq;
    for (auto& h : j.Hypervisors) {
      out << BeginMap;
      out << Key << "id" << Value;
      yamlx::EmitText(out, h.ID);
      out << Key << "type" << Value;
      yamlx::EmitText(out, h.Type);
      out << Key << "url" << Value;
      yamlx::EmitText(out, h.Url);
      out << Key << "insecure" << Value << h.Insecure;
      out << Key << "username" << Value;
      yamlx::EmitText(out, h.Username);
      out << Key << "password" << Value;
      yamlx::EmitText(out, h.Password);
      out << EndMap;
    }
    out << EndSeq;
  }
  out << EndMap;
}

// Writes users only as a list. Credentials still held directly in Security are not written, so
// Sanitize must have moved them into Users before a save.
void EmitGlobal(YAML::Emitter& out, const ConfigGlobal& g) {
  using namespace YAML;
  out << BeginMap;
  out << Key << "default_server" << Value;
  yamlx::EmitText(out, g.DefaultServer);
  out << Key << "security" << Value << BeginMap;
  out << Key << "users" << Value;
  if (g.Security.Users.empty()) {
    out << Flow << BeginSeq << EndSeq;
  } else {
    out << BeginSeq;
    for (auto& u : g.Security.Users) {
      out << BeginMap;
      out << Key << "auth_user" << Value;
      yamlx::EmitText(out, u.AuthUser);
      out << Key << "auth_pass" << Value;
      yamlx::EmitText(out, u.AuthPass);
      out << Key << "salt" << Value;
      yamlx::EmitText(out, u.Salt);
      out << Key << "allow_config" << Value << u.AllowConfig;
      out << Key << "allow_restore" << Value << u.AllowRestore;
      out << Key << "allow_admin" << Value << u.AllowAdmin;
      out << EndMap;
    }
    out << EndSeq;
  }
  out << EndMap;
  out << EndMap;
}

// Current file content; a read failure is logged and counts as empty.
std::string ReadCurrent(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    // A missing file is normal before the first save and is not logged. The empty result makes
    // Save see any text as a change.
    if (errno != ENOENT)
      logging::Error("Save: cannot read current config file - ", util::Error(std::strerror(errno)));
    return {};
  }
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Year to second in UTC without colons or spaces, so it fits in a file name and names sort by
// time. The result is 16 characters, well within buf.
std::string UtcStamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Before a file whose content cannot be parsed is replaced, its content is kept beside it.
void KeepUnreadable(const std::string& path, const std::string& old) {
  if (old.empty()) return;
  // The flag is also set when the YAML itself is valid but a section has the wrong shape, so such
  // content is kept as well. The parsed Config is of no use here, only the flag.
  bool unparsable = false;
  (void)ParseConfigText(old, &unparsable);
  if (!unparsable) return;
  std::string copy = path + ".unreadable-" + UtcStamp();
  if (auto st = platform::WriteFileAtomic(copy, old, 0600, platform::Durability::Flush); !st) {
    logging::Error("Save: cannot keep unreadable config content in ", copy, ": ", st.error());
    return;
  }
  logging::Warning("Save: the config file could not be parsed; its previous content is kept in ", copy);
}

}  // namespace

// Text counts only if the whole of it is a decimal number: "05" gives 5, while "15 min", " 15",
// "+15", an empty text and a number too large for 64 bits all give 0. A caller therefore cannot
// tell a bad value from a real 0.
std::int64_t SchedValue::AsInt() const {
  if (kind == Kind::Int) return num;
  if (kind != Kind::Text) return 0;
  std::int64_t v = 0;
  auto t = text;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return 0;
  return v;
}

// Gives the form used as the key of Jobs: "my job" becomes "my-job". GetJob and
// HaltIfInsufficientConfig look names up exactly as given, so their callers have to pass this
// form.
std::string sanitizeJobKey(const std::string& key) { return util::ReplaceAll(util::Trim(key), " ", "-"); }

// Replaces the action Save starts after a change; an empty function brings back DefaultLauncher.
// It is called with g_config_mu held, so on its own thread it must not call Save or ReadConfig.
void SetRescheduleLauncher(std::function<void()> launcher) {
  std::lock_guard lk(g_launcher_mu);
  g_launcher = std::move(launcher);
}

// Has three outcomes beside success. Text that is not YAML, or whose top level is not a map, is
// logged and gives an empty Config without an error. A section that cannot be decoded gives an
// error. Both set *unparsable, the only way to tell the first from an empty file. An empty
// document gives an empty Config with the flag left false. It takes no lock, since KeepUnreadable
// calls it while Save holds g_config_mu.
util::Result<Config> ParseConfigText(const std::string& text, bool* unparsable) {
  if (unparsable) *unparsable = false;
  Config cfg;
  YAML::Node doc;
  try {
    doc = YAML::Load(text);
  } catch (const std::exception& e) {
    logging::Info(util::Error(e.what()));
    if (unparsable) *unparsable = true;
    return Config{};
  }
  if (!doc || doc.IsNull()) return cfg;
  if (!doc.IsMap()) {
    logging::Info(util::Error("yaml: unmarshal errors: cannot unmarshal into map[string]interface{}"));
    if (unparsable) *unparsable = true;
    return Config{};
  }
  for (auto kv : doc) {
    std::string key = kv.first.IsScalar() ? kv.first.Scalar() : "";
    // "___" is reserved for the global settings, so a section of that name is never read as a job.
    if (key == "___") {
      if (auto st = DecodeGlobal(kv.second, cfg.Global); !st) {
        if (unparsable) *unparsable = true;
        return util::Fail(st.error());
      }
      continue;
    }
    JobConfig job;
    // Set before decoding, so a job without params.active counts as active while an explicit 0
    // still wins.
    job.Params.Active = 1;
    if (auto st = DecodeJob(kv.second, job); !st) {
      if (unparsable) *unparsable = true;
      return util::Fail("decode job" + st.error().message());
    }
    // The section's name wins over the "key" entry inside it. Names that differ only by a space or
    // a dash, such as "my job" and "my-job", end up as one job, the later one.
    job.Key = sanitizeJobKey(key);
    const YAML::Node& v = kv.second;
    // monday stands for the whole week: if it is absent every day is switched on, whatever was
    // read for the others. The order of the tests matters, as yaml-cpp throws when asked for the
    // type of a missing node or for a key of a scalar.
    bool has_monday = v.IsMap() && v["scheduler"] && v["scheduler"].IsMap() && v["scheduler"]["monday"];
    if (!has_monday) job.Scheduler.SetAllDays(true);
    cfg.Jobs[job.Key] = std::move(job);
  }
  return cfg;
}

// An empty path means the default one. Reading can also write: if Sanitize changes something the
// file is saved, which may start the launcher, and a failure of that save makes the whole read
// fail.
util::Result<Config> ReadConfig(const std::string& path_in) {
  std::string path = path_in;
  if (path.empty()) {
    auto p = GetConfigPath();
    if (!p) return util::Fail(p.error());
    path = *p;
  }
  util::Result<Config> cfg;
  {
    // Held only for this block. Save, called further down, takes the same non-recursive mutex and
    // would deadlock if the block were extended to cover it.
    std::lock_guard lk(g_config_mu);
    std::ifstream f(path, std::ios::binary);
    if (!f) {
      if (errno == ENOENT) {
        cfg = util::Fail("config file does not exist, please register a machine first " + path);
      } else {
        util::Error e("open " + path + ": " + std::strerror(errno));
        logging::Error("readConfigFile cannot open config file - ", e);
        cfg = util::Fail(e);
      }
    } else {
      std::stringstream ss;
      ss << f.rdbuf();
      cfg = ParseConfigText(ss.str());
    }
  }
  if (!cfg) {
    logging::Infoln("ReadConfig() could not read config file -", cfg.error());
    return cfg;
  }
  // The file holds client keys and passwords, so access is cut down to its owner. Not being able
  // to do so is only logged, and the read goes on.
  if (::chmod(path.c_str(), 0600) != 0) {
    logging::Warningf("ReadConfig: could not tighten permissions on {}: {}", path, std::strerror(errno));
  }
  if (cfg->Sanitize()) {
    if (auto st = cfg->Save(path); !st) return util::Fail(st.error());
  }
  return cfg;
}

// For callers that want no error handling: a failure is logged and gives an empty string, which
// ToYaml never returns on success because it always writes the "___" section.
std::string Config::AsString() const {
  auto yaml = ToYaml();
  if (!yaml) {
    logging::Error("AsString: ", yaml.error());
    return {};
  }
  return *yaml;
}

util::Result<std::string> Config::ToYaml() const {
  YAML::Emitter out;
  out << YAML::BeginMap;
  // Sections are named by each job's own Key, not by its key in Jobs, so the two have to agree. If
  // two jobs share a Key, only the last one visited is written.
  std::map<std::string, const JobConfig*> by_key;
  for (auto& [k, j] : Jobs) by_key[j.Key] = &j;
  // Sorted, so equal content gives equal text. "___" falls into place by byte order, after
  // capitals and before small letters: "Web", "___", "backup1". A job whose Key is "___" would not
  // be written, the name being taken by the global settings.
  std::set<std::string> keys;
  keys.insert("___");
  for (auto& [k, j] : by_key) keys.insert(k);
  for (auto& k : keys) {
    out << YAML::Key;
    yamlx::EmitText(out, k);
    out << YAML::Value;
    if (k == "___") {
      EmitGlobal(out, Global);
    } else {
      EmitJob(out, *by_key[k]);
    }
  }
  out << YAML::EndMap;
  // yaml-cpp's emitter records misuse in its state instead of throwing, so this is where a failure
  // shows.
  if (!out.good()) return util::Fail(out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

// Holds g_config_mu to the end, launcher included, so saves in this process follow one another and
// none can slip between reading the old text and replacing it.
util::Status Config::Save(const std::string& path_in) {
  std::lock_guard lk(g_config_mu);
  // Rendered before the file is touched: a Config that cannot be written out leaves the old file
  // as it was.
  auto text = ToYaml();
  if (!text) {
    logging::Error("Save: ", text.error());
    return util::Fail(text.error());
  }
  const std::string& yaml = *text;
  std::string path = path_in;
  if (path.empty()) {
    auto p = GetConfigPath();
    if (!p) return util::Fail(p.error());
    path = *p;
  }
  // Has to come before the write: the old text is needed both for the copy of unreadable content
  // and for the comparison below.
  std::string old = ReadCurrent(path);
  KeepUnreadable(path, old);
  if (auto st = platform::WriteFileAtomic(path, yaml, 0600, platform::Durability::Flush, ".vexo-conf-"); !st) {
    logging::Error("Save: ", st.error());
    return st;
  }
  // A comparison of bytes, so a file edited by hand in layout or comments alone also counts as
  // changed. Saving the same text again starts nothing.
  if (old != yaml) {
    // Copied under g_launcher_mu and called after its release, so the launcher itself may call
    // SetRescheduleLauncher.
    std::function<void()> launcher;
    {
      std::lock_guard lk2(g_launcher_mu);
      launcher = g_launcher;
    }
    if (launcher) {
      launcher();
    } else {
      DefaultLauncher();
    }
  }
  return {};
}

// Repairs the Config in memory, without writing it; a true result tells ReadConfig to save. The
// order matters in places: drive paths go before the lists are reduced, and schedule values become
// text before the repetition is checked.
bool Config::Sanitize() {
  bool changed = false;
  auto& sec = Global.Security;
  // Turns the single-user form into the first entry of Users, with all three allow flags on. It
  // applies only while the list is empty, so existing users are never added to. The values are
  // given by position and depend on the order of the struct's fields.
  if (!sec.AuthUser.empty() && sec.Users.empty()) {
    sec.Users.push_back({sec.AuthUser, sec.AuthPass, sec.Salt, true, true, true});
    sec.AuthUser.clear();
    sec.AuthPass.clear();
    sec.Salt.clear();
    changed = true;
  }
  for (auto& [key, job] : Jobs) {
    // A server text that is no URL (it may come from the server itself) stays as it is: the
    // job's requests fail on it, the other jobs are not concerned.
    if (auto url = GetFullServerUrl(job.Params.Server); !url) {
      logging::Error("Sanitize: server of job ", key, " - ", url.error());
    } else if (*url != job.Params.Server) {
      job.Params.Server = *url;
      changed = true;
    }
    // Removes Windows drive paths: a second character ':' followed by a backslash, as in C:\Data.
    // "C:" alone and "C:/Data" do not match and stay.
    auto drop_drive = [&](std::vector<std::string>& v) {
      auto before = v.size();
      std::erase_if(v, [](const std::string& s) { return s.size() >= 3 && s[1] == ':' && s[2] == '\\'; });
      if (v.size() != before) changed = true;
    };
    drop_drive(job.Files.Include);
    drop_drive(job.Files.Exclude);
    job.ReduceIncludesExcludes();
    if (job.Key.empty()) {
      job.Key = sanitizeJobKey(key);
      changed = true;
    }
    // The label falls back to the key the job is stored under.
    if (job.Label.empty()) {
      job.Label = key;
      changed = true;
    }
    // After this loop all three values are Text: the integer 7 has become "7", and anything that
    // was neither integer nor text has become "0".
    for (SchedValue* v : {&job.Scheduler.Hour, &job.Scheduler.Min, &job.Scheduler.RepetitionMin}) {
      if (v->kind == SchedValue::Kind::Int) {
        *v = SchedValue::Text(std::to_string(v->num));
        changed = true;
      } else if (v->kind != SchedValue::Kind::Text) {
        *v = SchedValue::Text("0");
      }
    }
    // Zero passes the check, as do 15 and 720; 14 and 721 are logged and set to "0". Text that is
    // no whole number reads as 0 through AsInt and is left as it stands.
    std::int64_t rep = job.Scheduler.RepetitionMin.AsInt();
    if (rep != 0 && (rep < 15 || rep > 720)) {
      logging::Error("Cannot set repetition_min < 15 min or > 720 (12H) : it has been set to 0");
      job.Scheduler.RepetitionMin = SchedValue::Text("0");
      changed = true;
    }
  }
  // Moves the job to the key "backup1", but only if that key is free; otherwise both jobs stay.
  // The job is copied before its entry is erased, and Key changes along with the map key because
  // ToYaml names the section by Key.
  if (!Jobs.contains("backup1") && Jobs.contains("vexo")) {
    JobConfig j = Jobs["vexo"];
    Jobs.erase("vexo");
    j.Key = "backup1";
    j.Label = "backup1";
    Jobs["backup1"] = j;
    changed = true;
  }
  for (auto& [key, job] : Jobs) {
    for (auto& h : job.Hypervisors) {
      // An entry without a type is given "hyperv", so after Sanitize none has an empty type.
      if (h.Type.empty()) {
        h.Type = "hyperv";
        changed = true;
      }
    }
  }
  return changed;
}

// Shortens the path lists: exact repeats go first, then paths for which the set finds another
// entry containing them, then excludes that lie under no include. Patterns are not paths, so they
// are only sorted.
void JobConfig::ReduceIncludesExcludes() {
  // Servers may push lists of many thousands of paths: each path is looked up in an index of the
  // list instead of being compared with every other entry.
  auto reduce = [](std::vector<std::string>& v) {
    std::vector<std::string> uniq;
    std::unordered_set<std::string> seen;
    // insert reports whether p is new, so the first of several equal entries is kept and the order
    // is preserved.
    for (auto& p : v)
      if (seen.insert(p).second) uniq.push_back(p);
    platform::PathSet set(uniq);
    std::erase_if(uniq, [&](const std::string& p) { return set.ContainsOther(p); });
    v = std::move(uniq);
  };
  reduce(Files.Include);
  reduce(Files.Exclude);
  // Built after both reductions, so excludes are tested against the final includes. An exclude
  // outside all of them would have nothing to act on.
  platform::PathSet includes(Files.Include);
  std::erase_if(Files.Exclude, [&](const std::string& ex) { return !includes.Contains(ex); });
  // Sorting makes the saved text independent of the order the entries arrived in, so the same
  // selection in another order is not taken for a change by Save.
  std::sort(Files.Include.begin(), Files.Include.end());
  std::sort(Files.Includepattern.begin(), Files.Includepattern.end());
  std::sort(Files.Exclude.begin(), Files.Exclude.end());
  std::sort(Files.Excludepattern.begin(), Files.Excludepattern.end());
}

// Gives cron's day numbers, where Sunday is 0. The list runs from Monday, so Monday and Sunday
// give "1", "0" in that order; no day switched on gives an empty list.
std::vector<std::string> JobConfig::GetCronActiveDays() const {
  std::vector<std::string> out;
  const std::pair<bool, const char*> days[] = {{Scheduler.Monday, "1"},    {Scheduler.Tuesday, "2"},
                                               {Scheduler.Wednesday, "3"}, {Scheduler.Thursday, "4"},
                                               {Scheduler.Friday, "5"},    {Scheduler.Saturday, "6"},
                                               {Scheduler.Sunday, "0"}};
  for (auto& [on, n] : days)
    if (on) out.push_back(n);
  return out;
}

// Picks a start between 20:00 and 05:59 and switches every day on, replacing whatever schedule the
// job had.
void JobConfig::setSchedulerTimeRandom() {
  auto seed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  std::mt19937_64 rng(static_cast<std::uint64_t>(seed));
  int n = std::uniform_int_distribution<int>(0, 9)(rng);
  char hour[16];
  // The ten draws map to ten hours across midnight: 0 to 3 give "20" to "23", and 4 to 9 give "00"
  // to "05".
  if (n > 3) {
    std::snprintf(hour, sizeof hour, "%02d", n - 4);
  } else {
    std::snprintf(hour, sizeof hour, "%d", n + 20);
  }
  int minute = std::uniform_int_distribution<int>(0, 59)(rng);
  Scheduler.Hour = SchedValue::Text(hour);
  Scheduler.Min = SchedValue::Text(std::to_string(minute));
  Scheduler.SetAllDays(true);
}

// Puts a registered, active job into Jobs, replacing any job with the same sanitized key. The file
// selection comes from the application defaults and the start time is random. The server text is
// stored as given; Sanitize completes it to a full URL later.
void Config::AddJob(const std::string& server, const std::string& label, const std::string& clientid,
                    const std::string& clientkey, const std::string& job_key) {
  std::string key = sanitizeJobKey(job_key);
  AppConfig app = ensureAppConfig();
  JobConfig j;
  j.Key = key;
  j.Label = label;
  j.Params.Clientid = clientid;
  j.Params.Clientkey = clientkey;
  j.Params.Server = server;
  j.Params.Registered = true;
  j.Params.Active = 1;
  j.Files.Include = app.Include;
  j.Files.Exclude = app.Exclude;
  j.Files.Excludepattern = app.Excludepattern;
  j.setSchedulerTimeRandom();
  Jobs[key] = j;
}

// Adds only a key and a label; the rest keeps JobConfig's defaults, with no selection from the
// application defaults and no random schedule. A job already under that key is replaced.
void Config::AddUnregisteredJob(const std::string& label, const std::string& job_key) {
  JobConfig j;
  j.Key = sanitizeJobKey(job_key);
  j.Label = label;
  Jobs[j.Key] = j;
}

// Returns a copy, so changing the result does not change Jobs. Asking for an unknown key has a
// side effect: a default job is inserted under it, so afterwards Jobs.contains is true for that
// key.
JobConfig Config::GetJob(const std::string& job_key) {
  auto it = Jobs.find(job_key);
  if (it == Jobs.end()) it = Jobs.emplace(job_key, JobConfig{}).first;
  return it->second;
}

// Each flag in checks switches on one test, and they run from the general to the particular so
// that the broadest problem is reported first.
void Config::HaltIfInsufficientConfig(const InsufficientConfigChecklist& checks,
                                      const std::string& job_key) const {
  if (checks.NoJobs && Jobs.empty()) {
    logging::Fatal("Configuration is missing important information, please configure a backup job first");
  }
  if (checks.MissingJob && !Jobs.contains(job_key)) {
    logging::Fatal(
        job_key,
        " job doesn't seem to have been configured yet. Please check configuration and backup job name.");
  }
  if (checks.JobParamsAreIncomplete) {
    // Collected first, so that one message names every missing parameter.
    std::vector<std::string> lines;
    auto it = Jobs.find(job_key);
    // Stands in for a job that does not exist, so this test can be used without MissingJob and
    // then reports the parameters a default job lacks.
    JobConfig empty;
    const JobConfig& j = it == Jobs.end() ? empty : it->second;
    if (j.Params.Server.empty())
      lines.push_back(job_key + " job: configuration for params.server is missing");
    if (j.Params.Clientid.empty())
      lines.push_back(job_key + " job: configuration for params.clientid is missing");
    if (j.Params.Clientkey.empty())
      lines.push_back(job_key + " job: configuration for params.clientkey is missing");
    if (!lines.empty()) logging::Fatal(util::Join(lines, "\n"));
  }
}

// A file that exists is left alone whatever it contains; only its presence is tested.
util::Status CreateConfigFileIfMissing() {
  auto p = GetConfigPath();
  if (!p) return util::Fail("CreateConfigFileIfMissing: GetConfigPath() returned an error - " + p.error().message());
  std::error_code ec;
  if (fs::exists(*p, ec)) return {};
  if (auto st = createConfigFile(*p); !st) {
    return util::Fail("CreateConfigFileIfMissing: createConfigFile() returned an error - " + st.error().message());
  }
  return {};
}

// Writes a starter file with one unregistered job, "backup1". It goes through Save, so creating
// the file also starts the launcher, the new text differing from the empty old one.
util::Status createConfigFile(const std::string& path) {
  logging::Warning("Create config file ", path);
  Config cfg;
  JobConfig j;
  j.Key = "backup1";
  j.Label = "Backup";
  cfg.Jobs["backup1"] = j;
  if (auto st = cfg.Save(path); !st) {
    logging::Error("createConfigFile() cannot save config file - ", st.error());
    return st;
  }
  return {};
}

// Brings a server text to scheme, optional user part, host and explicit port, followed by the
// query and fragment if there are any. The path is dropped: "myhost/app" becomes "myhost:443" with
// https in front. An empty text is returned as it is and is no error, so Sanitize leaves a job
// without a server unchanged.
util::Result<std::string> GetFullServerUrl(const std::string& server) {
  if (server.empty()) return std::string();
  std::string s = server;
  if (!s.starts_with("http://") && !s.starts_with("https://")) s = "https://" + s;
  // Read as unsigned char: as a signed char, a UTF-8 byte of 0x80 or more would be negative and be
  // refused as less than 0x20.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f)
      return util::Fail("parse \"" + s + "\": net/url: invalid control character in URL");
  }
  // Always found, since a scheme was put in front if there was none.
  auto sep = s.find("://");
  std::string scheme = s.substr(0, sep);
  std::string rest = s.substr(sep + 3);
  std::string fragment, query;
  // The fragment is cut off before the query is looked for, because a '?' after '#' belongs to the
  // fragment: "h#a?b" has the fragment "a?b" and no query.
  if (auto h = rest.find('#'); h != std::string::npos) {
    fragment = rest.substr(h + 1);
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // Everything from the first '/' on is left out here. Without a slash find gives npos, and substr
  // then takes the whole text.
  std::string authority = rest.substr(0, rest.find('/'));
  std::string userinfo, host = authority;
  // The last '@' is the separator, so a password may contain one: "u:p@x@host" gives the host
  // "host". userinfo keeps its closing '@' and can be put back in front of the host unchanged.
  if (auto at = authority.rfind('@'); at != std::string::npos) {
    userinfo = authority.substr(0, at + 1);
    host = authority.substr(at + 1);
  }
  std::string port;
  bool has_port = false;
  // In a bracketed IPv6 host the colons inside the brackets are part of the address, so a port is
  // looked for only right after ']', and anything but ':' there is an error.
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return util::Fail("parse \"" + s + "\": missing ']' in host");
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':')
        return util::Fail("parse \"" + s + "\": invalid port \"" + host.substr(close + 1) + "\" after host");
      port = host.substr(close + 2);
      has_port = true;
    }
  } else if (auto c = host.rfind(':'); c != std::string::npos) {
    port = host.substr(c + 1);
    has_port = true;
  }
  if (has_port) {
    // An empty port, as in "host:", passes this loop and is filled in further down.
    for (char ch : port)
      if (ch < '0' || ch > '9')
        return util::Fail("parse \"" + s + "\": invalid port \":" + port + "\" after host");
  }
  // host still includes its port at this point; the port has already been found to be digits only.
  for (char ch : host) {
    if (ch == ' ' || ch == '"' || ch == '<' || ch == '>' || ch == '\\' || ch == '^' || ch == '`' ||
        ch == '{' || ch == '|' || ch == '}') {
      return util::Fail("parse \"" + s + "\": invalid character \"" + std::string(1, ch) + "\" in host name");
    }
  }
  // "host" and "host:" both become "host:443", the second after losing its bare colon, while
  // "host:8080" stays as it is.
  if (!has_port || port.empty()) host = (has_port ? host.substr(0, host.size() - 1) : host) + ":443";
  std::string out = scheme + "://" + userinfo + host;
  // An empty query or fragment is dropped together with its mark, so "host?" ends without the '?'.
  if (!query.empty()) out += "?" + query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}


}  // namespace config
