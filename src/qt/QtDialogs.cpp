/*
 * Shows the program's dialogs with Qt, or, when nobody can answer, writes each one to standard
 * error and returns its default at once. MessageBox maps the request's icon and buttons onto a
 * QMessageBox and its result onto the IDOK, IDYES and IDNO numbers. OpenFile turns the handlers'
 * filter string into Qt's filter form. ShowUnitTypeDialog runs a UnitTypeDialogView modally, over
 * the main window only while that window is visible.
 */
#include "qt/QtDialogs.h"

#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QStringList>
#include <cstdio>

#include "platform/Text.h"
#include "qt/QtText.h"
#include "qt/UnitTypeDialogView.h"

namespace nimbrel::qt {

namespace {

// "desc|patterns|desc|patterns" into Qt's "desc (patterns);;..." form.
QString ToQtFilter(const std::string& filter) {
  // "Dump|*.dmp;*.bin|All|*.*" becomes "Dump (*.dmp *.bin);;All (*.*)"; a last description with no
  // patterns after it is dropped by the loop bound.
  const QStringList parts = FromLocal8(filter).split('|');
  QStringList entries;
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    QString patterns = parts[i + 1];
    patterns.replace(';', ' ');
    entries << QStringLiteral("%1 (%2)").arg(parts[i], patterns);
  }
  return entries.join(QStringLiteral(";;"));
}

}  // namespace

// The default constructor treats Qt's offscreen platform as headless.
QtDialogs::QtDialogs() : headless_(QGuiApplication::platformName() == QLatin1String("offscreen")) {}

int QtDialogs::MessageBox(const ui::MessageBoxRequest& request) {
  const bool yesNo = request.buttons == ui::MsgButtons::YesNo;
  if (NobodyAnswers()) {
    // The 8-bit caption and text are converted with Cp949ToUtf8 before being written to standard
    // error.
    const std::string text = platform::Cp949ToUtf8(request.caption + ": " + request.text);
    std::fprintf(stderr, "message box (answered %s): %s\n", yesNo ? "No" : "OK", text.c_str());
    std::fflush(stderr);
    return yesNo ? ui::IDNO : ui::IDOK;
  }
  QMessageBox box;
  box.setWindowTitle(FromLocal8(request.caption));
  box.setText(FromLocal8(request.text));
  switch (request.icon) {
    case ui::MsgIcon::Information: box.setIcon(QMessageBox::Information); break;
    case ui::MsgIcon::Warning: box.setIcon(QMessageBox::Warning); break;
    case ui::MsgIcon::Error: box.setIcon(QMessageBox::Critical); break;
    case ui::MsgIcon::Question: box.setIcon(QMessageBox::Question); break;
    case ui::MsgIcon::None: box.setIcon(QMessageBox::NoIcon); break;
  }
  box.setStandardButtons(yesNo ? (QMessageBox::Yes | QMessageBox::No) : QMessageBox::Ok);
  if (request.topmost) box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
  // exec runs the box's own modal loop; any way of closing a Yes/No box other than Yes gives IDNO,
  // and any close of an OK box gives IDOK.
  const int r = box.exec();
  if (yesNo) return r == QMessageBox::Yes ? ui::IDYES : ui::IDNO;
  return ui::IDOK;
}

std::optional<std::string> QtDialogs::OpenFile(const ui::OpenFileRequest& request) {
  if (NobodyAnswers()) {
    std::fprintf(stderr, "file dialog (answered Cancel)\n");
    std::fflush(stderr);
    return std::nullopt;
  }
  // An empty path is Qt's result for a cancelled dialog and is returned as no path.
  const QString path = QFileDialog::getOpenFileName(nullptr, QString(), QString(), ToQtFilter(request.filter));
  if (path.isEmpty()) return std::nullopt;
  return path.toLocal8Bit().toStdString();
}

int QtDialogs::ShowUnitTypeDialog(ui::UnitTypeChooser& dialog) {
  // Only a TfrmFPGA has a view; any other chooser counts as cancelled without being shown.
  auto* model = dynamic_cast<update::TfrmFPGA*>(&dialog);
  // Nobody can answer on the offscreen platform: the showing counts as cancelled.
  if (!model || NobodyAnswers()) {
    if (NobodyAnswers()) std::fprintf(stderr, "unit-type dialog (answered Cancel)\n");
    return ui::kModalCancel;
  }
  // Over a hidden main window, or with none set, the dialog gets no parent.
  UnitTypeDialogView view(*model, mainWindow_ && mainWindow_->isVisible() ? mainWindow_ : nullptr);
  return view.ShowModal();
}

}  // namespace nimbrel::qt
