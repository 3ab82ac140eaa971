/*
 * Turns termination signals into calls on the Qt event loop through a self-pipe. The handler
 * writes the signal number as one byte into the non-blocking pipe, a socket notifier on the read
 * end wakes the loop, and Read hands each byte to the callback. signalWriteFd and signalsSeen are
 * process-wide, shared between the handler and the bridge.
 */
#include "qt/SignalBridge.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <csignal>

namespace nimbrel::qt {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::atomic<int> signalWriteFd{-1};
std::atomic<int> signalsSeen{0};

extern "C" void OnCloseSignal(int signo) {
  // Only atomic operations, write and _exit run in the handler. A second signal, or a failed
  // write, ends the process with 128 + the number, e.g. 143 for SIGTERM.
  if (signalsSeen.fetch_add(1) > 0) _exit(128 + signo);
  const int fd = signalWriteFd.load();
  const unsigned char byte = static_cast<unsigned char>(signo);
  if (fd < 0 || ::write(fd, &byte, 1) != 1) _exit(128 + signo);
}

}  // namespace

SignalBridge::SignalBridge(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
  // If the pipe cannot be made, no handler is installed and the signals keep their default action.
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  signalWriteFd = pipe_[1];
  notifier_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { Read(); });
  struct sigaction action {};
  action.sa_handler = OnCloseSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signo : kSignals) ::sigaction(signo, &action, nullptr);
}

SignalBridge::~SignalBridge() {
  // Handlers are reset and signalWriteFd cleared before the pipe is closed, so a late signal exits
  // instead of writing to a closed descriptor.
  for (const int signo : kSignals) ::signal(signo, SIG_DFL);
  signalWriteFd = -1;
  notifier_.reset();
  for (int& fd : pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void SignalBridge::Read() {
  unsigned char byte = 0;
  // The read end is non-blocking, so this loop drains every waiting byte and stops when the pipe
  // is empty.
  while (::read(pipe_[0], &byte, 1) == 1) {
    if (onSignal_) onSignal_(byte);
  }
}

}  // namespace nimbrel::qt
