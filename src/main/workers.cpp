// The product's worker starters: each worker body on a detached thread of its own.
#include "main/launcher_app.hpp"

namespace kw {

WorkerStarters real_worker_starters() { return {}; }

}  // namespace kw
