// pcap-pipeline: what a recorded capture costs the service's frame path. A reader thread reads
// every frame of a pcap file with libpcap and hands it to the frame dispatcher, which posts to
// the event window on a real main loop; the main thread handles each event as the service does
// (host table, vendor list, activity log, alert router with syslog, mail and scripts off).
// With --pcap-only it only reads the file, for libpcap's own cost on it.
//
// The file is read with pcap_open_offline, which the run-time loaded capture library does not
// offer, so this tool alone links libpcap.

#include <malloc.h>
#include <pcap/pcap.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "alerts/activity_log.h"
#include "alerts/alert_router.h"
#include "alerts/mail_channel.h"
#include "alerts/script_channel.h"
#include "alerts/syslog_channel.h"
#include "frames/frame_dispatcher.h"
#include "frames/tentry.h"
#include "hosts/host_table.h"
#include "hosts/name_lookups.h"
#include "hosts/resolver.h"
#include "hosts/vendor_list.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "platform/system_state.h"
#include "service/arp_handler.h"
#include "service/event_window.h"
#include "service/notice_handler.h"
#include "service/settings.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUsage =
    "usage: pcap-pipeline [--dns] [--conflict] [--lossless] [--queue N] [--log DIR] FILE.pcap\n"
    "       pcap-pipeline --pcap-only FILE.pcap\n"
    "  --dns        look names up with the system resolver (default: no name is ever known)\n"
    "  --conflict   watch address conflicts (options/conflict=1, a window of 60 minutes)\n"
    "  --lossless   the reader waits while the event queue is full instead of losing events\n"
    "  --queue N    the event queue's bound (default: the service's own)\n"
    "  --log DIR    program directory for log.txt, kept afterwards (default: a temporary one)\n"
    "  --pcap-only  only read the file through libpcap\n";

struct Options {
  bool dns = false;
  bool conflict = false;
  bool lossless = false;
  bool pcap_only = false;
  std::uint32_t queue = hw::platform::MainLoop::kMaxQueuedTasks;
  std::optional<fs::path> log_dir;
  std::string file;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--dns") {
      options.dns = true;
    } else if (arg == "--conflict") {
      options.conflict = true;
    } else if (arg == "--lossless") {
      options.lossless = true;
    } else if (arg == "--pcap-only") {
      options.pcap_only = true;
    } else if (arg == "--queue" && i + 1 < argc) {
      const long queue = std::strtol(argv[++i], nullptr, 10);
      if (queue < 2) return std::nullopt;
      options.queue = static_cast<std::uint32_t>(queue);
    } else if (arg == "--log" && i + 1 < argc) {
      options.log_dir = argv[++i];
    } else if (!arg.starts_with("--") && options.file.empty()) {
      options.file = arg;
    } else {
      return std::nullopt;
    }
  }
  if (options.file.empty()) return std::nullopt;
  return options;
}

// An open pcap file; one thread at a time.
class PcapFile {
 public:
  // Throws std::runtime_error with libpcap's text when the file cannot be opened.
  explicit PcapFile(const std::string& file) {
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_ = pcap_open_offline(file.c_str(), error);
    if (pcap_ == nullptr) throw std::runtime_error(error);  // names the file
    if (pcap_datalink(pcap_) != DLT_EN10MB) {
      pcap_close(pcap_);
      throw std::runtime_error(file + ": not an Ethernet capture");
    }
  }
  PcapFile(const PcapFile&) = delete;
  PcapFile& operator=(const PcapFile&) = delete;
  ~PcapFile() { pcap_close(pcap_); }

  // The next frame, clamped to the bytes captured as the capture source does; its bytes live
  // until the next call. None at the end of the file. Throws on a read error.
  std::optional<std::span<const std::uint8_t>> next() {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    switch (pcap_next_ex(pcap_, &header, &data)) {
      case 1:
        return std::span(data, std::min(header->len, header->caplen));
      case PCAP_ERROR_BREAK:
        return std::nullopt;
      default:
        throw std::runtime_error(std::string("pcap_next_ex: ") + pcap_geterr(pcap_));
    }
  }

