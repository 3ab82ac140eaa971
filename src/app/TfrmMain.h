#pragma once
// The main window: the hub that owns every control, every flag and counter
// of the conversation with the scanner, the buffers and the links. Handlers
// communicate through this state. The handlers of each subsystem are defined
// in that subsystem's folder (protocol/, update/, unit/, net/).

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "app/Environment.h"
#include "app/ExitCodes.h"
#include "net/TTCPReceiver.h"
#include "platform/Sockets.h"
#include "protocol/ControlFrame.h"
#include "ui/Controls.h"
#include "ui/Form.h"
#include "unit/PartNumber.h"
#include "unit/TsCode.h"
#include "update/PayloadCatalogue.h"
#include "update/TfrmFPGA.h"
#include "usb/TUSB.h"

namespace nimbrel::app {

using ui::TControl;

inline constexpr std::size_t kLargeBufferSize = 52428800;  // 0x3200000

// The factory address of the scanner on its private network: the default of
// the target-address box. It is only ever a default; nothing sends to it
// unless an operator selects the Ethernet link.
inline constexpr const char* kFactoryScannerAddress = "192.168.0.250";

// The unit IDs the USB link accepts a scanner by (its serial carries one).
inline constexpr const char* kUsbUnitId1 = "00000000051B";
inline constexpr const char* kUsbUnitId2 = "00000000051D";

// The caption of the application's error boxes.
inline constexpr const char* kApplicationTitle = "nimbrel-updater";

inline constexpr const char* kDentalMutexName = "Unique Name of Tavix Brixel Dental Mutex";
inline constexpr const char* kFlashMutexName = "Unique Name of Tavix Brixel Flash Mutex";

class TfrmMain final : public ui::TForm {
 public:
  // Builds the window and runs the start-up sequence.
  explicit TfrmMain(Environment env);
  ~TfrmMain() override;

  // ---- Controls, in the form's order ----
  ui::TLabel Label1;
  ui::TMemo Memo;
  ui::TRadioGroup rgMode;
  ui::TButton Connect;
  ui::TButton btnBackup;
  ui::TButton btnPatch;
  ui::TButton btnAutoUpload;
  ui::TRadioGroup rgFPGA;
  ui::TRadioGroup rgSolution;
  ui::TButton btnUpload;
  ui::TRadioGroup rgConnection;
  ui::TEdit editAddress;
  ui::TRadioGroup rgLCD;
  ui::TRadioGroup rgDoor;
  ui::TRadioGroup rgMotor;
  ui::TRadioGroup rgOptic;
  ui::TRadioGroup rgEtc;
  ui::TGroupBox GroupBox1;
  ui::TRadioGroup rgLOT;
  ui::TRadioGroup rgStepMotor;
  ui::TRadioGroup rgMainBoard;
  ui::TRadioGroup rgROHSLCD;
  ui::TRadioGroup rgFTheta;
  ui::TRadioGroup rgAGDoor;
  ui::TRadioGroup rgPowerBoard;
  ui::TEdit edittsCode;
  ui::TButton btnTestTSCode;
  ui::TButton btnMaketsCode;
  ui::TCheckBox chkMustUpdate;
  // Shown while an upload is handed to the link: the bytes whose sends have
  // completed, of the whole, and the stage. It sits between "Connect" and
  // "update", where it covers no control.
  ui::TProgressBar pbUpload;
  ui::OpenFileRequest OD;
  ui::TTimer Timer1;
  ui::TTimer Timer2;
  ui::TTimer tmSilenceMode;
  std::unique_ptr<ui::TTimer> keepAliveTimer;  // created at start-up

  // ---- Fields of the window ----
  std::unique_ptr<usb::TUSB> usb;
  std::int32_t updateStage = -1;
  bool sessionOpen = false;
  bool closing = false;
  bool unitSupported = false;
  bool linkEstablished = false;
  std::int32_t bulkCommand = 0;
  std::int32_t bulkTotal = 0;
  // 64 bits: a refused transfer may announce up to 2^31 - 1 bytes, and the
  // blocks that complete it take the count past that.
  std::int64_t bulkReceived = 0;
  bool awaitingGreeting = false;
  std::int32_t scannerVersion = 0;
  std::int32_t updaterVersion = 0;
  bool factoryMode = false;  // a factory marker was present at start-up

