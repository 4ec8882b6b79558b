/*
 * Runs real threads against one queue: producers and consumers whose results are checked for loss,
 * duplicates and order only after every join, and a timed pop that must receive an item pushed
 * after a short delay by another thread.
 */
#include "hand/platform/blocking_queue.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace hp = hand::platform;
using namespace std::chrono_literals;

namespace {

TEST(BlockingQueueThreads, EveryItemDeliveredOnceInProducerOrder) {
    constexpr int producers = 4, per_producer = 5000, consumers = 3;
    hp::BlockingQueue<std::pair<int, int>> q;
    std::atomic<int> finished_producers{0};
    // One list per consumer, appended to by that thread alone, so no lock is needed.
    std::vector<std::vector<std::pair<int, int>>> got(consumers);

    std::vector<std::thread> threads;
    for (int c = 0; c < consumers; ++c)
        threads.emplace_back([&, c] {
            for (;;) {
                if (auto item = q.pop_for(20ms)) {
                    got[c].push_back(*item);
                } else if (finished_producers.load() == producers && q.empty()) {
                    // A producer is counted only after its last push, so reading the count before
                    // empty() shows nothing more can arrive; the opposite order could miss a late
                    // item.
                    return;
                }
            }
        });
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < per_producer; ++i) q.push({p, i});
            finished_producers.fetch_add(1);
        });
    for (auto& t : threads) t.join();

    std::vector<int> seen(producers * per_producer, 0);
    for (const auto& list : got) {
        std::vector<int> last(producers, -1);
        for (auto [p, i] : list) {
            // Producer 2's item 7 lands in slot 2 * 5000 + 7 = 10007; a final 1 there means
            // neither lost nor repeated.
            ++seen[p * per_producer + i];
            EXPECT_GT(i, last[p]) << "a consumer saw one producer's items out of order";
            last[p] = i;
        }
    }
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; }));
}

TEST(BlockingQueueThreads, WaitingConsumerWakesOnPush) {
    hp::BlockingQueue<int> q;
    std::thread producer([&] {
        std::this_thread::sleep_for(20ms);
        q.push_front(7);
    });
    const auto item = q.pop_for(5s);
    producer.join();
    EXPECT_EQ(item, 7);
}

}  // namespace
