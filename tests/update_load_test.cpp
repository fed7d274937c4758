// The update run at the sizes a real client reaches: a manifest of 100 000 current files, a
// manifest at the 10 MiB limit of a fetched text, and a thousand files the server does not have,
// carried through to what the window then says.
#include "updater/update_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/app_fixture.hpp"
#include "support/fast_agent.hpp"
#include "support/test_server.hpp"
#include "support/testdata.hpp"
#include "updater/error_log.hpp"

namespace kw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace update_event;

constexpr std::size_t text_limit = 10 * 1024 * 1024;

std::string describe(const UpdateEvent& event) {
  struct Visitor {
    std::string operator()(const Status& e) const { return "Status " + e.text; }
    std::string operator()(const Progress& e) const {
      return "Progress " + std::to_string(e.fraction).substr(0, 4);
    }
    std::string operator()(const Failed& e) const { return "Failed " + e.text; }
    std::string operator()(const Done& e) const {
      return "Done updated=" + std::to_string(e.summary.updated) +
             " failed=" + std::to_string(e.summary.failed);
    }
  };
  return std::visit(Visitor{}, event);
}

UpdateRunOptions test_options() {
  UpdateRunOptions options;
  options.tick_interval = 20ms;
  options.retry_wait_unit = 1ms;
  options.agent = test::fast_agent(300ms);
  return options;
}

// One run without a patch manifest; its events in order.
std::vector<UpdateEvent> run(const std::string& manifest_url, const fs::path& client_dir) {
  auto [tx, rx] = make_channel<UpdateEvent>();
  run_update(manifest_url, std::nullopt, client_dir, tx, RepaintHandle(), test_options());
  std::vector<UpdateEvent> events;
  while (auto event = rx.try_receive()) events.push_back(std::move(*event));
  return events;
}

std::vector<std::string> described(const std::vector<UpdateEvent>& events) {
  std::vector<std::string> texts;
  for (const UpdateEvent& event : events) texts.push_back(describe(event));
  return texts;
}

// What a run that finds nothing to download says, for a manifest of `entries` entries.
std::vector<std::string> nothing_to_do(std::size_t entries) {
  return {"Status Проверка обновлений…", "Progress 0.00",
          "Status Проверка файлов… " + std::to_string(entries) + "/" + std::to_string(entries),
          "Progress 1.00", "Done updated=0 failed=0"};
}

Result<void> write_exactly(const fs::path& path, std::size_t length) {
  auto file = platform::File::open(path, platform::File::Mode::truncate);
  if (!file) return Failure{file.error()};
  if (auto wrote = file->write_all(std::string(length, 'k').data(), length); !wrote) return wrote;
  return file->close();
}

TEST(UpdateLoad, HundredThousandCurrentFiles) {
  if (platform::running_under_wine())
    GTEST_SKIP() << "each file operation is a round trip to the wineserver: 100 000 files take "
                    "most of a minute";
  test::TempDir client;
  test::TestServer server;
  constexpr int folders = 100, per_folder = 1000;
  // Entries in the positional form, as a large operator's manifest would be written. Most files
  // are empty (cheap to make by the 100 000); one in a hundred has a length to compare.
  std::string manifest = R"(["load", null, [)";
  char name[32];
  for (int d = 0; d < folders; ++d) {
    const std::string folder = "data" + std::to_string(d);
    ASSERT_TRUE(platform::create_directories(client / folder));
    for (int f = 0; f < per_folder; ++f) {
      std::snprintf(name, sizeof name, "/f%03d.pak", f);
      const std::size_t length = f % 100 == 0 ? static_cast<std::size_t>(f / 100 + 1) : 0;
      const Result<void> written = write_exactly(client / (folder + name), length);
      ASSERT_TRUE(written) << written.error();
      manifest += std::string(d + f == 0 ? "" : ",") + R"([")" + folder + name + R"(",)" +
                  std::to_string(length) + "]";
    }
  }
  manifest += "]]";
  server.reply("/manifest.json", {200, {}, manifest});
  EXPECT_EQ(described(run(server.url("/manifest.json"), client.path())),
            nothing_to_do(folders * per_folder));
  EXPECT_EQ(server.request_count(), 1u) << "only the manifest is fetched";
}

// Entries whose file exists and that give no size are current, so a manifest can be made of
// any length from one file: 10 000 entries with long mirror addresses, then blanks up to the
// length.
std::string manifest_of_length(std::size_t length, std::size_t entries) {
  const std::string mirror =
      "https://mirror.kestrelwind.example/client/" + std::string(40, 'm') + "/";
  std::string text = R"({"version":"big","files":[)";
  for (std::size_t i = 0; i < entries; ++i)
    text += std::string(i == 0 ? "" : ",") + R"({"path":"data/common.pak","url":")" + mirror +
            std::to_string(i) + R"("})";
  const std::string last = "]}";
  text.append(length - text.size() - last.size(), ' ');
  return text + last;
}

