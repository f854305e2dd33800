#include "host/fibers.h"

#include <condition_variable>
#include <mutex>

namespace host::fibers {

// First form: bodies run to their end on the caller's stack; waits block.
struct Waiter::Impl {
  std::mutex mutex;
  std::condition_variable cv;
  bool woken = false;
};

Waiter::Waiter() : impl_(new Impl) {}
Waiter::~Waiter() { delete impl_; }

void Waiter::wait() {
  std::unique_lock lock(impl_->mutex);
  impl_->cv.wait(lock, [this] { return impl_->woken; });
}

void Waiter::wake() {
  std::lock_guard lock(impl_->mutex);
  impl_->woken = true;
  impl_->cv.notify_all();
}

void spawn(Post, std::function<void()> body) { body(); }

bool in_fiber() { return false; }

}  // namespace host::fibers
