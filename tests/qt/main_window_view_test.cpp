/*
 * Tests the Qt main window view that wraps a started harness form. The tests cover captions,
 * geometry and visibility of named controls, window sizes in compact and hidden runs, and input
 * passed both ways between widgets and form models. They also cover the upload progress bar's text
 * and placement, and cutting a long status line. Each test starts a Harness, optionally touching a
 * factory_mode marker in its working folder first, then builds a MainWindowView over the form.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QFontMetrics>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>

#include "../core/Harness.h"
#include "qt/MainWindowView.h"

namespace nimbrel::testing {
namespace {

// One row per control, found by object name. The geometry is the widget's own, relative to its
// parent. The visible flag is compared through isVisibleTo, so it holds even though the view is
// never shown.
struct Expect {
  const char* name;
  const char* caption;  // UTF-8 as shown
  QRect geometry;
  bool visible;
};

// Only push buttons, group boxes and check boxes yield text; any other widget gives an empty
// string, so a row naming one needs an empty caption.
QString Caption(QWidget* w) {
  if (auto* b = qobject_cast<QPushButton*>(w)) return b->text();
  if (auto* g = qobject_cast<QGroupBox*>(w)) return g->title();
  if (auto* c = qobject_cast<QCheckBox*>(w)) return c->text();
  return {};
}

TEST(MainWindowView, ControlsCarryTheirCaptionsPositionsAndVisibility) {
  Harness h;
  // The factory marker selects the layout the table describes; outside factory mode, force update
  // would show and the window would be compact.
  h.workDir.Touch("factory_mode");
  auto& form = h.Start();
  qt::MainWindowView view(form);
  EXPECT_EQ(view.windowTitle(), QStringLiteral("ZK Scanner System Updater_20181026"));
  EXPECT_EQ(view.size(), QSize(794, 386));

  const Expect expected[] = {
      {"Connect", "Connect", {317, 13, 128, 45}, true},
      {"btnAutoUpload", "update", {317, 81, 128, 45}, true},
      {"btnBackup", "backup System Info", {158, 262, 114, 30}, false},
      {"btnPatch", "patch System Info", {158, 298, 114, 30}, false},
      {"btnUpload", "manual Upload ", {158, 418, 76, 30}, false},
      {"rgMode", "Mode", {8, 194, 128, 217}, false},
      {"rgFPGA", "Scanner Base", {633, 574, 140, 233}, true},
      {"GroupBox1", " Parts Information ", {462, 2, 324, 359}, true},
      {"rgLOT", "LOT", {8, 11, 310, 86}, true},
      {"rgStepMotor", " step motor ", {8, 103, 310, 66}, true},
      {"rgFTheta", "f-\xCE\xB8", {184, 288, 78, 70}, true},
      {"rgPowerBoard", "power board  ", {7, 230, 210, 56}, true},
      {"rgConnection", "connection type", {349, 740, 124, 67}, false},
      {"btnTestTSCode", "parse tsCode", {317, 172, 128, 25}, false},
      {"chkMustUpdate", "force update", {320, 149, 125, 17}, false},  // hidden in factory mode
  };
  for (const Expect& e : expected) {
    auto* w = view.findChild<QWidget*>(QString::fromLatin1(e.name));
    ASSERT_NE(w, nullptr) << e.name;
    EXPECT_EQ(Caption(w), QString::fromUtf8(e.caption)) << e.name;
    EXPECT_EQ(w->geometry(), e.geometry) << e.name;
    EXPECT_EQ(w->isVisibleTo(&view), e.visible) << e.name;
  }
  auto* connect = view.findChild<QPushButton*>(QStringLiteral("Connect"));
  EXPECT_TRUE(connect->isEnabled());
  EXPECT_FALSE(view.findChild<QPushButton*>(QStringLiteral("btnAutoUpload"))->isEnabled());
  // The radio groups mirror their selections, "none" included.
  EXPECT_TRUE(view.findChild<QRadioButton*>(QStringLiteral("rgStepMotor_3"))->isChecked());
  // The FPGA group is expected to start with no selection, so all ten radio buttons, rgFPGA_0 to
  // rgFPGA_9, must be unchecked.
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(view.findChild<QRadioButton*>(QStringLiteral("rgFPGA_%1").arg(i))->isChecked());
  }
  auto* memo = view.findChild<QPlainTextEdit*>(QStringLiteral("Memo"));
  ASSERT_NE(memo, nullptr);
  EXPECT_EQ(memo->toPlainText(), QStringLiteral("Dental type\nupdater version:1.1.2.5"));
}

TEST(MainWindowView, CompactAndHiddenWindows) {
  {
    Harness h;
    auto& form = h.Start();
    qt::MainWindowView view(form);
    // Without the marker, the window is the 455 by 160 outer size less the frame, so the view
    // holds only the client area.
    EXPECT_EQ(view.size(), QSize(455 - ui::TForm::kFrameWidth, 160 - ui::TForm::kFrameHeight));
  }
  {
    Harness h;
    h.args.push_back("-H");
    auto& form = h.Start();
    qt::MainWindowView view(form);
    // The -H argument gives a hidden run: a zero-sized window that is never shown.
    EXPECT_EQ(view.size(), QSize(0, 0));
    EXPECT_FALSE(view.isVisible());
  }
}

TEST(MainWindowView, OperatorInputReachesTheModels) {
  Harness h;
  h.workDir.Touch("factory_mode");
  auto& form = h.Start();
  qt::MainWindowView view(form);
  // View to model: a click sets the group's ItemIndex and clears the other buttons of the group.
  view.findChild<QRadioButton*>(QStringLiteral("rgAGDoor_2"))->click();
  EXPECT_EQ(form.rgAGDoor.ItemIndex(), 2);
  EXPECT_FALSE(view.findChild<QRadioButton*>(QStringLiteral("rgAGDoor_1"))->isChecked());
  // Model to view: a logged line is appended to the memo's end.
  form.LogLine("USB Connected");
  EXPECT_TRUE(view.findChild<QPlainTextEdit*>(QStringLiteral("Memo"))->toPlainText().endsWith("USB Connected"));
  form.btnAutoUpload.SetEnabled(true);
  EXPECT_TRUE(view.findChild<QPushButton*>(QStringLiteral("btnAutoUpload"))->isEnabled());
}

TEST(MainWindowView, ProgressBarShowsTheUploadWithoutCoveringAControl) {
  // Both layouts are checked, because the set of visible controls differs between them.
  for (const bool factory : {false, true}) {
    Harness h;
    if (factory) h.workDir.Touch("factory_mode");
    auto& form = h.Start();
    qt::MainWindowView view(form);
    auto* bar = view.findChild<QProgressBar*>(QStringLiteral("pbUpload"));
    ASSERT_NE(bar, nullptr);
    EXPECT_FALSE(bar->isVisibleTo(&view)) << "no upload yet";

    form.pbUpload.SetText("stage 2 of 5: GUI resources");
    // The expected value 399 matches 4194304 * 1000 / 10486272 = 399.98, cut down rather than
    // rounded.
    form.pbUpload.SetProgress(4194304, 10486272);
    form.pbUpload.SetVisible(true);
    EXPECT_TRUE(bar->isVisibleTo(&view));
    EXPECT_EQ(bar->format(), QStringLiteral("stage 2 of 5: GUI resources"));
    EXPECT_EQ(bar->value(), 399);
    // Its whole text fits the bar.
    EXPECT_LE(QFontMetrics(bar->font()).horizontalAdvance(bar->format()), bar->width() - 4);
    // Inside the window's client area, clear of every control shown.
    EXPECT_TRUE(view.rect().contains(bar->geometry())) << factory;
    // Only direct children are compared, so controls inside a group box count through their
    // group's rectangle.
    for (QWidget* w : view.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
      if (w == bar || !w->isVisibleTo(&view)) continue;
      EXPECT_FALSE(w->geometry().intersects(bar->geometry())) << w->objectName().toStdString();
    }
    form.pbUpload.SetVisible(false);
    EXPECT_FALSE(bar->isVisibleTo(&view));
  }
}

TEST(MainWindowView, AStatusLineLongerThanItsPlaceIsCutWithItsWholeTextInTheToolTip) {
  Harness h;
  auto& form = h.Start();
  qt::MainWindowView view(form);
  auto* status = view.findChild<QLabel*>(QStringLiteral("lblStatus"));
  ASSERT_NE(status, nullptr);
  // Longer than the label's width, so the view must shorten it.
  const QString whole = QStringLiteral("stopped at stage 3 of 5: solution: no answer from the scanner");
  form.lblStatus.SetCaption(whole.toStdString());
  EXPECT_EQ(status->toolTip(), whole);
  EXPECT_LE(QFontMetrics(status->font()).horizontalAdvance(status->text()), status->width());
  // The cut is marked with the ellipsis character U+2026. The shown text minus that character must
  // be the start of the whole text, so the cut is at the right end.
  EXPECT_TRUE(status->text().endsWith(QChar(0x2026))) << status->text().toStdString();
  EXPECT_TRUE(whole.startsWith(status->text().chopped(1))) << status->text().toStdString();
  // A short one is shown whole.
  form.lblStatus.SetCaption("sending the solution");
  EXPECT_EQ(status->text(), QStringLiteral("sending the solution"));
}

}  // namespace
}  // namespace nimbrel::testing

int main(int argc, char** argv) {
  // The platform must be chosen before QApplication is built; offscreen lets the tests run without
  // a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
