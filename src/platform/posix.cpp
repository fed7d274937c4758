// POSIX implementation of the platform layer (the linux target).
//
// Index of this file:
// [SECTION] Descriptors and entries below a root
// [SECTION] Texts, error codes and path forms
// [SECTION] File system
// [SECTION] Process
// [SECTION] One launcher per folder
// [SECTION] The taskbar button
// [SECTION] Time
#include "platform/platform.hpp"

#include "platform/below.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// [SECTION] Descriptors and entries below a root
namespace {

Failure errno_failure(int code) { return Failure{os_error_text(code)}; }

// Owner of a descriptor.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Why openat of `name` in `dir` failed: a link there, or the system's error.
Failure open_failure(int dir, const fs::path& name, const fs::path& reached, int error) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return link_failure(reached);
    // A FIFO without a reader refuses a write open that may not block (ENXIO).
    if (S_ISFIFO(st.st_mode)) return not_regular_failure(reached);
  }
  return errno_failure(error);
}

// Where a name in a folder leads: what fstatat without following sees there. A held folder is
// still the one reached while its name still shows this.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const Identity&) const = default;
};
Identity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// A folder reached from the root, and what its name showed then (the folder itself, or the
// player's link that leads to it).
struct Reached {
  Descriptor folder;
  Identity name;
};

// A folder link the player made (a folder moved to another disk, a link left in its place): the
// folder it leads to, when the link and that folder both belong to the user the launcher runs as
// and the name still is that link once the folder is open; none otherwise. Anyone else's link may
// lead anywhere its maker chose.
std::optional<Reached> open_own_folder_link(int dir, const fs::path& name) {
  const uid_t user = ::geteuid();
  struct stat link {};
  if (::fstatat(dir, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode) ||
      link.st_uid != user)
    return std::nullopt;
  Descriptor folder(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat target {
  }, again{};
  if (folder.get() < 0 || ::fstat(folder.get(), &target) != 0 || target.st_uid != user ||
      ::fstatat(dir, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
      identity_of(again) != identity_of(link))
    return std::nullopt;
  return Reached{std::move(folder), identity_of(link)};
}

// One step of the way: the folder `name` in `dir`, opened with O_NOFOLLOW, so that no link is
// followed but the player's own folder links; made first when missing and `create` is set.
Result<Reached> open_folder_step(int dir, const fs::path& name, const fs::path& reached,
                                 bool create) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dir, name.c_str(), flags);
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return errno_failure(errno);
    fd = ::openat(dir, name.c_str(), flags);
  }
  if (fd >= 0) {
    Descriptor folder(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno_failure(errno);
    return Reached{std::move(folder), identity_of(st)};
  }
  // A link met: ELOOP, or ENOTDIR from Linux with O_DIRECTORY.
  const int error = errno;
  if (error == ELOOP || error == ENOTDIR) {
    if (auto own = open_own_folder_link(dir, name)) return std::move(*own);
  }
  return open_failure(dir, name, reached, error);
}

Descriptor open_root(const fs::path& root, bool create) {
  Descriptor dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 && errno == ENOENT && create) {
    std::error_code ec;
    fs::create_directories(root, ec);
    dir = Descriptor(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  return dir;
}

// A folder on the way: one of the thread's held folders, or opened for this operation alone.
class Folder {
 public:
  explicit Folder(Descriptor owned) : owned_(std::move(owned)), fd_(owned_.get()) {}
  explicit Folder(int held) : owned_(-1), fd_(held) {}
  int get() const { return fd_; }

 private:
  Descriptor owned_;
  int fd_;
};

}  // namespace

struct HeldFolders::State {
  struct Held {
    std::string key;  // the parts below the root, joined by "/"
    Descriptor folder;
    Identity name;
    std::uint64_t used = 0;
  };

  State(const fs::path& held_root, std::size_t most) : root(held_root), capacity(most) {}

  fs::path root;
  std::size_t capacity;
  Descriptor root_folder{-1};
  std::vector<Held> held;
  // Let go during the current operation, which may still use them; closed at the next one.
  std::vector<Descriptor> retired;
  std::uint64_t operations = 0;

