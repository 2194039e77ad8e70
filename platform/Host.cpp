#include "platform/Host.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace platform {

namespace fs = std::filesystem;

namespace {

struct State {
  std::mutex mu;
  std::string root;
  std::optional<int64_t> freeOverride;
  std::optional<char> decimal, list;
};

State& S() {
  static State s;
  return s;
}

std::string HomeDir() {
  const char* h = std::getenv("HOME");
  return h && *h ? h : "/tmp";
}

// The entry of `dir` whose name equals `name` ignoring case, preferring an exact match.
std::string MatchEntry(const std::string& dir, const std::string& name) {
  struct stat st;
  if (::stat((dir + "/" + name).c_str(), &st) == 0) return name;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return name;
  std::string found = name;
  while (dirent* e = ::readdir(d)) {
    if (::strcasecmp(e->d_name, name.c_str()) == 0) {
      found = e->d_name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string DataRoot() {
  std::lock_guard lk(S().mu);
  if (S().root.empty()) {
    std::string r = HostConfig::Instance().Get("root");
    S().root = r.empty() ? HomeDir() : r;
  }
  return S().root;
}

void SetDataRoot(const std::string& hostDir) {
  std::lock_guard lk(S().mu);
  S().root = hostDir;
}

std::string ToHostPath(const std::string& windowsPath) {
  std::string p = windowsPath;
  for (char& c : p)
    if (c == '\\') c = '/';
  std::string base;
  if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
    char drive = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
    base = DataRoot();
    if (drive != 'C') base += std::string("/") + drive;
    p = p.substr(2);
  } else if (!p.empty() && p[0] == '/') {
    return p;  // already a host path
  } else {
    base = DataRoot();
  }
  std::string out = base;
  std::stringstream ss(p);
  std::string part;
  while (std::getline(ss, part, '/')) {
    if (part.empty() || part == ".") continue;
    out += "/" + MatchEntry(out, part);
  }
  return out;
}

std::string ToWindowsPath(const std::string& hostPath) {
  std::string root = DataRoot();
  if (hostPath.compare(0, root.size(), root) != 0 ||
      (hostPath.size() > root.size() && hostPath[root.size()] != '/'))
    return hostPath;
  std::string rest = hostPath.substr(root.size());
  for (char& c : rest)
    if (c == '/') c = '\\';
  if (rest.empty() || rest[0] != '\\') rest = "\\" + rest;
  return "C:" + rest;
}

bool EnsureParentDir(const std::string& hostPath) {
  std::error_code ec;
  fs::path dir = fs::path(hostPath).parent_path();
  if (dir.empty()) return true;
  fs::create_directories(dir, ec);
  return fs::is_directory(dir, ec);
}

int64_t FreeDiskSpace(const std::string& hostPath) {
  {
    std::lock_guard lk(S().mu);
    if (S().freeOverride) return *S().freeOverride;
  }
  fs::path p = hostPath.empty() ? fs::path(DataRoot()) : fs::path(hostPath);
  std::error_code ec;
  while (!p.empty() && !fs::exists(p, ec)) {
    fs::path parent = p.parent_path();
    if (parent == p) break;
    p = parent;
  }
  struct statvfs v;
  if (::statvfs(p.empty() ? "/" : p.c_str(), &v) != 0) return -1;
  return static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize);
}

void SetFreeDiskSpaceOverride(std::optional<int64_t> bytes) {
  std::lock_guard lk(S().mu);
  S().freeOverride = bytes;
}

char DecimalSeparator() {
  {
    std::lock_guard lk(S().mu);
    if (S().decimal) return *S().decimal;
  }
  // The user's numeric locale, read without changing the process locale (which would make
  // printf and the settings parsers locale-dependent).
  const char* name = std::getenv("LC_ALL");
  if (!name || !*name) name = std::getenv("LC_NUMERIC");
  if (!name || !*name) name = std::getenv("LANG");
  char result = '.';
  if (name && *name) {
    locale_t loc = ::newlocale(LC_NUMERIC_MASK, name, static_cast<locale_t>(0));
    if (loc) {
      const char* radix = ::nl_langinfo_l(RADIXCHAR, loc);
      if (radix && radix[0]) result = radix[0];
      ::freelocale(loc);
    }
  }
  return result;
}

std::string SystemErrorText(int error) {
  const char* name = std::getenv("LC_ALL");
  if (!name || !*name) name = std::getenv("LC_MESSAGES");
  if (!name || !*name) name = std::getenv("LANG");
  const std::string chosen = name ? name : "";
  const bool none =
      chosen.empty() || chosen == "C" || chosen == "POSIX" || chosen.rfind("C.", 0) == 0;
  locale_t loc = static_cast<locale_t>(0);
  if (!none) loc = ::newlocale(LC_MESSAGES_MASK, chosen.c_str(), static_cast<locale_t>(0));
  for (const char* de : {"de_DE.UTF-8", "de_DE.utf8", "de_DE"})
    if (!loc) loc = ::newlocale(LC_MESSAGES_MASK, de, static_cast<locale_t>(0));
  if (!loc) return std::strerror(error);
  std::string text = ::strerror_l(error, loc);
  ::freelocale(loc);
  return text;
}

char ListSeparator() {
  {
    std::lock_guard lk(S().mu);
    if (S().list) return *S().list;
  }
  return DecimalSeparator() == ',' ? ';' : ',';
}

void SetRegionalOverride(std::optional<char> decimal, std::optional<char> list) {
  std::lock_guard lk(S().mu);
  S().decimal = decimal;
  S().list = list;
}

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<bool> YesNo(const std::string& v) {
  const std::string l = Lower(v);
  if (l == "yes" || l == "on" || l == "true" || l == "1") return true;
  if (l == "no" || l == "off" || l == "false" || l == "0") return false;
  return std::nullopt;
}

std::optional<int64_t> Integer(const std::string& v) {
  if (v.empty() || v.size() > 18) return std::nullopt;
  size_t i = v[0] == '-' || v[0] == '+' ? 1 : 0;
  if (i == v.size()) return std::nullopt;
  for (size_t k = i; k < v.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(v[k]))) return std::nullopt;
  return std::strtoll(v.c_str(), nullptr, 10);
}

// A configuration text that holds a password or its hash (the file is then the owner's alone).
bool HoldsSecret(const std::string& text) {
  for (const char* key :
       {"remote.password", "remote.listener_password", "mqtt.password", "icecast.url"})
    if (text.find(key) != std::string::npos) return true;
  return false;
}

bool AnyText(const std::string&) {
  return true;
}
bool IsYesNo(const std::string& v) {
  return YesNo(v).has_value();
}
bool IsInteger(const std::string& v) {
  return Integer(v).has_value();
}
bool IsHostDir(const std::string& v) {
  return !v.empty() && v[0] == '/';
}
// A serial device path, or the built-in simulator ("sim", "sim:NAME").
bool IsPortTarget(const std::string& v) {
  if (v == "sim") return true;
  if (v.rfind("sim:", 0) == 0) return v.size() > 4;
  return v.size() > 1 && v[0] == '/';
}
bool IsAddress(const std::string& v) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, v.c_str(), buf) == 1 || ::inet_pton(AF_INET6, v.c_str(), buf) == 1;
}
bool IsMonitor(const std::string& v) {
  return v == "auto" || v == "on" || v == "off";
}
// "ADDRESS:PORT" with an IPv4 address or a bracketed IPv6 one.
bool IsListen(const std::string& v) {
  const size_t colon = v.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string host = v.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  }
  auto port = Integer(v.substr(colon + 1));
  return IsAddress(host) && port && *port >= 1 && *port <= 65535 && v[colon + 1] != '+' &&
         v[colon + 1] != '-';
}
bool IsPasswordHash(const std::string& v) {
  return v.rfind("scrypt$", 0) == 0;
}
bool IsRadio(const std::string& v) {
  return v == "kvr" || v == "hamlib";
}
bool IsDetector(const std::string& v) {
  return v == "standard" || v == "precise";
}
bool IsKnobMouse(const std::string& v) {
  return v == "angle" || v == "drag";
}
// An MQTT broker: HOST:PORT, the host a name or an address (IPv6 in brackets).
bool IsBroker(const std::string& v) {
  const size_t colon = v.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  const std::string host = v.substr(0, colon), port = v.substr(colon + 1);
  if (host.find_first_of(" \t/") != std::string::npos) return false;
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const long n = std::strtol(port.c_str(), nullptr, 10);
  return n >= 1 && n <= 65535;
}
// A topic prefix: no wildcards, no empty level at either end.
bool IsTopic(const std::string& v) {
  return !v.empty() && v.find_first_of("+# \t") == std::string::npos && v.front() != '/' &&
         v.back() != '/';
}
// An Icecast source: http://USER:PASSWORD@HOST:PORT/MOUNT.
bool IsIcecastUrl(const std::string& v) {
  if (v.rfind("http://", 0) != 0) return false;
  const std::string rest = v.substr(7);
  const size_t slash = rest.find('/');
  if (slash == std::string::npos || slash + 1 >= rest.size()) return false;
  const std::string authority = rest.substr(0, slash);
  const size_t at = authority.rfind('@');
  return at != std::string::npos && authority.substr(0, at).find(':') != std::string::npos &&
         IsBroker(authority.substr(at + 1));
}
bool IsOnClose(const std::string& v) {
  return v == "ask" || v == "save" || v == "discard";
}

}  // namespace

