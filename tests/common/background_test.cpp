// Work in the background: its result reaches Wait(), and work that throws
// gives the failure value instead of ending the process.
#include <atomic>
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
    { Background<int> unwaited([] { return 1; }); }  // the destructor waits
}

}  // namespace
}  // namespace brax
