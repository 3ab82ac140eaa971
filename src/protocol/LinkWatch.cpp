// Limits on the waits for the scanner that no loop of their own bounds (the
// greeting after a connect request, each USB send to its end), and what a
// failed transfer (a stalled read is survived once) or a wait that ran out
// does to the run.

#include <cstdio>

#include "app/TfrmMain.h"

namespace nimbrel::app {

namespace {

constexpr int kWatchPeriodMs = 500;
// A removal also ends the transfers under way with an error; it shows as a
// removal within this time, and then the error is not the cause.
constexpr int kTransferErrorSettleMs = 1000;
// A stalled read is cleared and armed again once; a transfer error within
// this time after that closes the link.
constexpr std::int64_t kSecondTransferErrorMs = 2000;
// The channel the app keeps a read armed on.
constexpr int kReadChannel = 2;

}  // namespace

bool TfrmMain::StallExpired(std::int64_t since) const {
  const int limit = StallLimitMs();
  return limit > 0 && env_.loop.NowMs() - since >= limit;
}

void TfrmMain::ArmStallWatch() {
  if (StallLimitMs() <= 0 || !stallWatch || closing) return;
  if (!stallWatch->Enabled()) stallWatch->SetEnabled(true);
}

void TfrmMain::StallWatchTick() {
  // An unattended run also waits for a greeting after its link has gone
  // without a disconnect that ends it (the Ethernet link's).
  const bool greetingDue = awaitingGreeting && (sessionOpen || silentState > 0);
  const std::int64_t ended = usbSendsEnded.load();
  const bool sendsDue = usb && usb->Active() && usbSendsHanded.load() > ended;
  if (ended != usbSendsEndedSeen) {
    usbSendsEndedSeen = ended;
    sendProgressAt = loop().NowMs();
  }
  if (!greetingDue && !sendsDue) {
    stallWatch->SetEnabled(false);
    return;
  }
  if (greetingDue && StallExpired(greetingDueSince)) {
    LinkFailed(badFramesInARow > 0 ? "the scanner sends no valid frames" : "no greeting from the scanner");
    return;
  }
  if (sendsDue && StallExpired(sendProgressAt)) {
    char what[96];
    std::snprintf(what, sizeof what, "the scanner took no data for %d s", StallLimitMs() / 1000);
    LinkFailed(what);
  }
}

void TfrmMain::UsbTransferFailed(bool send, int channel, int status, std::uint64_t ticket) {
  if (closing || !usb || !usb->EventCurrent(ticket)) return;
  trace().Debugf("USB %s on channel %d ended with status %d\n", send ? "send" : "read", channel, status);
  // The first failure is the one named; the link closes with it.
  if (transferError_) return;
  // A pipe the scanner stalled is cleared. A read is armed again the way the
  // connect arms it, unless a stall was survived a moment ago on this link;
  // a send still failed (its data did not go).
  const std::int64_t now = loop().NowMs();
  const bool soonAfterStall =
      survivedStall_ && survivedStall_->ticket == ticket && now - survivedStall_->at < kSecondTransferErrorMs;
  if (!soonAfterStall && usb->ClearStalledPipe(channel)) {
    if (!send && channel == kReadChannel) {
      survivedStall_ = SurvivedStall{now, ticket};
      trace().Debugf("USB read on channel %d stalled: pipe cleared, read armed again\n", channel);
      usb->ReadBuffer(kReadChannel, 512, receivePosition);
      return;
    }
    trace().Debugf("USB %s on channel %d stalled: pipe cleared\n", send ? "send" : "read", channel);
  }
  transferError_ = TransferError{send, ticket};
  // Looked at once more after a moment: a removal has closed the link by then.
  if (!transferErrorCheck_) {
    transferErrorCheck_ = std::make_unique<ui::TTimer>(loop(), kTransferErrorSettleMs);
    transferErrorCheck_->OnTimer = [this] {
      transferErrorCheck_->SetEnabled(false);
      const std::optional<TransferError> error = transferError_;
      transferError_.reset();
      if (!error || closing || !usb || !usb->EventCurrent(error->ticket)) return;
      LinkFailed(error->send ? "a USB send to the scanner failed" : "a USB read from the scanner failed");
    };
  }
  transferErrorCheck_->SetEnabled(true);
}

void TfrmMain::LinkFailed(const std::string& what) {
  if (closing) return;
  const std::string stage = SequenceStageText();
  LogLine(stage.empty() ? what : what + " during " + stage);
  runReason = stage.empty() ? what : "stopped at " + stage + ": " + what;
  linkFailureNamed = true;
  // Before a greeting a silent run has found no scanner; after one it was
  // stopped.
  if (runResult == kExitUpdated) runResult = kExitSequenceStopped;
  const bool inSequence = !stage.empty();
  // The sequence's timers and pauses end at their next look.
  ++sequenceRun;
  Timer1.SetEnabled(false);
  Timer2.SetEnabled(false);
  awaitingGreeting = false;
  if (stallWatch) stallWatch->SetEnabled(false);
  if (usb && usb->Active()) usb->SetActive(false);
  if (TcpIsConnected()) CloseEthernetLink();
  if (silentState > 0) {
    EndSilentRun();
  } else if (inSequence) {
    MessageBox(what + ": the update stopped at " + stage, kApplicationTitle, ui::MsgIcon::Warning);
  }
}

}  // namespace nimbrel::app