  // ---- The program's module-level state (one window, one instance) ----
  std::unique_ptr<std::uint8_t[]> stagingBuffer;  // kLargeBufferSize bytes
  std::unique_ptr<std::uint8_t[]> bulkBuffer;     // kLargeBufferSize bytes
  std::uint8_t* receivePosition = nullptr;        // into frameBuffer or bulkBuffer
  protocol::Frame frameBuffer{};
  protocol::Frame systemInfoCopy{};
  protocol::Frame backupBuffer{};
  std::unique_ptr<std::uint8_t[]> payloadBuffer;
  std::atomic<std::int32_t> pendingSends{0};
  std::atomic<std::int32_t> sendMarker{0};
  bool oldKeepAlive = false;
  std::int32_t connectTsCode = 0;
  std::atomic<std::int32_t> replyCount{0};
  std::atomic<bool> replyDue{false};
  std::int32_t silentState = -1;
  bool hiddenMode = false;
  std::int32_t badFrameCount = 0;
  std::unique_ptr<platform::NamedLock> dentalMutex;
  std::unique_ptr<platform::NamedLock> flashMutex;
  protocol::Frame keepAliveFrame{};
  protocol::Frame endSessionFrame{};
  protocol::Frame registerFrame{};
  protocol::Frame announceFrame{};
  protocol::Frame sysInfoRequestFrame{};

  // ---- Application shell ----
  // Appends one line to the operator log (and echoes it, see Environment).
  void LogLine(const std::string& text);
  void rgConnectionClick(TControl* Sender);
  // Any request to close the window; the close always goes ahead.
  void FormCloseQuery();
  void tmSilenceModeTimer(TControl* Sender);
  // The exit code an unattended run leaves with as things stand (see
  // ExitCodes.h); an operator's run leaves with 0.
  int runResult = kExitNoScanner;
  // Why an unattended run ends with runResult when that is not 0: where and
  // why it stopped ("stopped at stage 2 of 5 (GUI resources): the USB link
  // was lost"), for the line on standard error and the run's records.
  std::string runReason;
  // Sets runResult and runReason together (no reason for 0).
  void SetRunResult(int code, std::string reason);
  // LinkFailed has named why the link ended: the disconnect that follows
  // keeps that reason.
  bool linkFailureNamed = false;
  // Ends a silent run the way a silent disconnect does: the silent-mode
  // timer closes the window one period later.
  void EndSilentRun();
  // Asks the window to close, as the close box does. In the middle of an
  // upload the close waits until the sends under way have ended (the
  // end-of-session frames would otherwise reach the scanner as upload
  // data): a lost link, bytes that stop moving for the stall limit, or
  // letSendsFinish false end that wait. A second termination signal ends
  // the program at once.
  void Close(bool letSendsFinish = true);
  // A termination signal: the close, and the run ends with 128 + signo.
  void CloseOnSignal(int signo);
  bool Closed() const { return closed_; }

