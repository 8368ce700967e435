#include "cpu_engine/network/workers.h"

#include "cpu_engine/network/threads.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

class Workers {
 public:
  Workers() {
    int cores = usableCores();
    for (int i = 1; i < cores; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~Workers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  int count() const { return static_cast<int>(threads_.size()) + 1; }

  void run(int count, const std::function<void(int)>& piece) {
    if (count <= 0) return;
    if (threads_.empty() || count == 1) {
      for (int i = 0; i < count; ++i) piece(i);
      return;
    }
    long generation;
    {
      std::lock_guard lock(mutex_);
      piece_ = &piece;
      total_ = count;
      next_ = 0;
      unfinished_ = count;
      generation = ++generation_;
    }
    wake_.notify_all();
    work(generation);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return unfinished_ == 0; });
  }

 private:
  // Takes pieces of the task `generation` until none is left, a share of
  // those left at a time (half of them over the threads), so that the lock
  // is taken a few times per thread: enlargements and copies come in
  // hundreds of small pieces, and fifteen threads taking each under the lock
  // spent longer on it than on the copies.
  void work(long generation) {
    std::unique_lock lock(mutex_);
    while (generation_ == generation && next_ < total_) {
      int left = total_ - next_;
      int taken = std::max(1, left / (2 * count()));
      int first = next_;
      next_ += taken;
      const std::function<void(int)>& piece = *piece_;
      lock.unlock();
      for (int index = first; index < first + taken; ++index) piece(index);
      lock.lock();
      unfinished_ -= taken;
      if (unfinished_ == 0) done_.notify_one();
    }
  }
  void serve() {
    long seen = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
      }
      work(seen);
    }
  }

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  bool stopping_ = false;
  long generation_ = 0;
  const std::function<void(int)>* piece_ = nullptr;
  int total_ = 0;
  int next_ = 0;
  int unfinished_ = 0;
};

Workers& workers() {
  static Workers instance;
  return instance;
}

}  // namespace

int workerCount() {
  return workers().count();
}

void inParallel(int count, const std::function<void(int)>& piece) {
  workers().run(count, piece);
}
