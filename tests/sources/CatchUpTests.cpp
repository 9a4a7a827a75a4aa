/*
 * Checks CatchUp::onTwoThreads, which runs a callback once per weighted item on two workers, the
 * caller as worker 0 and another thread as worker 1. The first test follows where each item goes
 * and how much weight each worker carries. The second makes workers throw and checks that the
 * failing worker stops while the other finishes, and that one exception comes back to the caller
 * only after both are done.
 */
#include "sources/CatchUp.hpp"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace pellux {
namespace {

// Each expected heavier load comes from taking items heaviest first, each to the lighter worker:
// for {1, 9, 2, 8, 3}, 9 goes to one worker and 8 to the other, 3 makes 11, 2 makes the other 11,
// and 1 brings one side to 12.
TEST(CatchUpTest, EveryItemOnceShared) {
    struct Case {
        const char* desc;
        std::vector<std::uint64_t> weights;
        std::uint64_t mostOnOneWorker; ///< the heavier worker's load with the split described
    };
    const Case cases[] = {
        {"nothing to do", {}, 0},
        {"one item", {7}, 7},
        {"equal items alternate", {5, 5, 5, 5}, 10},
        {"the heaviest first, each to the lighter worker", {1, 9, 2, 8, 3}, 12},
        {"one item outweighs the rest", {100, 1, 1, 1}, 100},
    };
    for (const auto& c : cases) {
        // The callback runs on both threads at once, so the counters it shares are kept behind
        // this mutex.
        std::mutex lock;
        std::vector<int> done(c.weights.size(), 0);
        std::uint64_t load[2] = {0, 0};
        std::thread::id threads[2];
        CatchUp::onTwoThreads(
            c.weights,
            [&](std::size_t item, int worker) {
                std::lock_guard guard(lock);
                ++done[item];
                load[worker] += c.weights[item];
                threads[worker] = std::this_thread::get_id();
            },
            "pellux.test");
        EXPECT_EQ(done, std::vector<int>(c.weights.size(), 1)) << c.desc;
        EXPECT_EQ(std::max(load[0], load[1]), c.mostOnOneWorker) << c.desc;
        // A worker's thread is only recorded once it has been given an item, so the thread checks
        // are skipped for a worker with no load, as in the empty case.
        if (load[0] > 0) {
            EXPECT_EQ(threads[0], std::this_thread::get_id()) << c.desc << ": worker 0 is the caller";
        }
        if (load[1] > 0) {
            EXPECT_NE(threads[1], std::this_thread::get_id()) << c.desc;
        }
    }
}

TEST(CatchUpTest, AFailureStopsItsWorkerAndIsRethrownAfterBoth) {
    struct Case {
        const char* desc;
        int failing;          ///< the worker that throws at its first item; -1 both
        const char* expected; ///< the message rethrown
    };
    const Case cases[] = {
        {"the caller's", 0, "worker 0"},
        {"the helper's", 1, "worker 1"},
        {"both: the caller's first", -1, "worker 0"},
    };
    for (const auto& c : cases) {
        std::atomic<int> calls[2] = {0, 0};
        try {
            // Split heaviest first to the lighter worker, these six weights give each worker three
            // items (4, 3, 1), so a worker that keeps going makes three calls and a failing one
            // stops after its first.
            CatchUp::onTwoThreads(
                {4, 4, 3, 3, 1, 1},
                [&](std::size_t, int worker) {
                    ++calls[worker];
                    if (c.failing == worker || c.failing == -1)
                        throw std::runtime_error("worker " + std::to_string(worker));
                },
                "pellux.test");
            ADD_FAILURE() << c.desc << ": nothing rethrown";
        } catch (const std::runtime_error& error) {
            // When both workers throw, worker 0's exception is the one that comes back.
            EXPECT_STREQ(error.what(), c.expected) << c.desc;
        }
        for (int worker = 0; worker < 2; ++worker) {
            const bool failed = c.failing == worker || c.failing == -1;
            EXPECT_EQ(calls[worker].load(), failed ? 1 : 3) << c.desc << ", worker " << worker;
        }
    }
}

} // namespace
} // namespace pellux
