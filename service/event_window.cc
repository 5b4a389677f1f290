#include "service/event_window.h"

#include <exception>
#include <iostream>
#include <utility>

namespace hw::service {
namespace {

// A list that grew past this in a storm is freed once delivered rather than kept.
constexpr std::size_t kSpareEvents = 4096;

}  // namespace

EventWindow::EventWindow(platform::MainLoop& loop, WindowProc proc, BatchHook batch)
    : loop_(loop),
      capacity_(loop.capacity()),
      shared_(std::make_shared<Shared>(std::move(proc), std::move(batch))) {}

bool EventWindow::post(std::uint32_t message, std::unique_ptr<frames::tentry> record) {
  return enqueue({.event = {.message = message}, .record = std::move(record)});
}

bool EventWindow::post_event(const frames::FrameEvent& event) {
  return enqueue({.event = event, .record = nullptr});
}

std::uint64_t EventWindow::refused_posts() const {
  return refused_.load(std::memory_order_relaxed);
}

bool EventWindow::enqueue(Waiting&& waiting) {
  {
    std::scoped_lock lock(shared_->mutex);
    if (shared_->waiting.size() < capacity_) {
      shared_->waiting.push_back(std::move(waiting));
      if (shared_->task_queued) return true;
      // The loop refuses a task only when its own queue is full of others; the events then
      // wait for the next post to try again.
      shared_->task_queued =
          loop_.post(platform::make_task([shared = shared_] { deliver(*shared); }));
      return true;
    }
  }
  refused_.fetch_add(1, std::memory_order_relaxed);
  waiting.record.reset();  // released outside the lock, as the main loop does
  return false;
}

void EventWindow::deliver(Shared& shared) {
  std::vector<Waiting> list;
  {
    std::scoped_lock lock(shared.mutex);
    list = std::exchange(shared.waiting, std::move(shared.spare));
    shared.spare = std::vector<Waiting>();
    shared.task_queued = false;
  }
  if (shared.batch) shared.batch(true);
  for (Waiting& waiting : list) {
    // One failing event must not lose the others behind it.
    try {
      std::unique_ptr<frames::tentry> record =
          waiting.record ? std::move(waiting.record)
                         : std::make_unique<frames::tentry>(frames::to_tentry(waiting.event));
      shared.proc(waiting.event.message, std::move(record));
    } catch (const std::exception& e) {
      std::cerr << "hostwarden: unhandled failure in a frame event: " << e.what() << '\n';
    } catch (...) {
      std::cerr << "hostwarden: unhandled failure in a frame event\n";
    }
  }
  if (shared.batch) shared.batch(false);
  list.clear();
  if (list.capacity() > kSpareEvents) return;
  std::scoped_lock lock(shared.mutex);
  if (shared.spare.capacity() < list.capacity()) shared.spare = std::move(list);
}

}  // namespace hw::service