  // ---- Run records ----
  // Every operator-log line, trace line, stage change, progress step, box,
  // plan and the result of the run go through this sink.
  EventSink& events() { return *events_; }
  // What the run did to each stage, for the result.
  struct StageRecord {
    std::int32_t stage = 0;
    const char* name = "";
    std::int32_t command = 0;
    std::int64_t size = 0;
    std::uint32_t checksum = 0;
    bool uploaded = false;
    // "not run", "started", "uploaded", "verified", "skipped", "stopped"
    // or "planned" (a dry run).
    std::string result = "not run";
  };
  std::array<StageRecord, 5> stageRecords;
  // The unit as its first greeting of the run showed it, and as the last one
  // after a reopened link did.
  struct UnitRecord {
    bool known = false;
    std::string pn;
    std::string serial;
    std::int32_t firmwareBefore = 0;
    std::int32_t tsCodeBefore = 0;
    int greetings = 0;
    std::int32_t firmwareAfter = 0;  // valid when greetings > 1
    std::int32_t tsCodeAfter = 0;
  } unitRecord;
  // The scanner's own System Info record as backed up, and the record the
  // System Info stage sent (both empty until then).
  std::vector<std::uint8_t> recordReceived;
  std::vector<std::uint8_t> recordSent;
  // The greeting handler notes every greeting here.
  void NoteGreeting(const protocol::Frame& greeting);
  // Publishes a stage event ("started", "uploaded", "verified", "skipped",
  // "stopped") and keeps it for the result.
  void PublishStage(std::int32_t stage, const char* state);
  // SendUpload notes the upload header of every upload.
  void NoteUpload(std::int32_t command, std::int64_t size, std::uint32_t checksum);
  // The last event of the run: exit code, reason, unit, stages and the
  // System Info changes. Published once.
  void PublishResult(int exitCode);
  // The dry run of "update": reads the System Info once more, prints the
  // plan, ends the session. Returns true when it ran (the update then does
  // not start).
  bool DryRunUpdate();
  // The window's status line and the scanner's versions (item texts).
  ui::TLabel lblStatus;
  ui::TLabel lblVersions;
  // The whole update: stage weights by bytes and mandated waits.
  ui::TProgressBar pbUpdate;
  void RefreshUpdateProgress(const std::string& waitingFor = {});

  // ---- Device protocol: connect handshake ----
  void ConnectClick(TControl* Sender);
  void UsbConnected();
  void UsbDisconnected();
  void TCPConnected();
  void TCPDisconnected();
  enum class Link { Usb, Ethernet };
  void SendConnectRequest(Link link);
  void ResetSessionUi();
  // ---- Device protocol: receive dispatcher ----
  void UsbReadEnd(int channel, int size, std::uint8_t* buffer);
  // Every block from the scanner, over either link, on the UI thread.
  void DispatchFrame(const std::uint8_t* block, int length);
  // Writes "SoF", the command and transferLength 0 into the frame and ends
  // any announced transfer being received.
  void PrepareRequest(std::int32_t command, protocol::ControlFrame frame);
  // Ends any announced transfer, a refused one included: the next block
  // goes to the frame buffer and is tested as a frame.
  void ResetReceiveState();
  void StoreSystemInfoCopy();
  // The greeting steps: identity log lines, identification, the System Info
  // request.
  void HandleGreeting();
  // An announced transfer too long for bulkBuffer: its bytes are counted
  // and dropped.
  bool bulkDiscard = false;
  // ---- Device protocol: sending ----
  void UsbSend(std::uint8_t* buffer, int size);
  void TransportSend(std::uint8_t* buffer, int size);
  void SendChunked(std::uint8_t* buffer, int size);
  void SendTransfer(protocol::Frame& announcement, std::uint8_t* data);
  // Stages the payload behind its upload header, announces and sends it,
  // and releases the payload. A payload that does not fit the staging
  // buffer is refused with a message; returns whether it was sent.
  bool SendUpload(std::int32_t command, std::unique_ptr<std::uint8_t[]> payload, std::int64_t size);
  void UsbSendEnd(int channel, int size, std::uint8_t* buffer);
  // ---- Device protocol: keep-alive and device commands ----
  void KeepAliveTick();
  void SendEndOfSession();
  void WriteRegister(std::int32_t reg, std::int32_t value);

