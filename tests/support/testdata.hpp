// Where the external test suites are (../shared/testdata), and scratch folders for tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace kw::test {

// KW_TESTDATA (set by ctest and the Wine runner) wins over the folder known at build time.
inline std::filesystem::path testdata_dir() {
  if (const char* env = std::getenv("KW_TESTDATA"); env != nullptr && *env != '\0')
    return platform::path_from_utf8(env);
  return platform::path_from_utf8(KW_TESTDATA_DIR);
}

// Why a suite over the external data skips: a plain clone has no ../shared/testdata, and the
// rest of the tests must still run green there.
inline std::string missing_testdata(const std::filesystem::path& folder) {
  return "external test data missing: " + platform::path_to_utf8(folder);
}

// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// A program of tests/helpers, built beside kw_tests: "kw_test_client" names kw_test_client or
// kw_test_client.exe.
std::filesystem::path helper_program(std::string_view name);

// Writes bytes to a file, creating its folders.
void write_file(const std::filesystem::path& path, const std::string& bytes);
// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace kw::test
