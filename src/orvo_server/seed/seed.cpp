/*
 * Turns a directory into a data directory with a settings database, a mail domain, one user, a
 * mail queue and an INI file, or reports on one that already has them. ParseArgs turns the command
 * line into Options, Seed does the work and returns a Summary, and Describe renders that Summary
 * as text. Seed checks ports and builds the INI text first, then fills the stores through a Store,
 * closes it, and writes the INI file and finally the configuration file. That last file decides
 * what the next run does: once it names a settings database, Seed only reads back. A run that
 * stops earlier can be repeated, because the steps in between look for what already exists.
 */
#include "orvo_server/seed/seed.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>

#include "cfg/cfg.h"
#include "cfg/defaults/defaults.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/smtpqueue/smtpqueue.h"
#include "plugins/actions/userdb/userdb.h"
#include "plugins/modules/userdb/jsonfile/jsonfile.h"
#include "plugins/modules/userdb/jsonfile/udb/udb.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvosettings/settings.h"

namespace orvo::server::seed {

namespace fs = std::filesystem;
namespace actions = plugins::actions;
namespace udb = plugins::modules::userdb::jsonfile::udb;

namespace {

// These names select plug-ins from the registry. The settings plug-in's name is also recorded in
// the configuration file, and a later run looks it up there, so a directory seeded under one name
// keeps needing it.
constexpr const char* kSettingsPlugin = "sqliteSettingsDB";
constexpr const char* kStoragePlugin = "maildirStorage";
constexpr const char* kUserDBPlugin = plugins::modules::userdb::jsonfile::kName;
constexpr const char* kQueuePlugin = "sqliteFilesSmtpQueue";
constexpr const char* kProviderName = "local";
// Loopback, so the SMTP and IMAP listeners of a fresh directory accept connections from the same
// machine only. It is not applied to the HTTP ports.
constexpr const char* kListenIP = "127.0.0.1";
// The file name cfg::CfgPath() uses inside the data directory.
constexpr const char* kCfgFile = "cfg.gob";
// How far above its default a taken console port is moved.
constexpr int64_t kPortSearch = 100;

// Subdirectories of the data directory. Seed stores these paths in the plug-in settings, while the
// mail root in the summary is computed from here and not read back. Renaming one would therefore
// make the summary wrong for directories seeded earlier.
struct Layout {
  std::string data, settings, mail, users, queue;
  explicit Layout(const std::string& d)
      : data(d), settings(d + "/settings"), mail(d + "/mail"), users(d + "/users"), queue(d + "/queue") {}
};

// Accepts plain decimal digits from 1 to 65535 and nothing around them. For "25x" the parse stops
// at the x, so p is not the end of the text and the value is refused. An empty text or a number
// too big for int64_t sets ec, and "0" or "70000" fails the range test.
Result<int64_t> ParsePort(const std::string& opt, const std::string& v) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc{} || p != v.data() + v.size() || n < 1 || n > 65535)
    return commerr::Fail(commerr::Errorf("{}: not a port number: \"{}\"", opt, v));
  return n;
}

// A name usable as a domain or a local part: no separators, blanks or path steps.
Status CheckName(const char* what, const std::string& v) {
  // The user name and domain are joined with "@" into the address, and Describe cuts the address
  // at its first "@" to build a mail path. A further "@", a slash or ".." in either part would
  // change what those steps yield.
  if (v.empty() || v == "." || v == ".." || v.find_first_of("@/\\ \t\r\n\"'") != std::string::npos)
    return commerr::Fail(commerr::Errorf("invalid {}: \"{}\"", what, v));
  return Ok();
}

// Changes only ASCII A to Z, independent of the locale; other bytes, including those of UTF-8
// sequences, pass through unchanged.
std::string Lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// Makes 20 characters from an alphabet without the look-alikes I, O, l, 0 and 1. The alphabet has
// 57 characters, so the acceptance limit is 256 / 57 * 57 = 228: bytes 0 to 227 cover it exactly
// four times, and 228 to 255 are dropped. A batch of 32 bytes may leave fewer than 20 characters,
// hence the outer loop.
Result<std::string> NewPassword() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::string out;
  while (out.size() < 20) {
    unsigned char b[32];
    if (RAND_bytes(b, sizeof b) != 1) return commerr::Fail("random source failed: cannot make a password");
    // Rejection sampling keeps every character equally likely.
    for (unsigned char c : b)
      if (c < 256 / kAlphabet.size() * kAlphabet.size() && out.size() < 20) out += kAlphabet[c % kAlphabet.size()];
  }
  return out;
}

