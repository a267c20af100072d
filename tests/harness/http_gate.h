// A server reply held back until the test opens the gate, to prove that a
// sender returned to its caller before its request was answered:
//
//   auto gate = std::make_shared<brax::test::HttpGate>();
//   server.SetHandler([gate](const HttpRequest &) { return gate->Hold(); });
//   SendWithoutBlocking();          // must return while the reply is held
//   gate->Open();
//   ASSERT_TRUE(gate->WaitAnswered());
//   EXPECT_FALSE(gate->TimedOut());  // the reply did not have to give up
//
// The handler keeps the gate alive (shared_ptr) for as long as the server
// may call it. A reply that is held longer than 20 s gives up and is marked.
#ifndef BRAX_TEST_HTTP_GATE_H
#define BRAX_TEST_HTTP_GATE_H

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "http_server.h"

namespace brax::test {

class HttpGate {
public:
    HttpReply Hold()
    {
        std::unique_lock<std::mutex> lock(mu_);
        if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; }))
            timedOut_ = true;
        ++answered_;
        cv_.notify_all();
        return HttpReply(200, "OK");
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    // Waits until n replies were given; false when they were not in time.
    bool WaitAnswered(int n = 1, std::chrono::seconds timeout = std::chrono::seconds(30))
    {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return answered_ >= n; });
    }
    bool TimedOut()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return timedOut_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false, timedOut_ = false;
    int answered_ = 0;
};

}  // namespace brax::test

#endif
