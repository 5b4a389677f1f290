#include "capture/pcap_library.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace hw::capture {
namespace {

// Every entry point we look up, in lookup order. The first nineteen are the set the capture
// has always bound; pcap_breakloop wakes a reader blocked on an idle Linux link (where the read
// time-out never fires) and pcap_freecode releases a compiled filter. pcap_create and the five
// after it open with a buffer of our size; pcap_stats tells what the capture lost.
enum class Entry : std::size_t {
  kLibVersion,
  kFindAllDevs,
  kFindAllDevsEx,
  kFreeAllDevs,
  kOpenLive,
  kOpen,
  kClose,
  kLoop,
  kNextEx,
  kLookupNet,
  kCompile,
  kSetFilter,
  kGetErr,
  kDumpOpen,
  kDump,
  kDumpClose,
  kSendPacket,
  kSetMode,
  kSetBuff,
  kBreakLoop,
  kFreeCode,
  kCreate,
  kSetSnapLen,
  kSetPromisc,
  kSetTimeout,
  kSetBufferSize,
  kActivate,
  kStatusToStr,
  kStats,
  kOpenDead,
  kCount,
};

constexpr std::size_t kEntryCount = static_cast<std::size_t>(Entry::kCount);

constexpr std::array<const char*, kEntryCount> kEntryNames = {
    "pcap_lib_version",    "pcap_findalldevs",
    "pcap_findalldevs_ex", "pcap_freealldevs",
    "pcap_open_live",      "pcap_open",
    "pcap_close",          "pcap_loop",
    "pcap_next_ex",        "pcap_lookupnet",
    "pcap_compile",        "pcap_setfilter",
    "pcap_geterr",         "pcap_dump_open",
    "pcap_dump",           "pcap_dump_close",
    "pcap_sendpacket",     "pcap_setmode",
    "pcap_setbuff",        "pcap_breakloop",
    "pcap_freecode",       "pcap_create",
    "pcap_set_snaplen",    "pcap_set_promisc",
    "pcap_set_timeout",    "pcap_set_buffer_size",
    "pcap_activate",       "pcap_statustostr",
    "pcap_stats",          "pcap_open_dead",
};

// The open path that sizes the buffer; used only when the library has every one of them.
constexpr Entry kCreateFamily[] = {Entry::kCreate,     Entry::kSetSnapLen,    Entry::kSetPromisc,
                                   Entry::kSetTimeout, Entry::kSetBufferSize, Entry::kActivate,
                                   Entry::kStatusToStr};

// What the capture calls, in lookup order; pcap_open and pcap_open_live are checked together.
constexpr Entry kNeeded[] = {Entry::kLibVersion, Entry::kFindAllDevs, Entry::kFreeAllDevs,
                             Entry::kOpenLive,   Entry::kClose,       Entry::kNextEx,
                             Entry::kCompile,    Entry::kSetFilter,   Entry::kGetErr};

using LibVersionFn = const char* (*)();
using FindAllDevsFn = int (*)(pcap_if_t**, char*);
using FreeAllDevsFn = void (*)(pcap_if_t*);
using OpenLiveFn = pcap_t* (*)(const char*, int, int, int, char*);
using OpenFn = pcap_t* (*)(const char*, int, int, int, pcap_rmtauth*, char*);
using CloseFn = void (*)(pcap_t*);
using NextExFn = int (*)(pcap_t*, pcap_pkthdr**, const u_char**);
using CompileFn = int (*)(pcap_t*, bpf_program*, const char*, int, bpf_u_int32);
using SetFilterFn = int (*)(pcap_t*, bpf_program*);
using GetErrFn = char* (*)(pcap_t*);
using BreakLoopFn = void (*)(pcap_t*);
using FreeCodeFn = void (*)(bpf_program*);
using CreateFn = pcap_t* (*)(const char*, char*);
using SetIntFn = int (*)(pcap_t*, int);  // pcap_set_snaplen, _promisc, _timeout, _buffer_size
using ActivateFn = int (*)(pcap_t*);
using StatusToStrFn = const char* (*)(int);
using StatsFn = int (*)(pcap_t*, pcap_stat*);
using OpenDeadFn = pcap_t* (*)(int, int);

template <typename Fn>
Fn entry(const std::vector<void*>& entries, Entry which) {
  // dlsym hands out function addresses as void*; POSIX guarantees the round trip.
  return reinterpret_cast<Fn>(entries[static_cast<std::size_t>(which)]);
}

pcap_t* as_pcap(void* pcap) { return static_cast<pcap_t*>(pcap); }

// pcap_open_live's own steps, with the buffer size set before activation, and its failure
// texts, cut to pcap's buffer size as it cuts them: the device, then pcap's text for a plain
// failure, the status's text with pcap's in parentheses where that names the cause, or the
// status's text alone. A warning from pcap_activate (promiscuous mode or the time stamp type
// not supported) still opens the handle, as it does there.
pcap_t* create_and_activate(const std::vector<void*>& entries, const std::string& source,
                            int snap_len, int promiscuous, int time_out_ms, std::string& error) {
  char error_text[PCAP_ERRBUF_SIZE] = {};
  pcap_t* pcap = entry<CreateFn>(entries, Entry::kCreate)(source.c_str(), error_text);
  if (pcap == nullptr) {
    error_text[PCAP_ERRBUF_SIZE - 1] = '\0';
    error = error_text;
    return nullptr;
  }
  // The setters fail only on a handle already activated; their status is reported all the same.
  int status = entry<SetIntFn>(entries, Entry::kSetSnapLen)(pcap, snap_len);
  if (status >= 0) status = entry<SetIntFn>(entries, Entry::kSetPromisc)(pcap, promiscuous);
  if (status >= 0) status = entry<SetIntFn>(entries, Entry::kSetTimeout)(pcap, time_out_ms);
  if (status >= 0) {
    status = entry<SetIntFn>(entries, Entry::kSetBufferSize)(pcap, kCaptureBufferBytes);
  }
  if (status >= 0) status = entry<ActivateFn>(entries, Entry::kActivate)(pcap);
  if (status >= 0) return pcap;

  const std::string pcap_text = entry<GetErrFn>(entries, Entry::kGetErr)(pcap);
  const char* status_text = entry<StatusToStrFn>(entries, Entry::kStatusToStr)(status);
  error = source + ": ";
  if (status == PCAP_ERROR) {
    error += pcap_text;
  } else if (status == PCAP_ERROR_NO_SUCH_DEVICE || status == PCAP_ERROR_PERM_DENIED ||
             status == PCAP_ERROR_PROMISC_PERM_DENIED) {
    error += std::string(status_text) + " (" + pcap_text + ")";
  } else {
    error += status_text;
  }
  error.resize(std::min<std::size_t>(error.size(), PCAP_ERRBUF_SIZE - 1));
  entry<CloseFn>(entries, Entry::kClose)(pcap);
  return nullptr;
}

std::uint32_t filter_netmask(const pcap_if_t& device) {
  // Linux lists a link-layer (AF_PACKET) entry first and IPv6 entries may precede IPv4 ones;
  // the netmask only serves "ip broadcast", so the first IPv4 netmask is the one that counts.
  // The filter compiler compares it with words it loads in host order.
  for (const pcap_addr* a = device.addresses; a != nullptr; a = a->next) {
    if (a->netmask != nullptr && a->netmask->sa_family == AF_INET) {
      sockaddr_in mask{};
      std::memcpy(&mask, a->netmask, sizeof mask);
      return ntohl(mask.sin_addr.s_addr);
    }
  }
  return PCAP_NETMASK_UNKNOWN;
}

}  // namespace