// The console form of a plug-in as submitted unchanged: field name -> value.
orvotypes::FormParams FormOf(const orvotypes::ParamRows& rows) {
  orvotypes::FormParams form;
  for (const auto& row : rows) {
    // A row needs at least four elements, with the field name at index 1 and the value at index 3.
    // Rows of another shape are skipped, not reported.
    if (!row.is_array() || row.size() < 4 || !row[1].is_string()) continue;
    const auto& v = row[3];
    // Strings are taken without JSON quotes, null becomes an empty text, and other values use
    // their JSON spelling, so 25 gives "25" and true gives "true".
    form[row[1].get<std::string>()] = v.is_string() ? v.get<std::string>() : v.is_null() ? "" : v.dump();
  }
  return form;
}

// The console and DAV ports: given ones must be free, defaults move up past
// taken ones.
Status PickHttpPorts(const Options& o, cfg::Ini& ini, Summary& out, std::set<int64_t>& taken) {
  struct Slot {
    const char* opt;
    std::optional<int64_t> given;
    int64_t* field;
  };
  // The fields behind the pointers must already hold their defaults, as those are the starting
  // points of the search. The three console ports end up in the INI values, the two DAV ports in
  // the summary, from where Seed copies them to the settings database.
  for (Slot s : {Slot{"--http-port", o.HttpPort, &ini.HttpPort}, Slot{"--https-port", o.HttpsPort, &ini.HttpsPort},
                 Slot{"--ctl-port", o.CtlPort, &ini.CtlPort}, Slot{"--dav-port", o.DavPort, &out.DavPort},
                 Slot{"--dav-https-port", o.DavsPort, &out.DavsPort}}) {
    if (s.given) {
      // Both tests are needed: PortFree sees sockets that are bound now, while taken holds ports
      // already assigned in this run, which nothing has bound yet.
      if (taken.contains(*s.given) || !PortFree(*s.given))
        return commerr::Fail(commerr::Errorf("{}: port {} is in use", s.opt, *s.given));
      *s.field = *s.given;
    } else {
      // Tries at most kPortSearch ports, the default included. With a default of 8080 in use and
      // 8081 in taken, p stops at 8082; if all of 8080 to 8179 are unavailable, p ends at 8180 and
      // the error names 8080 to 8179. The 65535 test comes before PortFree, which would cut a
      // larger number down to 16 bits.
      int64_t p = *s.field;
      while (p < *s.field + kPortSearch && p <= 65535 && (taken.contains(p) || !PortFree(p))) ++p;
      if (p >= *s.field + kPortSearch || p > 65535)
        return commerr::Fail(commerr::Errorf("{}: no free port from {} to {}", s.opt, *s.field, p - 1));
      *s.field = p;
    }
    // Recorded for given and searched ports alike, so a later slot cannot be assigned the same
    // number.
    taken.insert(*s.field);
  }
  return Ok();
}

// The INI text: the template with the seeded values, checked by reading it
// back the way the server does.
Result<std::string> IniText(const cfg::Ini& ini) {
  const std::map<std::string, std::string> values{
      {"dataDir", ini.DataDir},
      {"debug", ini.Debug ? "true" : "false"},
      {"adminPassword", ini.AdminPassword},
      {"httpPort", std::to_string(ini.HttpPort)},
      {"httpsPort", std::to_string(ini.HttpsPort)},
      {"ctlPort", std::to_string(ini.CtlPort)},
  };
  std::string out;
  std::string_view t = cfg::kIniTemplate;
  while (!t.empty()) {
    // Each pass takes one line with its newline; a last line without one is taken whole, so the
    // loop always shortens t and ends.
    size_t nl = t.find('\n');
    std::string_view line = t.substr(0, nl == std::string_view::npos ? t.size() : nl + 1);
    t.remove_prefix(line.size());
    size_t eq = line.find(" = ");
    // The key is the text before the first " = ", compared exactly. For "httpPort = 1" eq is 8 and
    // the key "httpPort" is found, so the line is rewritten; a comment, a blank line or an unknown
    // key is copied as it stands.
    if (auto it = eq == std::string_view::npos ? values.end() : values.find(std::string(line.substr(0, eq)));
        it != values.end())
      out += fmt::format("{} = {}\n", it->first, it->second);
    else
      out += line;
  }
  // Parsing the result catches a data directory whose text does not survive the INI syntax, and
  // also a value that the template has no line for when it differs from what ParseIni assumes.
  auto back = ORVO_TRY(cfg::ParseIni(out));
  if (back != ini) return commerr::Fail(commerr::Errorf("the INI file cannot hold the data directory \"{}\"", ini.DataDir));
  return out;
}

