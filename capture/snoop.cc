#include "capture/snoop.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/main_loop.h"

namespace hw::capture {
namespace {

constexpr const char* kAlreadyOpen = "Snoop Error: Already open";
constexpr const char* kInvalidAdapterName = "Snoop Error: Invalid AdapterName";
constexpr const char* kNoThreadToStop = "Snoop Error: No thread to stop";
constexpr const char* kNextExFailed = "Snoop Error: pcap_next_ex return -1";
// Starts the line written when a capture handler throws; the frame is dropped.
constexpr const char* kHandlerExceptionPrefix = "capture handler exception: ";
// Starts the line written when a read fails; the device's name, ": " and pcap's text follow.
constexpr std::string_view kReadFailedPrefix = "Snoop Error: ";
// Starts the line written once the reader captures again; the device's name follows.
constexpr std::string_view kCaptureResumedPrefix = "capture resumed on ";

// How long a reader whose device went away waits between tries to open it again. A re-plugged
// adapter or a reloaded driver takes a second or more to return, and every frame in the gap
// after its return is lost, so the gap should stay short; a try costs one listing of the
// devices, nothing at this pace. Stations repeat ARP every few tens of seconds, so one that is
// missed in the gap is learned from its next frame.
constexpr std::chrono::seconds kReopenInterval{2};

const PcapLibrary& checked_library(std::span<const std::string_view> names) {
  const PcapLibrary& library = PcapLibrary::bind(names);
  if (const auto missing = library.missing_entry()) {
    throw PcapLoadError(library.file_name() + " lacks " + std::string(*missing));
  }
  return library;
}

std::optional<std::size_t> position_of(const std::vector<std::string>& list,
                                       const std::string& text) {
  const auto found = std::find(list.begin(), list.end(), text);
  if (found == list.end()) return std::nullopt;
  return static_cast<std::size_t>(found - list.begin());
}

// The two lists come from separate listings and may differ in length if a device came or went
// in between; a missing entry reads as "".
const std::string& entry_or_empty(const std::vector<std::string>& list, std::size_t i) {
  static const std::string kEmpty;
  return i < list.size() ? list[i] : kEmpty;
}

// What the reader needs to open the device again after it went away.
struct OpenSettings {
  std::string adapter_name;
  std::string filter;
  int snap_len = 0;
  int flags = 0;
  std::chrono::milliseconds read_time_out{};
};

// The device opened with its filter installed, or a closed handle and the failure's text;
// device_opened tells whether pcap opened the device before the filter failed.
struct OpenResult {
  PcapHandle handle;
  std::string error;
  bool device_opened = false;
};

OpenResult open_with_filter(const PcapLibrary& library, const OpenSettings& settings) {
  OpenResult result;
  const PcapDeviceList list = library.find_all_devices();
  if (!list.devices) {
    result.error = list.error;
    return result;
  }
  const auto& devices = *list.devices;
  const auto device = std::find_if(devices.begin(), devices.end(), [&](const PcapDevice& d) {
    return d.name == settings.adapter_name;
  });
  if (device == devices.end()) {
    result.error = kInvalidAdapterName;
    return result;
  }
  PcapHandle handle = library.open(settings.adapter_name, settings.snap_len, settings.flags,
                                   settings.read_time_out, result.error);
  if (!handle.is_open()) return result;
  result.device_opened = true;
  if (!handle.set_filter(settings.filter, device->netmask)) {
    // Closed at once: an open handle without its filter would only hold pcap's buffer.
    result.error = handle.error();
    return result;
  }
  result.handle = std::move(handle);
  return result;
}

PcapStatistics operator+(const PcapStatistics& a, const PcapStatistics& b) {
  return {a.received + b.received, a.dropped + b.dropped,
          a.dropped_by_interface + b.dropped_by_interface};
}

// One packet handed to the main loop. The reader waits until the task has run; told to stop
// while the task still waits in the queue, it cancels it, so that the task never touches the
// component or pcap's buffer once the reader has gone.
struct MainLoopDelivery {
  enum class State { kQueued, kRunning, kDone, kCancelled };
  // Guards state.
  std::mutex mutex;
  State state = State::kQueued;
  std::condition_variable_any changed;
};

}  // namespace

// The reader thread of one open capture. It owns the pcap handle from Open until its loop ends
// and then clears Active and closes the handle itself, so that stopping never needs the main
// loop to dispatch anything. When a read fails it closes the handle and opens the device again
// once it is back; while it waits, only the stop request or a statistics request wakes it.
class TCustomSnoop::TSnoopThread {
 public:
  TSnoopThread(TCustomSnoop& snoop, PcapHandle handle, OpenSettings settings, bool thread_safe)
      : snoop_(snoop),
        settings_(std::move(settings)),
        thread_safe_(thread_safe),
        handle_(std::move(handle)),
        thread_([this](std::stop_token stop) { execute(stop); }) {}
  TSnoopThread(const TSnoopThread&) = delete;
  TSnoopThread& operator=(const TSnoopThread&) = delete;
  // Joins, after terminate().
  ~TSnoopThread() { terminate(); }

