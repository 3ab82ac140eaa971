/*
 * A thread-safe debug trace. Each text can be kept in memory for later queries, echoed to a stream
 * after conversion from CP949 to UTF-8, and passed to one listener.
 */
#include "platform/Trace.h"

#include <algorithm>
#include <cstdarg>

#include "platform/Text.h"

namespace nimbrel::platform {

void Trace::Debug(std::string_view text) {
  // The listener is copied under the lock and called after it is released. It may therefore call
  // back into Trace without deadlocking, and every text is kept before any listener sees it.
  std::function<void(std::string_view)> listener;
  {
    std::lock_guard lock(mutex_);
    listener = listener_;
    Keep(text);
  }
  if (listener) listener(text);
}

void Trace::SetListener(std::function<void(std::string_view)> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

// The caller holds mutex_. The echo drops one trailing newline and always writes one, so "x\n" and
// "x" echo alike, while kept lines stay exactly as given.
void Trace::Keep(std::string_view text) {
  if (keep_) lines_.emplace_back(text);
  if (echo_) {
    std::string_view line = text;
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    const std::string utf8 = Cp949ToUtf8(line);
    std::fwrite(utf8.data(), 1, utf8.size(), echo_);
    std::fputc('\n', echo_);
    std::fflush(echo_);
  }
}

void Trace::Debugf(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  // vsnprintf cuts output longer than 1023 characters.
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  Debug(buffer);
}

void Trace::SetKeep(bool keep) {
  std::lock_guard lock(mutex_);
  keep_ = keep;
}

void Trace::SetEcho(std::FILE* stream) {
  std::lock_guard lock(mutex_);
  echo_ = stream;
}

std::vector<std::string> Trace::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool Trace::Contains(std::string_view text) const { return Count(text) > 0; }

std::size_t Trace::Count(std::string_view text) const {
  std::lock_guard lock(mutex_);
  // Only whole lines that match exactly count, including any trailing newline.
  return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), text));
}

void Trace::Clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace nimbrel::platform