// Writes to a temporary name beside the target and renames it over the target, so a reader finds
// either the old file or the complete new one. On failure the temporary file may stay; the next
// call truncates and reuses it.
Status WriteFile0600(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return commerr::Fail(commerr::Errorf("open {}: {}", tmp, std::strerror(errno)));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the cause of the failed write is saved first.
      int e = errno;
      ::close(fd);
      return commerr::Fail(commerr::Errorf("write {}: {}", tmp, std::strerror(e)));
    }
    // write may accept only part of the data: if 600 of 1000 bytes are taken, the next pass sends
    // the remaining 400 from offset 600.
    done += size_t(n);
  }
  // The data is flushed before the rename, so that after a crash the final name does not stand for
  // contents that never reached the disk. close is checked too, since it can report a late write
  // error.
  if (::fsync(fd) != 0 || ::close(fd) != 0)
    return commerr::Fail(commerr::Errorf("write {}: {}", tmp, std::strerror(errno)));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return commerr::Fail(commerr::Errorf("rename {}: {}", path, std::strerror(errno)));
  return Ok();
}

// A run context over the registry and the open settings database.
struct Store {
  Context ctx = Context::Background();
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;

  // Builds the context in the order the steps depend on: the shared values with the data
  // directory, then the plug-ins, which are looked up through cv, then the opened database, and
  // last the typed settings made from cv. The Store has no closing destructor, so whoever opens it
  // must call Close, also after an error.
  static Result<Store> Open(const plugins::PluginList& registry, const std::string& dataDir,
                            const cfg::SettingsDBCfg& db) {
    Store s;
    s.cv = std::make_shared<orvotypes::CtxValuesStruct>();
    s.cv->DataDir = dataDir;
    s.cv->Restart = std::make_shared<orvotypes::RestartSignal>();
    s.ctx = ctx_funcs::SetCtxValues(Context::Background(), s.cv);
    ORVO_TRY(plugins::LoadPlugins(s.ctx, registry));
    auto p = ORVO_TRY(s.cv->Plugins->Get(s.ctx, db.PluginName, orvotypes::kSettingsDb));
    // The lookup returns a general plug-in pointer; the cast yields null if the plug-in named in
    // the configuration does not offer the settings database interface.
    auto sdb = std::dynamic_pointer_cast<orvotypes::SettingsDbPlugin>(p);
    if (!sdb) return commerr::Fail("unsupported plugin interface");
    ORVO_TRY(sdb->Open(s.ctx, db.Params));
    s.cv->Settings = sdb;
    s.ctx = ctx_funcs::SetCtxParams(s.ctx, orvosettings::New(s.cv));
    return s;
  }
  Status Close() { return cv->Settings->Close(ctx); }
};

// The JSON-file source of the domain, created when missing.
Result<std::string> SourceOf(const Store& s, const std::string& domain, const std::string& usersDir, bool create) {
  // Providers of the domain that use another plug-in are passed over, and an empty string means
  // none matched. That is a normal result here, distinct from an error.
  auto find = [&]() -> Result<std::string> {
    auto providers = ORVO_TRY(actions::userdb::GetProvidersByMailDomain(s.ctx, domain));
    for (const auto& p : providers)
      if (p->PluginName == kUserDBPlugin) return p->SourceID;
    return std::string();
  };
  std::string id = ORVO_TRY(find());
  if (!id.empty() || !create) return id;
  // Starts from the plug-in's own empty settings so that its other fields keep their defaults, and
  // sets only the directory.
  auto form = FormOf(ORVO_TRY(actions::userdb::GetEmptyProviderSettings(s.ctx, kUserDBPlugin)));
  form["Dir"] = usersDir;
  ORVO_TRY(actions::userdb::CreateProvider(s.ctx, kProviderName, domain, true, kUserDBPlugin, form));
  // The source ID is obtained by searching again, which also confirms that the new provider is
  // reachable through its domain.
  id = ORVO_TRY(find());
  if (id.empty()) return commerr::Fail(commerr::Errorf("no user source for {} after creating it", domain));
  return id;
}