const std::vector<HostKey>& HostConfig::KnownKeys() {
  static const std::vector<HostKey> keys = {
      {"root", "ein Ordner (absoluter Pfad)", IsHostDir},
      {"COM*", "ein Gerätepfad (/dev/...), sim oder sim:NAME", IsPortTarget},
      {"rigctl.enabled", "yes oder no", IsYesNo},
      {"rigctl.address", "eine IPv4- oder IPv6-Adresse", IsAddress},
      {"rigctl.port", "eine Portnummer 1..65535", IsInteger, 1, 65535},
      {"rigctl.clients", "eine Anzahl Clients 1..256", IsInteger, 1, 256},
      {"rigctl.vfo", "yes oder no", IsYesNo},
      {"remote.listen", "ADRESSE:PORT (eine IPv6-Adresse in eckigen Klammern)", IsListen},
      {"remote.password", "ein mit kanalo --remote-password geschriebener Hash", IsPasswordHash},
      {"remote.listener_password", "ein mit kanalo --remote-listener-password geschriebener Hash",
       IsPasswordHash},
      {"remote.cert", "eine PEM-Zertifikatsdatei (absoluter Pfad)", IsHostDir},
      {"remote.key", "eine PEM-Schlüsseldatei (absoluter Pfad)", IsHostDir},
      {"remote.clients", "eine Anzahl Verbindungen 1..1024", IsInteger, 1, 1024},
      {"remote.idle", "Minuten 1..10080", IsInteger, 1, 10080},
      {"remote.session_hours", "Stunden 1..720", IsInteger, 1, 720},
      {"mqtt.broker", "HOST:PORT eines MQTT-Brokers", IsBroker},
      {"mqtt.topic", "ein Themenpräfix ohne + und #", IsTopic},
      {"mqtt.user", "ein Benutzername", AnyText},
      {"mqtt.password", "ein Passwort", AnyText},
      {"mqtt.tls", "yes oder no", IsYesNo},
      {"mqtt.cafile", "eine PEM-Datei der Zertifizierungsstellen (absoluter Pfad)", IsHostDir},
      {"mqtt.control", "yes oder no", IsYesNo},
      {"icecast.url", "http://BENUTZER:PASSWORT@HOST:PORT/MOUNT", IsIcecastUrl},
      {"icecast.name", "der Name des Streams", AnyText},
      {"icecast.description", "die Beschreibung des Streams", AnyText},
      {"tx.timeout", "Sekunden 0..86400 (0: aus)", IsInteger, 0, 86400},
      {"sim.min_pulse", "Millisekunden 0..500", IsInteger, 0, 500},
      {"sim.log", "eine Datei für die Befehle der simulierten Box", AnyText},
      {"sim.air", "eine Datei für den Ton des simulierten Senders", AnyText},
      {"audio.input", "ein Audiogerät", AnyText},
      {"audio.output", "ein Audiogerät", AnyText},
      {"mixer.card", "der Name einer Mixer-Karte", AnyText},
      {"audio.monitor", "auto, on oder off", IsMonitor},
      {"dtmf.detector", "standard oder precise", IsDetector},
      {"radio", "kvr oder hamlib", IsRadio},
      {"hamlib.model", "eine Hamlib-Modellnummer (kanalo --list-radios)", IsInteger, 1, 99999999},
      {"hamlib.port", "ein Gerätepfad (/dev/...) oder HOST:PORT", AnyText},
      {"hamlib.speed", "Baud 0..1000000 (0: die des Modells)", IsInteger, 0, 1000000},
      {"hamlib.conf", "SCHLÜSSEL=WERT,... für das Hamlib-Modell", AnyText},
      {"notify", "yes oder no", IsYesNo},
      {"log", "yes oder no", IsYesNo},
      {"settings.on_close", "ask, save oder discard", IsOnClose},
      {"knobs.mouse", "angle oder drag", IsKnobMouse},
  };
  return keys;
}

