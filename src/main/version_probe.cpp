#include "main/version_probe.hpp"

#include "updater/manifest.hpp"

namespace kw {

void run_version_probe(const std::string& manifest_url, const std::string& patch_url,
                       const Sender<ProbeResult>& tx, const RepaintHandle& repaint) {
  auto client = fetch_manifest(manifest_url, manifest_public_key());
  if (!client) {
    tx.send(ProbeFailed{client.error()});
  } else {
    // An unreachable or unreadable patch manifest only means "no patch version".
    auto patch = fetch_manifest(patch_url, manifest_public_key());
    tx.send(RemoteVersions{client->version, patch ? patch->version : std::nullopt});
  }
  repaint.request_repaint();
}

}  // namespace kw
