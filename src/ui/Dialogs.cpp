/*
 * Plays back scripted answers. Each call is recorded first; then the front of the matching queue
 * is popped and returned. When the run is unattended or the queue is empty, the default answer is
 * returned and the queue stays as it is.
 */
#include "ui/Dialogs.h"

namespace nimbrel::ui {

int ScriptedDialogs::MessageBox(const MessageBoxRequest& request) {
  messages_.push_back(request);
  if (!Unattended() && !messageAnswers_.empty()) {
    const int answer = messageAnswers_.front();
    messageAnswers_.pop_front();
    return answer;
  }
  return request.buttons == MsgButtons::YesNo ? IDNO : IDOK;
}

std::optional<std::string> ScriptedDialogs::OpenFile(const OpenFileRequest& request) {
  fileRequests_.push_back(request);
  if (Unattended() || fileAnswers_.empty()) return std::nullopt;
  auto answer = std::move(fileAnswers_.front());
  fileAnswers_.pop_front();
  return answer;
}

int ScriptedDialogs::ShowUnitTypeDialog(UnitTypeChooser& dialog) {
  ++unitTypeShowings_;
  if (Unattended() || unitTypeAnswers_.empty()) return kModalCancel;
  const UnitTypeAnswer answer = unitTypeAnswers_.front();
  unitTypeAnswers_.pop_front();
  // The scripted selection is applied before the result is returned, as an operator picks before
  // pressing OK.
  if (answer.select) dialog.SetSelectedIndex(*answer.select);
  return answer.modalResult;
}

}  // namespace nimbrel::ui
