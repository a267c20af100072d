// Work in the background: its result reaches Wait(), and work that throws
// gives the failure value instead of ending the process.
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/background.h"

namespace brax {
namespace {

TEST(Background, RunsBesideTheCallerAndHandsOverItsResultOrTheFailureValue)
{
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> elsewhere{false};
    Background<std::string> work([&] {
        elsewhere = std::this_thread::get_id() != caller;
        return std::string("done");
    });
    EXPECT_EQ(work.Wait(), "done");
    EXPECT_TRUE(elsewhere.load());

    Background<int> throwing([]() -> int { throw std::runtime_error("no"); }, -1);
    EXPECT_EQ(throwing.Wait(), -1);

    // The destructor waits: the work, held until a while after the scope
    // ends, has finished when the scope is left.
    std::atomic<bool> finished{false};
    std::thread opener;
    {
        std::promise<void> gate;
        std::shared_future<void> open = gate.get_future().share();
        Background<int> unwaited([open, &finished] {
            open.wait();
            finished = true;
            return 1;
        });
        opener = std::thread([g = std::move(gate)]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            g.set_value();
        });
    }
    EXPECT_TRUE(finished.load());
    opener.join();
}

}  // namespace
}  // namespace brax
