// The platform layer: every call into the operating system that the launcher makes, each as the
// least the calling code needs. One header, two implementations (posix.cpp, win32.cpp).
//
// Paths are std::filesystem::path. Texts are UTF-8; use path_from_utf8/path_to_utf8 to cross
// between the two, never path(std::string) or path.string(), which use the ANSI code page on
// Windows. Errors carry the system's message text followed by " (os error N)".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace kw::platform {

namespace fs = std::filesystem;

// Which implementation this is, for the few callers (tests) whose expectations differ by system.
#ifdef _WIN32
inline constexpr bool is_windows = true;
#else
inline constexpr bool is_windows = false;
#endif

// True inside Wine, whose emulation of a few Windows guarantees is weaker (appends from several
// handles to one file are not atomic there); tests use it to skip what only real Windows keeps.
bool running_under_wine();

// ---- texts and paths --------------------------------------------------------------------------
fs::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const fs::path& path);
// A path text as the file system compares names: upper case on Windows, whose names ignore
// case; unchanged on POSIX.
std::string file_name_key(std::string_view utf8);

// The system's message for an error code, followed by " (os error N)".
std::string os_error_text(int code);

// ---- file system --------------------------------------------------------------------------------
struct FileInfo {
  bool is_directory = false;
  std::uint64_t length = 0;
};
// Metadata of a path, following symbolic links; none when it cannot be read.
std::optional<FileInfo> file_info(const fs::path& path);
// The same for a path given as UTF-8 text, which spares building a path where many files are
// looked at one after the other.
std::optional<FileInfo> file_info_utf8(const std::string& path);

Result<void> create_directories(const fs::path& path);
// Renames, replacing an existing target in one step (MoveFileExW with MOVEFILE_REPLACE_EXISTING
// and MOVEFILE_WRITE_THROUGH on Windows; a read-only target is replaced too, as on POSIX).
Result<void> rename_replace(const fs::path& from, const fs::path& to);
// Renames unless `to` exists (renameat2 RENAME_NOREPLACE, MoveFileExW without REPLACE_EXISTING):
// the check and the rename are one step.
Result<void> rename_no_replace(const fs::path& from, const fs::path& to);
// Puts `from` in the place of `to` in one step, keeping the attributes of a `to` that exists
// (ReplaceFileW, which keeps the hidden mark; rename on POSIX).
Result<void> replace_file(const fs::path& from, const fs::path& to);
// Deletes a file; on Windows a read-only file is made writable first.
Result<void> remove_file(const fs::path& path);
// Marks a file hidden (Windows); nothing on POSIX.
void set_hidden(const fs::path& path);
// Lets a file be run as a program: POSIX adds the run bit wherever the read bit is set; Windows
// needs nothing.
Result<void> make_executable(const fs::path& path);
// The path the file system reports for the opened file after following links (on Windows in the
// extended-length \\?\ form).
Result<fs::path> canonical_path(const fs::path& path);

// The bytes this user may still write on the volume that holds `folder` (statvfs f_bavail,
// GetDiskFreeSpaceExW); none when the system cannot tell.
std::optional<std::uint64_t> free_disk_space(const fs::path& folder);
// Whether a failure text (of the form os_error_text gives) is the system's "no room left on the
// disk" (ENOSPC, EDQUOT; ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL).
bool names_full_disk(std::string_view error_text);

// ---- below a folder, never through another's link ----------------------------------------------
// The client folder and the launcher's own folder are the player's, but what lies in them may have
// been planted there. The *_below operations reach `path` from `root` one folder at a time and
// refuse every link (symbolic link, junction, any reparse point) below `root`, the last component
// included, so that they never create, truncate, append to, rename or delete anything through
// one, with one exception: a folder on the way that is a link to a folder, where the link and that
// folder both belong to the user the launcher runs as (on Windows also the Administrators group
// when the user is one of them, which owns what the user makes in an elevated prompt), is followed:
// players move a large folder to another disk and leave a link behind. A file is never reached
// through a link of its own. `root` itself is taken as it is, and `path` must lie below it. A link
// met fails with "ссылка в пути: {the link}".
Result<void> create_directories_below(const fs::path& root, const fs::path& path);
Result<void> rename_replace_below(const fs::path& root, const fs::path& from, const fs::path& to);
Result<void> replace_file_below(const fs::path& root, const fs::path& from, const fs::path& to);
Result<void> remove_file_below(const fs::path& root, const fs::path& path);
// The launcher's own small files: `content` goes to a side file "{path}.kwtmp", which is flushed
// and only then put in `path`'s place, so a write cut short (a full disk, a power cut) leaves the
// previous file as it was; a failed side file is removed. `keep_attributes`: the new file takes
// the replaced one's attributes (a hidden file stays hidden).
Result<void> write_file_whole_below(const fs::path& root, const fs::path& path,
                                    std::string_view content, bool keep_attributes = false);