// Adds the user, or sets its password when an unfinished run added it.
Status PutUser(const Store& s, const std::string& sourceID, const std::string& email, const std::string& name,
               const std::string& password) {
  const std::string& root = plugins::modules::userdb::jsonfile::SdbPluginRoot();
  // The lock spans the load, the change and the save; otherwise a concurrent writer's change
  // between load and save would be overwritten. The guard below releases it on every return,
  // including the early ones in ORVO_TRY.
  udb::jsonDBLock(sourceID);
  struct Unlock {
    std::string id;
    ~Unlock() { udb::jsonDBUnlock(id); }
  } unlock{sourceID};
  auto lj = ORVO_TRY(udb::LoadJsonDB(s.ctx, root, sourceID));
  std::string hash = ORVO_TRY(udb::HashPassword(password));
  bool found = false;
  for (auto& u : lj.DB.Users)
    if (udb::Lower(u.Email) == udb::Lower(email)) {
      u.Password = hash;
      found = true;
    }
  if (!found)
    lj.DB.Users.push_back(udb::JsonUser{.Uid = actions::userdb::NewSourceID(),
                                        .Email = email,
                                        .Password = hash,
                                        .DisplayName = name,
                                        .AlternateEmails = {},
                                        .Quota = 0});
  ORVO_TRY(lj.SaveDB(s.ctx));
  return Ok();
}

// Fills the summary from the stores: the listeners, and with users the first
// domain and its first user.
Status ReadBack(const Store& s, const std::string& usersDir, bool users, Summary& out) {
  // Seed passes users as false for a fresh directory, where Domain and Email are already set, and
  // true for one seeded before. In the second case a missing domain, source or user is not an
  // error: the fields stay empty and Describe leaves out their lines.
  auto st = ctx_funcs::GetCtxParams(s.ctx);
  // The one address in the summary comes from the SMTP settings, and Describe prints it for IMAP
  // as well.
  out.ListenIP = ORVO_TRY(st->SMTP->ListenIP->Get(s.ctx));
  out.SmtpPort = ORVO_TRY(st->SMTP->PlainListenPort->Get(s.ctx));
  out.SmtpsPort = ORVO_TRY(st->SMTP->SslListenPort->Get(s.ctx));
  out.ImapPort = ORVO_TRY(st->IMAP->PlainListenPort->Get(s.ctx));
  out.ImapsPort = ORVO_TRY(st->IMAP->SslListenPort->Get(s.ctx));
  out.DavPort = ORVO_TRY(st->HTTP->PlainPort->Get(s.ctx));
  out.DavsPort = ORVO_TRY(st->HTTP->SslPort->Get(s.ctx));
  if (!users) return Ok();
  auto domains = ORVO_TRY(actions::mailstorage::GetLocalDomains(s.ctx));
  if (domains.empty()) return Ok();
  out.Domain = domains.front();
  std::string id = ORVO_TRY(SourceOf(s, out.Domain, usersDir, false));
  if (id.empty()) return Ok();
  auto lj = ORVO_TRY(udb::LoadJsonDB(s.ctx, plugins::modules::userdb::jsonfile::SdbPluginRoot(), id));
  if (!lj.DB.Users.empty()) out.Email = lj.DB.Users.front().Email;
  return Ok();
}

}  // namespace

