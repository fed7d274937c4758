// The version probe in a build with signed manifests: it judges signatures and their times as
// the update run does, so that no document the run would refuse announces a release.
#include "main/version_probe.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/signing.hpp"
#include "support/test_server.hpp"
#include "support/testdata.hpp"
#include "updater/freshness.hpp"

namespace kw {
namespace {

// Runs the version probe against a local server once per table row, each with a fresh server and
// client folder. A row first stores the freshness state, then publishes the client manifest and
// perhaps a patch, and last compares the single probe result and the stored state. The row
// timestamps, 99 to 120, are all far below this fixed clock value.
constexpr std::int64_t now = 1798804800;

std::string hashed_manifest(const std::string& version) {
  return R"({"version": ")" + version + R"(", "hash": "sha256", "files": []})";
}

TEST(VersionProbe, OnlyDocumentsTheRunWouldTakeAnnounceARelease) {
  const test::SigningKey key = test::make_signing_key();
  // The signature covers the same text that is served, and its timestamp sits in the signed
  // comment. With signed_ false no .minisig reply is registered, so the signature is absent rather
  // than wrong.
  const auto publish = [&](test::TestServer& server, const std::string& name,
                           const std::string& version, std::int64_t timestamp, bool signed_) {
    const std::string text = hashed_manifest(version);
    server.reply("/" + name, {200, {}, text});
    if (signed_)
      server.reply("/" + name + ".minisig",
                   {200,
                    {},
                    test::sign_text(key, text, true,
                                    "timestamp:" + std::to_string(timestamp) + "\tfile:" + name +
                                        "\tversion:" + version + "\thashed")});
  };
  // Against the remembered 100, a client time of 100 is still accepted, 99 is refused as older,
  // and 120 passes as newer even with no patch served.
  const FreshnessState remembered{100, 110, 100};
  const struct {
    const char* what;
    bool client_signed, patch_served, patch_signed;
    std::int64_t client_time;
    ProbeResult expected;
  } cases[] = {
      {"the pair accepted before", true, true, true, 100, RemoteVersions{"1", "p1"}},
      {"an unsigned client manifest", false, true, true, 100,
       ProbeFailed{"манифест: подпись не прошла проверку"}},
      {"the patch of the manifest in force unsigned", true, true, false, 100,
       ProbeFailed{"манифест: подпись не прошла проверку"}},
      {"the patch of the manifest in force gone", true, false, false, 100, ProbeFailed{"HTTP 404"}},
      {"an older client manifest", true, true, true, 99,
       ProbeFailed{"манифест: подпись старше уже принятой", true}},
      {"a newer client manifest without a patch", true, false, false, 120,
       RemoteVersions{"1", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TestServer server;
    test::TempDir dir;
    // Must precede the probe, since the 99 row is refused only by comparison with this stored
    // state.
    ASSERT_TRUE(save_freshness_state(dir.path(), remembered).ok());
    publish(server, "manifest.json", "1", c.client_time, c.client_signed);
    if (c.patch_served) publish(server, "patch.json", "p1", 110, c.patch_signed);
    VersionProbeOptions options;
    options.client_dir = dir.path();
    options.manifest_key = test::public_key_line(key);
    options.now = [] { return now; };
    auto [tx, rx] = make_channel<ProbeResult>();
    run_version_probe(server.url("/manifest.json"), server.url("/patch.json"), tx, RepaintHandle(),
                      options);
    // try_receive does not wait, so the probe has to send its result before it returns.
    const auto result = rx.try_receive();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.expected);
    // The probe reads the memory and leaves it to the run.
    EXPECT_EQ(load_freshness_state(dir.path(), now), remembered);
  }
}

}  // namespace
}  // namespace kw
