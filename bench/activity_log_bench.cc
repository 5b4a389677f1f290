// Lines per second into the activity log, as a storm of new stations writes them: one
// writer, and four writers sharing the log.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "alerts/activity_log.h"

namespace {

// A line of the length the sighting lines have.
constexpr std::string_view kText =
    "new station 192.168.100.200 00:11:22:33:44:55 (Example Networks Incorporated)";

std::filesystem::path bench_file() {
  const auto dir = std::filesystem::temp_directory_path() / "hw-bench-log";
  std::filesystem::create_directories(dir);
  return dir / "log.txt";
}

const hw::alerts::ActivityLog& shared_log() {
  static const hw::alerts::ActivityLog log(bench_file());
  return log;
}

// Starts each run on an empty file so the figures do not depend on the file's size.
void empty_file(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  std::error_code ec;
  std::filesystem::resize_file(bench_file(), 0, ec);
}

void BM_WriteLog(benchmark::State& state) {
  const auto& log = shared_log();
  empty_file(state);
  for (auto _ : state) log.WriteLog(kText);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteLog)->Threads(1)->Threads(4)->UseRealTime();

// The caller's side of a queued line; the writer thread writes on the other core.
void BM_WriteLogSoon(benchmark::State& state) {
  const auto& log = shared_log();
  empty_file(state);
  for (auto _ : state) log.WriteLogSoon(kText);
  state.SetItemsProcessed(state.iterations());
  log.Flush();
}
BENCHMARK(BM_WriteLogSoon)->Threads(1)->Threads(4)->UseRealTime();

// A burst of 1000 queued lines and the write of all of them, on one thread.
void BM_WriteLogSoonBurstAndFlush(benchmark::State& state) {
  const auto& log = shared_log();
  empty_file(state);
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) log.WriteLogSoon(kText);
    log.Flush();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_WriteLogSoonBurstAndFlush)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
