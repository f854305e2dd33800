#pragma once
// Request fibers: each request runs on a small stack of its own on the event
// loop that read it, so a handler that must wait (for the database writer)
// gives its loop back instead of blocking it, and resumes on the same loop.
#include <functional>

namespace host::fibers {

// Runs a function later on the calling fiber's loop thread.
using Post = std::function<void(std::function<void()>)>;

// Starts `body` on a new fiber on the calling thread: it runs at once until
// it ends or suspends; a suspended fiber is resumed through `post` on the
// thread that started it (or lent a thread by wake_here()), and it always
// ends on the thread that started it. `body` must not throw. Throws
// std::bad_alloc, having run nothing, when no stack can be had.
void spawn(Post post, std::function<void()> body);

// For tests: the next `count` stacks asked for, on any thread, are refused
// as when the process can map no more memory.
void refuse_stacks(unsigned count);

// True on a fiber started by spawn().
bool in_fiber();

// Lets the loop that runs the calling fiber serve what waits for it (other
// connections' reads and requests) before the fiber goes on: a long run on
// a fiber shares its loop. The fiber must run on its own loop's thread.
// Off a fiber, nothing.
void give_way();

// Pointers of state that belong to the running fiber (to the thread, off a
// fiber): what a request keeps while it is suspended, one per user.
enum class Slot { writes, console, count };
void*& local(Slot slot = Slot::writes);

// One suspension: the fiber calls wait(), someone else (any thread) calls
// wake() once. Off a fiber, wait() blocks the thread instead.
class Waiter {
 public:
  Waiter();
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  void wait();
  void wake();
  // Wakes a waiting fiber on the calling thread, which runs it until it
  // suspends again or ends (the database writer lends its thread to a
  // request's writes this way: no loop has to get round to it). Off a
  // fiber, as wake().
  void wake_here();

  struct Impl;

 private:
  Impl* impl_;
};

}  // namespace host::fibers
