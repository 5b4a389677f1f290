// The real packet-driver adapter under load, beside libpcap; a measurement, not a test.
//
// In a network namespace of its own, frame-inject sends --count 60-byte ARP requests as fast as
// it can out of one end of a veth pair; on the other end the adapter (promiscuous filter, each
// frame copied out and given back at once, as the driver does with a reader keeping up) and
// tcpdump (libpcap, writing to /dev/null) capture in the same run. Reported per run:
//   injected, inject_fps      what frame-inject sent and its rate
//   adapter_frames, adapter_fps, adapter_lost
//                             frames indicated, their rate from the first to the last
//                             indication, and injected minus indicated
//   pcap_captured, pcap_dropped   tcpdump's own "captured" and "dropped by kernel" counts
// Needs root (namespace, raw sockets) and tcpdump. Example, from the repository:
//   cmake --build build/release-tests --target driver_socket_load_bench frame-inject
//   build/release-tests/bench/driver_socket_load_bench --benchmark_repetitions=3

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/packet_socket_adapter.h"
#include "driver/protocol.h"

extern char** environ;

namespace hw::driver {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kCapture = "hwload0";
constexpr const char* kPeer = "hwload1";
constexpr std::int64_t kFrames = 1'000'000;

// Copies each frame out and lets it go, stamping the first and the last.
class CountingBinding final : public ProtocolBinding {
 public:
  void OpenAdapterComplete(NDIS_STATUS) override {}
  void CloseAdapterComplete(NDIS_STATUS) override {}
  void RequestComplete(NDIS_STATUS, std::uint32_t) override {}
  void SendComplete(std::uint64_t, NDIS_STATUS) override {}
  void TransferDataComplete(std::uint64_t, NDIS_STATUS, std::uint32_t) override {}
  void ReceivePacket(std::unique_ptr<ReceivedPacket> packet) override {
    const auto now = Clock::now().time_since_epoch().count();
    std::array<std::uint8_t, 2048> copy{};
    benchmark::DoNotOptimize(packet->copy_to(copy));
    if (count_.fetch_add(1, std::memory_order_relaxed) == 0) first_.store(now);
    last_.store(now);
  }
  NDIS_STATUS Receive(std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                      std::uint32_t) override {
    return NDIS_STATUS_FAILURE;
  }
  void ReceiveComplete() override {}

  std::int64_t count() const { return count_.load(); }
  double seconds() const { return Clock::duration(last_.load() - first_.load()) / 1.0s; }

 private:
  std::atomic<std::int64_t> count_{0};
  std::atomic<Clock::rep> first_{0};
  std::atomic<Clock::rep> last_{0};
};

pid_t spawn(const std::vector<std::string>& arguments, const std::string& stderr_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

double number_before(const std::string& text, const std::string& words) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex("([0-9.]+) " + words))) return -1;
  return std::stod(match[1]);
}

template <typename Condition>
bool wait_for(Condition condition, std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  while (!condition()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void BM_AdapterBesideLibpcap(benchmark::State& state) {
  const std::string dir = "/tmp/hw_driver_load." + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  for (auto _ : state) {
    CountingBinding binding;
    std::unique_ptr<Adapter> adapter;
    const auto layer = make_packet_socket_layer();
    if (layer->OpenAdapter(std::string("\\Device\\") + kCapture, binding, adapter) !=
        NDIS_STATUS_SUCCESS) {
      state.SkipWithError("cannot open the adapter");
      break;
    }
    std::array<std::uint8_t, 4> filter{};
    wire::put32(filter.data(), NDIS_PACKET_TYPE_PROMISCUOUS);
    std::uint32_t bytes = 0;
    adapter->Request(RequestType::kSet, OID_GEN_CURRENT_PACKET_FILTER, filter, bytes);

    const pid_t tcpdump =
        spawn({"tcpdump", "-n", "-i", kCapture, "-w", "/dev/null"}, dir + "/tcpdump.err");
    if (tcpdump < 0 || !wait_for(
                           [&] {
                             return read_file(dir + "/tcpdump.err").find("listening on") !=
                                    std::string::npos;
                           },
                           10s)) {
      state.SkipWithError("tcpdump did not start");
      break;
    }
    const pid_t inject = spawn({HW_FRAME_INJECT, "--interface", kPeer, "--count",
                                std::to_string(kFrames), "--arp", "request"},
                               dir + "/inject.err");
    int status = 0;
    waitpid(inject, &status, 0);
    // Until nothing more comes for half a second: what is not there then was lost.
    std::int64_t seen = -1;
    while (binding.count() != seen) {
      seen = binding.count();
      std::this_thread::sleep_for(500ms);
    }
    kill(tcpdump, SIGINT);
    waitpid(tcpdump, &status, 0);
    adapter->Close();

    const std::string injected = read_file(dir + "/inject.err");
    const std::string pcap = read_file(dir + "/tcpdump.err");
    const double sent = number_before(injected, "frames in");
    const double sent_seconds = number_before(injected, "s \\(");
    state.SetIterationTime(binding.seconds());
    state.counters["injected"] = sent;
    state.counters["inject_fps"] = sent_seconds > 0 ? sent / sent_seconds : 0;
    state.counters["adapter_frames"] = static_cast<double>(binding.count());
    state.counters["adapter_fps"] = binding.count() / binding.seconds();
    state.counters["adapter_lost"] = sent - static_cast<double>(binding.count());
    state.counters["pcap_captured"] = number_before(pcap, "packets captured");
    state.counters["pcap_dropped"] = number_before(pcap, "packets dropped by kernel");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AdapterBesideLibpcap)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A namespace of the program's own with the veth pair, entered before any thread starts.
bool enter_test_lan() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  const std::string link = std::string("ip link add ") + kCapture + " type veth peer name " + kPeer;
  const std::string up = std::string("ip link set ") + kCapture + " up && ip link set " + kPeer +
                         " up && sysctl -qw net.ipv6.conf.all.disable_ipv6=1";
  return std::system(link.c_str()) == 0 && std::system(up.c_str()) == 0 &&
         wait_for(
             [] {
               const std::string carrier =
                   std::string("ip -o link show ") + kCapture + " | grep -q LOWER_UP";
               return std::system(carrier.c_str()) == 0;
             },
             5s);
}

}  // namespace
}  // namespace hw::driver

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!hw::driver::enter_test_lan()) {
    std::fprintf(stderr, "needs root: cannot make a network namespace with a veth pair\n");
    return 77;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