  // Any thread. The loop ends before reading again; a read blocked on an idle link is woken,
  // since Linux starts the read time-out only once a packet has come, and so is a wait to open
  // the device again.
  void terminate() {
    thread_.request_stop();
    std::scoped_lock lock(handle_mutex_);
    if (handle_.is_open()) handle_.break_loop();
  }

  // Any thread but the reader's: the reader reads the counts between two reads, since only it
  // may use the handle. None once the reader has ended.
  std::optional<PcapStatistics> statistics() {
    std::uint64_t ticket = 0;
    {
      std::scoped_lock lock(requests_mutex_);
      if (ended_) return std::nullopt;
      ticket = ++asked_;
    }
    {
      std::scoped_lock lock(handle_mutex_);
      if (handle_.is_open()) handle_.break_loop();
    }
    requests_changed_.notify_all();
    std::unique_lock lock(requests_mutex_);
    requests_changed_.wait(lock, [&] { return answered_ >= ticket || ended_; });
    return answered_ >= ticket ? answer_ : std::nullopt;
  }

 private:
  void execute(std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (!handle_.is_open() && !reopen(stop)) break;
      answer_requests();
      PCAP_PKTHDR header{};
      const std::uint8_t* data = nullptr;
      const int result = handle_.next(header, data);
      if (stop.stop_requested()) break;
      // The read time-out passed, or a statistics request woke the read.
      if (result == 0 || result == -2) continue;
      if (result == -1) {
        lose_device();
        continue;
      }
      if (result != 1) break;
      snoop_.current_header_ = header;
      snoop_.current_data_ = data;
      if (thread_safe_) {
        deliver_on_main_loop(stop);
      } else {
        snoop_.deliver();
      }
    }
    snoop_.active_ = false;
    {
      std::scoped_lock lock(handle_mutex_);
      handle_.close();
    }
    {
      std::scoped_lock lock(requests_mutex_);
      ended_ = true;
    }
    requests_changed_.notify_all();
  }

  // The read failed, most often because the device went away: one line says why, and the
  // handle goes, its counts kept.
  void lose_device() {
    const std::string reason = handle_.error();
    carried_ = counts();
    {
      std::scoped_lock lock(handle_mutex_);
      handle_.close();
    }
    snoop_.set_last_error(kNextExFailed);
    snoop_.write_log(std::string(kReadFailedPrefix) + settings_.adapter_name + ": " + reason);
  }

  // Tries every kReopenInterval to open the device again, answering statistics requests
  // meanwhile. True once it is open; false when the stop request came first.
  bool reopen(const std::stop_token& stop) {
    for (;;) {
      const auto next_try = std::chrono::steady_clock::now() + kReopenInterval;
      for (;;) {
        bool asked = false;
        {
          std::unique_lock lock(requests_mutex_);
          asked = requests_changed_.wait_until(lock, stop, next_try,
                                               [&] { return asked_ != answered_; });
        }
        if (stop.stop_requested()) return false;
        if (!asked) break;
        answer_requests();
      }
      OpenResult opened = open_with_filter(snoop_.library_, settings_);
      if (opened.handle.is_open()) {
        {
          std::scoped_lock lock(handle_mutex_);
          handle_ = std::move(opened.handle);
        }
        snoop_.write_log(std::string(kCaptureResumedPrefix) + settings_.adapter_name);
        return true;
      }
    }
  }

  // The counts of the handles closed so far and of the open one; none once one read failed.
  std::optional<PcapStatistics> counts() {
    if (!carried_ || !handle_.is_open()) return carried_;
    const auto now = handle_.statistics();
    if (!now) return std::nullopt;
    return *carried_ + *now;
  }

