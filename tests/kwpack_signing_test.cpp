// kwpack keygen and kwpack sign, run in-process: the version record they publish must pass the
// launcher's own reading and signature check, and every tampering with the executable, the
// record's signature or the key must be refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kwpack/commands.hpp"
#include "main/self_update.hpp"
#include "platform/platform.hpp"
#include "support/planted_link.hpp"
#include "support/testdata.hpp"
#include "support/versions.hpp"
#include "updater/freshness.hpp"
#include "updater/minisign.hpp"

namespace kw {
namespace {

namespace fs = std::filesystem;

int run(int (*command)(std::span<const std::string>), std::vector<std::string> args) {
  return command(args);
}

std::string utf8(const fs::path& path) { return platform::path_to_utf8(path); }

// The String block "ProductVersion" of a Windows version resource, as the resource compiler
// writes it: lengths, type 1 (text), the UTF-16LE key, padding to 32 bits, the value.
std::string version_block(std::string_view version) {
  const auto utf16 = [](std::string_view text) {
    std::string wide;
    for (char c : text) wide += {c, '\0'};
    return wide + std::string(2, '\0');
  };
  std::string body = utf16("ProductVersion");
  while ((6 + body.size()) % 4 != 0) body += '\0';
  body += utf16(version);
  const std::size_t length = 6 + body.size(), units = version.size() + 1;
  std::string block = {static_cast<char>(length & 0xFF),
                       static_cast<char>(length >> 8),
                       static_cast<char>(units),
                       '\0',
                       '\1',
                       '\0'};
  return block + body;
}

// Bytes that are not all alike, longer than several of the signer's 64 KiB reads, with the
// version resource of version 0.2.0 on a 32-bit boundary.
std::string executable_bytes(std::string_view version = "0.2.0") {
  std::string bytes = "MZ";
  for (std::size_t i = 0; bytes.size() < 65536; ++i)
    bytes += static_cast<char>((i * 167 + i / 253) & 0xFF);
  bytes += version_block(version);
  for (std::size_t i = 0; bytes.size() < 3 * 65536 + 99; ++i)
    bytes += static_cast<char>((i * 167 + i / 253) & 0xFF);
  return bytes;
}

struct Signed {
  test::TempDir dir;
  fs::path exe = dir / "Kestrelwind.exe";
  fs::path key = dir / "release.key";
  fs::path pub = dir / "release.pub";
  fs::path record = dir / "version.json";

  Signed() {
    test::write_file(exe, executable_bytes());
    EXPECT_EQ(run(kwpack::run_keygen, {"--out", utf8(dir / "release")}), 0);
  }
  int sign() {
    return run(kwpack::run_sign,
               {utf8(exe), "--key", utf8(key), "--version", "0.2.0", "--url",
                "https://kestrelwind.example/launcher/Kestrelwind.exe", "--out", utf8(record)});
  }
};

Result<void> check(const fs::path& pub, const std::string& signature_text, const fs::path& exe) {
  auto key = minisign::parse_public_key(test::read_file(pub));
  if (!key) return Failure{"public key: " + key.error()};
  auto signature = minisign::parse_signature(signature_text);
  if (!signature) return Failure{"signature: " + signature.error()};
  return minisign::verify_file(*key, *signature, exe);
}

TEST(KwpackSigning, RecordPassesTheLaunchersCheckAndTamperingIsRefused) {
  Signed s;
  ASSERT_EQ(s.sign(), 0);
  auto info = read_info(test::read_file(s.record));
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->version, "0.2.0");
  EXPECT_EQ(info->url, "https://kestrelwind.example/launcher/Kestrelwind.exe");
  const Result<void> good = check(s.pub, info->signature, s.exe);
  ASSERT_TRUE(good.ok()) << good.error();

  const std::string original = executable_bytes();
  for (std::size_t at : {std::size_t{0}, original.size() / 2, original.size() - 1}) {
    std::string bytes = original;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    test::write_file(s.dir / "flipped.exe", bytes);
    EXPECT_FALSE(check(s.pub, info->signature, s.dir / "flipped.exe").ok())
        << "byte " << at << " flipped";
  }
  test::write_file(s.dir / "longer.exe", original + '\0');
  EXPECT_FALSE(check(s.pub, info->signature, s.dir / "longer.exe").ok());

