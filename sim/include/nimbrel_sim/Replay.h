#pragma once
// The device side of a USB capture played back: the simulator reads a pcap
// file the updater wrote with --capture (Linux usbmon records, link type
// 220) and is that device on its own USB/IP server on 127.0.0.1, so the
// unchanged updater runs against it with --usbip.
//
// What it plays:
//  - the recorded descriptors: every standard GET_DESCRIPTOR request is
//    answered from the answers in the capture, whenever it comes; the
//    device list shows the device the descriptors describe;
//  - every other transfer in the recorded order: a bulk OUT or control
//    request of the updater is compared with the next recorded request of
//    its kind (endpoint, setup packet, data) and answered with the recorded
//    status and length; a bulk IN transfer of the updater is answered with
//    the recorded data once every transfer recorded before that answer has
//    been played;
//    Two things differ from run to run or were not recorded, and are not
//    compared: the time stamp of an upload header, and the data past the
//    first bytes of a transfer recorded in part (its whole length is);
//  - restarts: where the recorded device left (its transfers ended with
//    -ESHUTDOWN or -ENODEV, or it came back with another device number) the
//    connection ends and the device is away for the restart time.
//
// How it ends: the whole capture played and the connection given back; the
// first request that differs from the recording (reported with its place
// in the capture, the bytes around the first difference and the stage); a
// request the capture has no answer for (a capture cut off, or an updater
// that goes on); or no request for the idle time while the capture still
// expects one. Each gives one clear report and the connection is closed.
// Every upload header the updater sends is reported too ("replay: upload N:
// command, size, checksum").

#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace nimbrel::sim {

struct ReplayOptions {
  std::int64_t restartMs = 2000;  // how long the device is away in a restart
  std::int64_t idleMs = 30000;    // no request for this long, with transfers left to play, ends the replay
};

enum class ReplayOutcome {
  Played = 0,        // every recorded transfer was played
  Diverged = 3,      // a request differed from the recording
  CaptureEnded = 4,  // a request came that the capture has no answer for
  Idle = 5,          // the updater went quiet with transfers left to play
  Stopped = 6,       // stopped from outside (a signal)
};

class Replay {
 public:
  Replay();
  ~Replay();
  Replay(const Replay&) = delete;
  Replay& operator=(const Replay&) = delete;

  // Reads the capture. False (and why) when it cannot be used.
  bool Load(const std::string& file, std::string* error);
  // A line that describes what was loaded.
  std::string Description() const;
  // Binds 127.0.0.1:port (0: an ephemeral port).
  bool Start(std::uint16_t port, std::string* error);
  std::uint16_t Port() const;
  // Serves until the replay ends (or *stop becomes non-zero); each report
  // line goes to `print`.
  ReplayOutcome Run(const ReplayOptions& options, const volatile std::sig_atomic_t* stop,
                    const std::function<void(const std::string&)>& print);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbrel::sim
