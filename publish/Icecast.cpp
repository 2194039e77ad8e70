#include "publish/Icecast.h"

#include <dlfcn.h>
#include <ogg/ogg.h>
#include <shout/shout.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "platform/Host.h"
#include "station/Station.h"

namespace publish {

namespace {

constexpr size_t kHeader = 16;  // the browser front's frame header (remote/Audio.h)
constexpr size_t kQueue = 250;  // five seconds of frames
// Frames to a page: a listener waits no longer than 200 ms for one, and the sender is woken once
// per page, not once per 20 ms frame.
constexpr size_t kPageFrames = 10;
constexpr int kFrameSamples = 960;  // 20 ms at 48 kHz
constexpr int kPreSkip = 312;       // libopus's look-ahead at 48 kHz

void Le16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}
void Le32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string OpusHead() {
  std::string h = "OpusHead";
  h += static_cast<char>(1);  // version
  h += static_cast<char>(1);  // mono
  Le16(h, kPreSkip);
  Le32(h, 48000);
  Le16(h, 0);                 // output gain
  h += static_cast<char>(0);  // mapping family: mono/stereo
  return h;
}

std::string OpusTags(const std::string& title) {
  std::string t = "OpusTags";
  const std::string vendor = "Kanalo";
  Le32(t, static_cast<uint32_t>(vendor.size()));
  t += vendor;
  const std::string c = "TITLE=" + title;
  Le32(t, 1);
  Le32(t, static_cast<uint32_t>(c.size()));
  t += c;
  return t;
}

}  // namespace

bool IcecastConfig::ParseUrl(const std::string& url, IcecastConfig& out) {
  out.host.clear();
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) return false;
  const std::string rest = url.substr(scheme.size());
  const size_t slash = rest.find('/');
  if (slash == std::string::npos || slash + 1 >= rest.size()) return false;
  std::string authority = rest.substr(0, slash);
  const std::string mount = rest.substr(slash);
  const size_t at = authority.rfind('@');
  if (at == std::string::npos) return false;
  const std::string cred = authority.substr(0, at);
  const std::string hostport = authority.substr(at + 1);
  const size_t colon = cred.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= cred.size()) return false;
  const size_t pc = hostport.rfind(':');
  if (pc == std::string::npos || pc == 0) return false;
  const std::string port = hostport.substr(pc + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const int p = std::atoi(port.c_str());
  if (p < 1 || p > 65535) return false;
  out.user = cred.substr(0, colon);
  out.password = cred.substr(colon + 1);
  out.host = hostport.substr(0, pc);
  out.port = p;
  out.mount = mount;
  return true;
}

IcecastConfig IcecastConfig::FromHost(const platform::HostConfig& host) {
  IcecastConfig c;
  if (!ParseUrl(host.Get("icecast.url"), c)) c.host.clear();
  c.name = host.GetValid("icecast.name", c.name);
  c.description = host.GetValid("icecast.description", c.description);
  return c;
}

namespace {

// libshout brings a long tail of libraries (Theora, and through it cairo, X11, fontconfig,
// FreeType) that a station without Icecast would map for nothing: it is loaded when the first
// stream starts. Null when it cannot be loaded.
struct ShoutApi {
  void (*init)();
  shout_t* (*create)();
  void (*free)(shout_t*);
  int (*close)(shout_t*);
  int (*open)(shout_t*);
  int (*send)(shout_t*, const unsigned char*, size_t);
  const char* (*get_error)(shout_t*);
  int (*set_host)(shout_t*, const char*);
  int (*set_port)(shout_t*, unsigned short);
  int (*set_user)(shout_t*, const char*);
  int (*set_password)(shout_t*, const char*);
  int (*set_mount)(shout_t*, const char*);
  int (*set_protocol)(shout_t*, unsigned int);
  int (*set_tls)(shout_t*, int);
  int (*set_content_format)(shout_t*, unsigned int, unsigned int, const char*);
  int (*set_meta)(shout_t*, const char*, const char*);
  int (*set_agent)(shout_t*, const char*);
};

const ShoutApi* LoadShout() {
  static const ShoutApi* loaded = []() -> const ShoutApi* {
    void* lib = ::dlopen("libshout.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
    static ShoutApi a{};
    bool whole = true;
    auto load = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      whole = whole && fn;
    };
    load(a.init, "shout_init");
    load(a.create, "shout_new");
    load(a.free, "shout_free");
    load(a.close, "shout_close");
    load(a.open, "shout_open");
    load(a.send, "shout_send");
    load(a.get_error, "shout_get_error");
    load(a.set_host, "shout_set_host");
    load(a.set_port, "shout_set_port");
    load(a.set_user, "shout_set_user");
    load(a.set_password, "shout_set_password");
    load(a.set_mount, "shout_set_mount");
    load(a.set_protocol, "shout_set_protocol");
    load(a.set_tls, "shout_set_tls");
    load(a.set_content_format, "shout_set_content_format");
    load(a.set_meta, "shout_set_meta");
    load(a.set_agent, "shout_set_agent");
    if (!whole) return nullptr;
    a.init();
    return &a;
  }();
  return loaded;
}

}  // namespace

