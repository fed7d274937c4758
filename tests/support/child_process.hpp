// Child processes for the tests that need to end a program abruptly or limit what it may write:
// a program started and killed without any chance to clean up, and a piece of this test program
// run in a forked copy whose files cannot grow past a limit or whose time is limited; and the
// FIFOs such a copy may hang on. They exist only where the system has them (POSIX); elsewhere
// `child_processes_supported` is false and the tests skip.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kw::test {

bool child_processes_supported();

// A started program. The destructor kills and reaps it if it still runs.
class ChildProcess {
 public:
  // Starts `program` with `args` (no shell), its standard output and error going to `output`
  // (created or truncated). None when it cannot be started or the system has no support.
  static std::optional<ChildProcess> start(const std::filesystem::path& program,
                                           const std::vector<std::string>& args,
                                           const std::filesystem::path& output);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Whether the program has not ended yet (without waiting).
  bool running();
  // Ends it at once (SIGKILL) and reaps it.
  void kill();
  // Waits for the end: the exit status, or -1 when a signal ended it.
  int wait();

 private:
  explicit ChildProcess(long pid) : pid_(pid) {}
  long pid_ = 0;               // 0 once reaped
  std::optional<int> status_;  // kept when running() saw the end
};

// Runs `body` in a forked copy of this process in which no file can grow past `max_file_size`
// bytes: a write beyond that fails with the system's "file too large" instead of stopping the
// process. Gives the exit status (body's result, 0-254; 255 when the limit could not be set); none
// when the system has no support or the copy did not end normally. Only the calling thread exists
// in the copy, so `body` must not rely on other threads of this process.
std::optional<int> run_with_file_size_limit(std::uint64_t max_file_size,
                                            const std::function<int()>& body);

// Runs `body` in a forked copy of this process (same rules as above) that is ended after
// `limit` seconds: a body that hangs fails instead of holding the test up. Gives the exit status;
// none when the system has no support or the copy was ended.
std::optional<int> run_in_child_for(unsigned limit, const std::function<int()>& body);

// Whether a body run in a forked copy may start threads: ThreadSanitizer cannot follow threads
// started in the copy of a process that had some.
bool threads_in_child_supported();

// Makes a FIFO at `path`; false where the system has none.
bool make_fifo(const std::filesystem::path& path);

// Inside a copy made by run_in_child_for: puts a disk of `bytes` (a tmpfs) over the existing
// folder `folder`, seen by this copy alone (a mount namespace of its own). False where that is
// not allowed (it needs root) or the system has none.
bool mount_small_disk(const std::filesystem::path& folder, std::uint64_t bytes);

}  // namespace kw::test
