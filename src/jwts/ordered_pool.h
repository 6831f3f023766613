#pragma once

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// Threads that make jobs, handed back in the order they were handed out: `make(job)` runs on
// any thread, once for each job, and nothing else touches the job meanwhile. One thread, the
// pool's owner, hands out and takes back, and is one of the threads that make them: it makes
// jobs while it waits for the oldest, so a pool of N threads starts N - 1 of its own, for N
// CPUs, since one more would take turns on them with the owner, whom the others wait on. A job
// is the caller's own type, so that it keeps its buffers from one use to the next and no job
// allocates once they are warm.
//
// The jobs are a ring, the n-th in slots_[n % size_]; the counts only grow. The threads take a
// job each by the count of those taken, and so does the owner while it waits for the oldest. No
// lock: a thread that finds no job counts itself in `sleeping_` and sleeps on `wake_`, which is
// moved on to wake one only when more jobs wait than the threads awake would take at once, since
// waking is a system call.
template <typename Job, std::invocable<Job&> Make>
class OrderedPool {
 public:
  // Makes `threads` threads in all, the owner one of them; where the system refuses one, those
  // made do the work (the owner alone, at the least), and cannot_start() says why. The ring holds
  // `depth` jobs a thread: enough in flight to keep every thread busy while the owner hands out
  // more. With every thread asleep, `wake_batch` jobs waiting wake one; fewer than the ring holds.
  OrderedPool(unsigned threads, Make make, std::size_t depth = 64, std::size_t wake_batch = 16)
      : make_(std::move(make)),
        size_(depth * threads),
        wake_batch_(std::min(wake_batch, size_ - 1)),
        slots_(new Slot[size_]) {
    // The threads take no signal: its handler runs on the owner, which knows what state the
    // process is in. A thread starts with the mask of the one that makes it. The owner is one
    // of the `threads`: it makes jobs while it waits for the oldest.
    threads_.reserve(threads);
    sigset_t all, was;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &was);
    try {
      for (unsigned n = 1; n < threads; ++n) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error& error) {
      cannot_start_ = error.code();
    } catch (const std::bad_alloc&) {
      cannot_start_ = std::make_error_code(std::errc::not_enough_memory);
    }
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
  }
  // Stops the threads; jobs not taken back are dropped.
  ~OrderedPool() {
    stopping_ = true;
    wake_.fetch_add(1);
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;

  // The threads made, and why no more were, if fewer were made than asked for.
  std::size_t threads() const { return threads_.size() + 1; }
  std::error_code cannot_start() const { return cannot_start_; }

  // Whether every job of the ring is handed out: take some back before the next.
  bool full() const { return handed_.load(std::memory_order_relaxed) - taken_back_ == size_; }
  // Whether jobs are handed out and not taken back.
  bool waiting() const { return taken_back_ != handed_.load(std::memory_order_relaxed); }

  // The job to fill in before hand_out(), unless full().
  Job& next() { return slots_[handed_.load(std::memory_order_relaxed) % size_].job; }
  void hand_out();

  // Waits for the oldest job handed out, making others meanwhile, and passes it and those made
  // after it in a row to `take(job)`, in order.
  template <std::invocable<Job&> Take>
  void take_back(Take take);

 private:
  struct alignas(64) Slot {
    Job job;
    std::atomic<bool> made = false;
  };

  void work();
  // Takes the next job handed out and not yet taken, and makes it; false if there is none.
  bool make_next();
  void wake_one() {
    wake_.fetch_add(1, std::memory_order_release);
    wake_.notify_one();
  }

  // What one thread writes often stands in a cache line of its own, apart from what the others
  // write: the owner's hand-outs lost a third of their speed to the threads' counts beside them.
  static constexpr std::size_t line_size = 64;
  Make make_;
  std::size_t size_;
  std::size_t wake_batch_;  // the jobs waiting, with every thread asleep, that wake one
  std::unique_ptr<Slot[]> slots_;
  std::vector<std::thread> threads_;
  std::size_t taken_back_ = 0;
  alignas(line_size) std::atomic<std::size_t> handed_ = 0;
  alignas(line_size) std::atomic<std::size_t> taken_ = 0;
  alignas(line_size) std::atomic<std::size_t> awaited_ = 0;  // the job the owner sleeps on, plus
                                                             // one; 0 for none
  alignas(line_size) std::atomic<unsigned> wake_ = 0;
  std::atomic<unsigned> sleeping_ = 0;
  std::atomic<bool> stopping_ = false;
  std::error_code cannot_start_;
};

