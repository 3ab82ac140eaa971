/*
 * Runs a test event loop whose clock moves only when the UI thread has nothing runnable. Work from
 * any thread enters a locked queue as shared Invocation records, and Invoke blocks its caller on
 * the record until the UI thread runs it or Shutdown drops it. Timers add themselves to timers_,
 * which is not guarded by mutex_, and fire in deadline order, with ties broken by arm order.
 * ProcessMessages repeatedly settles in-flight work, runs one queued item or one due timer, and
 * stops when neither is left. RunFor, RunUntil and Run then jump now_ to the next deadline until
 * their limit.
 */
#include "platform/VirtualEventLoop.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>

#include "platform/DateTime.h"

namespace nimbrel::platform {

// finished releases the waiting invoker; ran tells a run record apart from one Shutdown dropped.
// The record is shared so it outlives the queue while the invoker still waits on it.
struct VirtualEventLoop::Invocation {
  std::function<void()> work;
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool ran = false;
};

class VirtualEventLoop::VirtualTimer final : public Timer {
 public:
  VirtualTimer(VirtualEventLoop& loop, std::function<void()> onTick)
      : loop_(loop), onTick_(std::move(onTick)) {
    // The timer is listed while it lives, so NextTimer never reaches a destroyed timer.
    loop_.timers_.push_back(this);
  }
  ~VirtualTimer() override {
    auto& t = loop_.timers_;
    t.erase(std::remove(t.begin(), t.end(), this), t.end());
  }
  void SetInterval(int ms) override {
    interval_ = ms;
    // A running timer restarts its period from now: interval 500 set at now_ 1200 gives deadline
    // 1700.
    if (running_) Arm();
  }
  int Interval() const override { return interval_; }
  void Start() override {
    running_ = true;
    Arm();
  }
  void Stop() override { running_ = false; }
  bool Running() const override { return running_; }

  // With an interval of 0 or less the timer is never due, so it cannot fire repeatedly without the
  // clock moving.
  bool Armed() const { return running_ && interval_ > 0; }
  std::int64_t deadline() const { return deadline_; }
  std::uint64_t order() const { return order_; }
  void Fire() {
    // Rearming before the callback lets the callback's Stop or SetInterval take effect. At now_
    // 3000 with interval 1000, the next deadline is 4000.
    Arm();
    loop_.Guard(onTick_);
  }

 private:
  void Arm() {
    deadline_ = loop_.now_ + interval_;
    // Two timers with the same deadline fire in the order they were armed.
    order_ = loop_.nextOrder_++;
  }

  VirtualEventLoop& loop_;
  std::function<void()> onTick_;
  int interval_ = 1000;
  bool running_ = false;
  std::int64_t deadline_ = 0;
  std::uint64_t order_ = 0;
};

VirtualEventLoop::VirtualEventLoop(LocalDateTime start)
    : startEpochMs_(ToEpochMs(start)), uiThread_(std::this_thread::get_id()) {}

VirtualEventLoop::~VirtualEventLoop() { Shutdown(); }

std::unique_ptr<Timer> VirtualEventLoop::CreateTimer(std::function<void()> onTick) {
  return std::make_unique<VirtualTimer>(*this, std::move(onTick));
}

bool VirtualEventLoop::Post(std::function<void()> work, std::int64_t releaseInFlight) {
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    if (!shutdown_) {
      auto inv = std::make_shared<Invocation>();
      inv->work = std::move(work);
      queue_.push_back(std::move(inv));
      queued = true;
    }
  }
  // Done runs only after the work is queued, so Settle never sees the count idle while this work
  // is still unqueued, which would let the clock move past it.
  if (releaseInFlight != 0) inFlight().Done(releaseInFlight);
  inFlight().Notify();
  return queued;
}

bool VirtualEventLoop::Invoke(std::function<void()> work, std::int64_t releaseInFlight) {
  // On the UI thread the work runs at once, because waiting for the loop here would never end.
  if (std::this_thread::get_id() == uiThread_) {
    if (releaseInFlight != 0) inFlight().Done(releaseInFlight);
    Guard(work);
    return true;
  }
  auto inv = std::make_shared<Invocation>();
  inv->work = std::move(work);
  {
    std::lock_guard lock(mutex_);
    if (shutdown_) {
      inv.reset();
    } else {
      queue_.push_back(inv);
    }
  }
  if (releaseInFlight != 0) inFlight().Done(releaseInFlight);
  inFlight().Notify();
  if (!inv) return false;
  std::unique_lock lock(inv->mutex);
  // The wait ends when RunOnePending or Shutdown sets finished; ran stays false if the work was
  // dropped.
  inv->done.wait(lock, [&] { return inv->finished; });
  return inv->ran;
}

bool VirtualEventLoop::RunOnePending() {
  std::shared_ptr<Invocation> inv;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    inv = std::move(queue_.front());
    queue_.pop_front();
  }
  // The work runs outside mutex_, so it may Post or Invoke more work.
  Guard(inv->work);
  {
    std::lock_guard lock(inv->mutex);
    inv->finished = true;
    inv->ran = true;
  }
  inv->done.notify_all();
  return true;
}

