/*
 * Splits the items between the calling thread and one helper thread by greedy weight balancing,
 * runs them, and joins before any exception leaves.
 */
#include "sources/CatchUp.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <numeric>
#include <thread>

namespace pellux::CatchUp {

void onTwoThreads(const std::vector<std::uint64_t>& weights,
                  const std::function<void(std::size_t item, int worker)>& work, const char* threadName) {
    std::vector<std::size_t> order(weights.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // stable_sort keeps equal weights in index order, so the same weights always give the same
    // split.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return weights[a] > weights[b]; });
    std::vector<std::size_t> mine, theirs;
    std::uint64_t mineLoad = 0, theirLoad = 0;
    for (const std::size_t item : order) {
        // Ties go to the caller: weights 5, 3, 2 give the caller {5} and the helper {3, 2}.
        if (mineLoad <= theirLoad) {
            mine.push_back(item);
            mineLoad += weights[item];
        } else {
            theirs.push_back(item);
            theirLoad += weights[item];
        }
    }

    std::exception_ptr otherFailure;
    std::thread helper([&] {
        pthread_setname_np(pthread_self(), threadName);
        try {
            for (const std::size_t item : theirs) work(item, 1);
        } catch (...) {
            otherFailure = std::current_exception();
        }
    });
    std::exception_ptr failure;
    try {
        for (const std::size_t item : mine) work(item, 0);
    } catch (...) {
        failure = std::current_exception();
    }
    // Joining first is required: the helper uses locals by reference, and destroying a joinable
    // std::thread terminates the program.
    helper.join();
    if (failure) std::rethrow_exception(failure);
    if (otherFailure) std::rethrow_exception(otherFailure);
}

} // namespace pellux::CatchUp
