// The launcher self-update: version numbers, the version record, and the worker run against an
// in-process HTTPS server over a copy of a small test program standing in for the running
// launcher. Only a newer, signed executable of this system may replace it.
#include "main/self_update.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/counting_repaint.hpp"
#include "support/fast_agent.hpp"
#include "support/https_server.hpp"
#include "support/signing.hpp"
#include "support/test_server.hpp"
#include "support/testdata.hpp"
#include "support/versions.hpp"

namespace kw {
namespace {

namespace fs = std::filesystem;
using Parts = std::vector<std::uint64_t>;

// Each text is cut at its dots and each piece gives the number it begins with, or 0 if it has
// none; short lists are padded with zeros to three numbers, longer ones keep their length. White
// space around the text and v's of either case in front are skipped.
TEST(Version, Parts) {
  struct Case {
    std::string text;
    Parts parts;
  };
  // Traced: "\t v1.2rc.x\n" gives the pieces 1, 2rc and x, so 1, 2, 0. "1.0-beta.0.0.1" is cut at
  // every dot, also behind the dash, and gives five numbers. A piece past 64 bits becomes 0
  // instead of the largest number, and the pieces after it still count.
  const std::vector<Case> cases = {
      {"0.1.8", {0, 1, 8}},
      {"V0.1.8", {0, 1, 8}},
      {" 0.1.8 ", {0, 1, 8}},
      {"0.1.8-rc", {0, 1, 8}},
      {"0.1.8.0", {0, 1, 8, 0}},
      {"0.2", {0, 2, 0}},
      {"1", {1, 0, 0}},
      {"V0.1.9", {0, 1, 9}},
      {"0.1", {0, 1, 0}},
      {"0.0.9", {0, 0, 9}},
      {"", {0, 0, 0}},
      {"vv1", {1, 0, 0}},
      {"\t v1.2rc.x\n", {1, 2, 0}},
      {"0.1.18446744073709551615", {0, 1, 18446744073709551615u}},
      {"0.1.18446744073709551616", {0, 1, 0}},  // one past 64 bits: no number
      {"99999999999999999999999.1.8", {0, 1, 8}},
      {"0..9", {0, 0, 9}},
      {"1.0-beta.0.0.1", {1, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("version [" + c.text + "]");
    EXPECT_EQ(parse_version_parts(c.text), c.parts);
  }
}

TEST(Version, ComparisonWithTheOwnVersion) {
  // The expected answers are built from the build's own version instead of being written out, so
  // the table stays right when the version is raised.
  const std::string own = test::own_version;
  const Parts numbers = test::own_version_numbers();
  // The rows below index the first two numbers and count on `own + ".0"` being a fourth one, so
  // the test stops here if the version has any other shape.
  ASSERT_EQ(numbers.size(), 3u) << own;
  // Without a patch number the third one reads as 0: for an own version of 0.1.8 this is 0.1, read
  // as 0.1.0, which is not newer.
  const std::string major_minor = std::to_string(numbers[0]) + "." + std::to_string(numbers[1]);
  // The answers follow a comparison number by number, where a list that merely continues the other
  // one is the greater. Taking 0.1.8 as the own version, 0.1.9, 0.2 and 1 are newer, while
  // 0.1.8-rc reads as the same three numbers and is not. The two 64-bit rows differ by one: the
  // largest number wins, one more reads as 0.1.0 and loses.
  const struct {
    std::string text;
    bool newer;
  } cases[] = {
      {own, false},
      {"V" + own, false},
      {" " + own + " ", false},
      {own + "-rc", false},
      {own + ".0", true},  // a fourth number makes it newer
      {test::raised_version(2), true},
      {"V" + test::raised_version(2), true},
      {test::raised_version(1), true},
      {std::to_string(numbers[0]) + "." + std::to_string(numbers[1] + 1), true},
      {std::to_string(numbers[0] + 1), true},
      {"vv" + std::to_string(numbers[0] + 1), true},
      {major_minor, false},
      {test::lowered_version(), false},
      {"", false},
      {major_minor + ".18446744073709551615", true},
      {major_minor + ".18446744073709551616", false},  // one past 64 bits: no number
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("version [" + c.text + "] against " + own);
    EXPECT_EQ(is_newer_launcher_version(c.text), c.newer);
  }
}

TEST(SelfUpdate, VersionRecordReading) {
  struct Case {
    std::string text;
    bool readable;
    // Compared only for rows that are readable; the others leave it empty.
    Info info;
  };
  // A missing url or signature reads as an empty string, but one that is present must be a string:
  // null and numbers reject the whole record. Unknown fields are passed over, yet a key given
  // twice is refused even inside them, as in the notes row. After the object only white space may
  // follow.
  const std::vector<Case> cases = {
      {R"({"version": "0.2"})", true, {"0.2", "", ""}},
      {R"({"version": "0.2", "url": "https://h/k.exe", "signature": "s", "notes": [1, {"a": null}]})",
       true,
       {"0.2", "https://h/k.exe", "s"}},
      {R"({"url": "", "version": "1"})"
       " \n\t",
       true,
       {"1", "", ""}},
      {R"({"url": "https://h/k.exe"})", false, {}},
      {R"({"version": null})", false, {}},
      {R"({"version": 2})", false, {}},
      {R"({"version": "0.2", "url": null})", false, {}},
      {R"({"version": "0.2", "url": 5})", false, {}},
      {R"({"version": "0.2", "signature": null})", false, {}},
      {R"({"version": "0.2", "version": "0.3"})", false, {}},
      {R"({"version": "0.2", "notes": {"a": 1, "a": 2}})", false, {}},
      {R"({"version": "0.2"} {"version": "0.3"})", false, {}},
      {R"({"version": "0.2"} x)", false, {}},
      {R"(["0.2"])", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    auto info = read_info(c.text);
    // An assertion, not an expectation: if a row that should fail were read, or the other way
    // round, the comparisons below would have nothing meaningful to compare.
    ASSERT_EQ(info.ok(), c.readable) << "record " << c.text;
    if (!info.ok()) continue;
    EXPECT_EQ(info->version, c.info.version) << c.text;
    EXPECT_EQ(info->url, c.info.url) << c.text;
    EXPECT_EQ(info->signature, c.info.signature) << c.text;
  }
}

// ---- the worker ---------------------------------------------------------------------------------
// What one run of the worker did.
struct Outcome {
  // Status texts in the order they were sent, compared whole.
  std::vector<std::string> statuses;
  // The tests expect one for each status sent; a status without a repaint would not show up in the
  // window by itself.
  int repaints = 0;
  std::string diagnostics;
  // Noted before the start is tried, so a start that fails is listed too.
  std::vector<fs::path> starts;
  // Codes handed to the exit hook. An empty list means the worker never asked for the launcher to
  // end.
  std::vector<int> exits;
};

// Runs the worker on the calling thread with its start and exit hooks wrapped, and gathers
// everything it did. The options come by value because the hooks are replaced here; the caller's
// copy, such as the one in World, stays as it was.
Outcome run_worker(SelfUpdateOptions options, const std::string& version_url,
                   const std::string& launcher_url) {
  Outcome outcome;
  auto [tx, rx] = make_channel<LauncherStatus>();
  auto target = std::make_shared<test::CountingRepaint>();
  // Copied before the hook is replaced: the wrapper has to call the caller's function, and calling
  // options.start from inside it would call the wrapper again without end.
  auto start = options.start;
  options.start = [&](const fs::path& exe) {
    outcome.starts.push_back(exe);
    return start(exe);
  };
  // Only notes the code and returns, so the test process lives on and the worker comes back from a
  // call that would otherwise end the launcher.
  options.exit = [&](int code) { outcome.exits.push_back(code); };
  // All that reaches stderr up to GetCapturedStderr counts as the worker's diagnostics, which lets
  // tests demand that it said nothing. GoogleTest allows one such capture at a time, so the two
  // calls must stay paired.
  testing::internal::CaptureStderr();
  run_self_update(options, version_url, launcher_url, tx, RepaintHandle(target));
  outcome.diagnostics = testing::internal::GetCapturedStderr();
  while (auto status = rx.try_receive()) outcome.statuses.push_back(status->text);
  outcome.repaints = target->total.load();
  return outcome;
}

// A record whose version is newer unless told otherwise.
std::string record(const std::string& signature, const std::string& url = "",
                   const std::string& version = test::raised_version(1)) {
  // The inner pair begins with a string, so nlohmann makes an object with one key of it, not an
  // array. An empty url or signature is left out below instead of being written as "", which is
  // how tests get a record without that field.
  nlohmann::json doc{{"version", version}};
  if (!url.empty()) doc["url"] = url;
  if (!signature.empty()) doc["signature"] = signature;
  return doc.dump();
}

// The plain server holds a record with a raised version, so a worker that did ask it would have
// something to act on. The refusal has to come before any request and is silent: no status, no
// line on stderr.
TEST(SelfUpdate, VersionRecordAddressMustBeHttps) {
  test::TempDir dir;
  test::TestServer plain;
  plain.reply("/launcher/version.json", {200, {}, record("x")});
  test::write_file(dir / "kestrelwind.old.exe", "left over");
  SelfUpdateOptions options;
  options.executable = dir / "kestrelwind";
  options.public_key = test::public_key_line(test::make_signing_key());
  // An empty optional means that the start succeeded; a SpawnError in it means that it failed.
  options.start = [](const fs::path&) { return std::optional<platform::SpawnError>(); };
  const Outcome outcome =
      run_worker(options, plain.url("/launcher/version.json"), plain.url("/k.exe"));
  EXPECT_EQ(plain.request_count(), 0u);
  EXPECT_TRUE(outcome.statuses.empty());
  EXPECT_TRUE(outcome.diagnostics.empty()) << outcome.diagnostics;
  // The leftover of an earlier update goes first, whatever follows.
  EXPECT_FALSE(platform::file_info(dir / "kestrelwind.old.exe"));
}

// Calls the check directly, without server or worker. Every row is signed with the right key over
// the right bytes, so only the version in the signed comment, held against the record and the
// running build, decides.
TEST(SelfUpdate, SignatureBoundToTheRecordsVersion) {
  test::TempDir dir;
  const test::SigningKey key = test::make_signing_key();
  const auto public_key = minisign::parse_public_key(test::public_key_line(key));
  ASSERT_TRUE(public_key.ok());
  // Any bytes will do here: the check reads the file for its signature and nothing runs it.
  const std::string build = "MZ the build";
  test::write_file(dir / "Kestrelwind.new", build);
  // newer: the next minor release (0.2.0 after 0.1.8); between: the next patch release (0.1.9).
  const std::string own = test::own_version, newer = test::raised_version(1),
                    between = test::raised_version(2);
  const std::string newer_short =
      newer.substr(0, newer.rfind('.'));  // 0.2: the same number, other text
  // Taking 0.1.8 as the own version: a comment with 0.1.9 under a record of 0.2.0 is refused
  // although both are newer. Equal texts are not enough either, since own against own is refused
  // as well. 0.2 against 0.2.0 fails although both parse to 0, 2, 0, because the texts are
  // compared. In the last row the colon after "version" is missing, so no version is found.
  const struct {
    const char* what;
    std::string record_version, comment, error;  // error empty: accepted
  } cases[] = {
      {"the version the build carries", newer,
       "timestamp:1\tfile:Kestrelwind.exe\tversion:" + newer + "\thashed", ""},
      {"an older signed build under a newer number", newer,
       "timestamp:1\tfile:Kestrelwind.exe\tversion:" + between,
       "the signature is for version " + between + ", the record says " + newer},
      {"a number the build would not report", newer, "file:Kestrelwind.exe\tversion:" + own,
       "the signature is for version " + own + ", the record says " + newer},
      {"a record naming this very build", own, "version:" + own,
       "the signature is for version " + own + ", the record says " + own},
      {"versions compared as texts", newer_short, "version:" + newer,
       "the signature is for version " + newer + ", the record says " + newer_short},
      {"no version in the comment", newer, "timestamp:1\tfile:Kestrelwind.exe\tversion" + newer,
       "the signature names no version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Info info;
    info.version = c.record_version;
    info.signature = test::sign_text(key, build, true, c.comment);
    const Result<void> checked =
        check_launcher_signature(*public_key, info, dir / "Kestrelwind.new");
    // One comparison covers both outcomes: an accepted signature counts as the empty text, and an
    // unexpected refusal prints its reason.
    EXPECT_EQ(checked.ok() ? "" : checked.error(), c.error);
  }
}

#ifdef KW_TEST_TLS

// The status texts as the user sees them; they must match the worker's byte for byte. This one is
// sent before the download and stays the last one when the update succeeds.
constexpr std::string_view updating = "Обновление лаунчера…";
// Sent when the build could not be fetched: a bad address, an HTTP or network error, or a size
// that does not fit.
constexpr std::string_view download_failed = "Не удалось скачать обновление лаунчера";
// Sent when the build was fetched but could not be put in place: its signature check or a rename
// failed.
constexpr std::string_view update_failed = "Не удалось обновить лаунчер";

// Gives the expected list the type of Outcome::statuses. A string_view does not turn into a string
// by itself, so the vector is built from the range, which converts each element.
std::vector<std::string> texts(std::initializer_list<std::string_view> list) {
  return std::vector<std::string>(list.begin(), list.end());
}

// kw_test_client, built beside kw_tests: a real executable of this system that records its
// working folder in cwd.txt.
std::string helper_bytes() { return test::read_file(test::helper_program("kw_test_client")); }

// A launcher folder holding only the running executable, an HTTPS server that publishes a new
// build, and the worker's options trusting that server.
struct World {
  // Three folders, because folder() lists the first one and tests expect only the executable in
  // it: the certificate goes to tls, and the started program writes its cwd.txt to work.
  test::TempDir dir, work, tls;
  test::HttpsServer server;
  test::SigningKey key = test::make_signing_key();
  // The three names hang together: the worker derives the other two from the executable's name, so
  // they have to change together with it. The old file ends in .old.exe on every system.
  fs::path exe = dir / (platform::is_windows ? "Kestrelwind.exe" : "kestrelwind");
  fs::path new_file = dir / (platform::is_windows ? "Kestrelwind.new" : "kestrelwind.new");
  fs::path old_file = dir / (platform::is_windows ? "Kestrelwind.old.exe" : "kestrelwind.old.exe");
  // Bytes appended to an executable are ignored when it is loaded, so both builds still run, and
  // their last line tells which of them is in place.
  std::string running = helper_bytes() + "\n-- the running build --\n";
  std::string published = helper_bytes() + "\n-- the published build --\n";
  SelfUpdateOptions options;
  // Members are initialized in the order they are declared, so the two addresses have to stay
  // below the server they ask.
  std::string version_url = server.url("/launcher/version.json");
  std::string launcher_url = server.url("/launcher/Kestrelwind.exe");

  World() {
    test::write_file(exe, running);
    test::write_file(tls / "ca.pem", server.certificate_pem());
    options.executable = exe;
    options.public_key = test::public_key_line(key);
    options.http = test::fast_agent(std::chrono::milliseconds(5000));
    // The worker accepts only https, so the server's own certificate is given as the authority to
    // check it against; without this every request would fail in the TLS handshake.
    options.http.ca_file = platform::path_to_utf8(tls / "ca.pem");
    // Holds a pointer to this World, which therefore must not be copied or moved while its options
    // are in use. The program starts in the work folder, so that cwd.txt does not land beside the
    // executable.
    options.start = [this](const fs::path& path) {
      return platform::start_process(path, work.path());
    };
  }
  // The default path is the one launcher_url points to. With another path the record has to name
  // the address itself, or the worker asks for a file that is not there.
  void publish(const std::string& record_text, const std::string& body,
               const std::string& path = "/launcher/Kestrelwind.exe") {
    server.reply("/launcher/version.json", {200, {}, record_text});
    server.reply(path, {200, {{"Content-Type", "application/octet-stream"}}, body});
  }
  Outcome run() { return run_worker(options, version_url, launcher_url); }
  // Directory order is not fixed; that does not matter while the tests expect a single name. A
  // test expecting several would have to sort them first.
  std::vector<fs::path> folder() const {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      names.push_back(entry.path().filename());
    return names;
  }
};

// The file comes from another process, so it is polled: up to 200 times 25 ms, about five seconds.
// An empty result means that nothing was written in that time, and the caller's comparison then
// fails.
std::string wait_for_file(const fs::path& path) {
  std::string text;
  for (int i = 0; i < 200 && text.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    text = test::read_file(path);
  }
  return text;
}

TEST(SelfUpdate, SignedNewerBuildReplacesTheRunningExecutableAndStarts) {
  struct Case {
    const char* name;
    // Whether the signature is over a hash of the file (ED) or over the file itself (legacy Ed);
    // both forms have to be accepted.
    bool prehashed;
    bool own_url;  // the record names the address instead of leaving it to launcher_url
  };
  for (const Case& c :
       {Case{"ED, launcher_url", true, false}, Case{"legacy Ed, record url", false, true}}) {
    SCOPED_TRACE(c.name);
    World w;
    ASSERT_TRUE(w.server.ready());
    ASSERT_FALSE(helper_bytes().empty()) << "kw_test_client is built beside kw_tests";
    // With own_url the build lies only at a path that launcher_url does not know, so the update
    // succeeds only if the record's address is used.
    const std::string path =
        c.own_url ? "/builds/0.2.0/Kestrelwind.exe" : "/launcher/Kestrelwind.exe";
    w.publish(record(test::sign_text(w.key, w.published, c.prehashed),
                     c.own_url ? w.server.url(path) : ""),
              w.published, path);
    const Outcome outcome = w.run();
    EXPECT_EQ(outcome.statuses, texts({updating}));
    EXPECT_EQ(outcome.repaints, 1);
    EXPECT_TRUE(outcome.diagnostics.empty()) << outcome.diagnostics;
    EXPECT_EQ(w.server.request_count(path), 1u);
    EXPECT_EQ(test::read_file(w.exe), w.published);
    // Neither the downloaded file nor the replaced executable is left behind once the new build
    // has started.
    EXPECT_EQ(w.folder(), std::vector<fs::path>{w.exe.filename()});
    EXPECT_EQ(outcome.starts, std::vector<fs::path>{w.exe});
    EXPECT_EQ(outcome.exits, std::vector<int>{0});
    // It really runs: the run bit is set and the bytes are the program's.
    EXPECT_EQ(wait_for_file(w.work / "cwd.txt"), platform::path_to_utf8(w.work.path()) + "\n");
  }
}

// The key option may hold several keys separated by a comma, and a signature by any one of them is
// enough. The second key signs here, so a worker that tried just the first would fail; a key
// outside the list leaves the running build in place.
TEST(SelfUpdate, ABuildSignedByAnyOfTheBuildsKeysIsInstalled) {
  const test::SigningKey previous = test::make_signing_key();
  for (bool known : {true, false}) {
    SCOPED_TRACE(known ? "the second of two keys" : "a third, unknown key");
    World w;
    ASSERT_TRUE(w.server.ready());
    w.options.public_key = test::public_key_line(w.key) + "," + test::public_key_line(previous);
    w.publish(record(test::sign_text(known ? previous : test::make_signing_key(), w.published)),
              w.published);
    const Outcome outcome = w.run();
    EXPECT_EQ(test::read_file(w.exe), known ? w.published : w.running);
    EXPECT_EQ(outcome.exits, known ? std::vector<int>{0} : std::vector<int>{});
    if (!known) {
      EXPECT_TRUE(outcome.diagnostics.starts_with(
          "launcher update signature check failed: key id mismatch"))
          << outcome.diagnostics;
    }
  }
}

TEST(SelfUpdate, AnythingButASignedNewerExecutableLeavesTheLauncherAlone) {
  struct Case {
    const char* name;
    // Gets the second, plain http server as well, for rows that point the worker away from https.
    // That server must never be asked, whatever the row does.
    std::function<void(World&, test::TestServer& plain)> setup;
    std::vector<std::string> statuses;
    std::string diagnostic;  // the start of stderr; empty: nothing at all
    bool downloads;
  };
  auto flip = [](std::string bytes) {
    // Changes the first dash of the closing "--" in the last line, 0x2D, to a comma, 0x2C. Length
    // and program stay as they were, so nothing but the signature can tell the difference.
    bytes[bytes.size() - 3] = static_cast<char>(bytes[bytes.size() - 3] ^ 0x01);
    return bytes;
  };
  const std::vector<Case> cases = {
      {"flipped byte",
       [&](World& w, test::TestServer&) {
         w.publish(record(test::sign_text(w.key, w.published)), flip(w.published));
       },
       texts({updating, update_failed}),
       "launcher update signature check failed: bad signature: it signs other bytes (file "
       "kestrelwind, version " +
           test::raised_version(1) + ", signed 2023-11-14 22:13:20 UTC)\n",
       true},
      {"signed by another key",
       [](World& w, test::TestServer&) {
         w.publish(record(test::sign_text(test::make_signing_key(), w.published)), w.published);
       },
       texts({updating, update_failed}),
       "launcher update signature check failed: key id mismatch: signed with key ", true},
      {"truncated signature",
       [](World& w, test::TestServer&) {
         // Half of the text no longer parses as a signature, which is reported as malformed and
         // not as a wrong key or wrong bytes.
         const std::string sig = test::sign_text(w.key, w.published);
         w.publish(record(sig.substr(0, sig.size() / 2)), w.published);
       },
       texts({updating, update_failed}),
       "launcher update signature check failed: malformed signature\n", true},
      {"no signature", [](World& w, test::TestServer&) { w.publish(record(""), w.published); },
       texts({updating, update_failed}), "launcher update signature check failed: no signature",
       true},
      {"older version, validly signed",
       [](World& w, test::TestServer&) {
         // The signature is good and the version alone stops the update, before any status or
         // download.
         w.publish(record(test::sign_text(w.key, w.published), "", test::lowered_version()),
                   w.published);
       },
       {},
       "",
       false},
      {"HTML page with status 200",
       [](World& w, test::TestServer&) {
         // The page itself is signed, so the signature cannot be what stops it: the file is turned
         // down for not being an executable. That ends the run without a second status or a
         // diagnostic.
         const std::string page = "<!DOCTYPE html><html><body>Service unavailable</body></html>";
         w.publish(record(test::sign_text(w.key, page)), page);
       },
       texts({updating}), "", true},
      {"404",
       [](World& w, test::TestServer&) {
         // Only the record is published, so the request for the build finds no route and gets a
         // 404.
         w.server.reply("/launcher/version.json",
                        {200, {}, record(test::sign_text(w.key, w.published))});
       },
       texts({updating, download_failed}), "launcher update download failed: HTTP 404\n", true},
      {"http address",
       [](World& w, test::TestServer& plain) {
         // The plain server offers the right build with a valid signature, so the address alone is
         // the reason for the refusal, and no request is made to either server for it.
         plain.reply("/launcher/Kestrelwind.exe", {200, {}, w.published});
         w.server.reply("/launcher/version.json", {200,
                                                   {},
                                                   record(test::sign_text(w.key, w.published),
                                                          plain.url("/launcher/Kestrelwind.exe"))});
       },
       texts({updating, download_failed}),
       "launcher update download failed: not an https address: http://", false},
      {"101 in place of an answer",
       [](World& w, test::TestServer&) {
         w.server.reply("/launcher/version.json",
                        {200, {}, record(test::sign_text(w.key, w.published))});
         // The body is the real build, but 101 is no final answer, so the transfer has to fail as
         // a network error instead of taking the body as the file.
         w.server.reply("/launcher/Kestrelwind.exe",
                        {101, {{"Upgrade", "x"}, {"Connection", "Upgrade"}}, w.published});
       },
       texts({updating, download_failed}), "launcher update download failed: сеть: ", true},
      {"redirect to http",
       [](World& w, test::TestServer& plain) {
         plain.reply("/launcher/Kestrelwind.exe", {200, {}, w.published});
         w.server.reply("/launcher/version.json",
                        {200, {}, record(test::sign_text(w.key, w.published))});
         // The first request does reach the https server, hence downloads is true; the redirect is
         // then not followed, as the count of zero on the plain server shows.
         w.server.reply("/launcher/Kestrelwind.exe",
                        {302, {{"Location", plain.url("/launcher/Kestrelwind.exe")}}, ""});
       },
       texts({updating, download_failed}), "launcher update download failed: сеть: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    ASSERT_TRUE(w.server.ready());
    test::TestServer plain;
    c.setup(w, plain);
    const Outcome outcome = w.run();
    EXPECT_EQ(outcome.statuses, c.statuses);
    EXPECT_EQ(outcome.repaints, static_cast<int>(c.statuses.size()));
    if (c.diagnostic.empty()) {
      EXPECT_TRUE(outcome.diagnostics.empty()) << outcome.diagnostics;
    } else {
      EXPECT_TRUE(outcome.diagnostics.starts_with(c.diagnostic)) << outcome.diagnostics;
      // Exactly one line on stderr for each failure, however long its text.
      EXPECT_EQ(std::count(outcome.diagnostics.begin(), outcome.diagnostics.end(), '\n'), 1);
    }
    EXPECT_EQ(w.server.request_count("/launcher/Kestrelwind.exe"), c.downloads ? 1u : 0u);
    EXPECT_EQ(plain.request_count(), 0u);
    EXPECT_EQ(test::read_file(w.exe), w.running);
    EXPECT_EQ(w.folder(), std::vector<fs::path>{w.exe.filename()});
    EXPECT_TRUE(outcome.starts.empty());
    EXPECT_TRUE(outcome.exits.empty());
  }
}

// The record is still fetched without a key, because only its version tells whether there is an
// update to refuse. With the own version in it the run stays silent.
TEST(SelfUpdate, WithoutAnUpdateKeyNothingIsDownloaded) {
  for (const std::string& version : {test::raised_version(1), test::own_version}) {
    World w;
    ASSERT_TRUE(w.server.ready());
    w.options.public_key.clear();
    w.publish(record(test::sign_text(w.key, w.published), "", version), w.published);
    const Outcome outcome = w.run();
    EXPECT_EQ(w.server.request_count("/launcher/version.json"), 1u) << version;
    EXPECT_EQ(w.server.request_count("/launcher/Kestrelwind.exe"), 0u) << version;
    EXPECT_TRUE(outcome.statuses.empty()) << version;
    // Said once, and only when there was something to refuse.
    EXPECT_EQ(outcome.diagnostics, version != test::own_version
                                       ? "launcher update refused: no update key configured\n"
                                       : "")
        << version;
    EXPECT_EQ(test::read_file(w.exe), w.running) << version;
  }
}

TEST(SelfUpdate, FailedRenameOfTheRunningExecutableIsRolledBack) {
  World w;
  ASSERT_TRUE(w.server.ready());
  // A non-empty folder where the old file goes: neither deleted nor replaced by a rename.
  test::write_file(w.old_file / "keep", "x");
  w.publish(record(test::sign_text(w.key, w.published)), w.published);
  const Outcome outcome = w.run();
  EXPECT_EQ(outcome.statuses, texts({updating, update_failed}));
  EXPECT_EQ(outcome.repaints, 2);
  EXPECT_TRUE(outcome.diagnostics.starts_with("launcher update rename failed: "))
      << outcome.diagnostics;
  EXPECT_EQ(test::read_file(w.exe), w.running);
  // After a failed rename the download is removed, unlike after a failed start, where the new file
  // stays.
  EXPECT_FALSE(platform::file_info(w.new_file));
  EXPECT_EQ(test::read_file(w.old_file / "keep"), "x");
  EXPECT_TRUE(outcome.starts.empty());
  EXPECT_TRUE(outcome.exits.empty());
}

TEST(SelfUpdate, FailedStartPutsBothFilesBack) {
  World w;
  ASSERT_TRUE(w.server.ready());
  // The files have already changed places when this fails, so the worker has to undo both renames:
  // the new build goes back to its .new name and the running one gets its own name again.
  w.options.start = [](const fs::path&) {
    return std::optional<platform::SpawnError>(platform::SpawnError{2, "no"});
  };
  w.publish(record(test::sign_text(w.key, w.published)), w.published);
  const Outcome outcome = w.run();
  EXPECT_EQ(outcome.statuses, texts({updating}));
  EXPECT_TRUE(outcome.diagnostics.empty()) << outcome.diagnostics;
  EXPECT_EQ(outcome.starts, std::vector<fs::path>{w.exe});
  // Exiting now would leave the user with no launcher at all, so the exit hook must not be called
  // after a failed start.
  EXPECT_TRUE(outcome.exits.empty());
  EXPECT_EQ(test::read_file(w.exe), w.running);
  EXPECT_EQ(test::read_file(w.new_file), w.published);
  EXPECT_FALSE(platform::file_info(w.old_file));
}

// The record's size is not signed: it may stop the download early, never let it run past the
// built-in limit, and it is held against the disk's free space before anything is asked for.
TEST(SelfUpdate, DownloadStopsAtTheRecordsSize) {
  const struct {
    const char* what;
    std::optional<std::int64_t> size_delta;  // record size minus the body's; none: no size
    std::string diagnostic;
    std::optional<std::uint64_t> size = std::nullopt;  // the record's size as given, if set
    // Against a record size equal to the body's, 1000 leaves room to spare and -1 is one byte too
    // little.
    std::int64_t free_delta = 1000;                    // free space minus the body's size
    bool downloads = true;
  } cases[] = {
      {"the size given", 0, ""},
      {"a body longer than the record says", -1, "launcher update download failed: larger than "},
      {"a body shorter than the record says", 1, "launcher update download failed: "},
      {"a size past the built-in limit", std::nullopt,
       "launcher update download failed: the record's size 4398046511104 is larger than "
       "268435456 bytes",
       4ull << 40, 1000, false},
      {"a size just past the built-in limit", std::nullopt,
       "launcher update download failed: the record's size 268435457 is larger than 268435456 "
       "bytes",
       default_launcher_size_limit + 1, 1000, false},
      {"more than the disk has free", 0,
       "launcher update download failed: not enough disk space: ", std::nullopt, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    ASSERT_TRUE(w.server.ready());
    // Added as signed numbers so that a negative delta works: a body of 5000 bytes with -1 gives
    // 4999 free.
    const auto free =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(w.published.size()) + c.free_delta);
    w.options.free_space = [free](const fs::path&) { return std::optional(free); };
    // The finished record is parsed again to add the size; the signature covers the build and its
    // comment, so it stays valid.
    nlohmann::json doc = nlohmann::json::parse(record(test::sign_text(w.key, w.published)));
    if (c.size_delta) doc["size"] = static_cast<std::int64_t>(w.published.size()) + *c.size_delta;
    // Comes second so that a size given outright wins over one derived from the body. With neither
    // set the record would have no size.
    if (c.size) doc["size"] = *c.size;
    w.publish(doc.dump(), w.published);
    const Outcome outcome = w.run();
    EXPECT_EQ(w.server.request_count("/launcher/Kestrelwind.exe"), c.downloads ? 1u : 0u);
    if (c.diagnostic.empty()) {
      EXPECT_EQ(outcome.statuses, texts({updating}));
      EXPECT_EQ(test::read_file(w.exe), w.published);
    } else {
      EXPECT_EQ(outcome.statuses, texts({updating, download_failed}));
      EXPECT_TRUE(outcome.diagnostics.starts_with(c.diagnostic)) << outcome.diagnostics;
      EXPECT_EQ(test::read_file(w.exe), w.running);
      EXPECT_EQ(w.folder(), std::vector<fs::path>{w.exe.filename()});
    }
  }
}

// The whole-run side of the version check above: the build is newer than the running one and
// properly signed, but its comment names a lower version than the record. It is downloaded,
// refused and deleted, and nothing is started.
TEST(SelfUpdate, OlderSignedBuildUnderANewerVersionIsRefused) {
  World w;
  ASSERT_TRUE(w.server.ready());
  const std::string between = test::raised_version(2);
  w.publish(record(test::sign_text(w.key, w.published, true,
                                   "timestamp:1\tfile:Kestrelwind.exe\tversion:" + between)),
            w.published);
  const Outcome outcome = w.run();
  EXPECT_EQ(outcome.statuses, texts({updating, update_failed}));
  EXPECT_EQ(outcome.diagnostics,
            "launcher update signature check failed: the signature is for version " + between +
                ", the record says " + test::raised_version(1) + "\n");
  EXPECT_EQ(test::read_file(w.exe), w.running);
  EXPECT_EQ(w.folder(), std::vector<fs::path>{w.exe.filename()});
  EXPECT_TRUE(outcome.starts.empty());
}

#else

// Keeps the absence of the download tests visible as a skipped test in builds without the TLS
// server, instead of letting them vanish from the results.
TEST(SelfUpdate, DownloadTestsNeedTheTlsTestServer) {
  GTEST_SKIP() << "no TLS test server in this build";
}

#endif  // KW_TEST_TLS

}  // namespace
}  // namespace kw
