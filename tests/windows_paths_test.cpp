// The launcher's file work in client folders that Windows players really have: a profile path in
// Cyrillic (C:\Users\Иван\Игры\Клиент) and a folder chain longer than MAX_PATH (260). Each
// module that touches the client folder is driven through its own entry point: verification,
// a real download from the in-process server, the settings file, the error log and the start of
// the client. On linux the same code covers the POSIX side.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "main/client_launch.hpp"
#include "main/settings_file.hpp"
#include "platform/platform.hpp"
#include "support/app_fixture.hpp"
#include "support/entries.hpp"
#include "support/error_log_lines.hpp"
#include "support/fast_agent.hpp"
#include "support/test_server.hpp"
#include "support/testdata.hpp"
#include "updater/channel.hpp"
#include "updater/download.hpp"
#include "updater/error_log.hpp"
#include "updater/part_record.hpp"
#include "updater/verify.hpp"

namespace kw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::File;
using platform::path_from_utf8;
using platform::path_to_utf8;

struct ClientFolder {
  std::string name;
  fs::path path;
};

// The two client folders under one temporary root. Everything is made and read through the
// platform layer: std::filesystem on Windows stops at MAX_PATH.
class ClientFolders {
 public:
  ClientFolders() {
    folders_.push_back(
        {"Cyrillic profile folder", root_ / path_from_utf8("Users/Иван/Игры/Клиент")});
    fs::path deep = root_ / path_from_utf8("Длинный путь");
    for (int i = 0; deep.native().size() <= 300; ++i) {
      deep /= path_from_utf8(
          i % 2 == 0 ? "Очень длинное название папки с играми " + std::to_string(i)
                     : "Kestrelwind client folder with a long name " + std::to_string(i));
    }
    folders_.push_back({"folder beyond MAX_PATH", deep / path_from_utf8("Клиент")});
    EXPECT_GT(deep.native().size(), 300u);
    for (const auto& folder : folders_) {
      auto made = platform::create_directories(folder.path);
      EXPECT_TRUE(made.ok()) << folder.name << ": " << made.error();
    }
  }
  ~ClientFolders() {
    // The temporary folder's own clean-up goes through std::filesystem; on Windows it reaches the
    // deep chain only through its extended-length (\\?\) form.
    if (auto deep = platform::canonical_path(root_ / path_from_utf8("Длинный путь")); deep.ok()) {
      std::error_code ec;
      fs::remove_all(*deep, ec);
    }
  }
  ClientFolders(const ClientFolders&) = delete;
  ClientFolders& operator=(const ClientFolders&) = delete;

  const std::vector<ClientFolder>& all() const { return folders_; }
  const ClientFolder& cyrillic() const { return folders_[0]; }
  const ClientFolder& deep() const { return folders_[1]; }

 private:
  test::TempDir root_;
  std::vector<ClientFolder> folders_;
};

void put(const fs::path& path, std::string_view bytes) {
  auto made = platform::create_directories(path.parent_path());
  ASSERT_TRUE(made.ok()) << path_to_utf8(path) << ": " << made.error();
  auto file = File::open(path, File::Mode::truncate);
  ASSERT_TRUE(file.ok()) << path_to_utf8(path) << ": " << file.error();
  ASSERT_TRUE(file->write_all(bytes.data(), bytes.size()).ok());
  ASSERT_TRUE(file->close().ok());
}

std::string contents(const fs::path& path) {
  auto bytes = platform::read_file(path);
  return bytes.ok() ? *bytes : "<unreadable: " + bytes.error() + ">";
}

bool present(const fs::path& path) { return platform::file_info(path).has_value(); }

