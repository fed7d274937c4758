// The version probe: fetches both manifests once at start-up and reports their versions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "main/messages.hpp"
#include "updater/channel.hpp"
#include "updater/freshness.hpp"
#include "updater/manifest.hpp"
#include "updater/repaint.hpp"

namespace kw {

struct VersionProbeOptions {
  // Whose memory of signed manifests the probe reads (and never writes: the update run does).
  std::filesystem::path client_dir;
  // Manifests are taken only signed with these keys (empty: unsigned ones are read).
  std::string manifest_key = std::string(manifest_public_key());
  std::function<std::int64_t()> now = unix_now;
};

// Sends exactly one ProbeResult, then asks for a repaint. Signed documents are judged as the
// update run judges them, so that one it would refuse never announces a release.
void run_version_probe(const std::string& manifest_url, const std::string& patch_url,
                       const Sender<ProbeResult>& tx, const RepaintHandle& repaint,
                       const VersionProbeOptions& options);

}  // namespace kw
