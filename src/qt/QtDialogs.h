#pragma once
// The program's dialogs: real modal, topmost, owner-less boxes.
//
// On Qt's offscreen platform nobody can see or answer a box, and in an
// unattended run nobody is there to: then each box is written to standard
// error and answered with its default (OK, or No for a Yes/No question),
// the file dialog counts as cancelled and the unit-type dialog as
// cancelled. No modal loop runs.

#include "ui/Dialogs.h"

class QWidget;

namespace nimbrel::qt {

class QtDialogs final : public ui::Dialogs {
 public:
  QtDialogs();
  // As on a display (headless false) or on the offscreen platform.
  explicit QtDialogs(bool headless) : headless_(headless) {}
  // The main window: the unit-type dialog is shown over it. The message
  // boxes have no owner.
  void SetMainWindow(QWidget* window) { mainWindow_ = window; }
  int MessageBox(const ui::MessageBoxRequest& request) override;
  std::optional<std::string> OpenFile(const ui::OpenFileRequest& request) override;
  int ShowUnitTypeDialog(ui::UnitTypeChooser& dialog) override;

 private:
  // Nobody can answer: offscreen, or unattended.
  bool NobodyAnswers() const { return headless_ || Unattended(); }
  bool headless_;
  QWidget* mainWindow_ = nullptr;
};

}  // namespace nimbrel::qt