// Bytes that do not repeat in small blocks, so a wrong resume offset shows in the content.
std::string content(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 2024;
  for (char& c : bytes) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

TEST(ClientFolderPaths, VerificationComparesLengths) {
  ClientFolders folders;
  for (const auto& folder : folders.all()) {
    SCOPED_TRACE(folder.name);
    put(folder.path / path_from_utf8("data/Карта мира.dat"), "12345");
    put(folder.path / path_from_utf8("data/Звук.dat"), "1234");
    Manifest manifest;
    manifest.base_url = "http://127.0.0.1:1/files";
    manifest.files = {test::sized_entry("data/Карта мира.dat", 5),
                      test::sized_entry("data\\Звук.dat", 3),
                      test::sized_entry("system/нет.dat", 7)};

    auto [tx, rx] = make_channel<UpdateEvent>();
    const Verification result = verify_files(manifest, folder.path, {}, 1.0f, tx, RepaintHandle());
    std::vector<std::string> jobs;
    for (const auto& job : result.jobs) jobs.push_back(job.path);
    EXPECT_EQ(jobs, (std::vector<std::string>{"data\\Звук.dat", "system/нет.dat"}));
    EXPECT_EQ(result.total, 10u);
  }
}

TEST(ClientFolderPaths, DownloadResumesAndCreatesFolders) {
  ClientFolders folders;
  const std::string resumed = content(300 * 1024);  // more than one copy buffer
  const std::string fresh = content(7000).substr(100);
  test::TestServer server;
  server.serve_bytes("/resumed", resumed);
  server.serve_bytes("/fresh", fresh);

  for (const auto& folder : folders.all()) {
    SCOPED_TRACE(folder.name);
    DownloadShared shared;
    shared.client_dir = folder.path;
    shared.agent = make_http_agent(test::fast_agent());
    shared.error_log_path = error_log_path(folder.path);
    shared.retry_wait_unit = 1ms;

    // A stale file in the way and a part file from an interrupted run: resumed, then replaced.
    const fs::path destination = folder.path / path_from_utf8("system/Данные/текстуры.pak");
    put(destination, "stale");
    DownloadJob& first = shared.jobs.emplace_back();
    first.path = "system/Данные/текстуры.pak";
    first.url = server.url("/resumed");
    first.size = first.transfer_size = resumed.size();
    put(part_file_path(destination), resumed.substr(0, 1000));
    ASSERT_TRUE(write_part_record(folder.path, part_file_path(destination),
                                  PartRecord{.url = first.url,
                                             .size = first.size,
                                             .xz = false,
                                             .validator = test::etag_of(resumed),
                                             .complete = false}));
    // A file in folders that do not exist yet.
    DownloadJob& second = shared.jobs.emplace_back();
    second.path = "новая папка/ещё глубже/файл.bin";
    second.url = server.url("/fresh");
    second.size = second.transfer_size = fresh.size();

    const std::size_t range_requests_before = server.request_count("/resumed");
    for (auto& job : shared.jobs) download_job(shared, job);

    EXPECT_EQ(shared.files_done.load(), 2u);
    EXPECT_EQ(shared.files_failed.load(), 0u) << contents(shared.error_log_path);
    EXPECT_TRUE(contents(destination) == resumed) << "the resumed file differs";
    EXPECT_FALSE(present(part_file_path(destination)));
    const auto requests = server.requests("/resumed");
    ASSERT_EQ(requests.size(), range_requests_before + 1);
    EXPECT_EQ(requests.back().header("Range").value_or("none"), "bytes=1000-");
    const fs::path made = folder.path / path_from_utf8("новая папка/ещё глубже/файл.bin");
    EXPECT_TRUE(contents(made) == fresh) << "the new file differs";
    EXPECT_FALSE(present(part_file_path(made)));
  }
}

TEST(ClientFolderPaths, SettingsFileSavedTwiceAndReadBack) {
  ClientFolders folders;
  for (const auto& folder : folders.all()) {
    SCOPED_TRACE(folder.name);
    const fs::path path = settings_path(folder.path);
    Config config = default_config();
    config.server_name = "Кестрел «Север»";
    config.client_dir = path_to_utf8(folder.path);
    config.last_version = "1.2.3";
    save_settings(config, path);
    ASSERT_EQ(contents(path).substr(0, 6), "KWCFG1");
    EXPECT_EQ(load_settings(path), config);

    // The first save marked the file hidden (Windows); the second must still rewrite it in place.
    config.client_exe = "system/L2.exe";
    config.last_patch = "7";
    config.links = {{"Форум", "https://kestrelwind.example/forum/"}};
    save_settings(config, path);
    EXPECT_EQ(load_settings(path), config);
  }
}

TEST(ClientFolderPaths, ErrorLogAppends) {
  ClientFolders folders;
  const std::vector<std::string> messages = {"data/Карта.dat: HTTP 503 (попытка 1/6)",
                                             "data/Карта.dat: HTTP 503 (попытка 2/6)"};
  for (const auto& folder : folders.all()) {
    SCOPED_TRACE(folder.name);
    const fs::path log = error_log_path(folder.path);
    for (const auto& message : messages) append_error_log(log, message);
    EXPECT_EQ(test::error_log_messages(log), messages);
  }
}

// The stand-in for the game client, built beside kw_tests: it writes its working folder to
// cwd.txt there.
std::optional<fs::path> client_helper() {
  const fs::path helper = test::helper_program("kw_test_client");
  if (!platform::file_info(helper)) return std::nullopt;
  return helper;
}

class CountingShell : public WindowShell {
 public:
  void minimise() override {}
  void close() override { ++closes; }
  int closes = 0;
};

// Starts system/l2.exe of the folder through the launcher and waits for its report.
void start_client_in(const ClientFolder& folder) {
  const auto helper = client_helper();
  ASSERT_TRUE(helper) << "kw_test_client is built beside kw_tests";
  auto helper_bytes = platform::read_file(*helper);
  ASSERT_TRUE(helper_bytes.ok()) << helper_bytes.error();
  const fs::path system_dir = folder.path / "system";
  put(system_dir / "l2.exe", *helper_bytes);
  ASSERT_TRUE(platform::make_executable(system_dir / "l2.exe").ok());

  Config saved = default_config();
  saved.client_dir = path_to_utf8(folder.path);
  test::AppFixture fixture(saved);
  CountingShell shell;
  fixture.gui.shell = &shell;
  LauncherApp& app = *fixture.app;
  ASSERT_EQ(app.client_dir, folder.path);
  app.phase = Phase::Ready;
  launch_client(app, fixture.gui);
  ASSERT_EQ(shell.closes, 1) << app.status;

  const fs::path report = system_dir / "cwd.txt";
  for (int i = 0; i < 200 && !present(report); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(present(report)) << "the client wrote no cwd.txt";
  std::string written = contents(report);
  while (!written.empty() && (written.back() == '\n' || written.back() == '\r')) written.pop_back();
  // The same folder, compared in the form the file system reports (\\?\ on Windows).
  const auto ran_in = platform::canonical_path(path_from_utf8(written));
  const auto expected = platform::canonical_path(system_dir);
  ASSERT_TRUE(ran_in.ok()) << written << ": " << ran_in.error();
  ASSERT_TRUE(expected.ok()) << expected.error();
  EXPECT_EQ(*ran_in, *expected) << "the client ran in " << written;
}

TEST(ClientFolderPaths, ClientStartsInItsSystemFolder) {
  ClientFolders folders;
  start_client_in(folders.cyrillic());
}

TEST(ClientFolderPaths, ClientStartsInItsSystemFolderBeyondMaxPath) {
  // Wine 8's CreateProcessW takes neither an executable nor a working folder beyond MAX_PATH,
  // \\?\ form or not (errors 2 and 123), and Windows documents the working folder as limited to
  // MAX_PATH unless long paths are enabled system-wide. The launcher then shows the system's
  // text in the status line and stays open.
  if (platform::is_windows) GTEST_SKIP() << "Windows starts no process in a folder beyond MAX_PATH";
  ClientFolders folders;
  start_client_in(folders.deep());
}

}  // namespace
}  // namespace kw
