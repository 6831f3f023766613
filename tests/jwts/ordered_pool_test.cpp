#include "jwts/ordered_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

struct Job {
  std::uint64_t number = 0;
  std::uint64_t made = 0;  // what the callable made of the number
  int times = 0;           // how often it was made
};

// Makes a job slowly now and then, so that jobs are made out of order on the threads.
struct Square {
  std::atomic<std::uint64_t>* calls;
  void operator()(Job& job) const {
    if (job.number % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    job.made = job.number * job.number;
    ++job.times;
    calls->fetch_add(1);
  }
};

// Every job is made once, on whichever thread, and comes back in the order it was handed out,
// whether the owner takes back as the ring fills or only at the end.
TEST(OrderedPool, JobsComeBackInOrderEachMadeOnce) {
  for (const unsigned threads : {2u, 3u, 8u}) {
    for (const bool take_when_full_only : {true, false}) {
      SCOPED_TRACE(std::to_string(threads) + (take_when_full_only ? " full" : " often"));
      std::atomic<std::uint64_t> calls = 0;
      OrderedPool<Job, Square> pool(threads, Square{&calls});
      std::vector<std::uint64_t> back;
      auto take = [&back](Job& job) {
        EXPECT_EQ(job.times, 1);
        EXPECT_EQ(job.made, job.number * job.number);
        back.push_back(job.number);
        job.times = 0;
      };
      constexpr std::uint64_t jobs = 5000;
      for (std::uint64_t n = 0; n < jobs; ++n) {
        if (pool.full() || (!take_when_full_only && n % 97 == 0 && pool.waiting())) {
          pool.take_back(take);
        }
        ASSERT_FALSE(pool.full());
        pool.next().number = n;
        pool.hand_out();
      }
      while (pool.waiting()) pool.take_back(take);
      ASSERT_EQ(back.size(), jobs);
      for (std::uint64_t n = 0; n < jobs; ++n) ASSERT_EQ(back[n], n);
      EXPECT_EQ(calls.load(), jobs);
    }
  }
}

// A pool ended with jobs handed out and not taken back stops its threads.
TEST(OrderedPool, EndsWithJobsNotTakenBack) {
  std::atomic<std::uint64_t> calls = 0;
  {
    OrderedPool<Job, Square> pool(4, Square{&calls});
    for (std::uint64_t n = 0; n < 10; ++n) {
      pool.next().number = n;
      pool.hand_out();
    }
  }
  EXPECT_LE(calls.load(), 10u);
}

// The threads take no signal, so that a handler runs where the process's state is known.
TEST(OrderedPool, TheThreadsTakeNoSignal) {
  struct Masked {
    std::thread::id thread;
    bool terminate = false, interrupt = false;
  };
  struct ReadMask {
    void operator()(Masked& job) const {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      sigset_t mask;
      pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      job.thread = std::this_thread::get_id();
      job.terminate = sigismember(&mask, SIGTERM) == 1;
      job.interrupt = sigismember(&mask, SIGINT) == 1;
    }
  };
  OrderedPool<Masked, ReadMask> pool(4, ReadMask{});
  EXPECT_EQ(pool.threads(), 4u);
  for (int n = 0; n < 64; ++n) {
    pool.next() = Masked{};
    pool.hand_out();
  }
  // The threads take the jobs while the owner waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int on_threads = 0;
  while (pool.waiting()) {
    pool.take_back([&on_threads](const Masked& job) {
      if (job.thread == std::this_thread::get_id()) return;
      ++on_threads;
      EXPECT_TRUE(job.terminate);
      EXPECT_TRUE(job.interrupt);
    });
  }
  EXPECT_GT(on_threads, 0);
  sigset_t mine;
  pthread_sigmask(SIG_BLOCK, nullptr, &mine);
  EXPECT_EQ(sigismember(&mine, SIGTERM), 0) << "the owner's mask is its own again";
}

}  // namespace
