#pragma once
// A stop signal with a time limit, for a child that must not run long.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

// A stop signal raised when the request is cancelled or when the time is
// up, whichever comes first. The watchdog thread is woken and joined when
// this goes out of scope.
class Deadline {
 public:
  Deadline(std::stop_token requestStop, std::chrono::steady_clock::duration limit)
      : onRequestStop_(std::move(requestStop), StopSource{source_}),
        watchdog_([this, limit](std::stop_token released) {
          std::mutex lock;
          std::unique_lock held(lock);
          std::condition_variable_any wake;
          wake.wait_for(held, released, limit, [] { return false; });
          if (!released.stop_requested()) source_.request_stop();
        }) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  std::stop_token token() const { return source_.get_token(); }

 private:
  struct StopSource {
    std::stop_source& source;
    void operator()() const { source.request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<StopSource> onRequestStop_;
  std::jthread watchdog_;  // last: stopped and joined first
};