// The folders below one root, each reached once and then held, for the *_below operations of the
// thread that made this object, while it lives (an update run's worker: thousands of files in a
// few folders). Reaching a folder opens every folder from the root with the link checks above;
// a held one costs a look at its name on each use instead, on the way from the root: POSIX checks
// that the name in its held parent still is the folder reached, Windows holds every folder
// without FILE_SHARE_DELETE, so that no folder on the way can be renamed, deleted or replaced
// by a link at all. A name that is no longer the held folder is let go and reached again, link
// checks and all. At most `capacity` folders are held (the least recently used let go first): an
// update run's five threads then hold at most 320, which leaves most of a POSIX process's usual
// 1,024 descriptors to its open part files and connections.
// Made and ended on one thread, the newest first; operations under another root, or on another
// thread, are not affected.
class HeldFolders {
 public:
  explicit HeldFolders(const fs::path& root, std::size_t capacity = 64);
  HeldFolders(const HeldFolders&) = delete;
  HeldFolders& operator=(const HeldFolders&) = delete;
  ~HeldFolders();

  struct State;  // each implementation's own

 private:
  std::unique_ptr<State> state_;
  State* previous_;  // the thread's held folders before these
};

// Windows knows a link by FILE_ATTRIBUTE_REPARSE_POINT, and Wine's file system makes none. A test
// there has the link checks of the *_below operations (and of FileLock) take these existing files
// and folders for reparse points; an empty list ends that. Each is known by its file identity, as
// a link is by its own: once its name is removed or renamed over, what then bears the name is a
// plain file. Only while nothing else runs: it is not synchronised. POSIX knows links by
// O_NOFOLLOW and refuses.
Result<void> take_as_reparse_points(const std::vector<fs::path>& paths);

// An open file. Closed by its destructor; close() reports the error of the final flush.
// Only a regular file is taken ("не обычный файл: {}"), and the open never waits (a FIFO in a
// file's place is refused at once); a file opened for writing must have no other name, since a
// hard link would carry the writes to a file elsewhere ("у файла есть другие имена: {}").
class File {
 public:
  enum class Mode {
    read,            // existing file, reading
    read_any,        // existing file of any kind (a pipe too), reading, waiting as its reads do:
                     // only for what an operator names on a command line, never a client file
    append,          // created when missing, writes land at the end
    truncate,        // created when missing, truncated in place when present (a hidden file stays
                     // writable: it is never deleted and recreated)
    create_private,  // created new, readable by its owner only from the start (POSIX mode 0600;
                     // on Windows the folder's access list decides); fails when the name exists,
                     // a link included
    fresh,           // created new in the name's place: whatever bore the name (a file, a link
                     // itself, never what it leads to) is deleted first, so the file is a regular
                     // file of its own from the start, with no other name
  };
  static Result<File> open(const fs::path& path, Mode mode);
  // The same, reached from `root` without following a link (see the *_below operations).
  static Result<File> open_below(const fs::path& root, const fs::path& path, Mode mode);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Reads up to size bytes; 0 means the end of the file.
  Result<std::size_t> read(void* buffer, std::size_t size);
  // Reads up to size bytes at `offset` (pread; ReadFile with an offset); 0 past the end.
  Result<std::size_t> read_at(std::uint64_t offset, void* buffer, std::size_t size);
  // The length of the file this handle opened, whatever has taken its name since.
  Result<std::uint64_t> length() const;
  // Writes all bytes with as few system calls as possible (one for a small buffer).
  Result<void> write_all(const void* data, std::size_t size);
  // Waits until what was written is on the disk (fsync, FlushFileBuffers), so that a rename
  // that publishes the file can never publish it torn after a power cut.
  Result<void> sync();
  // Has the system start writing [offset, offset + size) to the disk and returns without waiting
  // for it (sync_file_range), so that the flush before the file's rename finds little left to
  // write. Makes nothing durable (only sync() and FileSystemSync do) and reports nothing: a
  // failed write shows in that flush. Windows: nothing; it has no call that starts the writing
  // of a range without waiting for it, and its cache manager's lazy writer already writes a
  // file's dirty pages behind within a second or so of their writing.
  void start_write_back(std::uint64_t offset, std::uint64_t size);
  Result<void> close();
  bool is_open() const { return handle_ != -1; }

