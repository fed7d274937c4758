/*
 * Turns two manifest fetches into one message for the UI: the client manifest is required, the
 * patch manifest is optional, and a freshness verdict can still refuse the result or drop the
 * patch version.
 */
#include "main/version_probe.hpp"

#include <optional>

namespace kw {

namespace {

ProbeResult probe(const std::string& manifest_url, const std::string& patch_url,
                  const VersionProbeOptions& options) {
  auto client = fetch_manifest(manifest_url, options.manifest_key);
  if (!client) return ProbeFailed{client.error()};
  // An unreachable or unreadable patch manifest only means "no patch version".
  auto patch = fetch_manifest(patch_url, options.manifest_key);
  std::optional<std::string> patch_version = patch ? patch->version : std::nullopt;
  // A client manifest without signed times skips the freshness check, so both versions go out as
  // fetched.
  if (client->signed_times) {
    const std::int64_t now = options.now();
    // A failed patch fetch goes in as its error, so the verdict covers that case too.
    const std::optional<Result<SignedTimes>> patch_times =
        patch ? Result<SignedTimes>(patch->signed_times.value())
              : Result<SignedTimes>(Failure{patch.error()});
    const FreshnessVerdict verdict = judge_signed_documents(
        load_freshness_state(options.client_dir, now), *client->signed_times, patch_times, now);
    if (verdict.refusal) return ProbeFailed{*verdict.refusal, verdict.refusal_shown};
    if (!verdict.use_patch) patch_version.reset();
  }
  return RemoteVersions{client->version, patch_version};
}

}  // namespace

void run_version_probe(const std::string& manifest_url, const std::string& patch_url,
                       const Sender<ProbeResult>& tx, const RepaintHandle& repaint,
                       const VersionProbeOptions& options) {
  // Sent before the repaint request, so the frame it wakes can find the result.
  tx.send(probe(manifest_url, patch_url, options));
  repaint.request_repaint();
}

}  // namespace kw
