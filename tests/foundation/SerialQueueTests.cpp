/*
 * Checks SerialQueue, which runs submitted tasks one at a time on its own named thread, in
 * submission order. drain() waits for the queued tasks, and destruction runs whatever is still
 * queued. An exception from one task does not stop the tasks after it.
 */
#include "foundation/SerialQueue.hpp"

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

namespace pellux {
namespace {

TEST(SerialQueue, RunsTasksInSubmissionOrderOnOneThread) {
    std::vector<int> order;
    std::thread::id worker;
    bool oneThread = true;
    {
        SerialQueue queue("test.queue");
        for (int i = 0; i < 1000; ++i)
            queue.async([&, i] {
                if (i == 0) worker = std::this_thread::get_id();
                // Task 0 records the worker thread, and each later task checks that it runs on the
                // same one.
                oneThread = oneThread && worker == std::this_thread::get_id();
                order.push_back(i);
            });
        queue.drain();
        EXPECT_EQ(order.size(), 1000u);
    }
    EXPECT_TRUE(oneThread);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(order[static_cast<std::size_t>(i)], i);
    // Checked after the queue is destroyed: the tasks ran off the test thread.
    EXPECT_NE(worker, std::this_thread::get_id());
}

TEST(SerialQueue, DestructionRunsWhatWasSubmitted) {
    std::atomic<int> ran{0};
    {
        SerialQueue queue("test.queue");
        for (int i = 0; i < 100; ++i) queue.async([&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 100);
}

TEST(SerialQueue, AThrowingTaskDoesNotStopTheQueue) {
    std::atomic<bool> after{false};
    SerialQueue queue("test.queue");
    queue.async([] { throw std::runtime_error("boom"); });
    queue.async([&] { after = true; });
    queue.drain();
    EXPECT_TRUE(after.load());
}

TEST(SerialQueue, NamesItsThread) {
    SerialQueue queue("pellux.log");
    std::string name;
    queue.async([&] {
        char buffer[16] = {};
        // Linux caps thread names at 15 bytes plus NUL, hence the 16-byte buffer; pellux.log fits.
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
    });
    queue.drain();
    EXPECT_EQ(name, "pellux.log");
}

} // namespace
} // namespace pellux
