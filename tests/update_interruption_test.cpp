// An update run killed outright: kwpack sync, which runs the launcher's update run in a process
// of its own, is ended with SIGKILL while a large file is on its way, at about a tenth, a half
// and nine tenths of it, and then run again to the end. What must hold: every file is whole
// afterwards, a killed run never leaves a half-written destination, each new run resumes where
// the part file ends, and no byte of the large file is sent twice.
#include <httplib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/fnv1a.hpp"
#include "platform/platform.hpp"
#include "support/child_process.hpp"
#include "support/testdata.hpp"
#include "updater/error_log.hpp"

namespace kw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t copy_chunk = 256 * 1024;  // a multiple of the download's write unit
constexpr std::uint64_t big_size = 64 * 1024 * 1024;
constexpr std::int64_t no_range = -1;

// Bytes that do not repeat, made eight at a time (a debug build makes 64 MiB of them quickly).
std::string content(std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  std::uint64_t x = seed;
  for (std::size_t i = 0; i < size; i += sizeof x) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    const std::uint64_t word = x ^ (x >> 29);
    std::memcpy(bytes.data() + i, &word, std::min(sizeof word, size - i));
  }
  return bytes;
}

// Serves a manifest, small files whole and one large file with "bytes=N-" ranges. Body bytes of
// the large file go out only below the current stop offset: a request that reaches it waits
// there until the server stops, so the test knows exactly what was sent when it kills the client.
class GatedServer {
 public:
  GatedServer(std::string big_path, std::string big)
      : big_path_(std::move(big_path)), big_(std::move(big)) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
    server_.set_keep_alive_timeout(1);
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      // cpp-httplib would cut the body down to the Range on its own; this route decides.
      const_cast<httplib::Request&>(request).ranges.clear();
      if (request.path == big_path_)
        serve_big(request, response);
      else if (auto found = files_.find(request.path); found != files_.end())
        response.set_content(found->second, "application/octet-stream");
      else
        response.status = 404;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
  }
  ~GatedServer() {
    stopping_ = true;
    server_.stop();
    if (listener_.joinable()) listener_.join();
  }
  GatedServer(const GatedServer&) = delete;
  GatedServer& operator=(const GatedServer&) = delete;

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Files are added before start(); the address is known from the constructor on.
  void add_file(const std::string& path, std::string bytes) { files_[path] = std::move(bytes); }
  void start() {
    listener_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(1ms);
  }
  // For requests of the large file that arrive from now on.
  void stop_at(std::uint64_t offset) { stop_at_ = offset; }

  std::uint64_t big_bytes_sent() const { return sent_; }
  // Where each request of the large file asked to start (no_range: no Range header).
  std::vector<std::int64_t> big_requests() const {
    std::vector<std::int64_t> starts;
    const std::size_t count = std::min(requests_.load(), starts_.size());
    for (std::size_t i = 0; i < count; ++i) starts.push_back(starts_[i]);
    return starts;
  }

 private:
  void serve_big(const httplib::Request& request, httplib::Response& response) {
    std::uint64_t from = 0;
    std::int64_t asked = no_range;
    if (const std::string range = request.get_header_value("Range"); range.starts_with("bytes=")) {
      from = std::stoull(range.substr(6));
      asked = static_cast<std::int64_t>(from);
    }
    if (const std::size_t i = requests_.fetch_add(1); i < starts_.size()) starts_[i] = asked;
    if (from >= big_.size()) {
      response.status = 416;
      return;
    }
    if (asked != no_range) {
      response.status = 206;
      response.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                               std::to_string(big_.size() - 1) + "/" +
                                               std::to_string(big_.size()));
    }
    const std::uint64_t stop = stop_at_.load();
    response.set_content_provider(
        big_.size() - from, "application/octet-stream",
        [this, from, stop](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          const std::uint64_t at = from + offset;
          if (at >= stop) {
            while (!stopping_.load()) std::this_thread::sleep_for(5ms);
            return false;
          }
          const auto n =
              static_cast<std::size_t>(std::min<std::uint64_t>({length, 64 * 1024, stop - at}));
          if (!sink.write(big_.data() + at, n)) return false;
          sent_ += n;
          return true;
        });
  }

  const std::string big_path_;
  const std::string big_;
  std::map<std::string, std::string> files_;
  std::atomic<std::uint64_t> stop_at_{UINT64_MAX};
  std::atomic<std::uint64_t> sent_{0};
  // Requests of the large file come one at a time (one job, one run at a time).
  std::array<std::atomic<std::int64_t>, 8> starts_{};
  std::atomic<std::size_t> requests_{0};
  std::atomic<bool> stopping_{false};
  httplib::Server server_;
  int port_ = 0;
  std::thread listener_;
};