  // ---- Ethernet link ----
  // Port of the wake datagram and of the TCP link.
  std::uint16_t ethernetPort = 8484;
  // The TCP and UDP clients; made with their first use unless given (the
  // TCP client only while no receiver runs on it).
  std::unique_ptr<platform::TcpClient> TCP;
  std::unique_ptr<platform::UdpClient> UDP;
  // The running receive thread; the receiver clears it as its last act.
  std::atomic<net::TTCPReceiver*> tcpReceiver{nullptr};
  // Where the receive thread's frames go on the UI thread: DispatchFrame
  // when unassigned. Lets a test watch the stream as it was cut.
  std::function<void(const std::uint8_t* frame, int length)> tcpFrameSink;
  // The Ethernet branch of the Connect action: wake datagram, receive
  // thread, TCP connect to the target address (TCPConnected runs inside the
  // connect). Sets linkEstablished and returns true when the TCP client is
  // connected; a refused or timed-out connect returns false (reason in the
  // trace), with the receiver left polling the unconnected client.
  bool OpenEthernetLink();
  // True when the TCP client reports itself connected.
  bool TcpIsConnected();
  // Sends in 512-byte passes, 50 ms apart, over the given client or TCP;
  // lowers pendingSends at the end. A pass that fails is logged and sent
  // again; after kTcpSendRetries failures in a row the send is given up.
  void TCPSendBuffer(const std::uint8_t* data, int size, platform::TcpClient* client = nullptr);
  static constexpr int kTcpSendRetries = 3;
  void TCPWorkBegin();
  void TCPWorkEnd();
  // The close's Ethernet steps: stop the receive thread, wait for it, and
  // disconnect the client. Nothing received reaches the window afterwards.
  void CloseEthernetLink();

  // ---- Update engine ----
  // Enables "manual Upload " once a mode is selected; never disables it.
  void rgModeClick(TControl* Sender);
  // The upload step of the "Mode" selection. Sender is the button for an
  // operator click (the step then ends the session and closes USB) and
  // nullptr inside the automatic sequence (it then starts the verification
  // phase). A missing embedded image throws ResourceNotFound out of it.
  void btnUploadClick(TControl* Sender);
  // Logs "upload::<slot>" and sends the slot's embedded image (slot 5: the
  // FPGA variant of the option groups as they stand) under its command
  // code. Throws ResourceNotFound, before anything is sent, for an image
  // the store does not hold.
  void UploadEmbedded(update::PayloadSlot slot);
  // Sends the file under the command code of slot `mode` (3 or 6); a file
  // named exactly "backup.dmp" in mode 3 is patched to the hardware options
  // first. Returns whether it was sent; every refusal (missing, unreadable,
  // too large to stage, too short to patch) has shown its box.
  bool UploadFromFile(update::UploadMode mode, const std::string& path);
  // -1: missing, unreadable or empty; 0: shorter than a calibration data
  // set; 1: long enough.
  int CheckCalibrationFile(const std::string& path);
  // "update": the version question, the part-number check, the locking of
  // the option groups, register 265 := 0, then stage 0. Sender is the
  // button, or nullptr when silent mode starts it.
  void btnAutoUploadClick(TControl* Sender);
  // The stage change: reopens USB, waits for the session, runs the next
  // stage or ends the sequence.
  void Timer1Timer(TControl* Sender);
  // The verification phase: one System Info request per answer until four
  // answers have come.
  void Timer2Timer(TControl* Sender);
  // A build with stand-in images refuses to send them to a scanner that is
  // not the simulator, and over Ethernet, unless allowed: logs why, shows
  // a box when an operator is there, ends a silent run with 7, and returns
  // true.
  bool RefuseStandInImages();
  // The part number of the last greeting, for the part-number check.
  unit::PnField greetingPn;
  // Runs the upload step of the stage in updateStage for the sequence; a
  // step that does not lead to its verification phase stops the sequence.
  void RunSequenceStep();
  // The upload step calls this as it starts the verification phase of a
  // stage.
  // `whole`: every byte of the step's upload was taken (none cut off by a
  // lost link); only then is the stage published as uploaded.
  void BeginVerification(bool whole);
  // Stops the running sequence with "<reason>: the update stopped at stage
  // N of 5 (name)" in the log (and in a box, outside silent mode, when
  // `box`); a silent run then ends.
  void StopSequence(const std::string& reason, bool box);
  // Each start of the sequence counts here: a step or a stage change that
  // finds the count changed after its pauses belongs to a sequence that was
  // started over meanwhile, and ends.
  std::int32_t sequenceRun = 0;
  // StopSequence calls so far: a step that stopped the sequence itself is
  // not stopped once more.
  std::int32_t sequenceStops = 0;
  // Why the step running now sent nothing when it refused to (a backup that
  // could not be written, a record of another unit...); inside the sequence
  // the step then stops it.
  std::string stepRefusal;
  // The first stage of the running sequence that went on without its
  // upload (its file could not be opened): the sequence then ends with 5.
  std::string stageShortfall;
  // "stage 3 of 5 (solution)" for updateStage.
  std::string DescribeStageNow() const;
  // "stopped at stage 3 of 5 (solution): <why>".
  std::string StoppedAt(const std::string& why) const;
  // Verification phases started so far.
  std::int32_t verificationPhases = 0;
  // The answers the current verification phase had counted when it last
  // made progress, and when that was (loop time).
  std::int32_t verifyRepliesSeen = 0;
  std::int64_t verifyProgressAt = 0;