  void answer_requests() {
    std::uint64_t asked = 0;
    {
      std::scoped_lock lock(requests_mutex_);
      if (answered_ == asked_) return;
      asked = asked_;
    }
    const auto answer = counts();
    {
      std::scoped_lock lock(requests_mutex_);
      answer_ = answer;
      answered_ = asked;
    }
    requests_changed_.notify_all();
  }

  void deliver_on_main_loop(const std::stop_token& stop) {
    using State = MainLoopDelivery::State;
    auto delivery = std::make_shared<MainLoopDelivery>();
    TCustomSnoop& snoop = snoop_;
    const bool posted = snoop.main_loop_.post(platform::make_task([&snoop, delivery] {
      {
        std::scoped_lock lock(delivery->mutex);
        if (delivery->state == State::kCancelled) return;
        delivery->state = State::kRunning;
      }
      snoop.deliver();
      {
        std::scoped_lock lock(delivery->mutex);
        delivery->state = State::kDone;
      }
      delivery->changed.notify_all();
    }));
    if (!posted) return;  // the main loop's queue is full: this frame is lost
    std::unique_lock lock(delivery->mutex);
    const auto done = [&] { return delivery->state == State::kDone; };
    if (delivery->changed.wait(lock, stop, done)) return;
    if (delivery->state == State::kQueued) {
      delivery->state = State::kCancelled;
      return;
    }
    // The main loop is running DoCapture right now: the frame is pcap's until it returns.
    delivery->changed.wait(lock, done);
  }

  TCustomSnoop& snoop_;
  const OpenSettings settings_;
  const bool thread_safe_;
  // The counts of the handles closed after a failed read; the reader's alone.
  std::optional<PcapStatistics> carried_ = PcapStatistics{};
  // Guards handle_ against another thread waking it while the reader closes or replaces it.
  // The reader itself reads it without the lock: no other thread changes it.
  std::mutex handle_mutex_;
  PcapHandle handle_;
  // Guards asked_, answered_, answer_ and ended_: statistics requests and their answers.
  std::mutex requests_mutex_;
  std::uint64_t asked_ = 0;
  std::uint64_t answered_ = 0;
  std::optional<PcapStatistics> answer_;
  bool ended_ = false;
  std::condition_variable_any requests_changed_;
  std::jthread thread_;  // last, so that it starts once the members above exist
};

TCustomSnoop::TCustomSnoop(platform::MainLoop& main_loop,
                           std::span<const std::string_view> library_names)
    : main_loop_(main_loop), library_(checked_library(library_names)) {
  pcap_version_ = library_.lib_version();
  fill_adapter_lists();
}

TCustomSnoop::TCustomSnoop(platform::MainLoop& main_loop, std::vector<std::string> adapter_names,
                           std::vector<std::string> adapter_descriptions)
    : main_loop_(main_loop),
      library_(checked_library(kPcapLibraryNames)),
      adapter_names_(std::move(adapter_names)),
      adapter_descriptions_(std::move(adapter_descriptions)) {
  pcap_version_ = library_.lib_version();
}

TCustomSnoop::~TCustomSnoop() {
  Close();
  reader_.reset();  // a reader that ended by itself is joined here
}

void TCustomSnoop::fill_adapter_lists() {
  // Names and descriptions each come from a listing of their own.
  if (const PcapDeviceList list = library_.find_all_devices(); !list.devices) {
    set_last_error(list.error);
  } else {
    for (const PcapDevice& device : *list.devices) adapter_names_.push_back(device.name);
    set_last_error("");
  }
  if (const PcapDeviceList list = library_.find_all_devices(); !list.devices) {
    set_last_error(list.error);
  } else {
    for (const PcapDevice& device : *list.devices) {
      adapter_descriptions_.push_back(device.description);
    }
    set_last_error("");
  }
}

std::string TCustomSnoop::LastError() const {
  std::scoped_lock lock(error_mutex_);
  return last_error_;
}

void TCustomSnoop::set_last_error(std::string text) {
  std::scoped_lock lock(error_mutex_);
  last_error_ = std::move(text);
}

void TCustomSnoop::set_AdapterIndex(int index) {
  if (index == adapter_index_) return;
  if (index >= 0 && static_cast<std::size_t>(index) < adapter_names_.size()) {
    const auto i = static_cast<std::size_t>(index);
    adapter_index_ = index;
    adapter_name_ = adapter_names_[i];
    adapter_description_ = entry_or_empty(adapter_descriptions_, i);
  } else {
    // The description stays as it was.
    adapter_index_ = -1;
    adapter_name_.clear();
  }
}

