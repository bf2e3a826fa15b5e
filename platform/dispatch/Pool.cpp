// The shared worker pool behind the global queues.
//
// Jobs wait in one FIFO per quality-of-service class; a free worker takes the oldest job of
// the highest non-empty class. The pool keeps about as many workers running as the machine
// has cores: it starts a worker when a job arrives and none is idle, and counts workers that
// block in a dispatch wait (BlockingScope) as not running, so blocked work cannot starve the
// pool. The number of threads is bounded; workers beyond the core count leave after a while
// without work. The pool is never destroyed: detached workers may outlive static destructors.

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "dispatch/Internal.h"

namespace dispatch::detail {
namespace {

thread_local bool tlsIsWorker = false;

class Pool {
public:
    Pool() {
        unsigned hw = std::thread::hardware_concurrency();
        target_ = hw < 2 ? 2 : hw;
        max_ = target_ * 4 < 64 ? 64 : target_ * 4;
    }

    void submit(QoS qos, std::function<void()> job) {
        std::unique_lock lock(m_);
        jobs_[index(qos)].push_back(std::move(job));
        ++pending_;
        if (idle_ > signalled_) {
            ++signalled_;
            lock.unlock();
            cv_.notify_one();
            return;
        }
        maybeSpawnLocked();
    }

    void blockBegin() {
        std::lock_guard lock(m_);
        ++blocked_;
        if (pending_ > 0 && idle_ <= signalled_) maybeSpawnLocked();
    }

    void blockEnd() {
        std::lock_guard lock(m_);
        --blocked_;
    }

private:
    static std::size_t index(QoS qos) {
        auto i = static_cast<std::size_t>(qos);
        return i >= kClasses ? static_cast<std::size_t>(QoS::Default) : i;
    }

    void maybeSpawnLocked() {
        if (threads_ - blocked_ - idle_ >= target_ || threads_ >= max_) return;
        ++threads_;
        std::thread([this] { run(); }).detach();
    }

    void run() {
        tlsIsWorker = true;
        std::unique_lock lock(m_);
        for (;;) {
            if (pending_ > 0) {
                std::function<void()> job;
                for (auto& q : jobs_) {
                    if (!q.empty()) {
                        job = std::move(q.front());
                        q.pop_front();
                        break;
                    }
                }
                --pending_;
                lock.unlock();
                job();
                job = nullptr;  // captured state goes before the lock is retaken
                lock.lock();
                continue;
            }
            ++idle_;
            bool timedOut = cv_.wait_for(lock, std::chrono::seconds(10)) == std::cv_status::timeout;
            --idle_;
            if (signalled_ > 0) --signalled_;
            if (timedOut && pending_ == 0 && threads_ > target_) {
                --threads_;
                return;
            }
        }
    }

    static constexpr std::size_t kClasses = 5;
    std::mutex m_;
    std::condition_variable cv_;
    std::array<std::deque<std::function<void()>>, kClasses> jobs_;
    std::size_t pending_ = 0;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    std::size_t signalled_ = 0;  // idle workers already woken for a job
    std::size_t blocked_ = 0;
    std::size_t target_;
    std::size_t max_;
};

Pool& pool() {
    static Pool* p = new Pool();
    return *p;
}

}  // namespace

void poolSubmit(QoS qos, std::function<void()> job) { pool().submit(qos, std::move(job)); }

BlockingScope::BlockingScope() : active_(tlsIsWorker) {
    if (active_) pool().blockBegin();
}

BlockingScope::~BlockingScope() {
    if (active_) pool().blockEnd();
}

}  // namespace dispatch::detail
