#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "frames/tentry.h"
#include "platform/main_loop.h"

namespace hw::service {

// The hidden event window: frame events posted from any thread are delivered, one at a time
// and in the order posted, to the window procedure on the main thread. Events wait in one list
// that a single main-loop task takes whole, so a burst of frames costs the main loop one task
// and one wake-up, not one each; a frame event waits as its numbers, and its texts are made on
// the main thread. As many events may wait as the loop's capacity; a waiting event takes 32
// bytes. The main loop must outlive the window.
class EventWindow final : public frames::EventPoster {
 public:
  using WindowProc = std::function<void(std::uint32_t message, std::unique_ptr<frames::tentry>)>;
  // Called with true before the events waiting together are delivered, with false after them:
  // what is the same for all of them is worked out once.
  using BatchHook = std::function<void(bool begins)>;

  EventWindow(platform::MainLoop& loop, WindowProc proc, BatchHook batch = {});

  // PostMessage: false when the loop's capacity of events is waiting; the record is then
  // released.
  bool post(std::uint32_t message, std::unique_ptr<frames::tentry> record) override;
  // The same for a frame event, which becomes its tentry on the main thread.
  bool post_event(const frames::FrameEvent& event) override;

  // How many posts were refused since the window was made.
  std::uint64_t refused_posts() const;

 private:
  struct Waiting {
    frames::FrameEvent event;
    std::unique_ptr<frames::tentry> record;  // when posted as texts
  };
  // Shared with the queued task, which may still run after the window has gone.
  struct Shared {
    Shared(WindowProc p, BatchHook b) : proc(std::move(p)), batch(std::move(b)) {}
    const WindowProc proc;
    const BatchHook batch;
    // Guards waiting, spare and task_queued.
    std::mutex mutex;
    std::vector<Waiting> waiting;
    // The storage of the list last delivered, for the next one.
    std::vector<Waiting> spare;
    // A task that takes the list is queued and has not yet taken it.
    bool task_queued = false;
  };

  bool enqueue(Waiting&& waiting);
  static void deliver(Shared& shared);

  platform::MainLoop& loop_;
  const std::size_t capacity_;
  std::shared_ptr<Shared> shared_;
  std::atomic<std::uint64_t> refused_{0};
};

}  // namespace hw::service