  void let_go(std::size_t i) {
    retired.push_back(std::move(held[i].folder));
    if (i + 1 != held.size()) held[i] = std::move(held.back());
    held.pop_back();
  }

  // The folder reached from root through the first `count` parts: held ones checked by name,
  // the others reached and then held.
  Result<Folder> reach(const std::vector<fs::path>& parts, std::size_t count, bool create) {
    if (root_folder.get() < 0) root_folder = open_root(root, create);
    if (root_folder.get() < 0) return errno_failure(errno);
    int dir = root_folder.get();
    fs::path reached = root;
    std::string key;
    for (std::size_t i = 0; i < count; ++i) {
      reached /= parts[i];
      if (i > 0) key += '/';
      key += parts[i].native();
      const auto found =
          std::find_if(held.begin(), held.end(), [&](const Held& h) { return h.key == key; });
      if (found != held.end()) {
        struct stat st {};
        if (::fstatat(dir, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            identity_of(st) == found->name) {
          found->used = operations;
          dir = found->folder.get();
          continue;
        }
        let_go(static_cast<std::size_t>(found - held.begin()));
      }
      auto step = open_folder_step(dir, parts[i], reached, create);
      if (!step) return Failure{step.error()};
      if (held.size() >= capacity) {
        const auto oldest = std::min_element(
            held.begin(), held.end(), [](const Held& a, const Held& b) { return a.used < b.used; });
        let_go(static_cast<std::size_t>(oldest - held.begin()));
      }
      held.push_back({key, std::move(step->folder), step->name, operations});
      dir = held.back().folder.get();
    }
    return Folder(dir);
  }
};

namespace {

thread_local HeldFolders::State* held_on_thread = nullptr;

// The thread's held folders when they are those of `root`, ready for one more operation.
HeldFolders::State* held_below(const fs::path& root) {
  HeldFolders::State* state = held_on_thread;
  if (state == nullptr || state->root.native() != root.native()) return nullptr;
  ++state->operations;
  state->retired.clear();
  return state;
}

// The folder reached from root through the first `count` parts, one openat with O_NOFOLLOW at a
// time (see open_folder_step), or through the thread's held folders; missing folders are made
// when `create` is set.
Result<Folder> open_folder_below(const fs::path& root, HeldFolders::State* held,
                                 const std::vector<fs::path>& parts, std::size_t count,
                                 bool create) {
  if (held != nullptr) return held->reach(parts, count, create);
  Descriptor dir = open_root(root, create);
  if (dir.get() < 0) return errno_failure(errno);
  fs::path reached = root;
  for (std::size_t i = 0; i < count; ++i) {
    reached /= parts[i];
    auto step = open_folder_step(dir.get(), parts[i], reached, create);
    if (!step) return Failure{step.error()};
    dir = std::move(step->folder);
  }
  return Folder(std::move(dir));
}

// The folder holding `path` (reached as above) and the name of `path` in it.
struct Entry {
  Folder folder;
  fs::path name;
};
Result<Entry> entry_below(const fs::path& root, HeldFolders::State* held, const fs::path& path) {
  const auto parts = parts_below(root, path);
  if (!parts || parts->empty())
    return Failure{path_to_utf8(path) + " is not below " + path_to_utf8(root)};
  auto folder = open_folder_below(root, held, *parts, parts->size() - 1, false);
  if (!folder) return Failure{folder.error()};
  return Entry{std::move(*folder), parts->back()};
}

// openat of an entry below root that never follows a link, not even as the last component.
Result<Descriptor> open_entry_below(const fs::path& root, const fs::path& path, int flags,
                                    mode_t mode) {
  auto entry = entry_below(root, held_below(root), path);
  if (!entry) return Failure{entry.error()};
  const int fd =
      ::openat(entry->folder.get(), entry->name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return open_failure(entry->folder.get(), entry->name, path, errno);
  return Descriptor(fd);
}

// Never O_TRUNC: a file is cut only once it is known to be one the launcher may write (see
// checked_file). O_NONBLOCK, so that a FIFO planted in a file's place never holds the open up;
// on a regular file it changes nothing.
int open_flags(File::Mode mode) {
  switch (mode) {
    case File::Mode::read:
      return O_RDONLY | O_NONBLOCK;
    case File::Mode::read_any:
      return O_RDONLY;
    case File::Mode::append:
      return O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK;
    case File::Mode::truncate:
      return O_WRONLY | O_CREAT | O_NONBLOCK;
    case File::Mode::create_private:
    case File::Mode::fresh:
      return O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK;
  }
  return O_RDONLY;
}

// A file made anew as `name` in `dir` (File::Mode::fresh): created when the name is free, which
// it is as a rule; otherwise whatever bears it is deleted (unlinkat acts on a link itself), and
// the file is created once more. A file created so needs no check of its kind or its names.
int open_fresh(int dir, const char* name) {
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::openat(dir, name, flags, 0644);
  if (fd < 0 && errno == EEXIST && ::unlinkat(dir, name, 0) == 0)
    fd = ::openat(dir, name, flags, 0644);
  return fd;
}

// Takes an opened file only when it is a regular file and, for writing, the file's one name: a
// FIFO or a device would block or swallow the bytes, and a hard link would carry the writes to
// a file elsewhere. A file to be truncated is cut only then.
Result<Descriptor> checked_file(Descriptor fd, const fs::path& path, File::Mode mode) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno_failure(errno);
  if (mode == File::Mode::read_any) return fd;
  if (!S_ISREG(st.st_mode)) return not_regular_failure(path);
  if (mode != File::Mode::read && st.st_nlink > 1) return hard_link_failure(path);
  // An empty file is left alone: on ext4 a cut to length 0 marks the file to be written out when
  // it is closed, which would put that write into the close of every fresh part file.
  if (mode == File::Mode::truncate && st.st_size != 0 && ::ftruncate(fd.get(), 0) != 0)
    return errno_failure(errno);
  return fd;
}

}  // namespace

// [SECTION] Texts, error codes and path forms
bool running_under_wine() { return false; }

fs::path path_from_utf8(std::string_view utf8) { return fs::path(std::string(utf8)); }
std::string path_to_utf8(const fs::path& path) { return path.string(); }
std::string file_name_key(std::string_view utf8) { return std::string(utf8); }

std::string os_error_text(int code) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not be in buffer.
  const char* message = strerror_r(code, buffer, sizeof buffer);
  return std::string(message) + " (os error " + std::to_string(code) + ")";
}

