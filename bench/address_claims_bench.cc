// What a claim costs the conflict watch, and what a sweep leaves behind: one station claiming a
// new address each time (a sweep of a /8), with the watch filling and then full; a station
// refreshing an address already watched; and the conflicts page's copy of a full watch.
// Counter "watched": the addresses held at the end of a sweep.

#include <benchmark/benchmark.h>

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

// A sweep of state.range(0) addresses a millisecond apart, all within the window, by one
// station (MAC as the table writes it), on a new watch each iteration.
void BM_Sweep(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::vector<std::string> texts = sweep_texts(count);
  std::size_t watched = 0;
  for (auto _ : state) {
    AddressClaims claims;
    for (std::size_t i = 0; i < count; ++i) {
      benchmark::DoNotOptimize(
          claims.claim(texts[i], "02AB00-00CD01", kStart + std::chrono::milliseconds(i), 60min));
    }
    watched = claims.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
  state.counters["watched"] = static_cast<double>(watched);
}
BENCHMARK(BM_Sweep)->Arg(65'536)->Arg(300'000)->Unit(benchmark::kMillisecond);

// A station refreshing an address already watched, in a full watch.
void BM_KnownClaim(benchmark::State& state) {
  const std::vector<std::string> texts = sweep_texts(AddressClaims::kMaxWatched);
  AddressClaims claims;
  auto at = kStart;
  for (const std::string& text : texts) claims.claim(text, "02AB00-00CD01", at, 60min);
  std::size_t i = 0;
  for (auto _ : state) {
    at += 1us;
    benchmark::DoNotOptimize(claims.claim(texts[i], "02AB00-00CD01", at, 60min));
    if (++i == texts.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_KnownClaim);

// The conflicts page's copy (1000 rows) of a full watch in which every address is in conflict.
void BM_RecentConflicts(benchmark::State& state) {
  const std::vector<std::string> texts = sweep_texts(AddressClaims::kMaxWatched);
  AddressClaims claims;
  for (const std::string& text : texts) claims.claim(text, "02AB00-00CD01", kStart, 60min);
  for (const std::string& text : texts) claims.claim(text, "02AB00-00CD02", kStart + 1s, 60min);
  for (auto _ : state) {
    benchmark::DoNotOptimize(claims.recent_conflicts(kStart + 2s, 60min, 1000));
  }
}
BENCHMARK(BM_RecentConflicts)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
