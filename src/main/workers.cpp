// The product's worker starters: each worker body on a detached thread of its own, with copies
// of the values it needs.
#include "main/launcher_app.hpp"
#include "main/news.hpp"
#include "main/self_update.hpp"
#include "main/version_probe.hpp"
#include "updater/thread.hpp"
#include "updater/update_run.hpp"

namespace kw {

WorkerStarters real_worker_starters() {
  WorkerStarters starters;
  starters.news = [](std::string url, Sender<NewsBatch> tx, RepaintHandle repaint) {
    spawn_detached([url = std::move(url), tx = std::move(tx), repaint = std::move(repaint)] {
      run_news_worker(url, tx, repaint);
    });
  };
  starters.self_update = [](std::string version_url, std::string launcher_url,
                            Sender<LauncherStatus> tx, RepaintHandle repaint) {
    spawn_detached([version_url = std::move(version_url), launcher_url = std::move(launcher_url),
                    tx = std::move(tx), repaint = std::move(repaint)] {
      run_self_update(version_url, launcher_url, tx, repaint);
    });
  };
  starters.version_probe = [](Config config, Sender<ProbeResult> tx, RepaintHandle repaint) {
    spawn_detached([config = std::move(config), tx = std::move(tx), repaint = std::move(repaint)] {
      VersionProbeOptions options;
      options.client_dir = resolve_client_dir(base_dir(), config.client_dir);
      run_version_probe(config.manifest_url, config.patch_url, tx, repaint, options);
    });
  };
  starters.update_run = [](Config config, std::filesystem::path client_dir, CheckDepth depth,
                           Sender<UpdateEvent> tx, RepaintHandle repaint) {
    spawn_detached([config = std::move(config), client_dir = std::move(client_dir), depth,
                    tx = std::move(tx), repaint = std::move(repaint)] {
      UpdateRunOptions options;
      options.depth = depth;
      run_update(config.manifest_url, config.patch_url, client_dir, tx, repaint, options);
    });
  };
  return starters;
}

}  // namespace kw