VirtualEventLoop::VirtualTimer* VirtualEventLoop::NextTimer() const {
  VirtualTimer* best = nullptr;
  for (VirtualTimer* t : timers_) {
    if (!t->Armed()) continue;
    if (!best || t->deadline() < best->deadline() ||
        (t->deadline() == best->deadline() && t->order() < best->order())) {
      best = t;
    }
  }
  return best;
}

void VirtualEventLoop::Settle() {
  // Work already queued needs no waiting: a peer may be blocked until it runs.
  const auto queued = [this] {
    std::lock_guard lock(mutex_);
    return !queue_.empty();
  };
  // Once the loop had to give up, the work that did not settle is stuck:
  // later waits are short, so that a test reaches its failing checks in
  // seconds rather than waiting out every step.
  const std::chrono::milliseconds limit =
      settleTimeouts_ == 0 ? settleTimeout_ : std::min(settleTimeout_, kSettleTimeoutAfterAStuckPeer);
  // The wait ends when in-flight work is idle, when work is queued, or after limit of real time.
  // The limit is 10000 ms at first, then at most 200 ms once a wait has timed out.
  if (!inFlight().WaitIdleOr(queued, limit)) {
    ++settleTimeouts_;
    std::fprintf(stderr, "virtual clock: %lld units of work still in flight after %lld ms; moving on\n",
                 static_cast<long long>(inFlight().Count()), static_cast<long long>(limit.count()));
  }
}

void VirtualEventLoop::ProcessMessages() {
  for (;;) {
    Settle();
    if (RunOnePending()) continue;
    VirtualTimer* t = NextTimer();
    if (t && t->deadline() <= now_) {
      t->Fire();
      continue;
    }
    return;
  }
}

void VirtualEventLoop::Sleep(int ms) {
  Settle();
  // Sleep fires no timers; those now due fire at the next ProcessMessages.
  if (ms > 0) now_ += ms;
}

std::int64_t VirtualEventLoop::NowMs() const { return now_; }

LocalDateTime VirtualEventLoop::LocalNow() const { return FromEpochMs(startEpochMs_ + now_); }

void VirtualEventLoop::Quit(int exitCode) {
  std::lock_guard lock(mutex_);
  quit_ = true;
  exitCode_ = exitCode;
}

bool VirtualEventLoop::QuitRequested() const {
  std::lock_guard lock(mutex_);
  return quit_;
}

int VirtualEventLoop::ExitCode() const {
  std::lock_guard lock(mutex_);
  return exitCode_;
}

void VirtualEventLoop::Shutdown() {
  std::deque<std::shared_ptr<Invocation>> dropped;
  {
    std::lock_guard lock(mutex_);
    shutdown_ = true;
    // Waiters are released outside mutex_, and their Invoke calls return false.
    dropped.swap(queue_);
  }
  for (auto& inv : dropped) {
    {
      std::lock_guard lock(inv->mutex);
      inv->finished = true;
    }
    inv->done.notify_all();
  }
}

void VirtualEventLoop::RunFor(std::int64_t ms) {
  const std::int64_t end = now_ + ms;
  for (;;) {
    ProcessMessages();
    if (QuitRequested()) return;
    VirtualTimer* t = NextTimer();
    if (!t || t->deadline() > end) {
      // With now_ 0 and RunFor(5000), a deadline of 5000 is not past end, so the loop jumps to it
      // and fires it. When no timer is left, now_ becomes 5000.
      now_ = std::max<std::int64_t>(now_, end);
      ProcessMessages();
      return;
    }
    // The max keeps the clock from going back when a Sleep already moved it past the deadline.
    now_ = std::max<std::int64_t>(now_, t->deadline());
  }
}

bool VirtualEventLoop::RunUntil(const std::function<bool()>& pred, std::int64_t limitMs) {
  const std::int64_t end = now_ + limitMs;
  for (;;) {
    ProcessMessages();
    if (pred()) return true;
    if (QuitRequested()) return false;
    VirtualTimer* t = NextTimer();
    if (!t || t->deadline() > end) {
      now_ = std::max<std::int64_t>(now_, end);
      ProcessMessages();
      return pred();
    }
    now_ = std::max<std::int64_t>(now_, t->deadline());
  }
}

bool VirtualEventLoop::Run(std::int64_t limitMs) {
  const std::int64_t end = now_ + limitMs;
  for (;;) {
    ProcessMessages();
    if (QuitRequested()) return true;
    VirtualTimer* t = NextTimer();
    // Unlike RunFor, Run leaves the clock at its last deadline when nothing is due within the
    // limit.
    if (!t || t->deadline() > end) return false;
    now_ = std::max<std::int64_t>(now_, t->deadline());
  }
}

}  // namespace nimbrel::platform