 private:
  pcap_t* pcap_ = nullptr;
};

std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Bytes the allocator has handed out and not had back: what the program's objects hold now.
std::size_t heap_in_use() {
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;  // small chunks, and the large ones mapped on their own
}

// The resident size now, in KiB, or -1 when /proc cannot tell.
long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double per(std::chrono::nanoseconds total, std::uint64_t count) {
  return count == 0 ? 0.0 : static_cast<double>(total.count()) / static_cast<double>(count);
}

double milliseconds(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

// No name is ever known: lookups cost nothing and leave the process for nowhere.
class NoNames final : public hw::hosts::Resolver {
 public:
  std::optional<hw::hosts::HostEntry> reverse_ipv4(std::string_view) const override {
    return std::nullopt;
  }
};

// In lossless mode, holds the reader back while the main loop's queue may be full, instead of
// letting its post be refused: it counts the events posted and not yet handled, never fewer
// than the queue holds. With one poster the queue's bound is then never reached. A reader that
// found the count at the bound sleeps until the main thread has brought it down to half, so the
// two threads do not wake each other for every event. Otherwise it does nothing, and posts are
// refused as in capture. reserve() on the reader thread; release() on the reader thread for a
// refused post, on the main thread for a handled event.
class QueueRoom {
 public:
  QueueRoom(bool lossless, std::uint32_t bound)
      : lossless_(lossless), bound_(bound), resume_(bound / 2) {}

  // Blocks while the queue may be full, then counts one more event.
  void reserve() {
    if (!lossless_) return;
    if (auto pending = pending_.load(); pending >= bound_) {
      while (pending > resume_) {
        pending_.wait(pending);
        pending = pending_.load();
      }
    }
    pending_.fetch_add(1);
  }
  void release() {
    if (!lossless_) return;
    // The count passes resume_ on its way down, whatever it was when the reader went to sleep.
    if (pending_.fetch_sub(1) - 1 == resume_) pending_.notify_one();
  }

 private:
  const bool lossless_;
  const std::uint32_t bound_;
  const std::uint32_t resume_;
  // 32 bits: the width the kernel's futex waits on, so waiting needs no extra lock.
  std::atomic<std::uint32_t> pending_{0};
};

// The event window as the dispatcher sees it, behind the queue's room. Reader thread.
class PacedPoster final : public hw::frames::EventPoster {
 public:
  // Both must outlive the poster.
  PacedPoster(hw::frames::EventPoster& window, QueueRoom& room) : window_(window), room_(room) {}

  bool post(std::uint32_t message, std::unique_ptr<hw::frames::tentry> record) override {
    return paced([&] { return window_.post(message, std::move(record)); });
  }

  bool post_event(const hw::frames::FrameEvent& event) override {
    return paced([&] { return window_.post_event(event); });
  }

 private:
  // A refused post gives its room back.
  bool paced(const auto& post) {
    room_.reserve();
    if (post()) return true;
    room_.release();
    return false;
  }

  hw::frames::EventPoster& window_;
  QueueRoom& room_;
};

// What the reader thread saw; written by it, read after it has been joined.
struct ReaderResult {
  std::uint64_t frames = 0;
  Clock::time_point first_frame{};
  std::chrono::nanoseconds cpu{};
  std::string error;
};

int run_pcap_only(const Options& options) {
  PcapFile file(options.file);
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  const auto cpu_start = thread_cpu_time();
  std::optional<Clock::time_point> first;
  Clock::time_point last{};
  while (const auto frame = file.next()) {
    if (!first) first = Clock::now();
    ++frames;
    bytes += frame->size();  // touches the header, as any reader of the frame would
  }
  last = Clock::now();
  const auto cpu = thread_cpu_time() - cpu_start;
  const auto elapsed = first ? last - *first : Clock::duration{};
  std::printf(
      "mode: pcap-only\nframes: %llu\nbytes: %llu\nelapsed_ms: %.3f\nns_per_frame: %.1f\n"
      "reader_cpu_ns_per_frame: %.1f\nmax_rss_kib: %ld\n",
      static_cast<unsigned long long>(frames), static_cast<unsigned long long>(bytes),
      milliseconds(elapsed), per(elapsed, frames), per(cpu, frames), max_rss_kib());
  return 0;
}

// The program directory: DIR, kept, or a temporary one removed at the end.
class ProgramDirectory {
 public:
  explicit ProgramDirectory(const std::optional<fs::path>& dir) : keep_(dir.has_value()) {
    if (dir) {
      fs::create_directories(*dir);
      path_ = *dir;
      return;
    }
    std::string name = (fs::temp_directory_path() / "pcap-pipeline-XXXXXX").string();
    if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + name);
    path_ = name;
  }
  ProgramDirectory(const ProgramDirectory&) = delete;
  ProgramDirectory& operator=(const ProgramDirectory&) = delete;
  ~ProgramDirectory() {
    std::error_code ignored;  // a leftover temporary directory is no failure of the run
    if (!keep_) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  bool keep_;
  fs::path path_;
};

int run_pipeline(const Options& options) {
  PcapFile file(options.file);  // fails before anything is set up
  ProgramDirectory dir(options.log_dir);

  hw::service::Settings settings;  // syslog, scripts and mail off
  settings.program_dir = dir.path().string();
  settings.dns = options.dns;
  settings.conflict = options.conflict;
  settings.conflict_window = std::chrono::minutes(60);
  hw::service::SettingsStore settings_store;
  settings_store.publish(settings);

  const hw::alerts::ActivityLog log(dir.path() / "log.txt");
  const auto write_log = [&log](std::string_view line) { log.WriteLogOrDrop(line); };
  hw::hosts::VendorList vendors;
  vendors.LoadVendorPrefixes(write_log);

  const std::unique_ptr<hw::hosts::Resolver> resolver =
      options.dns ? hw::hosts::make_system_resolver() : std::make_unique<NoNames>();
  const std::unique_ptr<hw::platform::Clock> clock = hw::platform::make_system_clock();
  const std::unique_ptr<hw::platform::SystemState> system_state = hw::platform::make_system_state();
  hw::hosts::HostTable table;
  hw::hosts::HostCounters counters;
  hw::alerts::SyslogChannel syslog;
  hw::alerts::ScriptChannel scripts(log);
  hw::alerts::MailChannel mail(log);
  hw::alerts::AlertRouter alerts(log, syslog, scripts, mail);
  // With --dns the lookups run on their workers, as in the service; without, the resolver that
  // knows nothing answers on the main thread at once.
  std::optional<hw::hosts::NameLookups> lookups;
  lookups.emplace(*resolver, write_log,
                  options.dns ? hw::hosts::NameLookups::Options{}
                              : hw::hosts::NameLookups::Options{.workers = 0});
  hw::service::ArpEventHandler arp_handler(
      {.table = table,
       .counters = counters,
       .lookup_vendor = [&vendors](std::string_view mac) { return vendors.LookupVendor(mac); },
       .lookups = *lookups,
       .settings = settings_store,
       .clock = *clock,
       .log = log,
       .alerts = alerts,
       .own_addresses = [&system_state] { return system_state->LocalIpv4Addresses(); }});
  hw::service::NoticeHandler notices(
      {.settings = settings_store, .clock = *clock, .alerts = alerts});

  // Declared before the window so that it outlives every task the window queued.
  const std::unique_ptr<hw::platform::MainLoop> loop = hw::platform::make_main_loop(options.queue);
  QueueRoom room(options.lossless, options.queue);
  hw::service::EventWindow window(
      *loop, [&](std::uint32_t message, std::unique_ptr<hw::frames::tentry> record) {
        switch (message) {
          case hw::frames::WM_ARP_EVENT:
            arp_handler.HandleArpEvent(std::move(record));
            break;
          case hw::frames::WM_HSRP_EVENT:
            notices.HandleHsrpEvent(std::move(record));
            break;
          case hw::frames::WM_STP_EVENT:
            notices.HandleStpEvent(std::move(record));
            break;
          case hw::frames::WM_CDP_EVENT:
            notices.HandleCdpEvent(std::move(record));
            break;
          default:
            break;
        }
        room.release();
      });
  PacedPoster paced(window, room);
  const hw::frames::FrameDispatcher dispatcher(paced, *clock, write_log);

  const std::size_t heap_at_start = heap_in_use();
  ReaderResult reader;
  Clock::time_point last_handled{};
  std::uint64_t end_mark_refusals = 0;
  {
    std::jthread reader_thread([&] {
      const auto cpu_start = thread_cpu_time();
      try {
        while (const auto frame = file.next()) {
          if (reader.frames++ == 0) reader.first_frame = Clock::now();
          // The dispatcher takes 16-bit lengths; no Ethernet frame is longer.
          dispatcher.DispatchFrame(frame->data(), static_cast<std::uint16_t>(std::min<std::size_t>(
                                                      frame->size(), 0xFFFF)));
        }
      } catch (const std::exception& e) {
        reader.error = e.what();
      }
      reader.cpu = thread_cpu_time() - cpu_start;
      // The end mark runs after every event posted before it, since the loop keeps their order.
      // It is no frame event, so it is offered until the queue has room, and its refusals are
      // not counted as lost events.
      while (!loop->post(hw::platform::make_task([&] {
        last_handled = Clock::now();
        loop->quit();
      }))) {
        ++end_mark_refusals;
        std::this_thread::yield();
      }
    });
    const auto cpu_start = thread_cpu_time();
    loop->run();
    const auto main_cpu = thread_cpu_time() - cpu_start;
    reader_thread.join();
    // Lookups still under way end before the handler they report to.
    lookups.reset();

    if (!reader.error.empty()) {
      std::fprintf(stderr, "pcap-pipeline: %s\n", reader.error.c_str());
      return 1;
    }
    const std::uint64_t refused =
        loop->refused_posts() + window.refused_posts() - end_mark_refusals;
    const std::uint64_t stations = table.lock().size();
    const auto elapsed =
        reader.frames == 0 ? std::chrono::nanoseconds{} : last_handled - reader.first_frame;
    std::printf(
        "mode: pipeline%s%s%s\nframes: %llu\narp_events: %llu\nrefused: %llu\nstations: %llu\n"
        "elapsed_ms: %.3f\nns_per_frame: %.1f\nmain_cpu_ms: %.3f\nmain_cpu_ns_per_frame: %.1f\n"
        "main_cpu_ns_per_station: %.1f\nreader_cpu_ns_per_frame: %.1f\nmax_rss_kib: %ld\n"
        "rss_kib: %ld\nheap_bytes_per_station: %.1f\n",
        options.lossless ? " lossless" : "", options.dns ? " dns" : "",
        options.conflict ? " conflict" : "", static_cast<unsigned long long>(reader.frames),
        static_cast<unsigned long long>(counters.ArpEventCount.load()),
        static_cast<unsigned long long>(refused), static_cast<unsigned long long>(stations),
        milliseconds(elapsed), per(elapsed, reader.frames), milliseconds(main_cpu),
        per(main_cpu, reader.frames), per(main_cpu, stations), per(reader.cpu, reader.frames),
        max_rss_kib(), rss_kib(),
        stations == 0
            ? 0.0
            : static_cast<double>(heap_in_use() - heap_at_start) / static_cast<double>(stations));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse_options(argc, argv);
  if (!options) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  try {
    return options->pcap_only ? run_pcap_only(*options) : run_pipeline(*options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pcap-pipeline: %s\n", e.what());
    return 1;
  }
}
