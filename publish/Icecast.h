// The receiver on Icecast, for listeners beyond one machine: the browser front's Opus frames
// (the one encode of the receive audio, silence while the squelch is shut) in Ogg pages, sent
// with libshout to a mount point. The channel is the stream's title: a change of channel starts
// a new chained Ogg stream whose tags name it.
//
// kanalo.conf: icecast.url = http://source:PASSWORD@host:port/mount.ogg, icecast.name,
// icecast.description.
//
// Threads: Feed and SetTitle run on the main thread and only queue (a bounded queue: what does
// not fit is dropped, counted and said once); the Ogg muxing and all of libshout's network I/O
// run on a thread of the front's own, which reconnects after 1, 2, 4 and then every 8 seconds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform {
class HostConfig;
}
namespace station {
class TStation;
}

namespace publish {

struct IcecastConfig {
  std::string host;  // empty: Icecast is off
  int port = 8000;
  std::string user = "source", password, mount;
  std::string name = "Kanalo", description = "CB-Funk-Empfänger";
  // Parses icecast.url; false (host empty) for a text that is no http://user:pass@host:port/mount.
  static bool ParseUrl(const std::string& url, IcecastConfig& out);
  static IcecastConfig FromHost(const platform::HostConfig& host);
};

class IcecastFront {
 public:
  // With a station, its channel is the title (followed through its events).
  IcecastFront(IcecastConfig config, station::TStation* station = nullptr);
  ~IcecastFront();
  void Start();
  // One frame of the browser front's receive stream (16-byte header, then one Opus packet of
  // 20 ms at 48 kHz).
  void Feed(const std::string& frame);
  void SetTitle(const std::string& title);
  uint64_t Dropped() const;
  bool Connected() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

// Starts the front when kanalo.conf has icecast.url; says on standard error why not.
std::unique_ptr<IcecastFront> StartIcecast(station::TStation& station);

}  // namespace publish
