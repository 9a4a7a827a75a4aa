/*
 * Runs queued closures on one worker thread. async and the destructor hand tasks and the stop flag
 * to runOnWorker under lock_ and signal wake_; the worker signals idle_ whenever the deque is
 * empty after a task, which is what drain waits for.
 */
#include "foundation/SerialQueue.hpp"

#include <pthread.h>

namespace pellux {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    worker_ = std::thread([this] { runOnWorker(); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

void SerialQueue::async(std::function<void()> task) {
    {
        std::lock_guard guard(lock_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void SerialQueue::drain() {
    std::unique_lock guard(lock_);
    idle_.wait(guard, [this] { return tasks_.empty() && !running_; });
}

void SerialQueue::runOnWorker() {
    pthread_setname_np(pthread_self(), label_.substr(0, 15).c_str());
    std::unique_lock guard(lock_);
    for (;;) {
        wake_.wait(guard, [this] { return stopping_ || !tasks_.empty(); });
        // The stop flag alone does not end the loop while tasks remain, so the destructor's join
        // waits for all queued work.
        if (tasks_.empty()) return; // stopping, and everything submitted has run
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        running_ = true;
        // The lock is released while the task runs, so other threads can queue meanwhile and a
        // task may call async itself.
        guard.unlock();
        try {
            task();
        } catch (...) {
            // A failed task must not take the queue down with it.
        }
        guard.lock();
        running_ = false;
        if (tasks_.empty()) idle_.notify_all();
    }
}

} // namespace pellux