TEST(UpdateLoad, ManifestAtTheTextLimit) {
  test::TempDir client;
  test::write_file(client / "data" / "common.pak", "one file, listed many times");
  constexpr std::size_t entries = 10000;
  const std::string at_limit = manifest_of_length(text_limit, entries);
  ASSERT_EQ(at_limit.size(), text_limit);
  const struct {
    const char* what;
    std::string body;
    std::vector<std::string> events;
  } rows[] = {
      {"exactly 10 MiB", at_limit, nothing_to_do(entries)},
      {"one byte more",
       at_limit.substr(0, at_limit.size() - 2) + " ]}",
       {"Status Проверка обновлений…", "Progress 0.00",
        "Failed ответ сервера слишком большой (больше 10 МиБ)"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    test::TestServer server;
    server.reply("/manifest.json", {200, {}, row.body});
    EXPECT_EQ(described(run(server.url("/manifest.json"), client.path())), row.events);
  }
}

// The window's state after such a run: taken from a LauncherApp that started the run and gets
// its events through the queue it handed out.
TEST(UpdateLoad, ThousandMissingFilesEndInTheRetryOffer) {
  Config saved = default_config();
  saved.last_version = "1";
  test::AppFixture f(saved);
  test::TestServer server;
  constexpr int count = 1000;
  std::string manifest = R"({"version":"2","base_url":")" + server.url("/files") + R"(","files":[)";
  std::vector<std::string> expected_log;
  char path[32];
  for (int i = 0; i < count; ++i) {
    std::snprintf(path, sizeof path, "data/f%04d.pak", i);
    manifest += std::string(i == 0 ? "" : ",") + R"({"path":")" + path + R"(","size":100})";
    expected_log.push_back(std::string(path) + ": HTTP 404 (попытка 1/6)");
  }
  manifest += "]}";
  server.reply("/manifest.json", {200, {}, manifest});  // every file answers 404

  f.app->start_update_run(f.gui);
  ASSERT_TRUE(f.seen->update);
  testing::internal::CaptureStderr();
  const std::vector<UpdateEvent> events =
      run(server.url("/manifest.json"), f.seen->update_client_dir);
  const std::string diagnostics = testing::internal::GetCapturedStderr();
  // "download {path}: HTTP 404" after the attempt and again when the file is given up.
  EXPECT_EQ(std::count(diagnostics.begin(), diagnostics.end(), '\n'), 2 * count);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), UpdateEvent(Done{{"2", std::nullopt, 0, count}}))
      << describe(events.back());
  EXPECT_EQ(server.request_count(), count + 1u) << "one request per file: a 404 is not retried";

  // One line per file, in whatever order the four workers got there; no file and no part file.
  std::vector<std::string> log;
  const std::string text = test::read_file(error_log_path(f.seen->update_client_dir));
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    log.push_back(line.size() > 22 ? line.substr(22) : line);  // after "[YYYY-MM-DD hh:mm:ss] "
    at = end + 1;
  }
  std::sort(log.begin(), log.end());
  if (platform::running_under_wine()) {
    // Wine does not make appends from several handles atomic: lines written at the same moment
    // may overwrite or cut into each other, so only the log's existence is Wine's to check.
    EXPECT_FALSE(log.empty());
  } else {
    EXPECT_EQ(log.size(), expected_log.size());
    const auto [got, wanted] =
        std::mismatch(log.begin(), log.end(), expected_log.begin(), expected_log.end());
    EXPECT_TRUE(got == log.end() && wanted == expected_log.end())
        << "first difference: " << (got == log.end() ? "(none)" : *got) << " instead of "
        << (wanted == expected_log.end() ? "(none)" : *wanted);
  }
  EXPECT_TRUE(fs::is_empty(f.seen->update_client_dir / "data"));

  for (const UpdateEvent& event : events) ASSERT_TRUE(f.seen->update->send(event));
  f.app->frame_prologue(f.gui);
  EXPECT_EQ(f.app->status, "Не удалось обновить файлов: 1000 из 1000 — нажмите «Обновить» ещё раз");
  EXPECT_EQ(f.app->phase, Phase::Idle);
  EXPECT_TRUE(f.app->update_available);
  EXPECT_EQ(f.app->config.last_version, "1") << "a run with failures records no version";
}

}  // namespace
}  // namespace kw