PcapHandle::PcapHandle(PcapHandle&& other) noexcept
    : library_(std::exchange(other.library_, nullptr)),
      pcap_(std::exchange(other.pcap_, nullptr)) {}

PcapHandle& PcapHandle::operator=(PcapHandle&& other) noexcept {
  if (this != &other) {
    close();
    library_ = std::exchange(other.library_, nullptr);
    pcap_ = std::exchange(other.pcap_, nullptr);
  }
  return *this;
}

PcapHandle::~PcapHandle() { close(); }

bool PcapHandle::set_filter(const std::string& filter, std::uint32_t netmask) {
  const auto& entries = library_->entries_;
  bpf_program program{};
  if (entry<CompileFn>(entries, Entry::kCompile)(as_pcap(pcap_), &program, filter.c_str(),
                                                 /*optimize=*/1, netmask) != 0) {
    return false;
  }
  // pcap keeps its own copy of an installed program.
  const bool installed =
      entry<SetFilterFn>(entries, Entry::kSetFilter)(as_pcap(pcap_), &program) == 0;
  if (const auto free_code = entry<FreeCodeFn>(entries, Entry::kFreeCode)) free_code(&program);
  return installed;
}

int PcapHandle::next(PCAP_PKTHDR& header, const std::uint8_t*& data) {
  pcap_pkthdr* h = nullptr;
  const u_char* d = nullptr;
  const int result = entry<NextExFn>(library_->entries_, Entry::kNextEx)(as_pcap(pcap_), &h, &d);
  if (result == 1) {
    header = {h->ts.tv_sec, h->ts.tv_usec, h->caplen, h->len};
    data = d;
  }
  return result;
}