void TCustomSnoop::set_AdapterName(const std::string& name) {
  if (name == adapter_name_) return;
  if (const auto i = position_of(adapter_names_, name)) {
    adapter_index_ = static_cast<int>(*i);
    adapter_name_ = adapter_names_[*i];
    adapter_description_ = entry_or_empty(adapter_descriptions_, *i);
  } else {
    adapter_index_ = -1;
    adapter_name_.clear();
    adapter_description_.clear();
  }
}

void TCustomSnoop::set_AdapterDescription(const std::string& description) {
  if (description == adapter_description_) return;
  if (const auto i = position_of(adapter_descriptions_, description);
      i && *i < adapter_names_.size()) {
    adapter_index_ = static_cast<int>(*i);
    adapter_name_ = adapter_names_[*i];
    adapter_description_ = adapter_descriptions_[*i];
  } else {
    adapter_index_ = -1;
    adapter_name_.clear();
    adapter_description_.clear();
  }
}

void TCustomSnoop::Open() {
  // From inside DoCapture the old reader is the caller (or waits for it): it cannot be joined.
  assert(delivering_on_.load() != std::this_thread::get_id());
  if (active_) {
    set_last_error(kAlreadyOpen);
    return;
  }
  reader_.reset();  // a reader that ended by itself

  OpenSettings settings{adapter_name_, filter_, snap_len_, flags_, read_time_out_};
  OpenResult opened = open_with_filter(library_, settings);
  if (opened.device_opened) opened_source_ = adapter_name_;
  if (!opened.handle.is_open()) {
    set_last_error(std::move(opened.error));
    return;
  }
  active_ = true;
  try {
    reader_ = std::make_unique<TSnoopThread>(*this, std::move(opened.handle), std::move(settings),
                                             thread_safe_);
  } catch (const std::system_error& e) {
    // No thread: the handle went with the half-built reader.
    active_ = false;
    set_last_error(e.what());
  }
}

void TCustomSnoop::Close() {
  if (!active_) return;
  if (!reader_) {
    set_last_error(kNoThreadToStop);
    return;
  }
  reader_->terminate();
  // Inside DoCapture the reader is this very thread or waits for it; it ends when DoCapture
  // returns and is joined by the next Open or the destructor. Once the capture shows inactive,
  // another thread may Open and replace the reader: this call touches it no more after that.
  const bool inside = delivering_on_.load() == std::this_thread::get_id();
  active_ = false;
  if (!inside) reader_.reset();
}

std::optional<PcapStatistics> TCustomSnoop::Statistics() {
  // Inside DoCapture the reader waits for this very call: it could never answer.
  assert(delivering_on_.load() != std::this_thread::get_id());
  if (!active_ || !reader_) return std::nullopt;
  return reader_->statistics();
}

void TCustomSnoop::write_log(std::string_view line) const {
  if (!on_log_) return;
  // A sink must not throw; the line of one that does is lost, and capture goes on.
  try {
    on_log_(line);
  } catch (...) {
  }
}

void TCustomSnoop::deliver() {
  delivering_on_ = std::this_thread::get_id();
  // Handlers must not throw; one that does loses its frame, and capture goes on.
  try {
    DoCapture();
  } catch (const std::exception& e) {
    write_log(std::string(kHandlerExceptionPrefix) + e.what());
  } catch (...) {
    write_log(std::string(kHandlerExceptionPrefix) + "unknown exception");
  }
  delivering_on_ = std::thread::id();
}

TSnoop::TSnoop(platform::MainLoop& main_loop, std::span<const std::string_view> library_names)
    : TCustomSnoop(main_loop, library_names) {}

TSnoop::TSnoop(platform::MainLoop& main_loop, std::vector<std::string> adapter_names,
               std::vector<std::string> adapter_descriptions)
    : TCustomSnoop(main_loop, std::move(adapter_names), std::move(adapter_descriptions)) {}

TSnoop::~TSnoop() { Close(); }

void TSnoop::DoCapture() {
  if (on_capture_) {
    on_capture_(CurrentHeader(), reinterpret_cast<const ETHERNET_HDR*>(CurrentData()));
  }
}

}  // namespace hw::capture