const HostKey* HostConfig::FindKey(const std::string& key) {
  for (const HostKey& k : KnownKeys()) {
    if (key == k.name) return &k;
    if (std::string(k.name) == "COM*" && key.size() == 4 && key.rfind("COM", 0) == 0 &&
        key[3] >= '1' && key[3] <= '9')
      return &k;
  }
  return nullptr;
}

HostConfig& HostConfig::Instance() {
  static HostConfig* cfg = [] {
    auto* c = new HostConfig;
    c->LoadFile(DefaultPath());
    return c;
  }();
  return *cfg;
}

std::string HostConfig::DefaultPath() {
  const char* x = std::getenv("XDG_CONFIG_HOME");
  std::string base = x && *x ? x : HomeDir() + "/.config";
  return base + "/kanalo/kanalo.conf";
}

std::string HostConfig::Get(const std::string& key, const std::string& def) const {
  auto it = values_.find(key);
  return it == values_.end() ? def : it->second;
}

bool HostConfig::GetBool(const std::string& key, bool def) const {
  auto v = YesNo(Get(key));
  return v ? *v : def;
}

int64_t HostConfig::GetInt(const std::string& key, int64_t def) const {
  auto v = Integer(Get(key));
  const HostKey* k = FindKey(key);
  if (!v || (k && k->max > k->min && (*v < k->min || *v > k->max))) return def;
  return *v;
}

