// Renders the main window to a PNG file:
// render_window OUT.png [factory|upload|verify|end|stopped]
// Runs in a temporary working folder; "factory" puts a factory marker there,
// "upload" runs the update against the simulated scanner and renders the
// window in the middle of the GUI-resource upload.

#include <QApplication>
#include <QPixmap>
#include <cstdio>
#include <memory>

#include "../core/Harness.h"
#include "../core/sequence_support.h"
#include "qt/MainWindowView.h"

namespace {

// The window during an update against the simulated scanner: "upload" in
// the middle of the GUI-resource upload, "verify" while the verification
// phase of a stage waits for its answers, "end" once the update is complete,
// "stopped" after a stop in the verification phase of the solution stage.
int RenderDuringUpdate(const QString& out, const QString& mode) {
  nimbrel::testing::SimUsbHarness h;
  std::unique_ptr<nimbrel::qt::MainWindowView> view;
  bool saved = false;
  bool done = false;
  auto env = h.MakeEnvironment();
  env.progressEcho = [&](std::string_view line) {
    if (mode != QLatin1String("upload") || done || line.find("GUI resources: 40%") == std::string_view::npos) return;
    done = true;
    QApplication::processEvents();
    saved = view->grab().save(out);
  };
  h.form = std::make_unique<nimbrel::app::TfrmMain>(std::move(env));
  view = std::make_unique<nimbrel::qt::MainWindowView>(*h.form);
  view->show();
  h.StartConnected();
  h.form->btnAutoUpload.Click();
  auto& f = *h.form;
  const auto reached = [&] {
    if (mode == QLatin1String("verify")) {
      return f.lblStatus.Caption().find("answers 2 of 4") != std::string::npos && f.updateStage == 1;
    }
    if (mode == QLatin1String("end")) return f.lblStatus.Caption().rfind("update complete", 0) == 0;
    if (mode == QLatin1String("stopped")) return f.updateStage == 2 && f.lblStatus.Caption().find("answers 1 of 4") != std::string::npos;
    return done;
  };
  h.loop.RunUntil(reached, 600000);
  if (!done && reached()) {
    if (mode == QLatin1String("stopped")) f.StopSequence("no answer from the scanner", false);
    QApplication::processEvents();
    saved = view->grab().save(out);
  }
  view.reset();
  if (!saved) std::fprintf(stderr, "render_window: the window never reached the state \"%s\"\n", qPrintable(mode));
  return saved ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT.png [factory|upload]\n", argv[0]);
    return 2;
  }
  QApplication app(argc, argv);
  const QString mode = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
  if (mode == QLatin1String("upload") || mode == QLatin1String("verify") || mode == QLatin1String("end") ||
      mode == QLatin1String("stopped")) {
    return RenderDuringUpdate(QString::fromLocal8Bit(argv[1]), mode);
  }
  nimbrel::testing::Harness h;
  if (mode == QLatin1String("factory")) h.workDir.Touch("factory_mode");
  auto& form = h.Start();
  form.LogLine("USB Connected");
  nimbrel::qt::MainWindowView view(form);
  view.show();
  app.processEvents();
  return view.grab().save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
