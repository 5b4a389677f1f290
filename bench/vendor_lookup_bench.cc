// LookupVendor on the embedded vendor list, for a prefix at its end (the last line), one it does
// not hold and one at its start; and LoadVendorPrefixes itself (inflate, split, index). The
// walk over the entries that the index replaces runs beside it as the reference.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "hosts/vendor_list.h"

namespace {

using hw::hosts::VendorList;
using hw::hosts::VendorPrefixes;

constexpr std::string_view kAtEnd = "0A0027-000001";  // the list's last line
constexpr std::string_view kUnknown = "FFFFFF-000001";
constexpr std::string_view kAtStart = "000000-000001";  // its first line after the comments

const VendorList& loaded_list() {
  static const VendorList list = [] {
    VendorList l;
    l.LoadVendorPrefixes([](std::string_view) {});
    return l;
  }();
  return list;
}

void BM_LookupVendor(benchmark::State& state, std::string_view mac) {
  const VendorList& list = loaded_list();
  for (auto _ : state) {
    benchmark::DoNotOptimize(list.LookupVendor(mac));
  }
}
BENCHMARK_CAPTURE(BM_LookupVendor, at_end, kAtEnd);
BENCHMARK_CAPTURE(BM_LookupVendor, unknown, kUnknown);
BENCHMARK_CAPTURE(BM_LookupVendor, at_start, kAtStart);

// The walk from entry 0 to the first match or the first empty entry.
std::string scan(const VendorPrefixes& entries, std::string_view mac) {
  for (const std::string& entry : entries) {
    if (entry.empty()) break;
    if (entry.size() >= 6 && std::string_view(entry).substr(0, 6) == mac.substr(0, 6)) {
      return entry.substr(std::min<std::size_t>(7, entry.size()));
    }
  }
  return " ";
}

void BM_ScanReference(benchmark::State& state, std::string_view mac) {
  const VendorPrefixes& entries = loaded_list().entries();
  for (auto _ : state) {
    benchmark::DoNotOptimize(scan(entries, mac));
  }
}
BENCHMARK_CAPTURE(BM_ScanReference, at_end, kAtEnd);
BENCHMARK_CAPTURE(BM_ScanReference, unknown, kUnknown);
BENCHMARK_CAPTURE(BM_ScanReference, at_start, kAtStart);

void BM_LoadVendorPrefixes(benchmark::State& state) {
  for (auto _ : state) {
    VendorList list;
    list.LoadVendorPrefixes([](std::string_view) {});
    benchmark::DoNotOptimize(list.entries().data());
  }
}
BENCHMARK(BM_LoadVendorPrefixes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