std::string HostConfig::GetValid(const std::string& key, const std::string& def) const {
  std::string v = Get(key);
  return v.empty() ? def : v;
}

void HostConfig::Set(const std::string& key, const std::string& value) {
  values_[key] = value;
}

std::string HostConfig::StoreKey(const std::string& path, const std::string& key,
                                 const std::string& value) {
  std::error_code ec;
  std::string text;
  if (fs::exists(path, ec)) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    if (in) ss << in.rdbuf();
    if (!in || in.bad()) return path + ": nicht lesbar";
    text = ss.str();
  }
  std::string out;
  bool found = false;
  std::stringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The same comment rule as Parse: '#' at the start or after a blank.
    size_t comment = std::string::npos;
    for (size_t h = line.find('#'); h != std::string::npos; h = line.find('#', h + 1))
      if (h == 0 || line[h - 1] == ' ' || line[h - 1] == '\t') {
        comment = h;
        break;
      }
    const std::string body = line.substr(0, comment);
    const size_t eq = body.find('=');
    if (eq != std::string::npos && Trim(body.substr(0, eq)) == key) {
      found = true;
      const std::string kept = comment == std::string::npos ? "" : "   " + line.substr(comment);
      line = key + " = " + value + kept;
    }
    out += line + "\n";
  }
  if (!found) out += key + " = " + value + "\n";
  const fs::path target(path);
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  const std::string temp = path + ".new";
  // Password hashes are for the owner's eyes only, from the first byte written: the file is
  // made 0600 before anything goes into it (the mode stays with the truncating write below).
  const bool secret = key.find("password") != std::string::npos || HoldsSecret(out);
  if (secret) {
    fs::remove(temp, ec);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return path + ": kann nicht geschrieben werden";
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  {
    std::ofstream o(temp, std::ios::binary | std::ios::trunc);
    o << out;
    o.flush();
    if (!o) {
      fs::remove(temp, ec);
      return path + ": kann nicht geschrieben werden";
    }
  }
  fs::rename(temp, target, ec);
  if (ec) {
    fs::remove(temp, ec);
    return path + ": kann nicht geschrieben werden";
  }
  return {};
}

