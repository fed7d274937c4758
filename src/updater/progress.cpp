// Progress line texts. Decimals go through std::to_chars: it rounds exactly (a tie to the even
// digit) and always writes ".", whatever the process locale.
#include "updater/progress.hpp"

#include <algorithm>
#include <charconv>

namespace kw {

namespace {

std::string fixed(double value, int decimals) {
  char text[64];
  const auto end =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  return std::string(text, end.ptr);
}

constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t mib = 1024 * kib;
constexpr std::uint64_t gib = 1024 * mib;

__extension__ using uint128 = unsigned __int128;

}  // namespace

std::string format_size(std::uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  if (bytes < mib) return fixed(b / kib, 0) + " КБ";
  if (bytes < gib) return fixed(b / mib, 0) + " МБ";
  return fixed(b / gib, 1) + " ГБ";
}

std::string format_remaining(std::uint64_t seconds) {
  // Appended piece by piece: "~" + std::string trips a false -Wrestrict of GCC 12 at -O3.
  std::string text = "~";
  if (seconds < 60) {
    text += std::to_string(std::max<std::uint64_t>(seconds, 1));
    text += " с";
  } else if (seconds < 3600) {
    text += std::to_string(seconds / 60);
    text += " мин";
  } else {
    text += std::to_string(seconds / 3600);
    text += " ч ";
    text += std::to_string(seconds % 3600 / 60);
    text += " мин";
  }
  return text;
}

ProgressTick progress_tick(std::uint64_t done, std::uint64_t total, double elapsed_seconds,
                           bool finished) {
  ProgressTick tick;
  if (total != 0)
    tick.fraction =
        static_cast<float>(std::min(1.0, static_cast<double>(done) / static_cast<double>(total)));

  const double elapsed = std::max(elapsed_seconds, 0.001);
  const std::uint64_t shown = std::min(done, total);
  // Integer arithmetic: in doubles 29 of 100 bytes would come out as 28 %.
  const auto percent = total == 0
                           ? std::uint64_t{100}
                           : static_cast<std::uint64_t>(static_cast<uint128>(shown) * 100 / total);

  tick.line = std::to_string(percent) + "% · " + format_size(shown) + "/" + format_size(total);
  if (finished) return tick;

  const double speed = static_cast<double>(done) / elapsed;
  tick.line += " · " + fixed(speed / static_cast<double>(mib), 1) + " МБ/с";
  if (done < total && speed > 65536.0) {
    const double remaining = static_cast<double>(total - shown) / speed;
    tick.line += " · " + format_remaining(static_cast<std::uint64_t>(remaining));
  }
  return tick;
}

}  // namespace kw
