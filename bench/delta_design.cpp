// delta_design: the measurement behind the delta index's design. For generated archives of
// 16 KiB records and the changes a release makes (records rewritten, a block inserted, data
// appended, everything new, a few damaged records), prints what each candidate design would
// fetch (its index included, plus a part header per merged range) and how fast it scans the
// local file on one core:
//   fixed-N    blocks of N bytes at fixed offsets of the new file, found at any offset of the
//              old one by a rolling weak checksum and a truncated SHA-256 (zsync's scheme)
//   cdc-N      content-defined chunks of N bytes on average (a gear hash, FastCDC's cut with
//              normalised chunking), matched by truncated SHA-256 (casync's scheme)
//
//   delta_design [MIB]              (default 64)
//   delta_design --write DIR MIB    writes each case's old and new file into DIR/DATA-CASE/ for
//                                   bench/run-delta, instead
//   delta_design --scan DIR...      the launcher's own local scan (plan_delta) of each DIR/old
//                                   against the index of DIR/new: "name<TAB>MB/s<TAB>bytes to
//                                   fetch" lines, the best of three passes
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/platform.hpp"
#include "updater/block_index.hpp"
#include "updater/delta_plan.hpp"

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;
constexpr std::size_t record = 16 * 1024;
constexpr std::uint64_t part_header = 80;  // a multipart part's head, or a request's share

std::uint64_t strong(const unsigned char* data, std::size_t size) {
  kw::platform::Sha256 hash;
  hash.update(reinterpret_cast<const char*>(data), size);
  const auto digest = hash.finish();
  std::uint64_t value;
  std::memcpy(&value, digest.data(), sizeof value);
  return value;
}

Bytes generate(std::size_t size, bool text, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(size);
  if (!text) {
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(&out[i], &v, 8);
    }
    return out;
  }
  std::vector<std::string> words;
  for (int i = 0; i < 2048; ++i) {
    std::string w;
    for (int n = 3 + static_cast<int>(rng() % 8); n > 0; --n)
      w += static_cast<char>('a' + rng() % 26);
    words.push_back(w + ' ');
  }
  std::size_t at = 0;
  while (at < size) {
    const std::string& w = words[rng() % words.size()];
    const std::size_t take = std::min(w.size(), size - at);
    std::memcpy(&out[at], w.data(), take);
    at += take;
  }
  return out;
}

struct Case {
  const char* name;
  Bytes old_file, new_file;
};

std::vector<Case> cases(std::size_t size, bool text) {
  const Bytes base = generate(size, text, text ? 7 : 3);
  std::mt19937_64 rng(11);
  std::vector<Case> out;
  Bytes a = base;  // 20 records rewritten in place
  for (int i = 0; i < 20; ++i) {
    const std::size_t r = rng() % (size / record);
    const Bytes fresh = generate(record, text, 100 + i);
    std::memcpy(&a[r * record], fresh.data(), record);
  }
  out.push_back({"a rewrite", base, a});
  Bytes b = base;  // 1 MiB inserted at 8 MiB
  const Bytes inserted = generate(1 << 20, text, 200);
  b.insert(b.begin() + (8 << 20), inserted.begin(), inserted.end());
  out.push_back({"b insert", base, b});
  Bytes c = base;  // 10 % appended
  const Bytes appended = generate(size / 10, text, 300);
  c.insert(c.end(), appended.begin(), appended.end());
  out.push_back({"c append", base, c});
  out.push_back({"d all new", base, generate(size, text, 400)});
  Bytes e = base;  // the old file damaged in 3 records: the repair
  for (int i = 0; i < 3; ++i) {
    const std::size_t r = rng() % (size / record);
    std::memset(&e[r * record + 100], 0xA5, 3000);
  }
  out.push_back({"e repair", e, base});
  return out;
}

struct Outcome {
  std::uint64_t index = 0, fetched = 0, ranges = 0;
  double scan_mb_s = 0;
};