// The entry point prints this to standard output for a help request and to standard error after a
// failed parse.
const char* const kUsage =
    "usage: orvo_seed --data-dir DIR [--domain NAME] [--user NAME] [--password TEXT]\n"
    "                 [--smtp-port N] [--smtps-port N] [--imap-port N] [--imaps-port N]\n"
    "                 [--http-port N] [--https-port N] [--ctl-port N] [--dav-port N] [--dav-https-port N]\n"
    "Seeds DIR on its first use; later runs change nothing and print what it holds.\n"
    "Without --password a password is generated and printed once.\n";

std::string IniPath(const std::string& dataDir) { return dataDir + "/orvo.conf"; }

Result<Options> ParseArgs(const std::vector<std::string>& args) {
  Options o;
  // Each table maps an option to the field it fills, so a new option needs an entry here and no
  // new branch. The console ports are optional values because Seed must tell a given port, which
  // has to be free, from a default, which may move.
  std::map<std::string, std::string*> texts{
      {"--data-dir", &o.DataDir}, {"--domain", &o.Domain}, {"--user", &o.User}, {"--password", &o.Password}};
  std::map<std::string, int64_t*> ports{{"--smtp-port", &o.SmtpPort},
                                        {"--smtps-port", &o.SmtpsPort},
                                        {"--imap-port", &o.ImapPort},
                                        {"--imaps-port", &o.ImapsPort}};
  std::map<std::string, std::optional<int64_t>*> console{
      {"--http-port", &o.HttpPort}, {"--https-port", &o.HttpsPort}, {"--ctl-port", &o.CtlPort},
      {"--dav-port", &o.DavPort},   {"--dav-https-port", &o.DavsPort}};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool known = texts.contains(a) || ports.contains(a) || console.contains(a);
    if (!known) return commerr::Fail(commerr::Errorf("unknown option \"{}\"", a));
    if (i + 1 >= args.size()) return commerr::Fail(commerr::Errorf("{}: missing value", a));
    // The next argument is the value whatever it looks like, so "--user --domain" sets the user
    // name to "--domain". If an option is repeated, the last value wins.
    const std::string& v = args[++i];
    if (auto t = texts.find(a); t != texts.end())
      *t->second = v;
    else if (auto p = ports.find(a); p != ports.end())
      *p->second = ORVO_TRY(ParsePort(a, v));
    else
      *console[a] = ORVO_TRY(ParsePort(a, v));
  }
  if (o.DataDir.empty()) return commerr::Fail("--data-dir: missing value");
  // An empty password in Options means that one is to be generated, so an explicitly empty one is
  // refused here instead of being silently replaced.
  if (args.end() != std::find(args.begin(), args.end(), "--password") && o.Password.empty())
    return commerr::Fail("--password: empty password");
  // Lowered before the check and before any use, because Seed compares the domain exactly with the
  // stored ones: "Example.NET" must find "example.net". The checks run after the loop and so cover
  // default names too.
  o.Domain = Lower(o.Domain);
  ORVO_TRY(CheckName("domain", o.Domain));
  ORVO_TRY(CheckName("user name", o.User));
  return o;
}