struct IcecastFront::Impl {
  IcecastConfig cfg;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;  // Opus packets
  std::string title = "Kanalo";
  bool titleChanged = false;
  std::string lastError;  // the reason of the last failed connection, as said (worker only)
  bool stop = false;
  uint64_t dropped = 0;
  std::atomic<uint64_t> droppedShared{0};
  std::atomic<bool> connected{false};

  // Network thread only.
  const ShoutApi* api = nullptr;
  shout_t* shout = nullptr;
  ogg_stream_state os{};
  bool streamOpen = false;
  int64_t granule = 0, packetNo = 0;
  size_t unpaged = 0;  // packets since the last page went out
  std::mt19937 serials{std::random_device{}()};

  explicit Impl(IcecastConfig c) : cfg(std::move(c)) {}
  station::TStation* st = nullptr;
  std::optional<station::TStationAlive> alive;
  int subscription = 0;

  bool SendPages(bool flush) {
    ogg_page page;
    while (flush ? ogg_stream_flush(&os, &page) : ogg_stream_pageout(&os, &page)) {
      if (api->send(shout, page.header, static_cast<size_t>(page.header_len)) != SHOUTERR_SUCCESS ||
          api->send(shout, page.body, static_cast<size_t>(page.body_len)) != SHOUTERR_SUCCESS)
        return false;
    }
    return true;
  }

  bool Packet(const std::string& data, bool bos, bool eos, int64_t gp) {
    ogg_packet p{};
    p.packet = reinterpret_cast<unsigned char*>(const_cast<char*>(data.data()));
    p.bytes = static_cast<long>(data.size());
    p.b_o_s = bos;
    p.e_o_s = eos;
    p.granulepos = gp;
    p.packetno = packetNo++;
    return ogg_stream_packetin(&os, &p) == 0;
  }

  // A new logical stream (at each connection and each new title): the two header pages.
  bool BeginStream(const std::string& t) {
    if (streamOpen) ogg_stream_clear(&os);
    ogg_stream_init(&os, static_cast<int>(serials() & 0x7fffffff));
    streamOpen = true;
    granule = kPreSkip;
    packetNo = 0;
    return Packet(OpusHead(), true, false, 0) && SendPages(true) &&
           Packet(OpusTags(t), false, false, 0) && SendPages(true);
  }

  bool EndStream() {
    // An empty last packet would be no Opus packet: the end is marked on a packet of silence
    // length, as a one-byte code-0 packet of 20 ms in the mode libopus uses for silence.
    const std::string silence(1, static_cast<char>(0xf8));
    granule += kFrameSamples;
    return Packet(silence, false, true, granule) && SendPages(true);
  }

  bool Open() {
    shout = api->create();
    if (!shout) return false;
    api->set_host(shout, cfg.host.c_str());
    api->set_port(shout, static_cast<unsigned short>(cfg.port));
    api->set_user(shout, cfg.user.c_str());
    api->set_password(shout, cfg.password.c_str());
    api->set_mount(shout, cfg.mount.c_str());
    api->set_protocol(shout, SHOUT_PROTOCOL_HTTP);
    api->set_tls(shout, SHOUT_TLS_DISABLED);
    api->set_content_format(shout, SHOUT_FORMAT_OGG, SHOUT_USAGE_AUDIO, nullptr);
    api->set_meta(shout, SHOUT_META_NAME, cfg.name.c_str());
    api->set_meta(shout, SHOUT_META_DESCRIPTION, cfg.description.c_str());
    api->set_agent(shout, "Kanalo");
    if (api->open(shout) != SHOUTERR_SUCCESS) {
      // Said once for as long as the same reason stands: the back-off meets a server that is
      // down every few seconds, and the journal is not to fill with it.
      const std::string why = api->get_error(shout);
      if (why != lastError)
        std::fprintf(stderr, "Kanalo: Icecast %s:%d%s: %s\n", cfg.host.c_str(), cfg.port,
                     cfg.mount.c_str(), why.c_str());
      lastError = why;
      Close();
      return false;
    }
    lastError.clear();
    return true;
  }

  bool Stopping() {
    std::lock_guard lock(mu);
    return stop;
  }

  void Close() {
    if (!shout) return;
    api->close(shout);
    api->free(shout);
    shout = nullptr;
    connected = false;
  }