void PcapHandle::break_loop() {
  if (const auto break_loop = entry<BreakLoopFn>(library_->entries_, Entry::kBreakLoop)) {
    break_loop(as_pcap(pcap_));
  }
}

std::string PcapHandle::error() const {
  return entry<GetErrFn>(library_->entries_, Entry::kGetErr)(as_pcap(pcap_));
}

std::optional<PcapStatistics> PcapHandle::statistics() {
  const auto stats = entry<StatsFn>(library_->entries_, Entry::kStats);
  pcap_stat counts{};
  if (stats == nullptr || stats(as_pcap(pcap_), &counts) != 0) return std::nullopt;
  return PcapStatistics{counts.ps_recv, counts.ps_drop, counts.ps_ifdrop};
}

void PcapHandle::close() {
  if (pcap_ == nullptr) return;
  entry<CloseFn>(library_->entries_, Entry::kClose)(as_pcap(std::exchange(pcap_, nullptr)));
}

PcapLibrary::PcapLibrary(std::string file_name, void* handle)
    : file_name_(std::move(file_name)), handle_(handle), entries_(kEntryCount) {
  for (std::size_t i = 0; i < kEntryCount; ++i) entries_[i] = dlsym(handle_, kEntryNames[i]);
}

const PcapLibrary& PcapLibrary::bind(std::span<const std::string_view> names) {
  // One load per candidate list for the whole process; entries live until exit, because a
  // capture handle may outlive whoever asked first.
  static std::mutex mutex;
  static std::map<std::vector<std::string>, std::unique_ptr<PcapLibrary>> bound;

  std::vector<std::string> key(names.begin(), names.end());
  std::scoped_lock lock(mutex);
  if (const auto found = bound.find(key); found != bound.end()) return *found->second;
  for (const std::string& name : key) {
    if (void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      auto library = std::unique_ptr<PcapLibrary>(new PcapLibrary(name, handle));
      return *bound.emplace(std::move(key), std::move(library)).first->second;
    }
  }
  throw PcapLoadError("loadlibrary('" + (key.empty() ? std::string() : key.front()) + "') failed");
}

std::optional<std::string_view> PcapLibrary::missing_entry() const {
  for (const Entry needed : kNeeded) {
    const auto i = static_cast<std::size_t>(needed);
    if (needed == Entry::kOpenLive && entries_[static_cast<std::size_t>(Entry::kOpen)] != nullptr) {
      continue;
    }
    if (entries_[i] == nullptr) return kEntryNames[i];
  }
  return std::nullopt;
}

