// Prints a running process's memory by part, largest first:
//   smaps_parts PID [PARTS]
// PARTS (default 20) limits the lines; the rest are summed as "others".
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "memory/process_memory.h"

// Exits with 2 when the PID is missing and 1 when its smaps can't be opened. Rows go from the
// largest resident size down, followed by an "others" row if some were cut and a line of totals.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PID [PARTS]\n", argv[0]);
    return 2;
  }
  const auto parts = pelorin::bench::partsOf(std::atoi(argv[1]));
  if (!parts) {
    std::fprintf(stderr, "no /proc/%s/smaps\n", argv[1]);
    return 1;
  }
  const std::size_t shown = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 20;
  // The map is ordered by name, so its entries are copied into a vector that can be sorted by
  // size.
  std::vector<std::pair<std::string, pelorin::bench::PartSize>> sorted(parts->begin(), parts->end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.rssKiB > b.second.rssKiB; });
  pelorin::bench::PartSize total, others;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const auto& size = sorted[i].second;
    total.rssKiB += size.rssKiB;
    total.pssKiB += size.pssKiB;
    total.anonymousKiB += size.anonymousKiB;
    // The totals above take in every part, while "others" takes only those past the limit: with 23
    // parts and the default 20, indexes 20 to 22 land here.
    if (i >= shown) {
      others.rssKiB += size.rssKiB;
      others.pssKiB += size.pssKiB;
      others.anonymousKiB += size.anonymousKiB;
      others.mappings += size.mappings;
    }
  }
  std::printf("%-40s %10s %10s %10s %6s\n", "part", "rss_kib", "pss_kib", "anon_kib", "maps");
  for (std::size_t i = 0; i < sorted.size() && i < shown; ++i) {
    const auto& [name, size] = sorted[i];
    std::printf("%-40s %10lld %10lld %10lld %6d\n", name.c_str(), static_cast<long long>(size.rssKiB),
                static_cast<long long>(size.pssKiB), static_cast<long long>(size.anonymousKiB), size.mappings);
  }
  // With no part beyond the limit, the row is left out rather than printed as zeros.
  if (sorted.size() > shown) {
    std::printf("%-40s %10lld %10lld %10lld %6d\n", "others", static_cast<long long>(others.rssKiB),
                static_cast<long long>(others.pssKiB), static_cast<long long>(others.anonymousKiB), others.mappings);
  }
  // Dividing KiB by 1024.0 keeps the fraction: 1536 prints as 1.5.
  std::printf("total_rss_mb=%.1f total_pss_mb=%.1f anonymous_mb=%.1f\n", total.rssKiB / 1024.0, total.pssKiB / 1024.0,
              total.anonymousKiB / 1024.0);
  return 0;
}
