// How long the raiser of an alert waits for StartMail and StartNewHostScript while the SMTP
// server never answers and the script takes seconds: the work runs on worker threads, so the
// raiser's cost is that of queueing one.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "alerts/activity_log.h"
#include "alerts/mail_channel.h"
#include "alerts/script_channel.h"

namespace {

// A TCP listener that never accepts: connections complete in the kernel's backlog and then
// wait for a greeting that never comes.
class SilentServer {
 public:
  SilentServer() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 4096);
    socklen_t size = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() { close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// Times one start by hand, then lets its worker get its thread or process going before the
// next one, so the figure is the raiser's own wait and not two cores busy starting shells.
// (Pausing the benchmark's timers instead would read the process CPU clock, whose cost grows
// with the number of threads these jobs leave waiting.)
template <typename Start>
void time_start(benchmark::State& state, Start start) {
  const auto begin = std::chrono::steady_clock::now();
  start();
  const auto end = std::chrono::steady_clock::now();
  state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::filesystem::path bench_dir() {
  const auto dir = std::filesystem::temp_directory_path() / "hw-bench-alerts";
  std::filesystem::create_directories(dir);
  return dir;
}

void BM_StartMailWithSilentServer(benchmark::State& state) {
  SilentServer server;
  hw::alerts::MailChannel channel(hw::alerts::ActivityLog(bench_dir() / "log.txt"), server.port());
  const hw::alerts::MailRoute route{
      .server = "127.0.0.1", .from = "a@x", .to = "b@y", .host_name = "bench"};
  for (auto _ : state) {
    time_start(state, [&] { channel.StartMail(route, {.Subject = "subject", .Body = "body"}); });
  }
}
// The first iterations take the sessions, which wait on the silent server; the rest queue
// behind them (200 stay below the queue's bound).
BENCHMARK(BM_StartMailWithSilentServer)
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

void BM_StartNewHostScriptWithSlowScript(benchmark::State& state) {
  const auto dir = bench_dir();
  std::ofstream(dir / "new.cmd") << "sleep 2\n";
  hw::alerts::ScriptChannel channel(hw::alerts::ActivityLog(dir / "log.txt"));
  const hw::frames::tentry entry{.IP = "10.0.0.1",
                                 .MAC = "00005E-005301",
                                 .Vendor = "Vendor",
                                 .LastSeen = "12/16/26 07:18:35",
                                 .HostName = "host"};
  for (auto _ : state) time_start(state, [&] { channel.StartNewHostScript(dir.string(), entry); });
}
// Each iteration queues a script that sleeps for two seconds; the first few run at once.
BENCHMARK(BM_StartNewHostScriptWithSlowScript)
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
