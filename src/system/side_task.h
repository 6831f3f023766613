#pragma once

#include <pthread.h>
#include <signal.h>

#include <cstddef>
#include <functional>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// A step that runs on a thread of its own while the run goes on, and is waited for before what
// it made is used. Where the system refuses the thread, the step runs at once, in the caller:
// slower, never different.
class SideTask {
 public:
  SideTask() = default;
  ~SideTask() { wait(); }
  SideTask(const SideTask&) = delete;
  SideTask& operator=(const SideTask&) = delete;

  // Runs `step`; false if it ran in the caller, since no thread could be made.
  bool start(std::function<void()> step) {
    if (start_thread(std::move(step))) return true;
    step_();
    return false;
  }
  // Runs `step` on a thread; false, having run nothing, if none could be made.
  bool start_thread(std::function<void()> step) {
    wait();
    step_ = std::move(step);
    // The thread takes no signal, as the signing threads take none: the handler runs where the
    // process knows what state it is in. A thread starts with the mask of the one that makes it.
    sigset_t all, was;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &was);
    try {
      thread_ = std::thread([this] { step_(); });
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    return thread_.joinable();
  }
  // Waits for the step's end, if it was started on a thread and has not been waited for.
  void wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::function<void()> step_;
  std::thread thread_;
};

// Runs step(0) to step(parts - 1), each but the first as a SideTask, the first in the caller, and
// waits for them all: work in parts that share nothing but what they read.
template <typename Step>
void in_parts(std::size_t parts, Step step) {
  std::vector<SideTask> tasks(parts > 1 ? parts - 1 : 0);
  for (std::size_t at = 1; at < parts; ++at) tasks[at - 1].start([&step, at] { step(at); });
  if (parts != 0) step(0);
}