  void Run() {
    int backoff = 1;
    bool saidOnce = false;
    while (true) {
      {
        std::unique_lock lock(mu);
        if (stop) break;
      }
      if (!Open()) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::seconds(backoff), [this] { return stop; });
        backoff = std::min(backoff * 2, 8);
        queue.clear();  // nobody hears it: the stream starts with what comes next
        continue;
      }
      std::string t;
      {
        std::lock_guard lock(mu);
        t = title;
        titleChanged = false;
        queue.clear();
      }
      bool ok = BeginStream(t);
      connected = ok;
      if (ok)
        std::fprintf(stderr, "Kanalo: Icecast sendet %snach %s:%d%s\n", saidOnce ? "wieder " : "",
                     cfg.host.c_str(), cfg.port, cfg.mount.c_str());
      saidOnce = saidOnce || ok;
      if (ok) backoff = 1;
      while (ok) {
        std::deque<std::string> todo;
        bool retitle = false;
        {
          std::unique_lock lock(mu);
          cv.wait_for(lock, std::chrono::milliseconds(500),
                      [this] { return stop || queue.size() >= kPageFrames || titleChanged; });
          if (stop) break;
          todo.swap(queue);
          retitle = titleChanged;
          titleChanged = false;
          t = title;
        }
        // A page at least every 200 ms: a listener is not to wait for a full page of silence.
        for (const std::string& packet : todo) {
          granule += kFrameSamples;
          ok = ok && Packet(packet, false, false, granule) && SendPages(++unpaged >= kPageFrames);
          if (unpaged >= kPageFrames) unpaged = 0;
        }
        if (ok && retitle) ok = EndStream() && BeginStream(t);
      }
      if (!ok && !Stopping())
        std::fprintf(
            stderr, "Kanalo: Icecast: Verbindung zu %s:%d%s verloren (%s), neuer Versuch\n",
            cfg.host.c_str(), cfg.port, cfg.mount.c_str(), shout ? api->get_error(shout) : "?");
      Close();
    }
    Close();
    if (streamOpen) ogg_stream_clear(&os);
  }
};

IcecastFront::IcecastFront(IcecastConfig config, station::TStation* station)
    : d_(std::make_unique<Impl>(std::move(config))) {
  if (!station) return;
  d_->st = station;
  d_->alive.emplace(station->Alive());
  d_->title = "Kanal " + std::to_string(station->ChannelIndex());
  d_->subscription = station->Events.Subscribe([this](const station::TStationEvent& ev) {
    if (ev.Kind != station::TEventKind::Channel) return;
    std::string t = "Kanal " + std::to_string(ev.Channel);
    std::string f = ev.Text;
    while (!f.empty() && f.back() == ' ') f.pop_back();
    if (!f.empty()) t += " (" + f + " MHz)";
    SetTitle(t);
  });
}

IcecastFront::~IcecastFront() {
  if (d_->alive && *d_->alive && d_->subscription) d_->st->Events.Unsubscribe(d_->subscription);
  {
    std::lock_guard lock(d_->mu);
    d_->stop = true;
  }
  d_->cv.notify_all();
  if (d_->thread.joinable()) d_->thread.join();
}

void IcecastFront::Start() {
  d_->api = LoadShout();
  if (!d_->api) {
    std::fprintf(stderr, "Kanalo: Icecast: libshout.so.3 kann nicht geladen werden\n");
    return;
  }
  d_->thread = std::thread([this] { d_->Run(); });
}

void IcecastFront::Feed(const std::string& frame) {
  // Out of touch, nobody would hear it: the stream starts again with what comes next.
  if (frame.size() <= kHeader || !d_->connected) return;
  {
    std::lock_guard lock(d_->mu);
    if (d_->queue.size() >= kQueue) {
      if (d_->dropped++ == 0)
        std::fprintf(stderr,
                     "Kanalo: Icecast nimmt nicht schnell genug ab, Ton wird verworfen (einmal "
                     "gesagt)\n");
      d_->droppedShared = d_->dropped;
      return;
    }
    d_->queue.push_back(frame.substr(kHeader));
    if (d_->queue.size() < kPageFrames) return;
  }
  d_->cv.notify_one();
}

void IcecastFront::SetTitle(const std::string& title) {
  {
    std::lock_guard lock(d_->mu);
    if (title == d_->title) return;
    d_->title = title;
    d_->titleChanged = true;
  }
  d_->cv.notify_one();
}

uint64_t IcecastFront::Dropped() const {
  return d_->droppedShared;
}
bool IcecastFront::Connected() const {
  return d_->connected;
}

std::unique_ptr<IcecastFront> StartIcecast(station::TStation& station) {
  const std::string url = platform::HostConfig::Instance().Get("icecast.url");
  if (url.empty()) return nullptr;
  IcecastConfig cfg = IcecastConfig::FromHost(platform::HostConfig::Instance());
  if (cfg.host.empty()) {
    std::fprintf(
        stderr, "Kanalo: icecast.url ist keine Adresse http://BENUTZER:PASSWORT@HOST:PORT/MOUNT\n");
    return nullptr;
  }
  auto front = std::make_unique<IcecastFront>(cfg, &station);
  front->Start();
  return front;
}

}  // namespace publish