// Missing pieces [begin, end) of the new file, merged when they touch, costed with a part head.
void cost_ranges(std::vector<std::pair<std::uint64_t, std::uint64_t>> missing, Outcome& out) {
  std::sort(missing.begin(), missing.end());
  std::uint64_t last_end = UINT64_MAX;
  for (auto [begin, end] : missing) {
    out.fetched += end - begin;
    if (begin != last_end) {
      ++out.ranges;
      out.fetched += part_header;
    }
    last_end = end;
  }
}

// [SECTION] Fixed blocks, rolling checksum
constexpr std::uint32_t mult = 0x01000193;

Outcome fixed(const Case& c, std::size_t block) {
  const Bytes& nf = c.new_file;
  const Bytes& of = c.old_file;
  const std::size_t blocks = (nf.size() + block - 1) / block;
  std::uint32_t pow = 1;
  for (std::size_t i = 0; i < block; ++i) pow *= mult;
  auto weak_of = [&](const unsigned char* p, std::size_t n) {
    std::uint32_t h = 0;
    for (std::size_t i = 0; i < n; ++i) h = h * mult + p[i];
    return h;
  };
  std::unordered_multimap<std::uint32_t, std::size_t> table;
  std::vector<std::uint64_t> strongs(blocks);
  unsigned bits = 16;
  while ((1u << bits) < blocks * 8) ++bits;
  std::vector<std::uint64_t> filter((1u << bits) / 64);
  auto slot = [&](std::uint32_t h) { return (h * 0x9E3779B1u) >> (32 - bits); };
  for (std::size_t i = 0; i < blocks; ++i) {
    const std::size_t n = std::min(block, nf.size() - i * block);
    if (n < block) continue;  // the short tail block is fetched
    const std::uint32_t w = weak_of(&nf[i * block], n);
    table.emplace(w, i);
    strongs[i] = strong(&nf[i * block], n);
    filter[slot(w) / 64] |= 1ull << (slot(w) % 64);
  }
  std::vector<bool> found(blocks);
  const auto start = Clock::now();
  std::size_t p = 0;
  if (of.size() >= block) {
    std::uint32_t h = weak_of(&of[0], block);
    for (;;) {
      const std::uint32_t s = slot(h);
      bool matched = false;
      if (filter[s / 64] >> (s % 64) & 1) {
        auto [lo, hi] = table.equal_range(h);
        if (lo != hi) {
          const std::uint64_t st = strong(&of[p], block);
          for (auto it = lo; it != hi; ++it)
            if (strongs[it->second] == st) found[it->second] = matched = true;
        }
      }
      if (matched) {
        p += block;
        if (p + block > of.size()) break;
        h = weak_of(&of[p], block);
        continue;
      }
      if (p + block >= of.size()) break;
      h = h * mult + of[p + block] - pow * of[p];
      ++p;
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  Outcome out;
  out.scan_mb_s = of.size() / 1e6 / secs;
  out.index = 32 + blocks * 12;  // 4 weak + 8 strong bytes a block
  std::vector<std::pair<std::uint64_t, std::uint64_t>> missing;
  for (std::size_t i = 0; i < blocks; ++i)
    if (!found[i])
      missing.push_back({i * block, std::min<std::uint64_t>((i + 1) * block, nf.size())});
  cost_ranges(std::move(missing), out);
  return out;
}

// [SECTION] Content-defined chunks
std::uint64_t gear[256];

std::vector<std::pair<std::size_t, std::size_t>> chunks(const Bytes& data, std::size_t average) {
  unsigned bits = 0;
  while ((1u << bits) < average) ++bits;
  const std::uint64_t mask_s = ((1ull << (bits + 2)) - 1) << (64 - bits - 2);
  const std::uint64_t mask_l = ((1ull << (bits - 2)) - 1) << (64 - bits + 2);
  const std::size_t min = average / 4, max = average * 4;
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t begin = 0;
  while (begin < data.size()) {
    const std::size_t left = data.size() - begin;
    std::size_t cut = std::min(left, max);
    std::uint64_t h = 0;
    for (std::size_t i = std::min(min, left); i < std::min(left, max); ++i) {
      h = (h << 1) + gear[data[begin + i]];
      if (!(h & (i < average ? mask_s : mask_l))) {
        cut = i + 1;
        break;
      }
    }
    out.push_back({begin, cut});
    begin += cut;
  }
  return out;
}

Outcome cdc(const Case& c, std::size_t average) {
  std::vector<std::pair<std::size_t, std::size_t>> new_chunks = chunks(c.new_file, average);
  std::unordered_set<std::uint64_t> old_set;
  const auto start = Clock::now();
  for (auto [b, n] : chunks(c.old_file, average)) old_set.insert(strong(&c.old_file[b], n));
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  Outcome out;
  out.scan_mb_s = c.old_file.size() / 1e6 / secs;
  out.index = 32 + new_chunks.size() * 12;  // 4 length + 8 strong bytes a chunk
  std::vector<std::pair<std::uint64_t, std::uint64_t>> missing;
  for (auto [b, n] : new_chunks)
    if (!old_set.count(strong(&c.new_file[b], n))) missing.push_back({b, b + n});
  cost_ranges(std::move(missing), out);
  return out;
}

void write_bytes(const std::string& path, const Bytes& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
      std::fclose(file) != 0) {
    std::fprintf(stderr, "delta_design: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

int write_cases(const std::string& dir, std::size_t mib) {
  for (bool text : {false, true}) {
    for (const Case& c : cases(mib << 20, text)) {
      std::string name = std::string(text ? "text-" : "random-") + c.name;
      std::replace(name.begin(), name.end(), ' ', '-');
      const std::string folder = dir + "/" + name;
      std::filesystem::create_directories(folder);
      write_bytes(folder + "/old", c.old_file);
      write_bytes(folder + "/new", c.new_file);
      std::printf("%s\n", name.c_str());
    }
  }
  return 0;
}

int scan_cases(int count, char** dirs) {
  for (int i = 0; i < count; ++i) {
    std::filesystem::path dir = dirs[i];
    if (dir.filename().empty()) dir = dir.parent_path();
    auto index = kw::block_index_of_file(dir / "new");
    if (!index) {
      std::fprintf(stderr, "delta_design: %s\n", index.error().c_str());
      return 1;
    }
    const auto old_size = std::filesystem::file_size(dir / "old");
    double best = 0;
    std::uint64_t fetch = 0;
    for (int pass = 0; pass < 3; ++pass) {
      const auto start = Clock::now();
      auto plan = kw::plan_delta(*index, dir, dir / "old");
      const double secs = std::chrono::duration<double>(Clock::now() - start).count();
      if (!plan) {
        std::fprintf(stderr, "delta_design: %s\n", plan.error().c_str());
        return 1;
      }
      best = std::max(best, static_cast<double>(old_size) / 1e6 / secs);
      fetch = kw::total_size(kw::ranges_to_fetch(*index, *plan));
    }
    std::printf("%s\t%.0f\t%llu\n", dir.filename().string().c_str(), best,
                static_cast<unsigned long long>(fetch));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--scan") return scan_cases(argc - 2, argv + 2);
  if (argc == 4 && std::string(argv[1]) == "--write")
    return write_cases(argv[2], std::strtoul(argv[3], nullptr, 10));
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  std::mt19937_64 rng(1);
  for (auto& g : gear) g = rng();
  std::printf("%-6s %-10s %-10s %12s %10s %8s %10s\n", "data", "case", "design", "fetched KiB",
              "index KiB", "ranges", "scan MB/s");
  for (bool text : {false, true}) {
    for (const Case& c : cases(mib << 20, text)) {
      auto line = [&](const char* design, const Outcome& o) {
        std::printf("%-6s %-10s %-10s %12.1f %10.1f %8llu %10.0f\n", text ? "text" : "random",
                    c.name, design, (o.fetched + o.index) / 1024.0, o.index / 1024.0,
                    static_cast<unsigned long long>(o.ranges), o.scan_mb_s);
      };
      line("fixed-2K", fixed(c, 2048));
      line("fixed-4K", fixed(c, 4096));
      line("fixed-8K", fixed(c, 8192));
      line("cdc-16K", cdc(c, 16384));
      line("cdc-64K", cdc(c, 65536));
    }
  }
}
