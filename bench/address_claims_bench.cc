// What a claim costs the conflict watch, and what a sweep leaves behind: one station claiming a
// new address each time (a sweep of a /8), which keeps to its quota by dropping its own oldest
// claim; many stations sweeping at once, which fill the watch and are then refused; a station
// refreshing an address already watched, in a full watch; and the conflicts page's copy of a
// full watch. Counters "watched": the addresses held at the end; "heap_mib": the heap a full
// watch takes (every address in conflict, for the last).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hosts/address_claims.h"

namespace {

using hw::hosts::AddressClaims;
using namespace std::chrono_literals;

const AddressClaims::TimePoint kStart = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16};

std::string swept(std::size_t i) {
  const std::size_t n = i + 1;
  char text[16];
  std::snprintf(text, sizeof text, "10.%zu.%zu.%zu", n >> 16 & 0xFF, n >> 8 & 0xFF, n & 0xFF);
  return text;
}

std::vector<std::string> sweep_texts(std::size_t count) {
  std::vector<std::string> texts;
  texts.reserve(count);
  for (std::size_t i = 0; i < count; ++i) texts.push_back(swept(i));
  return texts;
}

// MAC text of station i, as the table writes it.
std::string station(std::size_t i) {
  char text[24];
  std::snprintf(text, sizeof text, "02AB00-%06zX", i & 0xFFFFFF);
  return text;
}

double heap_mib() { return static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0); }

// A watch in which stations at their quota hold every address: each address claimed by
// station i / kPerStation, then, when conflicted, by another as many stations.
void fill(AddressClaims& claims, const std::vector<std::string>& texts, bool conflicted) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    claims.claim(texts[i], station(i / AddressClaims::kPerStation), kStart, 60min);
  }
  if (!conflicted) return;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    claims.claim(texts[i], station(1'000'000 + i / AddressClaims::kPerStation), kStart + 1s, 60min);
  }
}

// A sweep of state.range(0) addresses a millisecond apart, all within the window, by one
// station, on a new watch each iteration.
void BM_Sweep(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::vector<std::string> texts = sweep_texts(count);
  std::size_t watched = 0;
  for (auto _ : state) {
    AddressClaims claims;
    for (std::size_t i = 0; i < count; ++i) {
      benchmark::DoNotOptimize(
          claims.claim(texts[i], "02AB00-00CD01", kStart + std::chrono::milliseconds(i), 60min));
      benchmark::DoNotOptimize(claims.take_sweep());
    }
    watched = claims.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
  state.counters["watched"] = static_cast<double>(watched);
}
BENCHMARK(BM_Sweep)->Arg(65'536)->Arg(300'000)->Unit(benchmark::kMillisecond);

// state.range(0) addresses swept by stations in turn, 300 each (past the quota): the watch
// fills once 256 stations hold their quota, and the rest are refused.
void BM_StationsSweeping(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::vector<std::string> texts = sweep_texts(count);
  std::vector<std::string> macs;
  for (std::size_t i = 0; i < count / 300 + 1; ++i) macs.push_back(station(i));
  std::size_t watched = 0;
  for (auto _ : state) {
    AddressClaims claims;
    for (std::size_t i = 0; i < count; ++i) {
      benchmark::DoNotOptimize(
          claims.claim(texts[i], macs[i / 300], kStart + std::chrono::milliseconds(i), 60min));
    }
    watched = claims.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
  state.counters["watched"] = static_cast<double>(watched);
}
BENCHMARK(BM_StationsSweeping)->Arg(300'000)->Unit(benchmark::kMillisecond);

// A station refreshing an address already watched, in a full watch.
void BM_KnownClaim(benchmark::State& state) {
  const std::vector<std::string> texts = sweep_texts(AddressClaims::kMaxWatched);
  const double before = heap_mib();
  AddressClaims claims;
  fill(claims, texts, /*conflicted=*/false);
  state.counters["heap_mib"] = heap_mib() - before;
  auto at = kStart;
  std::size_t i = 0;
  for (auto _ : state) {
    at += 1us;
    benchmark::DoNotOptimize(
        claims.claim(texts[i], station(i / AddressClaims::kPerStation), at, 60min));
    if (++i == texts.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["watched"] = static_cast<double>(claims.size());
}
BENCHMARK(BM_KnownClaim);

// The conflicts page's copy (1000 rows) of a full watch in which every address is in conflict.
void BM_RecentConflicts(benchmark::State& state) {
  const std::vector<std::string> texts = sweep_texts(AddressClaims::kMaxWatched);
  const double before = heap_mib();
  AddressClaims claims;
  fill(claims, texts, /*conflicted=*/true);
  state.counters["heap_mib"] = heap_mib() - before;
  for (auto _ : state) {
    benchmark::DoNotOptimize(claims.recent_conflicts(kStart + 2s, 60min, 1000));
  }
}
BENCHMARK(BM_RecentConflicts)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
