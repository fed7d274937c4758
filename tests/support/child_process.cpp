/*
 * Starts programs with posix_spawn and runs callables in forked copies, turning how each ended
 * into an exit status. A ChildProcess owns one pid: start() creates it, a move hands it on, and
 * running(), wait() and kill() share pid_ and status_ so that an ended child is not waited for
 * twice. The two run functions fork, run the body in the copy and wait in the parent. Without the
 * needed headers, the second half defines the same functions to report no support.
 */
#include "support/child_process.hpp"

#if __has_include(<spawn.h>) && __has_include(<sys/resource.h>) && __has_include(<sys/wait.h>)

#include <fcntl.h>
#if __has_include(<sys/mount.h>) && __has_include(<sched.h>)
#include <sched.h>
#include <sys/mount.h>
#endif
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

extern char** environ;

namespace kw::test {

namespace {

// Exit statuses lie in 0 to 255, so -1 cannot be mistaken for one.
int decode_status(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

// The exit status of a forked copy; none when a signal ended it or it cannot be waited for.
std::optional<int> exit_status_of(pid_t pid) {
  int raw = 0;
  // A signal handled in this process can interrupt the wait while the child still runs; giving up
  // then would leave it unreaped.
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(raw)) return std::nullopt;
  return WEXITSTATUS(raw);
}

}  // namespace

bool child_processes_supported() { return true; }

std::optional<ChildProcess> ChildProcess::start(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                const std::filesystem::path& output) {
  // argv holds pointers into these strings, so the vector is filled before the first data() is
  // taken: a later insertion could move them.
  std::vector<std::string> texts{program.string()};
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The actions run in the order added, so standard error copies the already redirected output and
  // shares its file offset; neither stream overwrites the other.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  return ChildProcess(pid);
}

// The source is left with pid 0, so its destructor does nothing; otherwise the temporary in
// start()'s return would kill the new child.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), status_(other.status_) {}

ChildProcess::~ChildProcess() {
  if (pid_ != 0) kill();
}

bool ChildProcess::running() {
  if (pid_ == 0 || status_) return false;
  int raw = 0;
  // With WNOHANG, 0 means the child still runs. Once its end is seen, pid_ stays set and the
  // status is kept for a later wait().
  if (::waitpid(static_cast<pid_t>(pid_), &raw, WNOHANG) == 0) return true;
  status_ = decode_status(raw);
  return false;
}

void ChildProcess::kill() {
  if (pid_ == 0) return;
  // A known status means the child was reaped and its pid may already belong to another process,
  // so no signal is sent.
  if (!status_) {
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    int raw = 0;
    while (::waitpid(static_cast<pid_t>(pid_), &raw, 0) < 0 && errno == EINTR) {}
    status_ = decode_status(raw);
  }
  pid_ = 0;
}

int ChildProcess::wait() {
  if (pid_ != 0 && !status_) {
    int raw = 0;
    while (::waitpid(static_cast<pid_t>(pid_), &raw, 0) < 0 && errno == EINTR) {}
    status_ = decode_status(raw);
  }
  // status_ stays, so a second call returns the same result without waiting.
  pid_ = 0;
  return status_.value_or(-1);
}

std::optional<int> run_with_file_size_limit(std::uint64_t max_file_size,
                                            const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    // Without this the first write past the limit would end the copy with SIGXFSZ.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // Only the soft limit changes. A value above the hard limit makes setrlimit fail, which gives
    // 255.
    limit.rlim_cur = static_cast<rlim_t>(max_file_size);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(255);
    // _exit: the copy must not run this program's exit handlers or the test framework's.
    ::_exit(body() & 0xFF);
  }
  return exit_status_of(pid);
}

// The parent keeps no timer: the alarm ends the copy, and its wait then gives none. A limit of 0
// sets no alarm. Only the low eight bits of the result survive, so 256 arrives as 0 and -1 as 255.
std::optional<int> run_in_child_for(unsigned limit, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::alarm(limit);  // SIGALRM ends the copy
    ::_exit(body() & 0xFF);
  }
  return exit_status_of(pid);
}

bool threads_in_child_supported() {
#if defined(__SANITIZE_THREAD__)
  // GCC defines this macro, while Clang answers through __has_feature, tested in a nested #if
  // because other preprocessors could not parse the call.
  return false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  return false;
#else
  return true;
#endif
#else
  return true;
#endif
}

bool make_fifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0644) == 0; }

bool mount_small_disk(const std::filesystem::path& folder, std::uint64_t bytes) {
#if __has_include(<sys/mount.h>) && __has_include(<sched.h>)
  if (::unshare(CLONE_NEWNS) != 0) return false;
  // Mounts made from here on stay in this copy's namespace.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // For 65536 bytes this is "size=65536"; tmpfs rounds the size up to whole pages.
  const std::string options = "size=" + std::to_string(bytes);
  return ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
#else
  (void)folder;
  (void)bytes;
  return false;
#endif
}

}  // namespace kw::test

#else

namespace kw::test {

bool child_processes_supported() { return false; }

std::optional<ChildProcess> ChildProcess::start(const std::filesystem::path&,
                                                const std::vector<std::string>&,
                                                const std::filesystem::path&) {
  // The pid constructor is private, so no object exists here and the members below just let
  // callers link.
  return std::nullopt;
}
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), status_(other.status_) {}
ChildProcess::~ChildProcess() = default;
bool ChildProcess::running() { return false; }
void ChildProcess::kill() {}
int ChildProcess::wait() { return -1; }

std::optional<int> run_with_file_size_limit(std::uint64_t, const std::function<int()>&) {
  return std::nullopt;
}
std::optional<int> run_in_child_for(unsigned, const std::function<int()>&) { return std::nullopt; }
bool threads_in_child_supported() { return false; }
bool make_fifo(const std::filesystem::path&) { return false; }
bool mount_small_disk(const std::filesystem::path&, std::uint64_t) { return false; }

}  // namespace kw::test

#endif
