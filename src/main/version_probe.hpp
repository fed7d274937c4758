// The version probe: fetches both manifests once at start-up and reports their versions.
#pragma once

#include <string>

#include "main/messages.hpp"
#include "updater/channel.hpp"
#include "updater/repaint.hpp"

namespace kw {

// Sends exactly one ProbeResult, then asks for a repaint.
void run_version_probe(const std::string& manifest_url, const std::string& patch_url,
                       const Sender<ProbeResult>& tx, const RepaintHandle& repaint);

}  // namespace kw
