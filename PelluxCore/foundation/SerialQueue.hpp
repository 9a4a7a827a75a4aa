#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace pellux {

/// One named worker thread that runs submitted tasks one at a time, in
/// submission order. Destruction runs every task already submitted, then
/// joins the worker.
class SerialQueue {
public:
    /// `label` names the thread (at most 15 bytes are kept by the kernel).
    explicit SerialQueue(std::string label);
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;
    ~SerialQueue();

    /// Queues `task` and returns at once. A task that throws is abandoned;
    /// the queue goes on with the next one.
    void async(std::function<void()> task);

    /// Blocks until every task submitted before this call has run.
    void drain();

private:
    void runOnWorker();

    std::string label_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> tasks_;
    bool running_ = false;
    bool stopping_ = false;
    std::thread worker_;
};

} // namespace pellux