// [SECTION] File system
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

Result<void> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return errno_failure(errno);
  // A file system without RENAME_NOREPLACE: a hard link is refused as well when `to` exists.
  if (::link(from.c_str(), to.c_str()) != 0) return errno_failure(errno);
  (void)::unlink(from.c_str());
  return {};
}

Result<void> replace_file(const fs::path& from, const fs::path& to) {
  return rename_replace(from, to);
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

std::optional<std::uint64_t> free_disk_space(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  const auto blocks = static_cast<std::uint64_t>(st.f_bavail);
  const auto block_size = static_cast<std::uint64_t>(st.f_frsize);
  if (block_size != 0 && blocks > UINT64_MAX / block_size) return UINT64_MAX;
  return blocks * block_size;
}

bool names_full_disk(std::string_view error_text) {
  for (const int code : {ENOSPC, EDQUOT})
    if (error_text.ends_with(" (os error " + std::to_string(code) + ")")) return true;
  return false;
}

Result<fs::path> canonical_path(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return errno_failure(errno);
  fs::path result(resolved);
  std::free(resolved);
  return result;
}

Result<File> File::open(const fs::path& path, Mode mode) {
  if (mode == Mode::fresh) {
    const int fd = open_fresh(AT_FDCWD, path.c_str());
    if (fd < 0) return errno_failure(errno);
    return File(fd);
  }
  Descriptor fd(::open(path.c_str(), open_flags(mode) | O_CLOEXEC,
                       mode == Mode::create_private ? 0600 : 0644));
  if (fd.get() < 0) {
    const int error = errno;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) return not_regular_failure(path);
    return errno_failure(error);
  }
  auto checked = checked_file(std::move(fd), path, mode);
  if (!checked) return Failure{checked.error()};
  return File(checked->release());
}

