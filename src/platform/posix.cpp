// POSIX implementation of the platform layer (the linux target).
#include "platform/platform.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>
#include <utility>

extern char** environ;

namespace kw::platform {

namespace {

Failure errno_failure(int code) { return Failure{os_error_text(code)}; }

}  // namespace

bool running_under_wine() { return false; }

fs::path path_from_utf8(std::string_view utf8) { return fs::path(std::string(utf8)); }
std::string path_to_utf8(const fs::path& path) { return path.string(); }

std::string os_error_text(int code) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not be in buffer.
  const char* message = strerror_r(code, buffer, sizeof buffer);
  return std::string(message) + " (os error " + std::to_string(code) + ")";
}

std::optional<FileInfo> file_info_utf8(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileInfo{S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
}

std::optional<FileInfo> file_info(const fs::path& path) { return file_info_utf8(path.native()); }

Result<void> create_directories(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return errno_failure(ec.value());
  return {};
}

Result<void> rename_replace(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_failure(errno);
  return {};
}

Result<void> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return errno_failure(errno);
  return {};
}

void set_hidden(const fs::path&) {}

Result<void> make_executable(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno_failure(errno);
  // Like chmod +x under the file's own read bits: whoever may read it may run it.
  const mode_t mode = st.st_mode | ((st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH)) >> 2);
  if (::chmod(path.c_str(), mode & 07777) != 0) return errno_failure(errno);
  return {};
}

Result<fs::path> canonical_path(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return errno_failure(errno);
  fs::path result(resolved);
  std::free(resolved);
  return result;
}

Result<File> File::open(const fs::path& path, Mode mode) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::read: flags |= O_RDONLY; break;
    case Mode::append: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
    case Mode::truncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
  }
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return errno_failure(errno);
  return File(fd);
}

File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

File::~File() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<std::size_t> File::read(void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return errno_failure(errno);
  }
}

Result<void> File::write_all(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(static_cast<int>(handle_), bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_failure(errno);
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> File::close() {
  if (handle_ < 0) return {};
  const int fd = static_cast<int>(handle_);
  handle_ = -1;
  if (::close(fd) != 0) return errno_failure(errno);
  return {};
}

std::optional<fs::path> executable_path() {
  std::string buffer(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return fs::path(buffer);
}

std::vector<std::string> command_line_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

std::optional<SpawnError> start_process(const fs::path& executable, const fs::path& working_dir) {
  // The launcher never waits for the client (it closes right after a successful start), so
  // the child is not reaped. posix_spawn reports a failed exec as its result, which keeps
  // "started" exact; the working folder is set in the child (glibc 2.29+).
  // Files arrive from the update server without a run bit, and the launch file is there to be
  // run: give it the run bit wherever it has the read bit.
  struct stat st {};
  if (::stat(executable.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) == 0)
    (void)::chmod(executable.c_str(), st.st_mode | ((st.st_mode & 0444) >> 2));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  const std::string exe = executable.string();
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return SpawnError{rc, os_error_text(rc)};
  return std::nullopt;
}

std::intptr_t shell_execute_runas(const fs::path&, const fs::path&) { return 2; }

void open_url(const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  char program[] = "xdg-open";
  char* argv[] = {program, const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ) == 0) {
    // Reap it in the background so no zombie stays behind; xdg-open returns quickly.
    std::thread([pid] { int status = 0; ::waitpid(pid, &status, 0); }).detach();
  }
  posix_spawn_file_actions_destroy(&actions);
}

std::optional<std::string> pick_folder(const fs::path& start) {
  // zenity or kdialog when present; their output is the chosen folder and a line feed.
  const std::string start_text = start.string() + "/";
  const std::vector<std::vector<std::string>> commands = {
      {"zenity", "--file-selection", "--directory", "--filename=" + start_text},
      {"kdialog", "--getexistingdirectory", start.string()},
  };
  for (const auto& command : commands) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
      ::close(pipe_fds[0]);
      continue;  // not installed: try the next one
    }
    std::string output;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;  // cancelled
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    if (output.empty()) return std::nullopt;
    return output;
  }
  return std::nullopt;
}

[[noreturn]] void exit_process(int code) {
  std::fflush(stderr);
  std::_Exit(code);
}

void attach_parent_console() {}

void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

// [SECTION] one launcher per folder
namespace {

int instance_fd = -1;
// A request to come forward is a SIGUSR1 from the later launcher; its handler only writes to
// this pipe, which the watching thread reads.
int request_pipe[2] = {-1, -1};

void on_request_signal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(request_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void release_instance() {
  if (instance_fd >= 0) ::close(std::exchange(instance_fd, -1));
}

bool claim_instance(const fs::path& folder, std::string_view) {
  const std::string key = instance_key(instance_folder(folder).native());
  // The user's runtime folder is private to the user; /tmp is shared, so the name carries the
  // user and the file is never followed through a link.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string dir = runtime != nullptr && runtime[0] == '/' ? runtime : "/tmp";
  const std::string path = dir + "/kestrelwind-" + std::to_string(::getuid()) + "-" + key + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      ::close(fd);
      return true;
    }
    // Held: the holder wrote its process id into the file (unless it is starting this moment,
    // and then its window comes up in front anyway).
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    ::close(fd);
    const long pid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
    if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGUSR1);
    return false;
  }
  // Ready for requests before the process id tells anyone where to send them.
  if (::pipe2(request_pipe, O_CLOEXEC) == 0) {
    struct sigaction action {};
    action.sa_handler = on_request_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR1, &action, nullptr);
  }
  const std::string pid = std::to_string(::getpid());
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  release_instance();  // a claim of another folder before (tests make several)
  instance_fd = fd;
  return true;
}

void watch_bring_forward_requests(void (*bring_forward)(void* context), void* context) {
  if (request_pipe[0] < 0) return;
  std::thread([bring_forward, context, fd = request_pipe[0]] {
    char byte = 0;
    while (::read(fd, &byte, 1) == 1) bring_forward(context);
  }).detach();
}

// [SECTION] time
LocalTime local_time() {
  const std::time_t now = std::time(nullptr);
  std::tm tm {};
  ::localtime_r(&now, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

}  // namespace kw::platform
