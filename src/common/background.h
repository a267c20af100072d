// Work that runs on a thread of its own while the caller goes on.
//
// A send waits for outside programs (the relay, the web server port queries,
// the desktop notifier); starting each one holds the starting thread until the
// program runs, and running them one after the other adds up their start-up
// times. Started in the background, they run side by side with each other and
// with the send's own work:
//
//   brax::Background<int> relay([&] { return BLIBCExec(...); });
//   ... other work ...
//   int rc = relay.Wait();
//
// Where no thread can be made, the work runs at once in the caller, so the
// result is the same, only later. Wait() returns the work's result (once;
// the destructor waits as well); work that throws gives `failed` instead, as
// an exception cannot leave a thread. The work must not use the caller's
// thread-local state (log context, send id): hand it what it needs and
// report its outcome from the caller.
#ifndef BRAX_COMMON_BACKGROUND_H
#define BRAX_COMMON_BACKGROUND_H

#include <functional>
#include <system_error>
#include <thread>
#include <utility>

namespace brax {

template <class R>
class Background {
public:
    template <class F>
    explicit Background(F &&work, R failed = R{}) : work_(std::forward<F>(work)), result_(std::move(failed))
    {
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (const std::system_error &) {
            Run();
        }
    }
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;
    ~Background()
    {
        if (thread_.joinable())
            thread_.join();
    }

    R Wait()
    {
        if (thread_.joinable())
            thread_.join();
        return std::move(result_);
    }

private:
    void Run()
    {
        try {
            result_ = work_();
        } catch (...) {
        }
    }

    std::function<R()> work_;
    R result_;
    std::thread thread_;
};

}  // namespace brax

#endif