template <typename Job, std::invocable<Job&> Make>
void OrderedPool<Job, Make>::hand_out() {
  const std::size_t handed = handed_.load(std::memory_order_relaxed) + 1;
  handed_.store(handed, std::memory_order_release);
  // Only where every thread sleeps: a thread awake takes this job, and wakes more if they are
  // needed, so that the system calls of waking are theirs, not the owner's. And only once a
  // few jobs wait: where a job takes little time, as a kept JWT's does, the threads make them
  // faster than the owner hands them out, sleep at once, and a wake a job took the owner more
  // time than the rest of its work. No job is left for lack of a wake: one that no thread takes
  // is made by the owner itself when it takes back. So the count of sleepers need not be read
  // in a sequentially consistent order with the job handed out, a fence that waited, each job,
  // for the stores of the job's own copying to reach the other threads' caches.
  // The count of sleepers is read first: the threads' count of jobs taken changes with every
  // job, and reading it each time missed the owner's cache.
  if (!threads_.empty() && sleeping_.load(std::memory_order_relaxed) == threads_.size() &&
      handed - taken_.load(std::memory_order_relaxed) >= wake_batch_) {
    wake_one();
  }
}

template <typename Job, std::invocable<Job&> Make>
template <std::invocable<Job&> Take>
void OrderedPool<Job, Make>::take_back(Take take) {
  Slot* slot = &slots_[taken_back_ % size_];
  while (!slot->made.load(std::memory_order_acquire)) {
    if (make_next()) continue;
    // Sequentially consistent with the thread's mark of the job as made and its look at
    // awaited_ after it: either this sees the job made, or the thread sees this waiting.
    awaited_.store(taken_back_ + 1);
    if (!slot->made.load()) slot->made.wait(false, std::memory_order_acquire);
    awaited_.store(0, std::memory_order_relaxed);
  }
  const std::size_t handed = handed_.load(std::memory_order_relaxed);
  do {
    take(slot->job);
    slot->made.store(false, std::memory_order_relaxed);
    ++taken_back_;
    slot = &slots_[taken_back_ % size_];
  } while (taken_back_ != handed && slot->made.load(std::memory_order_acquire));
}

template <typename Job, std::invocable<Job&> Make>
bool OrderedPool<Job, Make>::make_next() {
  std::size_t next = taken_.load(std::memory_order_relaxed);
  do {
    if (next >= handed_.load(std::memory_order_acquire)) return false;
  } while (!taken_.compare_exchange_weak(next, next + 1, std::memory_order_acq_rel));
  // More jobs wait than the threads awake would take at once: one more thread wakes.
  const unsigned sleeping = sleeping_.load(std::memory_order_relaxed);
  if (sleeping != 0 &&
      handed_.load(std::memory_order_relaxed) - (next + 1) > threads_.size() - sleeping) {
    wake_one();
  }
  Slot& slot = slots_[next % size_];
  make_(slot.job);
  slot.made.store(true);
  // Only the owner waits for a job to be made, and rarely: a wake is a system call.
  if (awaited_.load() == next + 1) slot.made.notify_one();
  return true;
}

template <typename Job, std::invocable<Job&> Make>
void OrderedPool<Job, Make>::work() {
  for (;;) {
    if (make_next()) continue;
    const unsigned woken = wake_.load(std::memory_order_acquire);
    sleeping_.fetch_add(1);
    // A job handed out before this thread counted itself is seen here.
    const bool more = taken_.load() < handed_.load();
    if (!more && !stopping_) wake_.wait(woken, std::memory_order_acquire);
    sleeping_.fetch_sub(1);
    if (!more && stopping_) return;
  }
}