void HostConfig::LoadFile(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  std::ifstream in(path);
  std::stringstream ss;
  if (in) ss << in.rdbuf();
  if (!in || in.bad()) {
    problems_.push_back(path + ": nicht lesbar; alle Einstellungen behalten ihre Standardwerte");
    return;
  }
  LoadText(ss.str(), path);
  // A password written by hand (the broker's) is for the owner's eyes only, as the hashes are.
  struct stat st {};
  if (HoldsSecret(ss.str()) && ::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0 &&
      ::chmod(path.c_str(), st.st_mode & 0700) != 0)
    problems_.push_back(path + ": enthält ein Passwort, ist aber für andere lesbar (chmod 600)");
}

void HostConfig::LoadText(const std::string& text, const std::string& path) {
  for (auto& [k, v] : Parse(text, path, problems_)) values_[k] = v;
}

std::map<std::string, std::string> HostConfig::Parse(const std::string& text, int* badLines) {
  std::vector<std::string> problems;
  auto out = Parse(text, "", problems);
  if (badLines) {
    *badLines = 0;
    for (const std::string& p : problems)
      if (p.find("keine Zeile \"Schlüssel = Wert\"") != std::string::npos) ++*badLines;
  }
  return out;
}

std::map<std::string, std::string> HostConfig::Parse(const std::string& text,
                                                     const std::string& path,
                                                     std::vector<std::string>& problems) {
  std::map<std::string, std::string> out;
  std::stringstream ss(text);
  std::string line;
  int number = 0;
  const std::string where = path.empty() ? "kanalo.conf" : path;
  while (std::getline(ss, line)) {
    ++number;
    // A comment starts with '#' at the beginning or after a blank, so a '#' inside a value
    // ("/dev/ttyUSB#1") stays part of it.
    for (size_t h = line.find('#'); h != std::string::npos; h = line.find('#', h + 1)) {
      if (h == 0 || line[h - 1] == ' ' || line[h - 1] == '\t') {
        line.erase(h);
        break;
      }
    }
    std::string t = Trim(line);
    if (t.empty()) continue;
    const std::string at = where + " Zeile " + std::to_string(number) + ": ";
    size_t eq = t.find('=');
    if (eq == std::string::npos || Trim(t.substr(0, eq)).empty()) {
      problems.push_back(at + "keine Zeile \"Schlüssel = Wert\": " + t.substr(0, 60));
      continue;
    }
    std::string key = Trim(t.substr(0, eq));
    std::string value = Trim(t.substr(eq + 1));
    // Quotes around a value are a habit from other files; they are not part of it.
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
      value = value.substr(1, value.size() - 2);
    const HostKey* k = FindKey(key);
    if (!k) {
      problems.push_back(at + "unbekannter Schlüssel \"" + key.substr(0, 60) + "\"");
      out[key] = value;
      continue;
    }
    bool ok = k->valid(value);
    if (ok && k->max > k->min) {
      auto v = Integer(value);
      ok = v && *v >= k->min && *v <= k->max;
    }
    if (!ok) {
      // The key first: a line cut to fit a box still says which setting it is.
      problems.push_back(at + key + ": ungültiger Wert \"" + value.substr(0, 60) + "\" (" +
                         k->what + "); es gilt der Standardwert");
      continue;
    }
    out[key] = value;
  }
  return out;
}

}  // namespace platform