  // ---- Limits on the waits for the scanner, failed transfers ----
  // The stall limit in force (Environment::sequenceStallLimitMs); 0: none.
  int StallLimitMs() const { return env_.sequenceStallLimitMs; }
  // True when the limit is set and `since` (loop time) lies that long back.
  bool StallExpired(std::int64_t since) const;
  // Watches the waits that no loop of their own bounds: the greeting after
  // a connect request and each USB send from its hand-over to its end. Runs
  // only while one of them is outstanding.
  std::unique_ptr<ui::TTimer> stallWatch;  // created at start-up
  void StallWatchTick();
  void ArmStallWatch();
  // When the last connect request went out (loop time).
  std::int64_t greetingDueSince = 0;
  // USB sends handed to the link, and those that have ended (either way);
  // the bulk thread counts the ends.
  std::atomic<std::int64_t> usbSendsHanded{0};
  std::atomic<std::int64_t> usbSendsEnded{0};
  // The ends counted at the watch's last look, and when that count last moved.
  std::int64_t usbSendsEndedSeen = 0;
  std::int64_t sendProgressAt = 0;
  // Bad frames since the last valid one.
  std::int32_t badFramesInARow = 0;
  // A read or send on the USB link ended with an error status (UI thread,
  // from OnReadError / OnSendError). A removal fails the transfers under way
  // too: the error is named only when the link is still the one it came
  // from a moment later. A first stall of a read is cleared and the read
  // armed again; a second failure soon after it closes the link.
  void UsbTransferFailed(bool send, int channel, int status, std::uint64_t ticket);
  // Something the run waits for did not come, or a link failed: logs `what`
  // (with the stage inside the sequence) once, stops the sequence, closes
  // the links and ends a silent run.
  void LinkFailed(const std::string& what);
  // "stage 2 of 5 (GUI resources)"; empty outside the sequence.
  std::string SequenceStageText() const;

  // ---- Upload progress ----
  // Bytes of the current upload whose sends have completed; the transports'
  // completions add to it (the USB ones on the bulk thread).
  std::atomic<std::int64_t> uploadSent{0};
  // The bar and, for uploads above 1 MB, a progress line per tenth.
  void BeginUploadProgress(std::int64_t total);
  void RefreshUploadProgress();
  void EndUploadProgress();
  // "stage 3 of 5: solution" inside the sequence, the "Mode" item else.
  std::string UploadCaption() const;

