/*
 * Gives tests scratch folders that clean up after themselves, paths to helper programs, and
 * whole-file reads and writes. The reads and writes use binary mode, so line endings pass through
 * unchanged on Windows too.
 */
#include "support/testdata.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <system_error>

namespace kw::test {

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device seed;
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  // The counter keeps two folders of one process apart even if the random number and the clock
  // digits agree; the random part does the same between processes.
  path_ = std::filesystem::temp_directory_path() /
          ("kw-test-" + std::to_string(seed()) + "-" + std::to_string(stamp % 1000000) + "-" +
           std::to_string(counter++));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code overloads matter here: a filesystem exception leaving a destructor would
  // terminate the whole test program.
  std::error_code ec;
  // Read-only files left by a test must not keep the folder alive.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path helper_program(std::string_view name) {
  // When the program's own path is unknown, the helper is looked for in the current directory.
  const auto self = platform::executable_path();
  const std::filesystem::path folder = self ? self->parent_path() : std::filesystem::path(".");
  return folder /
         platform::path_from_utf8(std::string(name) + (platform::is_windows ? ".exe" : ""));
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kw::test
