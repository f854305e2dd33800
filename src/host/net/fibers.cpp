#include "host/net/fibers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cxxabi.h>

#include <boost/context/fiber.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TERMGATE_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define TERMGATE_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TERMGATE_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define TERMGATE_TSAN 1
#endif

#ifdef TERMGATE_ASAN
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef TERMGATE_TSAN
extern "C" {
void* __tsan_get_current_fiber();
void* __tsan_create_fiber(unsigned flags);
void __tsan_destroy_fiber(void* fiber);
void __tsan_switch_to_fiber(void* fiber, unsigned flags);
}
#endif

namespace host::fibers {

struct Waiter::Impl {
  std::mutex mutex;
  std::condition_variable cv;
  bool woken = false;
  void* fiber = nullptr;  // the suspended fiber that waits
};

namespace {

namespace ctx = boost::context;

#ifdef TERMGATE_ASAN
constexpr size_t kStackBytes = 2u << 20;  // the sanitizer's frames are larger
#else
constexpr size_t kStackBytes = 512u << 10;
#endif
// Stacks a thread keeps for its next requests; only the pages a request
// touched count in memory, and a burst beyond this is given back.
constexpr size_t kPooledStacks = 64;

std::atomic<unsigned> stacks_to_refuse{0};

// Whether refuse_stacks() has this stack refused.
bool refused() {
  unsigned left = stacks_to_refuse.load(std::memory_order_relaxed);
  while (left > 0 && !stacks_to_refuse.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
  }
  return left > 0;
}

// Stacks mapped once with a guard page below each (an overflow faults
// instead of writing over another stack) and reused by the thread's fibers.
// A fiber ends on the thread that started it, so its stack comes back here.
class StackPool {
 public:
  ~StackPool() {
    for (void* base : free_) munmap(base, mapped());
  }