Result<File> File::open_below(const fs::path& root, const fs::path& path, Mode mode) {
  if (mode == Mode::fresh) {
    auto entry = entry_below(root, held_below(root), path);
    if (!entry) return Failure{entry.error()};
    const int fd = open_fresh(entry->folder.get(), entry->name.c_str());
    if (fd < 0) return open_failure(entry->folder.get(), entry->name, path, errno);
    return File(fd);
  }
  auto fd =
      open_entry_below(root, path, open_flags(mode), mode == Mode::create_private ? 0600 : 0644);
  if (!fd) return Failure{fd.error()};
  auto checked = checked_file(std::move(*fd), path, mode);
  if (!checked) return Failure{checked.error()};
  return File(checked->release());
}

Result<void> create_directories_below(const fs::path& root, const fs::path& path) {
  const auto parts = parts_below(root, path);
  if (!parts) return Failure{path_to_utf8(path) + " is not below " + path_to_utf8(root)};
  auto folder = open_folder_below(root, held_below(root), *parts, parts->size(), true);
  if (!folder) return Failure{folder.error()};
  return {};
}

Result<void> rename_replace_below(const fs::path& root, const fs::path& from, const fs::path& to) {
  HeldFolders::State* held = held_below(root);
  auto source = entry_below(root, held, from);
  if (!source) return Failure{source.error()};
  // renameat would move a link in the source's place as it is, so that the target's name led
  // wherever the link does.
  struct stat source_status {};
  if (::fstatat(source->folder.get(), source->name.c_str(), &source_status, AT_SYMLINK_NOFOLLOW) ==
          0 &&
      S_ISLNK(source_status.st_mode))
    return link_failure(from);
  // renameat acts on the names themselves: a link in the target's place is replaced, not followed.
  // A part file takes its name in its own folder, which is then reached once.
  const fs::path to_name = to.filename();
  if (from.parent_path().native() == to.parent_path().native() && !to_name.empty() &&
      to_name != "." && to_name != "..") {
    if (::renameat(source->folder.get(), source->name.c_str(), source->folder.get(),
                   to_name.c_str()) != 0)
      return errno_failure(errno);
    return {};
  }
  auto target = entry_below(root, held, to);
  if (!target) return Failure{target.error()};
  if (::renameat(source->folder.get(), source->name.c_str(), target->folder.get(),
                 target->name.c_str()) != 0)
    return errno_failure(errno);
  return {};
}

Result<void> replace_file_below(const fs::path& root, const fs::path& from, const fs::path& to) {
  return rename_replace_below(root, from, to);
}

Result<void> remove_file_below(const fs::path& root, const fs::path& path) {
  auto entry = entry_below(root, held_below(root), path);
  if (!entry) return Failure{entry.error()};
  if (::unlinkat(entry->folder.get(), entry->name.c_str(), 0) != 0) return errno_failure(errno);
  return {};
}

HeldFolders::HeldFolders(const fs::path& root, std::size_t capacity)
    : state_(std::make_unique<State>(root, std::max<std::size_t>(capacity, 1))),
      previous_(std::exchange(held_on_thread, state_.get())) {}

HeldFolders::~HeldFolders() { held_on_thread = previous_; }