std::string PcapLibrary::lib_version() const {
  const char* text = entry<LibVersionFn>(entries_, Entry::kLibVersion)();
  return text != nullptr ? text : "";
}

PcapDeviceList PcapLibrary::find_all_devices() const {
  char error[PCAP_ERRBUF_SIZE] = {};
  pcap_if_t* all = nullptr;
  if (entry<FindAllDevsFn>(entries_, Entry::kFindAllDevs)(&all, error) != 0) {
    error[PCAP_ERRBUF_SIZE - 1] = '\0';
    return {std::nullopt, error};
  }
  std::vector<PcapDevice> devices;
  for (const pcap_if_t* d = all; d != nullptr; d = d->next) {
    devices.push_back(
        {d->name, d->description != nullptr ? d->description : "", filter_netmask(*d)});
  }
  entry<FreeAllDevsFn>(entries_, Entry::kFreeAllDevs)(all);
  return {std::move(devices), ""};
}

std::optional<std::vector<driver::BpfInstruction>> PcapLibrary::compile(const std::string& filter,
                                                                        int snap_len,
                                                                        std::string& error) const {
  const auto open_dead = entry<OpenDeadFn>(entries_, Entry::kOpenDead);
  const auto compile_fn = entry<CompileFn>(entries_, Entry::kCompile);
  const auto close = entry<CloseFn>(entries_, Entry::kClose);
  const auto get_error = entry<GetErrFn>(entries_, Entry::kGetErr);
  if (open_dead == nullptr || compile_fn == nullptr || close == nullptr || get_error == nullptr) {
    error = "the capture library has no filter compiler";
    return std::nullopt;
  }
  pcap_t* pcap = open_dead(DLT_EN10MB, snap_len);
  if (pcap == nullptr) {
    error = "pcap_open_dead failed";
    return std::nullopt;
  }
  bpf_program program{};
  std::optional<std::vector<driver::BpfInstruction>> code;
  if (compile_fn(pcap, &program, filter.c_str(), /*optimize=*/1, PCAP_NETMASK_UNKNOWN) != 0) {
    error = get_error(pcap);
  } else {
    code.emplace();
    for (u_int i = 0; i < program.bf_len; ++i) {
      const bpf_insn& insn = program.bf_insns[i];
      code->push_back({.code = insn.code, .jt = insn.jt, .jf = insn.jf, .k = insn.k});
    }
    if (const auto free_code = entry<FreeCodeFn>(entries_, Entry::kFreeCode)) free_code(&program);
  }
  close(pcap);
  return code;
}

PcapHandle PcapLibrary::open(const std::string& source, int snap_len, int flags,
                             std::chrono::milliseconds read_time_out, std::string& error) const {
  const int time_out_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
      read_time_out.count(), 0, std::numeric_limits<int>::max()));
  const int promiscuous = flags & 1;
  const bool can_size_buffer =
      std::all_of(std::begin(kCreateFamily), std::end(kCreateFamily),
                  [&](Entry e) { return entries_[static_cast<std::size_t>(e)] != nullptr; });
  if (can_size_buffer) {
    pcap_t* pcap = create_and_activate(entries_, source, snap_len, promiscuous, time_out_ms, error);
    return pcap != nullptr ? PcapHandle(*this, pcap) : PcapHandle();
  }
  char error_text[PCAP_ERRBUF_SIZE] = {};
  pcap_t* pcap = nullptr;
  if (const auto open_fn = entry<OpenFn>(entries_, Entry::kOpen)) {
    pcap = open_fn(source.c_str(), snap_len, flags, time_out_ms, nullptr, error_text);
  } else {
    pcap = entry<OpenLiveFn>(entries_, Entry::kOpenLive)(source.c_str(), snap_len, promiscuous,
                                                         time_out_ms, error_text);
  }
  if (pcap == nullptr) {
    error_text[PCAP_ERRBUF_SIZE - 1] = '\0';
    error = error_text;
    return {};
  }
  return PcapHandle(*this, pcap);
}

}  // namespace hw::capture