 private:
  friend class FileSystemSync;
  explicit File(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

// Makes a batch of written files durable together, before any of them takes its name.
// POSIX: one syncfs of the folder's file system for all files on it, through a handle opened on
// the folder before the files were written. Since Linux 5.8, syncfs reports to a handle every
// write-back error on its file system since the handle was opened, whether the file that met it
// is still open or not, so an error in any file's data fails the batch. A file on another file
// system, or alone on the folder's, gets its own fdatasync. Windows gives an unprivileged process
// no flush of a whole volume: each file gets its FlushFileBuffers, up to four at once, so that
// the disk holds several flushes in its queue instead of one after another.
class FileSystemSync {
 public:
  // Without a handle on the folder (it cannot be opened), each file is flushed on its own.
  explicit FileSystemSync(const fs::path& folder);
  FileSystemSync(FileSystemSync&& other) noexcept;
  FileSystemSync& operator=(FileSystemSync&&) = delete;
  FileSystemSync(const FileSystemSync&) = delete;
  FileSystemSync& operator=(const FileSystemSync&) = delete;
  ~FileSystemSync();

  // A written file on its way to a later sync(), on the thread handing it over (any thread).
  // POSIX closes a small file on the folder's file system now: the syncfs needs no handle on it,
  // and a batch then holds no descriptors for its small files. A large one (1 MiB or more),
  // mostly alone in its batch and flushed by its own fdatasync, and any file on another file
  // system stay open, as does every file on Windows, whose flush needs the handle. The result
  // is the close's.
  Result<void> let_go(File& file) const;
  // The result for each file, in order. The files still open stay open.
  std::vector<Result<void>> sync(const std::vector<File*>& files);

 private:
  std::intptr_t handle_ = -1;
  std::uint64_t device_ = 0;
};

// An exclusive lock on a lock file (flock, LockFileEx), held until the object goes away. It is
// tied to the open file, so it also ends with the process that held it, however that ends.
class FileLock {
 public:
  enum class Wait { no, yes };
  // Opens (creating) the lock file and takes its lock. With Wait::no, none when another holder
  // has it; with Wait::yes, waits until it is free.
  // The lock file is reached from `root` without following a link.
  static Result<std::optional<FileLock>> acquire(const fs::path& root, const fs::path& path,
                                                 Wait wait);

  FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

// Reads a whole file; fails when it cannot be opened or read, or holds more than max_size bytes.
Result<std::string> read_file(const fs::path& path, std::uint64_t max_size = UINT64_MAX,
                              File::Mode mode = File::Mode::read);

// ---- process ------------------------------------------------------------------------------------
// The full path of the running executable.
std::optional<fs::path> executable_path();
// The process's command-line arguments as UTF-8, program name first (on Windows from the wide
// command line).
std::vector<std::string> command_line_arguments();

struct SpawnError {
  int code = 0;      // system error code
  std::string text;  // system message + " (os error N)"
};
inline constexpr int error_elevation_required = 740;
// Starts an executable with a working folder, no arguments, the current environment, no
// inherited handles. Returns nothing when started (handles released at once). The file's modes
// are left as they are: making it runnable is the caller's decision (make_executable).
std::optional<SpawnError> start_process(const fs::path& executable, const fs::path& working_dir);
// ShellExecuteW(NULL, "runas", file, NULL, dir, SW_SHOWNORMAL); returns the shell's result code.
// On POSIX there is no elevation: returns 2 (file not found) without doing anything.
std::intptr_t shell_execute_runas(const fs::path& file, const fs::path& working_dir);
// Hands an address to the user's default web browser (ShellExecuteW "open", xdg-open without a
// shell). The caller decides which addresses may be opened.
void open_url(const std::string& url);
// The system's folder picker, modal to the calling thread; the chosen folder or none.
std::optional<std::string> pick_folder(const fs::path& start);

// Ends the process at once with an exit code; other threads are not waited for.
[[noreturn]] void exit_process(int code);
// From here on, DLLs loaded by name come from System32 only (SetDefaultDllDirectories), never from
// the executable's folder, which lies in the player's game folder where others may write. The
// first call of the Windows entry: the imports that are not KnownDLLs are delay-loaded and bound
// at their first call, after this one. Nothing on POSIX.
void restrict_dll_search();
// Lets stderr reach the console of the parent process when there is one (Windows GUI
// executables start without a console); nothing on POSIX.
void attach_parent_console();
// Writes one diagnostic line (UTF-8, without its line end) to `stream`. A console gets it as
// text (WriteConsoleW of its UTF-16 form), so that Russian reads right whatever the console's
// code page; a file or a pipe gets the line's bytes unchanged and a line end, as one write.
void write_diagnostic(std::string_view line, std::FILE* stream = stderr);
// A second place for every non-empty line that write_diagnostic sends to stderr: the launcher
// keeps them in a file, since a GUI program's stderr is normally unseen. Set before other threads
// start (or in a test, while none writes); none, the default, keeps the lines on stderr only.
using DiagnosticCopy = void (*)(std::string_view line);
void copy_diagnostics_to(DiagnosticCopy copy);
// Draws `line` over the one the cursor is on ("\r" and the line, no line end), by the same rule:
// a progress line kept in place on a terminal. The caller pads it over a longer line before and
// ends it with write_diagnostic("").
void redraw_diagnostic_line(std::string_view line, std::FILE* stream = stderr);

// Sets an environment variable of this process, or removes it (value none).
void set_environment_variable(const std::string& name, const std::optional<std::string>& value);

// ---- one launcher per folder --------------------------------------------------------------------
// Claims the launcher instance of a folder (the running executable's): a named mutex on Windows,
// a locked file in the user's runtime folder on POSIX, both keyed by the folder. True for the
// first launcher from it, which holds the claim until it ends or calls release_instance. A later
// launcher gets false, after it has asked the first one to come to the front (restored when
// minimised). When no claim can be made at all, the answer is true: a launcher never refuses to
// run for want of a lock.
bool claim_instance(const fs::path& folder, std::string_view window_title);
// Gives the claim up while this launcher still runs, so that the one it starts next (its own
// update) is the first.
void release_instance();
// Runs bring_forward on a thread of its own each time a later launcher asks this one to come to
// the front. Only POSIX needs it; on Windows the later launcher brings the window forward itself.
void watch_bring_forward_requests(void (*bring_forward)(void* context), void* context);
// The folder as the claim knows it: absolute, links resolved as far as it exists, normal form,
// no trailing separator.
fs::path instance_folder(const fs::path& folder);
// The key both systems name the claim by: a hash of the folder's path as text.
std::string instance_key(std::string_view folder_text);

// ---- the taskbar button -------------------------------------------------------------------------
enum class TaskbarProgress { none, indeterminate, normal, error };
// Shows how far an update has come on the taskbar button of the calling thread's window of that
// title (ITaskbarList3; percent of 100 for normal and error). False when that window is not on
// the taskbar yet (not made, or still hidden), so that the caller tries again later. True without
// doing anything where there is no taskbar button to show it on (POSIX; a Windows session
// without the shell's taskbar).
bool show_taskbar_progress(std::string_view window_title, TaskbarProgress progress, int percent);

// What a taskbar button is told: a state and, for normal and error, a value out of 100.
struct TaskbarCall {
  TaskbarProgress progress = TaskbarProgress::none;
  std::optional<int> value;
  bool operator==(const TaskbarCall&) const = default;
};
// The taskbar makes a window's button some time after the window shows, and makes it again when
// the taskbar itself restarts; a state set before that is not on the new button. This keeps the
// last state asked for, to put it on every new button.
class TaskbarButtonMemory {
 public:
  // The call that shows a state (percent held to 0-100); it is remembered.
  TaskbarCall ask(TaskbarProgress progress, int percent);
  // The call for a button the taskbar has just made; none until a state other than none was
  // asked for, since a new button shows no progress anyway.
  std::optional<TaskbarCall> on_new_button() const;

 private:
  std::optional<TaskbarCall> last_;
};

// ---- fonts --------------------------------------------------------------------------------------
// One face of a font file (a collection holds several).
struct FontFile {
  fs::path path;
  int face = 0;
  bool operator==(const FontFile&) const = default;
};

// The system's font files that may draw character c, best first, for the characters the
// launcher's own fonts lack. On Windows the symbol, emoji and CJK UI fonts that the system has,
// found by their registered names (whatever c is); elsewhere fontconfig's outline fonts that cover
// c. The caller checks each file for the glyph. Slow the first time (the system's font list is
// read), quick after.
std::vector<FontFile> fonts_for_character(char32_t c);

// The number of family's face in a font's name as Windows' registry of fonts gives it, or -1.
// The name lists the faces of a collection in the file's order, joined by " & ", and ends in the
// format: "Yu Gothic Regular & Yu Gothic UI Regular (TrueType)". A face is family's when its name
// is the family's, alone or with " Regular" after it, in any case of the ASCII letters.
int registered_face(std::string_view registered_name, std::string_view family);

// ---- time ---------------------------------------------------------------------------------------
struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
LocalTime local_time();
// The local time at an instant given in seconds since 1970 (UTC).
LocalTime local_time_at(std::int64_t unix_seconds);

// ---- hashing ------------------------------------------------------------------------------------
using Sha256Digest = std::array<unsigned char, 32>;

// SHA-256 by the system's own tuned code (OpenSSL's libcrypto on POSIX, CNG on Windows; both use
// the processor's SHA instructions), fed in pieces. A hash state the system cannot make stops the
// process: it needs nothing but a little memory.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  void update(const void* data, std::size_t size);
  // The digest of everything fed since construction or the last finish; starts afresh.
  Sha256Digest finish();

 private:
  void* state_ = nullptr;
};

}  // namespace kw::platform