std::optional<fs::path> kwpack_program() {
  const auto self = platform::executable_path();
  if (!self) return std::nullopt;
  const fs::path program =
      self->parent_path().parent_path() / (platform::is_windows ? "kwpack.exe" : "kwpack");
  if (!platform::file_info(program)) return std::nullopt;
  return program;
}

std::uint64_t length_of(const fs::path& path) {
  const auto info = platform::file_info(path);
  return info ? info->length : 0;
}

TEST(UpdateInterruption, KilledSyncResumesWithoutFetchingBytesTwice) {
  if (!test::child_processes_supported())
    GTEST_SKIP() << "no way to kill a child process on this system";
  const auto kwpack = kwpack_program();
  if (!kwpack) GTEST_SKIP() << "kwpack is not built beside the tests";

  const std::map<std::string, std::string> files = {
      {"data/big.pak", content(big_size, 1)},
      {"data/small.dat", content(70000, 2)},
      {"system/l2.ini", "[client]\nlanguage=ru\n"},
  };
  GatedServer server("/files/data/big.pak", files.at("data/big.pak"));
  std::string entries;
  for (const auto& [path, bytes] : files) {
    if (path != "data/big.pak") server.add_file("/files/" + path, bytes);
    entries += std::string(entries.empty() ? "" : ",") + R"({"path":")" + path + R"(","size":)" +
               std::to_string(bytes.size()) + "}";
  }
  server.add_file("/manifest.json", R"({"version":"7","base_url":")" + server.url("/files") +
                                        R"(","files":[)" + entries + "]}");
  server.start();

  test::TempDir client;
  test::TempDir logs;
  const fs::path big = client / "data" / "big.pak";
  const fs::path part = client / "data" / "big.pak.kwpart";
  const std::vector<std::string> args = {"sync", "--manifest", server.url("/manifest.json"),
                                         platform::path_to_utf8(client.path())};

  // About a tenth, a half and nine tenths, on the download's write unit: the part file then
  // reaches each stop exactly.
  const std::uint64_t stops[] = {big_size / 10 / copy_chunk * copy_chunk, big_size / 2,
                                 big_size * 9 / 10 / copy_chunk * copy_chunk};
  int run = 0;
  for (const std::uint64_t stop : stops) {
    SCOPED_TRACE("killed at " + std::to_string(stop) + " of " + std::to_string(big_size));
    server.stop_at(stop);
    auto child =
        test::ChildProcess::start(*kwpack, args, logs / ("run" + std::to_string(++run) + ".txt"));
    ASSERT_TRUE(child);
    // The small files are not held back: each kill comes once they are in place, or a loaded
    // machine would leave them to the last run.
    const auto small_files_in_place = [&] {
      return std::all_of(files.begin(), files.end(), [&](const auto& file) {
        return file.first == "data/big.pak" ||
               platform::file_info(client / platform::path_from_utf8(file.first));
      });
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((length_of(part) < stop || !small_files_in_place()) && child->running() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(child->running()) << "kwpack ended on its own:\n"
                                  << test::read_file(logs / ("run" + std::to_string(run) + ".txt"));
    child->kill();
    EXPECT_EQ(length_of(part), stop);
    EXPECT_FALSE(platform::file_info(big)) << "a killed run left a destination";
  }

  server.stop_at(UINT64_MAX);
  auto child = test::ChildProcess::start(*kwpack, args, logs / "last.txt");
  ASSERT_TRUE(child);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (child->running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(child->running()) << "the last run did not end";
  const std::string output = test::read_file(logs / "last.txt");
  EXPECT_EQ(child->wait(), 0) << output;
  EXPECT_NE(output.find("updated 1, failed 0"), std::string::npos) << output;

  for (const auto& [path, bytes] : files) {
    const auto got = platform::read_file(client / platform::path_from_utf8(path));
    if (!got)
      ADD_FAILURE() << path << ": " << got.error();
    else if (*got != bytes)
      ADD_FAILURE() << path << ": hash " << platform::fnv1a_hex(*got) << " instead of "
                    << platform::fnv1a_hex(bytes);
  }
  EXPECT_FALSE(platform::file_info(part));
  // Killed attempts are not failed attempts: nothing was logged.
  EXPECT_FALSE(platform::file_info(error_log_path(client.path())));

  // Each run after a kill asked for the rest from where the part file ended.
  const std::vector<std::int64_t> expected_starts = {no_range, static_cast<std::int64_t>(stops[0]),
                                                     static_cast<std::int64_t>(stops[1]),
                                                     static_cast<std::int64_t>(stops[2])};
  EXPECT_EQ(server.big_requests(), expected_starts);
  EXPECT_GE(server.big_bytes_sent(), big_size);
  EXPECT_LE(server.big_bytes_sent(), big_size + std::size(stops) * copy_chunk);
}

}  // namespace
}  // namespace kw