Result<void> take_as_reparse_points(const std::vector<fs::path>& paths) {
  if (paths.empty()) return {};
  return Failure{"no reparse points on POSIX: links are refused by O_NOFOLLOW"};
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

Result<std::size_t> File::read_at(std::uint64_t offset, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::pread(static_cast<int>(handle_), buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return errno_failure(errno);
  }
}

Result<std::uint64_t> File::length() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return errno_failure(errno);
  return static_cast<std::uint64_t>(st.st_size);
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

Result<void> File::sync() {
  if (::fsync(static_cast<int>(handle_)) != 0) return errno_failure(errno);
  return {};
}

void File::start_write_back(std::uint64_t offset, std::uint64_t size) {
  (void)::sync_file_range(static_cast<int>(handle_), static_cast<off_t>(offset),
                          static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
}

Result<void> File::close() {
  if (handle_ < 0) return {};
  const int fd = static_cast<int>(handle_);
  handle_ = -1;
  if (::close(fd) != 0) return errno_failure(errno);
  return {};
}

FileSystemSync::FileSystemSync(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat info {};
  if (fd < 0) return;
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    return;
  }
  handle_ = fd;
  device_ = info.st_dev;
}

FileSystemSync::FileSystemSync(FileSystemSync&& other) noexcept
    : handle_(other.handle_), device_(other.device_) {
  other.handle_ = -1;
}

FileSystemSync::~FileSystemSync() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<void> FileSystemSync::let_go(File& file) const {
  // A large file's own fdatasync, when it is alone in its batch, writes less than a syncfs.
  constexpr off_t kept_open_size = 1 << 20;
  struct stat info {};
  if (handle_ < 0 || ::fstat(static_cast<int>(file.handle_), &info) != 0 ||
      info.st_dev != device_ || info.st_size >= kept_open_size)
    return {};
  return file.close();
}

std::vector<Result<void>> FileSystemSync::sync(const std::vector<File*>& files) {
  std::vector<Result<void>> results(files.size());
  // A file let go is on the folder's file system and has no handle left for its own flush.
  std::vector<std::size_t> covered;
  bool any_let_go = false;
  for (std::size_t i = 0; i < files.size(); ++i) {
    struct stat info {};
    if (files[i]->handle_ < 0) {
      covered.push_back(i);
      any_let_go = true;
    } else if (handle_ >= 0 && ::fstat(static_cast<int>(files[i]->handle_), &info) == 0 &&
               info.st_dev == device_) {
      covered.push_back(i);
    }
  }
  if (!any_let_go && covered.size() < 2) covered.clear();  // one file: its own flush writes less
  std::size_t next_covered = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (next_covered < covered.size() && covered[next_covered] == i) {
      ++next_covered;
      continue;
    }
    if (::fdatasync(static_cast<int>(files[i]->handle_)) != 0) results[i] = errno_failure(errno);
  }
  if (!covered.empty() && ::syncfs(static_cast<int>(handle_)) != 0) {
    const Failure failed = errno_failure(errno);
    for (std::size_t i : covered) results[i] = failed;
  }
  return results;
}

Result<std::optional<FileLock>> FileLock::acquire(const fs::path& root, const fs::path& path,
                                                  Wait wait) {
  auto opened = open_entry_below(root, path, O_RDWR | O_CREAT | O_NONBLOCK, 0644);
  if (!opened) return Failure{opened.error()};
  auto checked = checked_file(std::move(*opened), path, File::Mode::append);
  if (!checked) return Failure{checked.error()};
  const int fd = checked->release();
  FileLock lock(fd);
  for (;;) {
    if (::flock(fd, LOCK_EX | (wait == Wait::no ? LOCK_NB : 0)) == 0)
      return std::optional<FileLock>(std::move(lock));
    if (errno == EWOULDBLOCK && wait == Wait::no) return std::optional<FileLock>();
    if (errno != EINTR) return errno_failure(errno);
  }
}

FileLock::~FileLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));  // closing the file ends its lock
}

// [SECTION] Process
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
  // "started" exact; the working folder is set in the child (glibc 2.29+). The file's modes
  // are the caller's business: a file without a run bit is refused here like anywhere else.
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
    std::thread([pid] {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }).detach();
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
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
      output.append(buffer, static_cast<std::size_t>(n));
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

void restrict_dll_search() {}

void attach_parent_console() {}

// A terminal takes the UTF-8 bytes as they are.
bool write_console_text(std::string_view, std::FILE*) { return false; }

void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

// [SECTION] One launcher per folder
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

// [SECTION] The taskbar button
// No progress on task lists is common to the desktops here; the window's urgency (the flash at
// a run's end) goes through the window shell.
bool show_taskbar_progress(std::string_view, TaskbarProgress, int) { return true; }

// [SECTION] Time
LocalTime local_time() { return local_time_at(std::time(nullptr)); }

LocalTime local_time_at(std::int64_t unix_seconds) {
  const auto at = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::localtime_r(&at, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

}  // namespace kw::platform
