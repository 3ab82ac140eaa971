// Silent-mode timer and the close of the window.

#include "app/TfrmMain.h"

namespace nimbrel::app {

// Disables itself first, so each arming runs one step: 1 (from -S) hides the window in hidden mode
// and connects, 2 starts the update, 99 closes.
void TfrmMain::tmSilenceModeTimer(TControl*) {
  tmSilenceMode.SetEnabled(false);
  switch (silentState) {
    case 1:
      if (hiddenMode) SetVisible(false);
      ConnectClick(nullptr);
      break;
    case 2:
      btnAutoUploadClick(nullptr);
      break;
    case 99:
      trace().Debug("close by iSilentMode\n");
      Close();
      break;
    default:
      break;
  }
}

void TfrmMain::EndSilentRun() {
  // The timer's next tick, one period later, takes the close branch.
  silentState = 99;
  tmSilenceMode.SetEnabled(true);
}

void TfrmMain::FormCloseQuery() {
  // Set first: the read dispatch checks closing and drops blocks that arrive during teardown.
  closing = true;
  // Nothing of the teardown may reach the protocol handlers.
  usb->OnConnect = nullptr;
  usb->OnDisconnect = nullptr;
  usb->OnReadBufferEnd = nullptr;
  usb->OnSendBufferEnd = nullptr;
  usb->OnReadError = nullptr;
  usb->OnSendError = nullptr;
  // Sent before SetActive(false), while the link is still up.
  SendEndOfSession();
  usb->SetActive(false);
  CloseEthernetLink();
  stagingBuffer.reset();
  bulkBuffer.reset();
  // It pointed into bulkBuffer or frameBuffer, so it is cleared with the buffers.
  receivePosition = nullptr;
  dentalMutex.reset();
  flashMutex.reset();
}

}  // namespace nimbrel::app