  // The trusted comment is covered by the global signature.
  std::string comment_changed = info->signature;
  const std::size_t version_at = comment_changed.find("version:0.2.0");
  ASSERT_NE(version_at, std::string::npos);
  comment_changed.replace(version_at, 13, "version:9.9.9");
  EXPECT_FALSE(check(s.pub, comment_changed, s.exe).ok());
}

TEST(KwpackSigning, KeygenNeverReplacesAKeyAndKeepsItPrivate) {
  Signed s;
  const std::string key_text = test::read_file(s.key), pub_text = test::read_file(s.pub);
  ASSERT_FALSE(key_text.empty());
  ASSERT_TRUE(pub_text.starts_with("untrusted comment: minisign public key "));
  if (!platform::is_windows) {
    EXPECT_EQ(fs::status(s.key).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_NE(run(kwpack::run_keygen, {"--out", utf8(s.dir / "release")}), 0);
  EXPECT_EQ(test::read_file(s.key), key_text);
  EXPECT_EQ(test::read_file(s.pub), pub_text);

  // One half of a pair is enough to refuse: a fresh secret key would orphan the published one.
  ASSERT_TRUE(platform::remove_file(s.pub).ok());
  EXPECT_NE(run(kwpack::run_keygen, {"--out", utf8(s.dir / "release")}), 0);
  EXPECT_EQ(test::read_file(s.key), key_text);
}

// A link planted where keygen puts its side file or its key is never written through, and the
// key is owner-only from its first byte (it is created with mode 0600, never widened later).
TEST(KwpackSigning, KeygenWritesThroughNoPlantedLink) {
  for (const char* planted : {"release.key.kwpack-tmp", "release.key"}) {
    SCOPED_TRACE(planted);
    test::TempDir dir, outside;
    test::write_file(outside / "victim", "not yours");
    const test::PlantedLink link(outside.path(), dir / planted, test::PlantedLink::Leads::to_file);
    if (link.failed()) GTEST_SKIP() << "symbolic links cannot be made here";
    const int status = run(kwpack::run_keygen, {"--out", utf8(dir / "release")});
    EXPECT_EQ(test::read_file(outside / "victim"), "not yours");
    if (std::string_view(planted) == "release.key") {
      EXPECT_NE(status, 0);  // an existing name, if only a link, is never replaced
    } else {
      EXPECT_EQ(status, 0);
      EXPECT_FALSE(fs::is_symlink(dir / "release.key"));
      if (!platform::is_windows) {  // on Windows the folder's access list decides
        EXPECT_EQ(fs::status(dir / "release.key").permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
      }
    }
  }
}

TEST(KwpackSigning, DamagedKeysSignNothing) {
  Signed s;
  const std::string key_text = test::read_file(s.key);
  const std::size_t line = key_text.find('\n') + 1;
  // Offsets into the base64 line: the algorithm, the key id, the secret key, the checksum.
  for (std::size_t at : {std::size_t{1}, std::size_t{75}, std::size_t{100}, std::size_t{180}}) {
    std::string damaged = key_text;
    char& c = damaged[line + at];
    c = c == 'A' ? 'B' : 'A';
    test::write_file(s.key, damaged);
    EXPECT_EQ(s.sign(), 2) << "base64 character " << at;
    EXPECT_FALSE(platform::file_info(s.record)) << "base64 character " << at;
  }
}

TEST(KwpackSigning, SignsTheVersionTheExecutableCarries) {
  const std::string url = "https://kestrelwind.example/launcher/Kestrelwind.exe";
  // What is signed must pass the launcher's own check, so it is newer than this build.
  const std::string version = test::raised_version(1), other = test::raised_version(2);
  const std::string linux_build = std::string("\177ELF", 4) + std::string(100, 'x') +
                                  "kestrelwind-launcher-version=" + version + std::string(1, '\0') +
                                  "rest";
  const struct {
    const char* what;
    std::string bytes;
    std::vector<std::string> version_args;
    int status;
  } cases[] = {
      {"Windows version resource", executable_bytes(version), {"--version", version}, 0},
      {"Linux marker", linux_build, {"--version", version}, 0},
      {"--version disagreeing", executable_bytes(version), {"--version", other}, 2},
      {"no version resource", "MZ" + std::string(5000, 'x'), {"--version", version}, 2},
      {"two different versions",
       executable_bytes(version) + version_block(other),
       {"--version", version},
       2},
      {"not an executable", "#!/bin/sh\n", {"--version", version}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Signed s;
    test::write_file(s.exe, c.bytes);
    std::vector<std::string> args = {utf8(s.exe), "--key", utf8(s.key),   "--url",
                                     url,         "--out", utf8(s.record)};
    args.insert(args.end(), c.version_args.begin(), c.version_args.end());
    EXPECT_EQ(run(kwpack::run_sign, args), c.status);
    if (c.status != 0) {
      EXPECT_FALSE(platform::file_info(s.record));
      continue;
    }
    auto info = read_info(test::read_file(s.record));
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->version, version);
    EXPECT_EQ(info->size, c.bytes.size());
    auto key = minisign::parse_public_key(test::read_file(s.pub));
    ASSERT_TRUE(key.ok());
    const Result<void> accepted = check_launcher_signature(*key, *info, s.exe);
    EXPECT_TRUE(accepted.ok()) << accepted.error();
  }
}

// Manifest signatures with an expiry: the launcher reads the time kwpack wrote, and kwpack
// refuses what a launcher checking signatures would refuse.
TEST(KwpackSigning, ManifestSignaturesCarryTheirExpiry) {
  Signed s;
  const fs::path client = s.dir / "client", pack = s.dir / "pack";
  test::write_file(client / "system" / "l2.exe", "MZ client");
  const std::vector<std::string> base = {utf8(client), "--base-url", "https://play.example/c",
                                         "--version", "2"};
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const std::string out = utf8(pack / "manifest.json");
  const struct {
    const char* what;
    int (*command)(std::span<const std::string>);
    std::vector<std::string> args;
    int status;
    std::optional<std::int64_t> expires_in;
  } cases[] = {
      {"manifest, 30 days", kwpack::run_manifest,
       with({"--key", utf8(s.key), "--expires-in", "30d", "--out", out}), 0, 30 * 86400},
      {"manifest without expiry", kwpack::run_manifest, with({"--key", utf8(s.key), "--out", out}),
       0, std::nullopt},
      {"sign-manifest, 12 hours",
       kwpack::run_sign_manifest,
       {out, "--key", utf8(s.key), "--expires-in", "12h"},
       0,
       12 * 3600},
      {"--key with --no-hash", kwpack::run_manifest,
       with({"--key", utf8(s.key), "--no-hash", "--out", out}), 2, std::nullopt},
      {"--expires-in without --key", kwpack::run_manifest,
       with({"--expires-in", "30d", "--out", out}), 2, std::nullopt},
      {"minutes", kwpack::run_manifest,
       with({"--key", utf8(s.key), "--expires-in", "90m", "--out", out}), 2, std::nullopt},
      {"no time at all",
       kwpack::run_sign_manifest,
       {out, "--key", utf8(s.key), "--expires-in", "0d"},
       2,
       std::nullopt},
      {"more than ten years",
       kwpack::run_sign_manifest,
       {out, "--key", utf8(s.key), "--expires-in", "3654d"},
       2,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.command == kwpack::run_sign_manifest) {
      ASSERT_EQ(run(kwpack::run_manifest, with({"--out", out})), 0);
    } else {
      fs::remove_all(pack);
      fs::create_directories(pack);
    }
    fs::remove(out + ".minisig");
    EXPECT_EQ(run(c.command, c.args), c.status);
    if (c.status != 0) {
      EXPECT_FALSE(platform::file_info(platform::path_from_utf8(out + ".minisig")));
      continue;
    }
    auto signature = minisign::parse_signature(test::read_file(pack / "manifest.json.minisig"));
    ASSERT_TRUE(signature.ok()) << signature.error();
    const Result<SignedTimes> times = signed_times(signature->trusted_comment);
    ASSERT_TRUE(times.ok()) << times.error();
    EXPECT_EQ(times->expires.has_value(), c.expires_in.has_value());
    if (times->expires && c.expires_in) {
      EXPECT_EQ(*times->expires - times->timestamp, *c.expires_in);
    }
    EXPECT_LE(std::abs(times->timestamp - unix_now()), 60);
  }

  // A document without digests gets no signature.
  ASSERT_EQ(run(kwpack::run_manifest, with({"--no-hash", "--out", out})), 0);
  EXPECT_EQ(run(kwpack::run_sign_manifest, {out, "--key", utf8(s.key)}), 2);
  EXPECT_FALSE(platform::file_info(platform::path_from_utf8(out + ".minisig")));
}

// Signing says so when the launchers of this build would not take what the key signs; the tests'
// build has no update key, so every key is a foreign one here.
TEST(KwpackSigning, SigningWithAKeyTheBuildDoesNotTrustWarns) {
  Signed s;
  const std::string id =
      minisign::key_id_hex(minisign::parse_public_key(test::read_file(s.pub)).value().key_id);
  const std::string manifest = utf8(s.dir / "manifest.json");
  test::write_file(s.dir / "manifest.json", R"({"version": "1", "hash": "sha256", "files": []})");
  const struct {
    const char* what;
    std::function<int()> sign;
    std::string warning;
  } cases[] = {
      {"sign", [&] { return s.sign(); },
       "kwpack: warning: " + utf8(s.key) + " is key " + id +
           ", but this build has no KW_UPDATE_PUBLIC_KEY: its launchers install no launcher "
           "update\n"},
      {"sign-manifest",
       [&] {
         return run(kwpack::run_sign_manifest, {manifest, "--key", utf8(s.key)});
       },
       "kwpack: warning: " + utf8(s.key) + " is key " + id +
           ", but this build has no KW_UPDATE_PUBLIC_KEY: its launchers take manifests without "
           "looking at a signature\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.sign(), 0);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(errors.starts_with(c.warning)) << errors;
  }
}

}  // namespace
}  // namespace kw
