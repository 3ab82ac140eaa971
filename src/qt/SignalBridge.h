#pragma once
// SIGTERM, SIGINT and SIGHUP as a close request on the UI thread: the first
// one reaches `onSignal` through the event loop (a self-pipe read by a
// socket notifier); a second one, while the close runs, ends the process at
// once with 128 + its number. The default handling comes back with the
// bridge's end.

#include <functional>
#include <memory>

class QSocketNotifier;

namespace nimbrel::qt {

class SignalBridge final {
 public:
  explicit SignalBridge(std::function<void(int signo)> onSignal);
  ~SignalBridge();
  SignalBridge(const SignalBridge&) = delete;
  SignalBridge& operator=(const SignalBridge&) = delete;

 private:
  void Read();

  std::function<void(int)> onSignal_;
  int pipe_[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace nimbrel::qt