  // ---- Unit identity and System Info ----
  // The unit-type dialog, created with the window and kept for its life.
  update::TfrmFPGA frmFPGA;
  // Classifies the greeting's part number, asks about factory part numbers
  // and selects the "Scanner Base" item (and with it the LOT and options);
  // may disable "update", never enables it.
  void IdentifyUnit(const protocol::Frame& greeting);
  // True when the updater may work on the unit ("gui_test" markers in the
  // working directory let every unit pass).
  bool IsSupportedUnit(const unit::PnField& pn) const;
  // Decodes a tsCode into the option groups and logs its form.
  void ParseTsCode(std::int32_t code);
  // The v2 code of the option groups as they stand.
  std::int32_t MakeTsCode() const;
  unit::PartsInformation CurrentPartsInformation() const;
  // Shows the unit-type dialog. Cancel or the close box: logs
  // "cancel to autoupload" and returns false. "Ok": copies the choice into
  // "Scanner Base" and returns true.
  bool ChooseUnitType();
  // Row of the standard-value table for the LOT selection ("AJ" and none: 8).
  int LotRow() const;
  // The System Info patches work on a record in memory and write only their
  // fields. Each refuses a record too short for the fields it writes: it
  // logs why, changes nothing and returns false.
  //
  // The standard values of the selected generation (btnPatchClick).
  bool PatchStandardValues(std::span<std::uint8_t> record);
  // The current tsCode, and the standard values of the options changed
  // since the greeting (connectTsCode); before a record is sent.
  bool PatchHardwareOptions(std::span<std::uint8_t> record);
  // motorParam9 of SAEHAN units by power board; after PatchHardwareOptions.
  bool FixSaehanDriveCode(std::span<std::uint8_t> record);
  void rgFPGAClick(TControl* Sender);
  void rgLOTClick(TControl* Sender);
  void rgPowerBoardClick(TControl* Sender);
  void rgMainBoardClick(TControl* Sender);
  void btnTestTSCodeClick(TControl* Sender);
  void btnMaketsCodeClick(TControl* Sender);
  // Saves systemInfoCopy as backup.dmp in the data folder; the file is
  // either the old one or the whole new one. First a copy goes to
  // backups/<PN>/<UTC time>.dmp there, a new file that is never
  // overwritten. False, with the reason in backupError (and the log), when
  // either could not be written whole.
  bool btnBackupClick(TControl* Sender);
  std::string backupError;
  static constexpr const char* kBackupFolder = "backups";
  // Patches the first 512 bytes of backup.dmp in place with the standard
  // values. Without the file: silent when the program calls it (Sender
  // nullptr), else asks and lets the operator pick a file.
  void btnPatchClick(TControl* Sender);

  // ---- Services ----
  platform::EventLoop& loop() { return env_.loop; }
  platform::Trace& trace() { return env_.trace; }
  ui::Dialogs& dialogs() { return env_.dialogs; }
  const platform::Paths& paths() const { return env_.paths; }
  // True when a file of that bare name exists in the working directory.
  bool MarkerExists(const char* name) const;
  bool FactoryMarkerExists() const;
  // Shows a message box: modal, topmost, owner-less.
  int MessageBox(const std::string& text, const std::string& caption, ui::MsgIcon icon,
                 ui::MsgButtons buttons = ui::MsgButtons::Ok);

 private:
  void WireHandlers();
  void StartUp();
  void ApplyDevelopmentOptions();

  Environment env_;
  bool closed_ = false;
  // The close as it was before it waits for sends: the exit code of a
  // termination signal (0: none), and the wait's timer and progress.
  int signalExitCode_ = 0;
  int handingOver_ = 0;  // SendChunked is handing a buffer over to the link
  std::unique_ptr<ui::TTimer> closeAfterSends_;
  std::int64_t closeSentSeen_ = 0;
  std::int64_t closeMovedAt_ = 0;
  bool SendsUnderWay();
  void CloseNow();
  // The USB link is active or the TCP client connected.
  bool LinkUp();
  std::shared_ptr<EventSink> events_;
  int outputsSubscription_ = 0;
  bool resultPublished_ = false;
  // While set, LogLine goes to the trace (a dry run works the patches out
  // on a copy of the record).
  bool muteLog_ = false;
  void SubscribeOutputs();
  std::int64_t lastProgressBytes_ = -1;

  // Ethernet link.
  void EnsureEthernetClients();
  // Stops the receive thread and waits for its end, letting the UI thread
  // run what the receiver is waiting for meanwhile.
  void StopTcpReceiver();
  std::unique_ptr<net::TTCPReceiver> tcpReceiverThread_;  // owns tcpReceiver's thread

  // The transfer failure waiting to be named (UsbTransferFailed).
  struct TransferError {
    bool send = false;
    std::uint64_t ticket = 0;
  };
  std::optional<TransferError> transferError_;
  std::unique_ptr<ui::TTimer> transferErrorCheck_;
  // The last stalled read that was cleared and armed again: when, and on
  // which link (its event ticket).
  struct SurvivedStall {
    std::int64_t at = 0;
    std::uint64_t ticket = 0;
  };
  std::optional<SurvivedStall> survivedStall_;

  std::int64_t uploadTotal_ = 0;  // 0 while no upload is shown
  int uploadTenthsShown_ = 0;
};

}  // namespace nimbrel::app
