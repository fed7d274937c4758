// Freshness of signed manifests: the times a trusted comment names, the client folder's memory of
// them (missing, unreadable, future-dated, written whole), and the verdict on a fetched pair.
#include "updater/freshness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/error_log_lines.hpp"
#include "support/testdata.hpp"
#include "updater/error_log.hpp"

namespace kw {
namespace {

// Noon UTC, so that the local date is the same in every time zone of the test machines.
constexpr std::int64_t new_year_noon = 1798804800;  // 01.01.2027 12:00 UTC
// In seconds, like the times in the manifests; it is also how far ahead of the clock a remembered
// time may lie and still count.
constexpr std::int64_t day = 24 * 60 * 60;

// Fields are separated by tabs and may come in either order. The timestamp is required and made of
// digits alone, so a sign, a trailing letter, an empty value or one too large for 64 bits fails
// the whole comment. An expiry may be absent, but one that is present and unreadable fails it too.
TEST(Freshness, SignedTimesOfATrustedComment) {
  const struct {
    const char* comment;
    // Empty when the comment must be refused, which differs from times that merely lack an expiry.
    std::optional<SignedTimes> times;
  } cases[] = {
      {"timestamp:1700000000\tfile:manifest.json\tversion:1", SignedTimes{1700000000, {}}},
      {"timestamp:5\texpires:9\tfile:m", SignedTimes{5, 9}},
      {"file:m\texpires:9\ttimestamp:5", SignedTimes{5, 9}},
      {"file:manifest.json\tversion:1", std::nullopt},
      {"timestamp:\tfile:m", std::nullopt},
      {"timestamp:-5", std::nullopt},
      {"timestamp:+5", std::nullopt},
      {"timestamp:5s", std::nullopt},
      {"timestamp:99999999999999999999", std::nullopt},
      {"timestamp:5\texpires:soon", std::nullopt},
  };
  for (const auto& c : cases) {
    const Result<SignedTimes> times = signed_times(c.comment);
    EXPECT_EQ(times.ok(), c.times.has_value()) << c.comment;
    // Both must hold before either is dereferenced; a mismatch has already been reported above.
    if (times && c.times) {
      EXPECT_EQ(*times, *c.times) << c.comment;
    }
  }
}

TEST(Freshness, StateIsWrittenWholeAndReadBack) {
  test::TempDir dir;
  EXPECT_EQ(load_freshness_state(dir.path(), new_year_noon), FreshnessState{});
  // All three lie before the clock given to the load, so none is dropped as future-dated. The
  // middle one differs from its neighbours, so mixing it up with either would show.
  const FreshnessState state{new_year_noon - 10, new_year_noon - 5, new_year_noon - 10};
  ASSERT_TRUE(save_freshness_state(dir.path(), state).ok());
  EXPECT_EQ(load_freshness_state(dir.path(), new_year_noon), state);
  EXPECT_FALSE(platform::file_info(dir / "system" / "launcher" / "signed-manifests.json.kwtmp"));
  // Missing is no memory, and no log line.
  EXPECT_FALSE(platform::file_info(error_log_path(dir.path())));
}

// One bad time discards the whole state: in the last row the client time 5 is fine, yet the patch
// two days ahead leaves nothing remembered.
TEST(Freshness, UnreadableOrFutureStateIsNoMemory) {
  const struct {
    const char* what;
    std::string text;
    // Text that cannot be read is logged once; a well-formed state from the future is dropped
    // silently.
    std::size_t log_lines;
  } cases[] = {
      {"not JSON", "{\"client\": 1", 1},
      {"a negative time", "{\"client\": -1}", 1},
      {"a time too large", "{\"client\": 18446744073709551615}", 1},
      {"too large a file", std::string(8192, ' ') + "{}", 1},
      {"more than a day ahead", "{\"client\": " + std::to_string(new_year_noon + day + 1) + "}", 0},
      {"a patch more than a day ahead",
       "{\"client\": 5, \"patch\": " + std::to_string(new_year_noon + 2 * day) + "}", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, so the log holds only this case's lines.
    test::TempDir dir;
    test::write_file(freshness_state_path(dir.path()), c.text);
    EXPECT_EQ(load_freshness_state(dir.path(), new_year_noon), FreshnessState{});
    const auto lines = test::error_log_messages(error_log_path(dir.path()));
    ASSERT_EQ(lines.size(), c.log_lines);
    if (!lines.empty()) {
      EXPECT_TRUE(lines[0].starts_with("system/launcher/signed-manifests.json: не читается ("))
          << lines[0];
    }
  }
  // Up to a day ahead is a clock that is slightly off, and counts.
  test::TempDir dir;
  // The limit is inclusive: 1798804800 + 86400 = 1798891200 is kept, while the table's time one
  // second later is dropped.
  test::write_file(freshness_state_path(dir.path()),
                   "{\"client\": " + std::to_string(new_year_noon + day) + "}");
  EXPECT_EQ(load_freshness_state(dir.path(), new_year_noon).client, new_year_noon + day);
}

// The client manifest is judged first, then the patch. A bad patch refuses the pair only if one
// was already accepted with this same client manifest; beside a newer manifest it is just left
// out.
TEST(Freshness, VerdictOnAFetchedPair) {
  const std::int64_t now = new_year_noon;
  // Client time, patch time, and the client time that patch was accepted with. After client 120
  // arrives without a patch the state is {120, 110, 100}: 110 still bars older patches, but 120 is
  // not yet tied to one.
  const FreshnessState remembered{100, 110, 100};
  const std::string older = "манифест: подпись старше уже принятой";
  // An expiry equal to the present moment has already passed; one second later is still valid.
  const std::string expired = "манифест: срок подписи истёк 01.01.2027";
  const struct {
    const char* what;
    FreshnessState state;
    SignedTimes client;
    // Empty when there is no patch result at all; a Failure carries the error that becomes the
    // refusal when the patch was required.
    std::optional<Result<SignedTimes>> patch;
    std::optional<std::string> refusal;
    // Age and expiry refusals are shown, a failed fetch is not.
    bool shown, use_patch;
    // Set when a patch arrived but was too old or expired, not when fetching it failed.
    std::optional<std::string> dropped;
    FreshnessState accepted;
  } cases[] = {
      {"nothing remembered", {}, {100, {}}, std::nullopt, {}, false, false, {}, {100, {}, {}}},
      {"the same pair again",
       remembered,
       {100, {}},
       SignedTimes{110, {}},
       {},
       false,
       true,
       {},
       remembered},
      {"a newer pair",
       remembered,
       {120, {}},
       SignedTimes{130, {}},
       {},
       false,
       true,
       {},
       {120, 130, 120}},
      {"an older client manifest",
       remembered,
       {99, {}},
       SignedTimes{110, {}},
       older,
       true,
       false,
       {},
       remembered},
      {"an expired client manifest", {}, {100, now}, std::nullopt, expired, true, false, {}, {}},
      {"not yet expired", {}, {100, now + 1}, std::nullopt, {}, false, false, {}, {100, {}, {}}},
      {"the patch of the manifest in force gone",
       remembered,
       {100, {}},
       Failure{"HTTP 404"},
       "HTTP 404",
       false,
       false,
       {},
       remembered},
      {"an older patch beside the manifest in force",
       remembered,
       {100, {}},
       SignedTimes{105, {}},
       older,
       true,
       false,
       older,
       remembered},
      {"an expired patch beside the manifest in force",
       remembered,
       {100, {}},
       SignedTimes{110, now},
       expired,
       true,
       false,
       expired,
       remembered},
      {"a new client manifest without a patch",
       remembered,
       {120, {}},
       Failure{"HTTP 404"},
       {},
       false,
       false,
       {},
       {120, 110, 100}},
      {"a new client manifest beside an older patch",
       remembered,
       {120, {}},
       SignedTimes{105, {}},
       {},
       false,
       false,
       older,
       {120, 110, 100}},
      {"no patch ever accepted",
       {100, {}, {}},
       {100, {}},
       Failure{"HTTP 404"},
       {},
       false,
       false,
       {},
       {100, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const FreshnessVerdict verdict = judge_signed_documents(c.state, c.client, c.patch, now);
    EXPECT_EQ(verdict.refusal, c.refusal);
    EXPECT_EQ(verdict.refusal_shown, c.shown);
    EXPECT_EQ(verdict.use_patch, c.use_patch);
    EXPECT_EQ(verdict.patch_dropped, c.dropped);
    // After a refusal the accepted state is not compared, so that column has no effect in those
    // rows.
    if (!c.refusal) {
      EXPECT_EQ(verdict.accepted, c.accepted);
    }
  }
}

}  // namespace
}  // namespace kw