// Tests a port by binding it and closing it again, so the answer holds only for that moment and
// reserves nothing. Any failure counts as not free, including a low port that the process lacks
// the right to bind. The port must be within 1 to 65535, as the cast keeps only 16 bits.
bool PortFree(int64_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Without this, connections of a recently stopped server that linger in TIME_WAIT would make its
  // port look taken.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Returns a Summary both for a new and for an already seeded directory; AlreadySeeded tells them
// apart. After an unfinished run it goes through the steps again and gives the existing user the
// password of this run, so the one printed is the one that works.
Result<Summary> Seed(const plugins::PluginList& registry, const Options& o) {
  std::error_code ec;
  bool created = fs::create_directories(o.DataDir, ec);
  if (ec) return commerr::Fail(commerr::Errorf("create {}: {}", o.DataDir, ec.message()));
  // The path is stored in the INI file and the plug-in settings, so it is made absolute and free
  // of symbolic links; a relative one would depend on the directory the server starts in.
  // canonical needs an existing path, hence the creation first.
  std::string dataDir = fs::canonical(o.DataDir, ec).string();
  if (ec) return commerr::Fail(commerr::Errorf("{}: {}", o.DataDir, ec.message()));
  // An existing directory keeps its mode; a new one is the owner's alone.
  if (created) fs::permissions(dataDir, fs::perms::owner_all, ec);
  Layout dirs(dataDir);
  const std::string cfgPath = dataDir + "/" + kCfgFile;

  Summary out;
  out.DataDir = dataDir;
  out.IniPath = IniPath(dataDir);
  out.MailRoot = dirs.mail;

  cfg::Cfg sys;
  if (fs::exists(cfgPath)) {
    sys = ORVO_TRY(cfg::ReadCfgFile(cfgPath));
    // A configuration file without a settings database does not count as seeded. Its contents stay
    // in sys, so they, including an existing NodeID, are written back at the end.
    if (sys.SettingsDB) {
      // Seeded before, or configured by hand: read back, write nothing.
      out.AlreadySeeded = true;
      out.Ini = ORVO_TRY(cfg::ReadIniFile(out.IniPath));
      auto s = ORVO_TRY(Store::Open(registry, dataDir, *sys.SettingsDB));
      // The result is kept instead of returned through ORVO_TRY so that the database is closed
      // first. An error from reading takes precedence over one from closing.
      Status r = ReadBack(s, dirs.users, true, out);
      if (auto c = s.Close(); !c && r) r = c;
      if (!r) return commerr::Fail(r.error());
      return out;
    }
  }

  // Ports first: nothing is written when one is taken.
  std::set<int64_t> taken;
  // Mail ports are never moved: a duplicate or a port in use ends the run. They enter taken before
  // the console and DAV ports are chosen, which keeps those away from them.
  for (auto [opt, port] : {std::pair{"--smtp-port", o.SmtpPort}, std::pair{"--smtps-port", o.SmtpsPort},
                           std::pair{"--imap-port", o.ImapPort}, std::pair{"--imaps-port", o.ImapsPort}}) {
    if (taken.contains(port)) return commerr::Fail(commerr::Errorf("{}: port {} is given twice", opt, port));
    if (!PortFree(port)) return commerr::Fail(commerr::Errorf("{}: port {} is in use", opt, port));
    taken.insert(port);
  }
  cfg::Ini ini;
  ini.DataDir = dataDir;
  ORVO_TRY(PickHttpPorts(o, ini, out, taken));
  // Built before the subdirectories exist, so a path the INI file cannot hold fails before any
  // store is touched.
  std::string iniText = ORVO_TRY(IniText(ini));

  for (const auto* d : {&dirs.settings, &dirs.mail, &dirs.users, &dirs.queue}) {
    bool made = fs::create_directories(*d, ec);
    if (ec) return commerr::Fail(commerr::Errorf("create {}: {}", *d, ec.message()));
    if (made) fs::permissions(*d, fs::perms::owner_all, ec);
  }

  out.Domain = o.Domain;
  out.Email = o.User + "@" + o.Domain;
  out.Password = o.Password;
  if (out.Password.empty()) {
    out.Password = ORVO_TRY(NewPassword());
    out.PasswordGenerated = true;
  }

  // The same value opens the database now and goes into the configuration file at the end, so
  // later runs open the database that was filled here.
  cfg::SettingsDBCfg db{kSettingsPlugin, {{"DatabaseDir", dirs.settings}}};
  auto s = ORVO_TRY(Store::Open(registry, dataDir, db));
  // The steps run in a lambda so that an early return from ORVO_TRY leaves only the lambda, and
  // Close below still runs.
  Status r = [&]() -> Status {
    ORVO_TRY(cfg::InitSettings(s.ctx));
    auto domains = ORVO_TRY(actions::mailstorage::GetLocalDomains(s.ctx));
    // The domain may remain from an unfinished run; its storage is then left as it is and not
    // created a second time.
    if (std::find(domains.begin(), domains.end(), o.Domain) == domains.end()) {
      auto form = FormOf(ORVO_TRY(actions::mailstorage::GetEmptyStorageSettings(s.ctx, kStoragePlugin)));
      form["MailDirRoot"] = dirs.mail;
      ORVO_TRY(actions::mailstorage::CreateStorage(s.ctx, o.Domain, kStoragePlugin, form));
    }
    std::string sourceID = ORVO_TRY(SourceOf(s, o.Domain, dirs.users, true));
    ORVO_TRY(PutUser(s, sourceID, out.Email, o.User, out.Password));
    auto qform = FormOf(ORVO_TRY(actions::smtpqueue::GetEmptyQueueSettings(s.ctx, kQueuePlugin)));
    qform["SMTPQueueDir"] = dirs.queue;
    ORVO_TRY(actions::smtpqueue::SaveQueue(s.ctx, kQueuePlugin, qform));
    auto st = ctx_funcs::GetCtxParams(s.ctx);
    ORVO_TRY(st->SMTP->ListenIP->Set(s.ctx, kListenIP));
    ORVO_TRY(st->IMAP->ListenIP->Set(s.ctx, kListenIP));
    ORVO_TRY(st->SMTP->PlainListenPort->Set(s.ctx, o.SmtpPort));
    ORVO_TRY(st->SMTP->SslListenPort->Set(s.ctx, o.SmtpsPort));
    ORVO_TRY(st->IMAP->PlainListenPort->Set(s.ctx, o.ImapPort));
    ORVO_TRY(st->IMAP->SslListenPort->Set(s.ctx, o.ImapsPort));
    ORVO_TRY(st->HTTP->PlainPort->Set(s.ctx, out.DavPort));
    ORVO_TRY(st->HTTP->SslPort->Set(s.ctx, out.DavsPort));
    // Listener values are read from the store again, so the summary shows what was saved and not
    // what was asked for.
    ORVO_TRY(ReadBack(s, dirs.users, false, out));
    return Ok();
  }();
  if (auto c = s.Close(); !c && r) r = c;
  if (!r) return commerr::Fail(r.error());

  // Reached only when the stores were filled and closed without error. If this write fails, the
  // configuration file does not yet name a settings database, and the next run seeds again.
  ORVO_TRY(WriteFile0600(out.IniPath, iniText));
  out.Ini = ini;
  // Written last: its settings-database choice marks the directory as seeded.
  if (sys.NodeID.empty()) sys.NodeID = ORVO_TRY(cfg::NewNodeID());
  sys.SettingsDB = db;
  ORVO_TRY(cfg::WriteCfgFile(cfgPath, sys));
  return out;
}

// Lines for the domain, user and password appear only when those fields are set. After a read-back
// the password is empty, since the user store holds only its hash, so it cannot be shown again.
std::string Describe(const Summary& s) {
  std::string out;
  if (s.AlreadySeeded)
    out += fmt::format("Data directory {} (seeded before; nothing changed)\n", s.DataDir);
  else
    out += fmt::format("Seeded data directory {}\n", s.DataDir);
  out += fmt::format("  INI file     {}\n", s.IniPath);
  if (!s.Domain.empty()) out += fmt::format("  mail domain  {}\n", s.Domain);
  if (!s.Email.empty()) out += fmt::format("  user         {}\n", s.Email);
  if (!s.Password.empty())
    out += fmt::format("  password     {}{}\n", s.Password,
                       s.PasswordGenerated ? "   (generated; shown only now)" : "");
  out += fmt::format("  SMTP         {}:{}   (SMTPS {}, with a certificate)\n", s.ListenIP, s.SmtpPort, s.SmtpsPort);
  out += fmt::format("  IMAP         {}:{}   (IMAPS {}, with a certificate)\n", s.ListenIP, s.ImapPort, s.ImapsPort);
  out += fmt::format("  web console  http://localhost:{}/   (HTTPS {}, with a certificate)   control port {}\n",
                     s.Ini.HttpPort, s.Ini.HttpsPort, s.Ini.CtlPort);
  out += fmt::format("  CalDAV       http://localhost:{}/   (HTTPS {}, with a certificate)\n", s.DavPort, s.DavsPort);
  out += "  The console and CalDAV/CardDAV listen on every interface, over plain HTTP until a certificate is "
         "configured.\n";
  if (!s.Email.empty()) {
    auto at = s.Email.find('@');
    out += fmt::format("Send a test mail:\n  swaks --server {}:{} --to {} --from someone@example.net\n", s.ListenIP,
                       s.SmtpPort, s.Email);
    out += fmt::format("It lands in {}/{}/{}/.maildir/cur/\n", s.MailRoot, s.Domain, s.Email.substr(0, at));
  }
  return out;
}

}  // namespace orvo::server::seed
