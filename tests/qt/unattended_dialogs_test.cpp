// The program's dialogs in an unattended run: every box is written to
// standard error and takes its default answer, without a modal loop, even
// where a display could show it.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <string>

#include "qt/QtDialogs.h"
#include "update/TfrmFPGA.h"

namespace nimbrel::testing {
namespace {

// Watches for a modal window while `call` runs; one that appears is closed
// at once (so that the test ends) and counted.
template <typename Call>
int ModalWindowsDuring(Call call) {
  int seen = 0;
  QTimer watch;
  watch.setInterval(20);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      ++seen;
      modal->close();
    }
  });
  watch.start();
  call();
  return seen;
}

TEST(UnattendedDialogs, NoBoxWaitsForAnAnswer) {
  qt::QtDialogs dialogs(/*headless=*/false);
  dialogs.SetUnattended(true);
  int answer = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ModalWindowsDuring([&] {
              answer = dialogs.MessageBox({"the version of updater is not higher than the scanner", "lower version",
                                           ui::MsgIcon::Information, ui::MsgButtons::YesNo, true});
            }),
            0);
  EXPECT_EQ(answer, ui::IDNO);
  EXPECT_EQ(ModalWindowsDuring([&] {
              answer = dialogs.MessageBox({"can't find file", "nimbrel-updater", ui::MsgIcon::None,
                                           ui::MsgButtons::Ok, true});
            }),
            0);
  EXPECT_EQ(answer, ui::IDOK);
  std::optional<std::string> file = "x";
  EXPECT_EQ(ModalWindowsDuring([&] { file = dialogs.OpenFile({"all|*.*", "*.dmp"}); }), 0);
  EXPECT_FALSE(file);
  update::TfrmFPGA model;
  EXPECT_EQ(ModalWindowsDuring([&] { answer = dialogs.ShowUnitTypeDialog(model); }), 0);
  EXPECT_EQ(answer, ui::kModalCancel);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("message box (answered No): lower version: the version of updater is not higher than the scanner"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("message box (answered OK): nimbrel-updater: can't find file"), std::string::npos) << err;
  EXPECT_NE(err.find("unit-type dialog (answered Cancel)"), std::string::npos) << err;
}

// The watch itself: a box that is attended runs its modal loop, and the
// watch sees it.
TEST(UnattendedDialogs, TheWatchSeesAnAttendedBox) {
  qt::QtDialogs dialogs(/*headless=*/false);
  int answer = 0;
  EXPECT_EQ(ModalWindowsDuring([&] {
              answer = dialogs.MessageBox({"text", "caption", ui::MsgIcon::None, ui::MsgButtons::Ok, true});
            }),
            1);
}

}  // namespace
}  // namespace nimbrel::testing