  ctx::stack_context take() {
    if (refused()) throw std::bad_alloc();
    void* base;
    if (!free_.empty()) {
      base = free_.back();
      free_.pop_back();
    } else {
      base = mmap(nullptr, mapped(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (base == MAP_FAILED) throw std::bad_alloc();
      mprotect(base, page(), PROT_NONE);
    }
    ctx::stack_context sc;
    sc.size = kStackBytes;
    sc.sp = static_cast<char*>(base) + mapped();
    return sc;
  }

  void give_back(ctx::stack_context& sc) noexcept {
    void* base = static_cast<char*>(sc.sp) - mapped();
    if (free_.size() < kPooledStacks) {
      try {
        free_.push_back(base);
        return;
      } catch (...) {
      }
    }
    munmap(base, mapped());
  }

 private:
  static size_t page() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
  }
  static size_t mapped() { return kStackBytes + page(); }

  std::vector<void*> free_;
};

thread_local StackPool stack_pool;
thread_local ctx::stack_context last_taken;

#ifdef TERMGATE_TSAN
// The thread sanitizer's state of a fiber is large: kept for the next
// fiber like the stacks.
thread_local std::vector<void*> tsan_fibers;

void* take_tsan_fiber() {
  if (tsan_fibers.empty()) return __tsan_create_fiber(0);
  void* fiber = tsan_fibers.back();
  tsan_fibers.pop_back();
  return fiber;
}

void give_back_tsan_fiber(void* fiber) {
  if (tsan_fibers.size() < kPooledStacks)
    tsan_fibers.push_back(fiber);
  else
    __tsan_destroy_fiber(fiber);
}
#endif

struct PooledStack {
  ctx::stack_context allocate() { return last_taken = stack_pool.take(); }
  void deallocate(ctx::stack_context& sc) noexcept { stack_pool.give_back(sc); }
};

// The C++ runtime keeps the exceptions being handled per thread. A fiber may
// suspend inside a catch block and resume on another thread, so each fiber
// carries its own list across its switches.
struct ExceptionState {
  void* caught = nullptr;
  unsigned int uncaught = 0;
};
static_assert(sizeof(ExceptionState) == 2 * sizeof(void*));

ExceptionState* thread_exceptions() {
  return reinterpret_cast<ExceptionState*>(abi::__cxa_get_globals());
}

struct Fiber {
  Post post;
  std::function<void()> body;
  ctx::fiber self;    // the suspended fiber, while it is not running
  ctx::fiber caller;  // the loop that runs it, while it is running
  void* locals[static_cast<size_t>(Slot::count)] = {};
  // Held by a waker while it posts the fiber's resume: the fiber goes on
  // (and may end, and its loop be closed) only once the post has returned.
  std::mutex posting;
  ExceptionState exceptions;
  bool done = false;
  // The waiter the fiber is suspending for: made known to wakers only once
  // the fiber is off its stack, so no thread resumes a fiber still running.
  Waiter::Impl* parking = nullptr;
  const void* stack_bottom = nullptr;
  size_t stack_size = 0;
#ifdef TERMGATE_ASAN
  void* fake_stack = nullptr;
  const void* caller_bottom = nullptr;
  size_t caller_size = 0;
#endif
#ifdef TERMGATE_TSAN
  void* tsan_fiber = nullptr;
  void* tsan_caller = nullptr;
#endif
};

thread_local Fiber* current = nullptr;

thread_local void* thread_slots[static_cast<size_t>(Slot::count)] = {};

// The fiber waits on `w` from now on; false when it was woken already.
bool park(Fiber* f, Waiter::Impl* w) {
  std::lock_guard lock(w->mutex);
  if (w->woken) return true;
  w->fiber = f;
  return false;
}

// Into the fiber; back when it suspends or ends.
void resume(Fiber* f) {
  Fiber* outer = current;
  current = f;
  ExceptionState* thread_state = thread_exceptions();
  const ExceptionState resumer = *thread_state;
  *thread_state = f->exceptions;
#ifdef TERMGATE_TSAN
  f->tsan_caller = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(f->tsan_fiber, 0);
#endif
#ifdef TERMGATE_ASAN
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, f->stack_bottom, f->stack_size);
#endif
  f->self = std::move(f->self).resume();
#ifdef TERMGATE_ASAN
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  current = outer;
  thread_state = thread_exceptions();
  f->exceptions = *thread_state;
  *thread_state = resumer;
  if (Waiter::Impl* w = std::exchange(f->parking, nullptr)) {
    if (park(f, w)) return resume(f);  // woken meanwhile: on at once
  }
  if (f->done) {
#ifdef TERMGATE_TSAN
    give_back_tsan_fiber(f->tsan_fiber);
#endif
    delete f;
  }
}

// From the running fiber back to its loop, until resume() is called for it.
void suspend() {
  Fiber* f = current;
#ifdef TERMGATE_TSAN
  __tsan_switch_to_fiber(f->tsan_caller, 0);
#endif
#ifdef TERMGATE_ASAN
  __sanitizer_start_switch_fiber(&f->fake_stack, f->caller_bottom, f->caller_size);
#endif
  f->caller = std::move(f->caller).resume();
#ifdef TERMGATE_ASAN
  __sanitizer_finish_switch_fiber(f->fake_stack, &f->caller_bottom, &f->caller_size);
#endif
}

}  // namespace

void spawn(Post post, std::function<void()> body) {
  auto owned = std::make_unique<Fiber>();
  Fiber* f = owned.get();
  f->post = std::move(post);
  f->body = std::move(body);
  PooledStack stack;
  f->self = ctx::fiber(std::allocator_arg, stack, [f](ctx::fiber&& caller) {
    f->caller = std::move(caller);
#ifdef TERMGATE_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &f->caller_bottom, &f->caller_size);
#endif
    try {
      f->body();
    } catch (...) {
    }
    f->body = nullptr;  // what it holds goes while the stack is still there
    f->done = true;
#ifdef TERMGATE_TSAN
    __tsan_switch_to_fiber(f->tsan_caller, 0);
#endif
#ifdef TERMGATE_ASAN
    __sanitizer_start_switch_fiber(nullptr, f->caller_bottom, f->caller_size);
#endif
    return std::move(f->caller);
  });
  owned.release();  // from here on it deletes itself when it ends
  f->stack_bottom = static_cast<char*>(last_taken.sp) - last_taken.size;
  f->stack_size = last_taken.size;
#ifdef TERMGATE_TSAN
  f->tsan_fiber = take_tsan_fiber();
#endif
  resume(f);
}

void refuse_stacks(unsigned count) { stacks_to_refuse.store(count); }

bool in_fiber() { return current != nullptr; }

void*& local(Slot slot) {
  const auto i = static_cast<size_t>(slot);
  return current ? current->locals[i] : thread_slots[i];
}

Waiter::Waiter() : impl_(new Impl) {}
Waiter::~Waiter() { delete impl_; }

void Waiter::wait() {
  std::unique_lock lock(impl_->mutex);
  if (impl_->woken) return;
  if (!current) {
    impl_->cv.wait(lock, [this] { return impl_->woken; });
    return;
  }
  current->parking = impl_;
  lock.unlock();
  suspend();
}

namespace {

// Marks the waiter woken; the fiber that waits on it, if one does.
Fiber* mark_woken(Waiter::Impl* w) {
  std::lock_guard lock(w->mutex);
  w->woken = true;
  if (!w->fiber) w->cv.notify_all();
  return static_cast<Fiber*>(w->fiber);
}

}  // namespace

// Nothing of the waiter is touched after it is marked: the fiber may end as
// soon as it runs.
void Waiter::wake() {
  Fiber* f = mark_woken(impl_);
  if (!f) return;
  std::lock_guard lock(f->posting);
  f->post([f] {
    { std::lock_guard posted(f->posting); }
    resume(f);
  });
}

void Waiter::wake_here() {
  if (Fiber* f = mark_woken(impl_)) resume(f);
}

void give_way() {
  if (!current) return;
  // Posted behind what the loop has queued; run by the loop, so only once
  // this fiber has suspended.
  Waiter turn;
  current->post([&turn] { turn.wake_here(); });
  turn.wait();
}

}  // namespace host::fibers
