#pragma once

// The plain thread pool a benchmark's peer is built on, what one writes without our
// libraries: a fixed number of std::threads taking closures from one std::deque under one
// std::mutex, woken by one std::condition_variable. waitUntilIdle() blocks until every
// closure handed in so far has run, on a count of unfinished closures and a second
// condition variable. With one thread it is a serial queue.
//
// DrainingSerialQueue is the serial queue one writes with more care: its one worker takes
// the whole deque per lock (swapped out under it, run outside it), and a submit wakes the
// worker only when it sleeps, that is when the queue was empty.
//
// DrainingPool is the pool written with the same care: each worker takes its share of the
// deque per lock (all of it over the number of workers, at least one), runs it outside the
// lock, and settles the count of unfinished closures once for the batch; a submit wakes a
// worker only when one sleeps and none has been woken for it yet.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "dispatch/PlatformThread.h"

namespace bench {

class PlainPool {
public:
  explicit PlainPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
  }
  ~PlainPool() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    work_.notify_all();
    for (auto& t : workers_) t.join();
  }
  PlainPool(const PlainPool&) = delete;
  PlainPool& operator=(const PlainPool&) = delete;

  void async(std::function<void()> fn) {
    {
      std::lock_guard lock(m_);
      jobs_.push_back(std::move(fn));
      ++unfinished_;
    }
    work_.notify_one();
  }

  void waitUntilIdle() {
    std::unique_lock lock(m_);
    idle_.wait(lock, [this] { return unfinished_ == 0; });
  }

  // One thread per core the process may run on, at least 2.
  static unsigned defaultThreads() {
    const unsigned n = dispatch::usableCores();
    return n < 2 ? 2 : n;
  }

private:
  void run() {
    std::unique_lock lock(m_);
    for (;;) {
      work_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      if (--unfinished_ == 0) idle_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  std::size_t unfinished_ = 0;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

class DrainingSerialQueue {
public:
  DrainingSerialQueue() : worker_([this] { run(); }) {}
  ~DrainingSerialQueue() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    work_.notify_one();
    worker_.join();
  }
  DrainingSerialQueue(const DrainingSerialQueue&) = delete;
  DrainingSerialQueue& operator=(const DrainingSerialQueue&) = delete;

  void async(std::function<void()> fn) {
    bool wake;
    {
      std::lock_guard lock(m_);
      jobs_.push_back(std::move(fn));
      wake = sleeping_;
    }
    if (wake) work_.notify_one();
  }

private:
  void run() {
    std::deque<std::function<void()>> batch;
    std::unique_lock lock(m_);
    for (;;) {
      while (jobs_.empty() && !stop_) {
        sleeping_ = true;
        work_.wait(lock);
        sleeping_ = false;
      }
      if (jobs_.empty()) return;
      batch.swap(jobs_);
      lock.unlock();
      for (auto& job : batch) job();
      batch.clear();
      lock.lock();
    }
  }

  std::mutex m_;
  std::condition_variable work_;
  std::deque<std::function<void()>> jobs_;
  bool sleeping_ = false;
  bool stop_ = false;
  std::thread worker_;  // last: starts once the rest is built
};

class DrainingPool {
public:
  explicit DrainingPool(unsigned threads) : threads_(threads < 1 ? 1 : threads) {
    for (std::size_t i = 0; i < threads_; ++i) workers_.emplace_back([this] { run(); });
  }
  ~DrainingPool() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    work_.notify_all();
    for (auto& t : workers_) t.join();
  }
  DrainingPool(const DrainingPool&) = delete;
  DrainingPool& operator=(const DrainingPool&) = delete;

  void async(std::function<void()> fn) {
    bool wake = false;
    {
      std::lock_guard lock(m_);
      jobs_.push_back(std::move(fn));
      ++unfinished_;
      if (sleeping_ > woken_) {
        ++woken_;
        wake = true;
      }
    }
    if (wake) work_.notify_one();
  }

  void waitUntilIdle() {
    std::unique_lock lock(m_);
    idle_.wait(lock, [this] { return unfinished_ == 0; });
  }

private:
  void run() {
    std::vector<std::function<void()>> batch;
    std::unique_lock lock(m_);
    for (;;) {
      while (jobs_.empty() && !stop_) {
        ++sleeping_;
        work_.wait(lock);
        --sleeping_;
        if (woken_ > 0) --woken_;
      }
      if (jobs_.empty()) return;
      const std::size_t share = (jobs_.size() + threads_ - 1) / threads_;
      const auto end = jobs_.begin() + static_cast<std::ptrdiff_t>(share);
      batch.assign(std::make_move_iterator(jobs_.begin()), std::make_move_iterator(end));
      jobs_.erase(jobs_.begin(), end);
      lock.unlock();
      for (auto& job : batch) job();
      batch.clear();
      lock.lock();
      unfinished_ -= share;
      if (unfinished_ == 0) idle_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  std::size_t unfinished_ = 0;
  unsigned sleeping_ = 0;  // workers waiting for work
  unsigned woken_ = 0;     // of those, the ones a submit has already woken
  bool stop_ = false;
  const std::size_t threads_;
  std::vector<std::thread> workers_;
};

}  // namespace bench
