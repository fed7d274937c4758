// Win32 implementation of the platform layer (the windows target; CMake compiles this file only
// there). Texts are UTF-8 inside and UTF-16 at the API boundary. A long path handed to a file
// function goes to the system in the extended-length \\?\ form, so that client folders deeper
// than MAX_PATH work without the system-wide long-path setting.
//
// Index of this file:
// [SECTION] Texts, error codes and path forms
// [SECTION] File system
// [SECTION] Process
// [SECTION] One launcher per folder
// [SECTION] The taskbar button
// [SECTION] Time
#include "platform/platform.hpp"

#include "platform/below.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <aclapi.h>
#include <io.h>
#include <objbase.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

namespace kw::platform {

// [SECTION] Texts, error codes and path forms
namespace {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // Invalid UTF-8 becomes U+FFFD; MultiByteToWideChar fails only on sizes beyond int.
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

// strict: none when the text holds unpaired surrogates; otherwise they become U+FFFD.
std::optional<std::string> narrow(std::wstring_view wide, bool strict) {
  if (wide.empty()) return std::string();
  const DWORD flags = strict ? WC_ERR_INVALID_CHARS : 0;
  const int n = ::WideCharToMultiByte(CP_UTF8, flags, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string utf8(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, flags, wide.data(), static_cast<int>(wide.size()), utf8.data(), n,
                        nullptr, nullptr);
  return utf8;
}

bool starts_with(std::wstring_view text, std::wstring_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

Failure last_error_failure() { return Failure{os_error_text(static_cast<int>(::GetLastError()))}; }

// Past this length a path might overflow MAX_PATH (260) once the system has made it absolute,
// and CreateDirectoryW already stops at 248: such paths get the \\?\ form.
constexpr std::size_t long_path_threshold = 240;

// The form of a path handed to a file function: unchanged when short or already in a device or
// extended form; otherwise made absolute and normalised by the system's own rules
// (GetFullPathNameW: separators, "." and "..") and prefixed with \\?\ or \\?\UNC\.
std::wstring api_path(const fs::path& path) {
  const std::wstring& native = path.native();
  if (native.size() < long_path_threshold || starts_with(native, L"\\\\?\\") ||
      starts_with(native, L"\\\\.\\"))
    return native;
  std::wstring full(native.size() + 64, L'\0');
  for (;;) {
    const DWORD n =
        ::GetFullPathNameW(native.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return native;
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);  // n is the size needed, terminator included
  }
  if (starts_with(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
  return native;
}

// The shell does not take \\?\ paths: \\?\C:\x → C:\x, \\?\UNC\server\share → \\server\share.
std::wstring shell_path(const fs::path& path) {
  std::wstring text = path.native();
  for (auto& c : text)
    if (c == L'/') c = L'\\';
  if (starts_with(text, L"\\\\?\\UNC\\")) return L"\\\\" + text.substr(8);
  if (starts_with(text, L"\\\\?\\")) return text.substr(4);
  return text;
}

// Owner of a kernel handle from CreateFileW.
class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  FileHandle(FileHandle&& other) noexcept : handle_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (valid()) ::CloseHandle(handle_);
  }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE handle_;
};

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens a file or a folder for its metadata only, following links.
FileHandle open_for_metadata(const fs::path& path) {
  return FileHandle(::CreateFileW(api_path(path).c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

}  // namespace

bool running_under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

fs::path path_from_utf8(std::string_view utf8) { return fs::path(widen(utf8)); }

std::string path_to_utf8(const fs::path& path) {
  return narrow(path.native(), false).value_or(std::string());
}

std::string file_name_key(std::string_view utf8) {
  std::wstring wide = widen(utf8);
  if (wide.empty()) return std::string(utf8);
  // The invariant upper case is the mapping NTFS compares names under.
  std::wstring upper(wide.size(), L'\0');
  const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(),
                                static_cast<int>(wide.size()), upper.data(),
                                static_cast<int>(upper.size()), nullptr, nullptr, 0);
  if (n != static_cast<int>(upper.size())) return narrow(wide, false).value_or(std::string());
  return narrow(upper, false).value_or(std::string());
}

std::string os_error_text(int code) {
  wchar_t* message = nullptr;
  // Language 0: the user's own language, since players read these texts.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string text;
  if (n > 0 && message != nullptr) {
    std::wstring_view view(message, n);
    // The system ends its messages with "\r\n" (some with ". "); the sentence's period stays.
    while (!view.empty() && (view.back() == L'\r' || view.back() == L'\n' || view.back() == L' ' ||
                             view.back() == L'\t'))
      view.remove_suffix(1);
    text = narrow(view, false).value_or(std::string());
  }
  if (message != nullptr) ::LocalFree(message);
  if (text.empty()) text = "Unknown error";
  return text + " (os error " + std::to_string(code) + ")";
}

// [SECTION] File system
std::optional<FileInfo> file_info(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(api_path(path).c_str(), GetFileExInfoStandard, &data))
    return std::nullopt;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return FileInfo{(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                    (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow};
  }
  // A link: the attributes above are the link's own; ask the target through a handle.
  FileHandle handle = open_for_metadata(path);
  if (!handle.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info)) return std::nullopt;
  return FileInfo{(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                  (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow};
}

std::optional<FileInfo> file_info_utf8(const std::string& path) {
  return file_info(path_from_utf8(path));
}

Result<void> create_directories(const fs::path& path) {
  if (path.empty()) return {};
  if (::CreateDirectoryW(api_path(path).c_str(), nullptr)) return {};
  DWORD error = ::GetLastError();
  if (error == ERROR_PATH_NOT_FOUND) {
    const fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path) {
      if (auto made = platform::create_directories(parent); !made) return made;
      if (::CreateDirectoryW(api_path(path).c_str(), nullptr)) return {};
      error = ::GetLastError();
    }
  }
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) {
    // Already there (a drive root answers "access denied"): fine when it is a folder.
    if (auto info = file_info(path); info && info->is_directory) return {};
  }
  return Failure{os_error_text(static_cast<int>(error))};
}

Result<void> rename_replace(const fs::path& from, const fs::path& to) {
  const std::wstring source = api_path(from);
  const std::wstring target = api_path(to);
  if (::MoveFileExW(source.c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return {};
  const DWORD error = ::GetLastError();
  // Windows refuses to replace a read-only file ("access denied"); the POSIX target replaces
  // it. Make the target writable and try once more, putting the attribute back on failure.
  const DWORD attributes =
      error == ERROR_ACCESS_DENIED ? ::GetFileAttributesW(target.c_str()) : INVALID_FILE_ATTRIBUTES;
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    const DWORD writable = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (::SetFileAttributesW(target.c_str(), writable == 0 ? FILE_ATTRIBUTE_NORMAL : writable)) {
      if (::MoveFileExW(source.c_str(), target.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return {};
      ::SetFileAttributesW(target.c_str(), attributes);
    }
  }
  return Failure{os_error_text(static_cast<int>(error))};
}

Result<void> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::MoveFileExW(api_path(from).c_str(), api_path(to).c_str(), MOVEFILE_WRITE_THROUGH))
    return {};
  return last_error_failure();
}

Result<void> replace_file(const fs::path& from, const fs::path& to) {
  const std::wstring source = api_path(from);
  const std::wstring target = api_path(to);
  if (::ReplaceFileW(target.c_str(), source.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                     nullptr, nullptr))
    return {};
  const DWORD error = ::GetLastError();
  // Nothing to replace yet: the first save.
  if (error == ERROR_FILE_NOT_FOUND) return rename_replace(from, to);
  return Failure{os_error_text(static_cast<int>(error))};
}

Result<void> remove_file(const fs::path& path) {
  const std::wstring target = api_path(path);
  const DWORD attributes = ::GetFileAttributesW(target.c_str());
  const bool read_only = attributes != INVALID_FILE_ATTRIBUTES &&
                         (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
                         (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  if (read_only) {
    const DWORD writable = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    ::SetFileAttributesW(target.c_str(), writable == 0 ? FILE_ATTRIBUTE_NORMAL : writable);
  }
  if (!::DeleteFileW(target.c_str())) {
    const DWORD error = ::GetLastError();
    if (read_only) ::SetFileAttributesW(target.c_str(), attributes);  // leave it as it was
    return Failure{os_error_text(static_cast<int>(error))};
  }
  return {};
}

void set_hidden(const fs::path& path) {
  const std::wstring target = api_path(path);
  const DWORD attributes = ::GetFileAttributesW(target.c_str());
  // Only these can be set through SetFileAttributesW; the rest (folder, compressed, ...) is kept
  // by the system anyway and must not be passed in.
  constexpr DWORD settable = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                             FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE |
                             FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM |
                             FILE_ATTRIBUTE_TEMPORARY;
  const DWORD kept = attributes == INVALID_FILE_ATTRIBUTES ? 0 : (attributes & settable);
  ::SetFileAttributesW(target.c_str(), kept | FILE_ATTRIBUTE_HIDDEN);
}

Result<void> make_executable(const fs::path&) { return {}; }

std::optional<std::uint64_t> free_disk_space(const fs::path& folder) {
  // A share's root is named with its trailing separator; a folder takes one as well.
  std::wstring name = api_path(folder);
  if (name.empty() || name.back() != L'\\') name += L'\\';
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(name.c_str(), &available, nullptr, nullptr)) return std::nullopt;
  return static_cast<std::uint64_t>(available.QuadPart);
}

bool names_full_disk(std::string_view error_text) {
  for (const DWORD code : {ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL})
    if (error_text.ends_with(" (os error " + std::to_string(code) + ")")) return true;
  return false;
}

Result<fs::path> canonical_path(const fs::path& path) {
  FileHandle handle = open_for_metadata(path);
  if (!handle.valid()) return last_error_failure();
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        ::GetFinalPathNameByHandleW(handle.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n > 0 && n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    // Too small: Windows returns the size needed; Wine returns 0 with ERROR_MORE_DATA.
    if (n == 0 && ::GetLastError() != ERROR_MORE_DATA &&
        ::GetLastError() != ERROR_INSUFFICIENT_BUFFER)
      return last_error_failure();
    if (buffer.size() > 65536) return Failure{os_error_text(ERROR_FILENAME_EXCED_RANGE)};
    buffer.resize(std::max<std::size_t>(n, buffer.size() * 2));
  }
}

namespace {
HANDLE file_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
bool file_handle_valid(std::intptr_t handle) { return file_handle(handle) != INVALID_HANDLE_VALUE; }

// The files and folders take_as_reparse_points named, by what identifies a file itself.
struct FileIdentity {
  DWORD volume = 0, index_high = 0, index_low = 0;
  bool operator==(const FileIdentity&) const = default;
};
std::vector<FileIdentity> reparse_point_stand_ins;

FileIdentity identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

bool is_reparse_point(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return false;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
         std::ranges::find(reparse_point_stand_ins, identity_of(info)) !=
             reparse_point_stand_ins.end();
}

// Opens a file or a folder for its metadata, a link itself rather than its target.
FileHandle open_itself_for_metadata(const fs::path& path) {
  return FileHandle(
      ::CreateFileW(api_path(path).c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// Whether the name `path`, whose attributes were just read, is a reparse point as the link checks
// see it; false when it does not exist.
bool names_reparse_point(const fs::path& path, DWORD attributes) {
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return true;
  if (reparse_point_stand_ins.empty()) return false;
  FileHandle handle = open_itself_for_metadata(path);
  return handle.valid() && is_reparse_point(handle.get());
}

// Frees what the system allocated with LocalAlloc.
struct LocalMemory {
  HLOCAL memory = nullptr;
  LocalMemory() = default;
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;
  ~LocalMemory() {
    if (memory != nullptr) ::LocalFree(memory);
  }
};

// One kind of information about the process's own token; empty when it cannot be had.
std::vector<unsigned char> token_information(TOKEN_INFORMATION_CLASS kind) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  FileHandle token(raw);
  DWORD size = 0;
  (void)::GetTokenInformation(token.get(), kind, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.get(), kind, buffer.data(), size, &size)) return {};
  return buffer;
}

// Whether the opened file or folder belongs to the user the launcher runs as: owned by the user,
// or by the Administrators group when the user is one of them (even without elevation now), since
// that group owns what the user makes in an elevated prompt.
bool owned_by_user(HANDLE handle) {
  PSID owner = nullptr;
  LocalMemory descriptor;
  if (::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor.memory) != ERROR_SUCCESS ||
      owner == nullptr)
    return false;
  const std::vector<unsigned char> user = token_information(TokenUser);
  if (user.empty()) return false;
  if (::EqualSid(owner, reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid)) return true;
  if (!::IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) return false;
  const std::vector<unsigned char> groups = token_information(TokenGroups);
  if (groups.empty()) return false;
  const auto* list = reinterpret_cast<const TOKEN_GROUPS*>(groups.data());
  for (DWORD i = 0; i < list->GroupCount; ++i)
    if (::EqualSid(owner, list->Groups[i].Sid)) return true;
  return false;
}

// A folder link the player made (a folder moved to another disk, a junction left in its place):
// followed when the link is one to a folder and the link and that folder both belong to the user.
// Anyone else's link may lead anywhere its maker chose.
bool is_own_folder_link(const fs::path& path) {
  const auto own_folder = [](const FileHandle& handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    return handle.valid() && ::GetFileInformationByHandle(handle.get(), &info) &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && owned_by_user(handle.get());
  };
  constexpr DWORD access = READ_CONTROL | FILE_READ_ATTRIBUTES;
  const FileHandle link(
      ::CreateFileW(api_path(path).c_str(), access, share_all, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!own_folder(link)) return false;
  const FileHandle target(::CreateFileW(api_path(path).c_str(), access, share_all, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return own_folder(target);
}

// A plain folder (no reparse point) opened without FILE_SHARE_DELETE: while the handle is open
// nobody can rename or delete the folder, so its name cannot be given to a link either. The
// handle asks to list the folder, since a handle that asks for its attributes alone takes no
// part in the sharing check. An invalid handle when the name is anything else or cannot be
// opened so.
FileHandle pin_folder(const fs::path& path) {
  FileHandle folder(
      ::CreateFileW(api_path(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!folder.valid() || !::GetFileInformationByHandle(folder.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || is_reparse_point(folder.get()))
    return FileHandle(INVALID_HANDLE_VALUE);
  return folder;
}

}  // namespace

struct HeldFolders::State {
  struct Held {
    std::wstring key;  // the folder's path as the API takes it
    FileHandle folder;
    std::uint64_t used = 0;
  };

  State(const fs::path& held_root, std::size_t most) : root(held_root), capacity(most) {}

  fs::path root;
  std::size_t capacity;
  std::vector<Held> held;
  std::uint64_t operations = 0;

  bool holds(const std::wstring& key) {
    const auto found =
        std::find_if(held.begin(), held.end(), [&](const Held& h) { return h.key == key; });
    if (found == held.end()) return false;
    found->used = operations;
    return true;
  }

  void hold(std::wstring key, FileHandle folder) {
    if (held.size() >= capacity) {
      const auto oldest = std::min_element(
          held.begin(), held.end(), [](const Held& a, const Held& b) { return a.used < b.used; });
      // One of this operation's own folders stays: it is still in use.
      if (oldest->used == operations) return;
      held.erase(oldest);
    }
    held.push_back({std::move(key), std::move(folder), operations});
  }
};

namespace {

thread_local HeldFolders::State* held_on_thread = nullptr;

// The thread's held folders when they are those of `root`, ready for one more operation.
HeldFolders::State* held_below(const fs::path& root) {
  HeldFolders::State* state = held_on_thread;
  if (state == nullptr || state->root.native() != root.native()) return nullptr;
  ++state->operations;
  return state;
}

// Refuses a reparse point (symbolic link, junction, mount point) among the first `count` parts
// below root, but for the player's own folder links. Windows has no openat: the folders are looked
// at by name, then used by name. With held folders, a folder held is not looked at again, and a
// plain folder looked at is held from then on, up to the first of the player's links: past one,
// every folder is looked at each time, as without.
Result<void> check_folders_below(const fs::path& root, HeldFolders::State* held,
                                 const std::vector<fs::path>& parts, std::size_t count) {
  fs::path reached = root;
  for (std::size_t i = 0; i < count; ++i) {
    reached /= parts[i];
    std::wstring key;
    if (held != nullptr) {
      key = api_path(reached);
      if (held->holds(key)) continue;
      if (FileHandle pinned = pin_folder(reached); pinned.valid()) {
        held->hold(std::move(key), std::move(pinned));
        continue;
      }
    }
    const DWORD attributes = ::GetFileAttributesW(api_path(reached).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
      return {};  // missing: nothing below it exists either
    if (names_reparse_point(reached, attributes)) {
      if (!is_own_folder_link(reached)) return link_failure(reached);
      held = nullptr;
    }
  }
  return {};
}

// The folders on the way to `path` hold no link.
Result<void> check_parent_below(const fs::path& root, HeldFolders::State* held,
                                const fs::path& path) {
  const auto parts = parts_below(root, path);
  if (!parts || parts->empty())
    return Failure{path_to_utf8(path) + " is not below " + path_to_utf8(root)};
  return check_folders_below(root, held, *parts, parts->size() - 1);
}

// CreateFileW as File::open uses it; `below` opens a link itself (FILE_FLAG_OPEN_REPARSE_POINT),
// which the caller then refuses.
HANDLE create_file_once(const std::wstring& target, File::Mode mode, DWORD extra_flags) {
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | extra_flags;
  switch (mode) {
    case File::Mode::read:
    case File::Mode::read_any:
      return ::CreateFileW(target.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING, flags,
                           nullptr);
    case File::Mode::append:
      // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the current end.
      return ::CreateFileW(target.c_str(),
                           FILE_GENERIC_WRITE & ~static_cast<DWORD>(FILE_WRITE_DATA), share_all,
                           nullptr, OPEN_ALWAYS, flags, nullptr);
    case File::Mode::create_private:
    case File::Mode::fresh:
      return ::CreateFileW(target.c_str(), GENERIC_WRITE, share_all, nullptr, CREATE_NEW, flags,
                           nullptr);
    case File::Mode::truncate:
      // CREATE_ALWAYS and TRUNCATE_EXISTING refuse a hidden file: open it as it is, then cut it.
      return ::CreateFileW(target.c_str(), GENERIC_WRITE, share_all, nullptr, OPEN_ALWAYS, flags,
                           nullptr);
  }
  return INVALID_HANDLE_VALUE;
}

// The same; a fresh file whose name is taken deletes what bears it (DeleteFileW acts on a link
// itself) and is created once more.
HANDLE create_file(const fs::path& path, File::Mode mode, DWORD extra_flags) {
  const std::wstring target = api_path(path);
  HANDLE handle = create_file_once(target, mode, extra_flags);
  if (handle == INVALID_HANDLE_VALUE && mode == File::Mode::fresh &&
      ::GetLastError() == ERROR_FILE_EXISTS && remove_file(path))
    handle = create_file_once(target, mode, extra_flags);
  return handle;
}

// Opens `path` below root: folders checked, the last component opened as itself and refused
// when it is a link, before anything is cut.
Result<HANDLE> open_below_root(const fs::path& root, const fs::path& path, File::Mode mode) {
  if (auto checked = check_parent_below(root, held_below(root), path); !checked)
    return Failure{checked.error()};
  HANDLE handle = create_file(path, mode, FILE_FLAG_OPEN_REPARSE_POINT);
  if (handle == INVALID_HANDLE_VALUE) return last_error_failure();
  if (is_reparse_point(handle)) {
    ::CloseHandle(handle);
    return link_failure(path);
  }
  return handle;
}
}  // namespace

namespace {
// Takes an opened file only when it is a file on a disk and, for writing, the file's one name:
// a hard link would carry the writes to a file elsewhere. A file to be truncated is cut only
// then. The handle is closed on failure.
Result<void> check_and_cut(HANDLE handle, const fs::path& path, File::Mode mode) {
  FileHandle owner(handle);
  if (mode == File::Mode::read_any) {
    (void)owner.release();
    return {};
  }
  if (::GetFileType(handle) != FILE_TYPE_DISK) return not_regular_failure(path);
  if (mode != File::Mode::read) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) return last_error_failure();
    if (info.nNumberOfLinks > 1) return hard_link_failure(path);
  }
  if (mode == File::Mode::truncate && !::SetEndOfFile(handle)) return last_error_failure();
  (void)owner.release();
  return {};
}
}  // namespace

Result<File> File::open(const fs::path& path, Mode mode) {
  HANDLE handle = create_file(path, mode, 0);
  if (handle == INVALID_HANDLE_VALUE) return last_error_failure();
  if (auto done = check_and_cut(handle, path, mode); !done) return Failure{done.error()};
  return File(reinterpret_cast<std::intptr_t>(handle));
}

Result<File> File::open_below(const fs::path& root, const fs::path& path, Mode mode) {
  auto handle = open_below_root(root, path, mode);
  if (!handle) return Failure{handle.error()};
  if (auto done = check_and_cut(*handle, path, mode); !done) return Failure{done.error()};
  return File(reinterpret_cast<std::intptr_t>(*handle));
}

Result<void> create_directories_below(const fs::path& root, const fs::path& path) {
  const auto parts = parts_below(root, path);
  if (!parts) return Failure{path_to_utf8(path) + " is not below " + path_to_utf8(root)};
  if (auto checked = check_folders_below(root, held_below(root), *parts, parts->size()); !checked)
    return checked;
  return platform::create_directories(path);
}

// MoveFileExW and DeleteFileW act on a link itself, never on its target: only the folders on
// the way need the check.
Result<void> rename_replace_below(const fs::path& root, const fs::path& from, const fs::path& to) {
  HeldFolders::State* held = held_below(root);
  if (auto checked = check_parent_below(root, held, from); !checked) return checked;
  if (auto checked = check_parent_below(root, held, to); !checked) return checked;
  // MoveFileExW would move a link in the source's place as it is, so that the target's name led
  // wherever the link does.
  if (names_reparse_point(from, ::GetFileAttributesW(api_path(from).c_str())))
    return link_failure(from);
  return rename_replace(from, to);
}

Result<void> replace_file_below(const fs::path& root, const fs::path& from, const fs::path& to) {
  HeldFolders::State* held = held_below(root);
  if (auto checked = check_parent_below(root, held, from); !checked) return checked;
  if (auto checked = check_parent_below(root, held, to); !checked) return checked;
  // ReplaceFileW would write through a link in the settings file's place: refuse one.
  if (names_reparse_point(to, ::GetFileAttributesW(api_path(to).c_str()))) return link_failure(to);
  return replace_file(from, to);
}

Result<void> remove_file_below(const fs::path& root, const fs::path& path) {
  if (auto checked = check_parent_below(root, held_below(root), path); !checked) return checked;
  return remove_file(path);
}

HeldFolders::HeldFolders(const fs::path& root, std::size_t capacity)
    : state_(std::make_unique<State>(root, std::max<std::size_t>(capacity, 1))),
      previous_(std::exchange(held_on_thread, state_.get())) {}

HeldFolders::~HeldFolders() { held_on_thread = previous_; }

Result<void> take_as_reparse_points(const std::vector<fs::path>& paths) {
  std::vector<FileIdentity> identities;
  for (const fs::path& path : paths) {
    FileHandle handle = open_itself_for_metadata(path);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!handle.valid() || !::GetFileInformationByHandle(handle.get(), &info))
      return last_error_failure();
    identities.push_back(identity_of(info));
  }
  reparse_point_stand_ins = std::move(identities);
  return {};
}

File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (file_handle_valid(handle_)) ::CloseHandle(file_handle(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

File::~File() {
  if (file_handle_valid(handle_)) ::CloseHandle(file_handle(handle_));
}

Result<std::size_t> File::read(void* buffer, std::size_t size) {
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  DWORD got = 0;
  if (!::ReadFile(file_handle(handle_), buffer, wanted, &got, nullptr)) {
    if (::GetLastError() == ERROR_BROKEN_PIPE)
      return std::size_t{0};  // the writer closed a pipe: the end
    return last_error_failure();
  }
  return static_cast<std::size_t>(got);
}

Result<std::size_t> File::read_at(std::uint64_t offset, void* buffer, std::size_t size) {
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!::ReadFile(file_handle(handle_), buffer, wanted, &got, &at)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
    return last_error_failure();
  }
  return static_cast<std::size_t>(got);
}

Result<std::uint64_t> File::length() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file_handle(handle_), &size)) return last_error_failure();
  return static_cast<std::uint64_t>(size.QuadPart);
}

Result<void> File::write_all(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file_handle(handle_), bytes, chunk, &written, nullptr))
      return last_error_failure();
    bytes += written;
    size -= written;
  }
  return {};
}

Result<void> File::sync() {
  if (!::FlushFileBuffers(file_handle(handle_))) return last_error_failure();
  return {};
}

void File::start_write_back(std::uint64_t, std::uint64_t) {}

Result<void> File::close() {
  if (!file_handle_valid(handle_)) return {};
  HANDLE handle = file_handle(handle_);
  handle_ = -1;
  if (!::CloseHandle(handle)) return last_error_failure();
  return {};
}

FileSystemSync::FileSystemSync(const fs::path&) {}

FileSystemSync::FileSystemSync(FileSystemSync&& other) noexcept
    : handle_(other.handle_), device_(other.device_) {
  other.handle_ = -1;
}

FileSystemSync::~FileSystemSync() = default;

Result<void> FileSystemSync::let_go(File&) const { return {}; }

std::vector<Result<void>> FileSystemSync::sync(const std::vector<File*>& files) {
  std::vector<Result<void>> results(files.size());
  std::atomic<std::size_t> next{0};
  const auto flush_some = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < files.size();)
      if (!::FlushFileBuffers(file_handle(files[i]->handle_))) results[i] = last_error_failure();
  };
  std::vector<std::thread> helpers;
  // A helper the system cannot start leaves its share to the others and to this thread.
  for (std::size_t n = 1; n < std::min<std::size_t>(4, files.size()); ++n) {
    try {
      helpers.emplace_back(flush_some);
    } catch (const std::system_error&) {
      break;
    }
  }
  flush_some();
  for (std::thread& helper : helpers) helper.join();
  return results;
}

Result<std::optional<FileLock>> FileLock::acquire(const fs::path& root, const fs::path& path,
                                                  Wait wait) {
  if (auto checked = check_parent_below(root, held_below(root), path); !checked)
    return Failure{checked.error()};
  // LockFileEx wants read or write access to the data, which the modes of File do not all have.
  HANDLE handle =
      ::CreateFileW(api_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, share_all, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_error_failure();
  FileLock lock(reinterpret_cast<std::intptr_t>(handle));
  if (is_reparse_point(handle)) return link_failure(path);
  OVERLAPPED at{};  // the first byte: every holder locks the same range
  const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait == Wait::no ? LOCKFILE_FAIL_IMMEDIATELY : 0);
  if (::LockFileEx(handle, flags, 0, 1, 0, &at)) return std::optional<FileLock>(std::move(lock));
  if (::GetLastError() == ERROR_LOCK_VIOLATION && wait == Wait::no)
    return std::optional<FileLock>();
  return last_error_failure();
}

FileLock::~FileLock() {
  if (file_handle_valid(handle_))
    ::CloseHandle(file_handle(handle_));  // closing the file ends its lock
}

// [SECTION] Process
namespace {

// COM on the calling thread, apartment-threaded as the shell's dialogs want; undone only when
// this object did it (a thread already in another apartment keeps it).
class ComApartment {
 public:
  ComApartment()
      : result_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    if (SUCCEEDED(result_)) ::CoUninitialize();
  }

 private:
  HRESULT result_;
};

// Owner of one COM interface pointer.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (pointer_ != nullptr) pointer_->Release();
  }
  T* operator->() const { return pointer_; }
  T* get() const { return pointer_; }
  void** put_void() { return reinterpret_cast<void**>(&pointer_); }

 private:
  T* pointer_ = nullptr;
};

// Owner of a string the shell allocated with CoTaskMemAlloc.
class CoTaskString {
 public:
  CoTaskString() = default;
  CoTaskString(const CoTaskString&) = delete;
  CoTaskString& operator=(const CoTaskString&) = delete;
  ~CoTaskString() { ::CoTaskMemFree(text_); }
  wchar_t** put() { return &text_; }
  const wchar_t* get() const { return text_; }

 private:
  wchar_t* text_ = nullptr;
};

}  // namespace

std::optional<fs::path> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    if (buffer.size() >= 32768) return std::nullopt;  // the longest path Windows has
    buffer.resize(buffer.size() * 2);                 // truncated: try a larger buffer
  }
}

std::vector<std::string> command_line_arguments() {
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (argv == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(narrow(argv[i], false).value_or(std::string()));
  ::LocalFree(argv);
  return args;
}

std::optional<SpawnError> start_process(const fs::path& executable, const fs::path& working_dir) {
  const std::wstring application = api_path(executable);
  // The child's argv[0]: the path as given, quoted (a Windows path cannot hold a quote).
  std::wstring command_line = L"\"" + shell_path(executable) + L"\"";
  const std::wstring directory = api_path(working_dir);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, directory.empty() ? nullptr : directory.c_str(), &startup,
                        &process)) {
    const int code = static_cast<int>(::GetLastError());  // 740: the exe wants elevation
    return SpawnError{code, os_error_text(code)};
  }
  // The launcher never waits for the client.
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return std::nullopt;
}

std::intptr_t shell_execute_runas(const fs::path& file, const fs::path& working_dir) {
  ComApartment com;  // the shell may hand the verb to a COM extension
  const std::wstring target = shell_path(file);
  const std::wstring directory = shell_path(working_dir);
  HINSTANCE result =
      ::ShellExecuteW(nullptr, L"runas", target.c_str(), nullptr,
                      directory.empty() ? nullptr : directory.c_str(), SW_SHOWNORMAL);
  return reinterpret_cast<std::intptr_t>(result);
}

void open_url(const std::string& url) {
  ComApartment com;
  const std::wstring address = widen(url);
  ::ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

std::optional<std::string> pick_folder(const fs::path& start) {
  ComApartment com;
  ComPtr<IFileOpenDialog> dialog;
  if (FAILED(::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IFileOpenDialog, dialog.put_void())))
    return std::nullopt;
  FILEOPENDIALOGOPTIONS options = 0;
  if (FAILED(dialog->GetOptions(&options))) return std::nullopt;
  if (FAILED(dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_NOCHANGEDIR)))
    return std::nullopt;
  if (!start.empty()) {
    // A start folder the shell cannot parse (gone, no access) leaves the dialog's default place.
    ComPtr<IShellItem> folder;
    if (SUCCEEDED(::SHCreateItemFromParsingName(shell_path(start).c_str(), nullptr, IID_IShellItem,
                                                folder.put_void())))
      dialog->SetFolder(folder.get());
  }
  if (FAILED(dialog->Show(nullptr))) return std::nullopt;  // cancelled or failed
  ComPtr<IShellItem> result;
  if (FAILED(dialog->GetResult(reinterpret_cast<IShellItem**>(result.put_void()))))
    return std::nullopt;
  CoTaskString name;
  if (FAILED(result->GetDisplayName(SIGDN_FILESYSPATH, name.put())) || name.get() == nullptr)
    return std::nullopt;
  auto utf8 = narrow(name.get(), true);
  if (!utf8 || utf8->empty()) return std::nullopt;
  return utf8;
}

[[noreturn]] void exit_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::ExitProcess(static_cast<UINT>(code));
}

void restrict_dll_search() {
  // Looked up rather than imported: Windows 7 without KB2533623 lacks it, and an import would keep
  // the launcher from starting there at all (its search then stays as it was).
  using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);
  HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  FARPROC found =
      kernel32 != nullptr ? ::GetProcAddress(kernel32, "SetDefaultDllDirectories") : nullptr;
  if (found == nullptr) return;
  reinterpret_cast<SetDefaultDllDirectoriesFunction>(reinterpret_cast<void*>(found))(
      LOAD_LIBRARY_SEARCH_SYSTEM32);
}

void attach_parent_console() {
  // Started with a stderr already (redirected, or a console program's child): keep it.
  HANDLE current = ::GetStdHandle(STD_ERROR_HANDLE);
  if (current != nullptr && current != INVALID_HANDLE_VALUE &&
      ::GetFileType(current) != FILE_TYPE_UNKNOWN)
    return;
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;  // no console to reach: stay silent
  if (std::freopen("CONOUT$", "w", stderr) != nullptr) std::setvbuf(stderr, nullptr, _IONBF, 0);
}

bool write_console_text(std::string_view utf8, std::FILE* stream) {
  const int fd = ::_fileno(stream);
  const HANDLE handle =
      fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr || !::GetConsoleMode(handle, &mode))
    return false;
  std::fflush(stream);  // what the stream still holds comes first
  const std::wstring text = widen(utf8);
  // In pieces: older consoles refuse one write of more than some 64 KB. A piece never ends
  // between the two halves of a surrogate pair.
  constexpr std::size_t piece = 8192;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t n = std::min(text.size() - at, piece);
    if (at + n < text.size() && IS_HIGH_SURROGATE(text[at + n - 1])) --n;
    DWORD written = 0;
    if (!::WriteConsoleW(handle, text.data() + at, static_cast<DWORD>(n), &written, nullptr) ||
        written == 0)
      break;  // a console that takes nothing more: the rest of the text is lost, as with stdio
    at += written;
  }
  return true;
}

// [SECTION] One launcher per folder
namespace {

HANDLE instance_mutex = nullptr;

std::wstring lower_case(std::wstring text) {
  if (!text.empty()) ::CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

// The folder of the program behind a window, in lower case; empty when it cannot be read.
std::wstring program_folder_of(HWND window) {
  DWORD pid = 0;
  ::GetWindowThreadProcessId(window, &pid);
  if (pid == 0 || pid == ::GetCurrentProcessId()) return {};
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return {};
  std::wstring image(32768, L'\0');
  DWORD size = static_cast<DWORD>(image.size());
  const BOOL ok = ::QueryFullProcessImageNameW(process, 0, image.data(), &size);
  ::CloseHandle(process);
  if (!ok) return {};
  image.resize(size);
  return lower_case(fs::path(image).parent_path().wstring());
}

// Whether a window's title is `title` exactly (our title is short: 64 units are enough to tell).
bool window_has_title(HWND window, std::wstring_view title) {
  wchar_t text[64] = {};
  const int n = ::GetWindowTextW(window, text, 64);
  return n > 0 && std::wstring_view(text, static_cast<std::size_t>(n)) == title;
}

struct WindowSearch {
  std::wstring title;
  std::wstring folder;  // lower case
  HWND found = nullptr;
};

BOOL CALLBACK match_window(HWND window, LPARAM data) {
  auto& search = *reinterpret_cast<WindowSearch*>(data);
  if (!window_has_title(window, search.title)) return TRUE;
  if (program_folder_of(window) != search.folder) return TRUE;
  search.found = window;
  return FALSE;
}

}  // namespace

void release_instance() {
  if (instance_mutex != nullptr) ::CloseHandle(std::exchange(instance_mutex, nullptr));
}

bool claim_instance(const fs::path& folder, std::string_view window_title) {
  // Windows paths compare without case; the same folder must give the same name.
  const std::wstring folder_key = lower_case(instance_folder(folder).wstring());
  const std::string key = instance_key(*narrow(folder_key, false));
  const std::wstring name = L"Local\\Kestrelwind-" + widen(key);
  const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name.c_str());
  if (mutex == nullptr) return true;
  if (::GetLastError() != ERROR_ALREADY_EXISTS) {
    release_instance();  // a claim of another folder before (tests make several)
    instance_mutex = mutex;
    return true;
  }
  ::CloseHandle(mutex);
  // The launcher just started by the player may hand the foreground to the first one.
  WindowSearch search{widen(window_title), folder_key, nullptr};
  ::EnumWindows(match_window, reinterpret_cast<LPARAM>(&search));
  if (search.found != nullptr) {
    if (::IsIconic(search.found)) ::ShowWindow(search.found, SW_RESTORE);
    ::SetForegroundWindow(search.found);
  }
  return false;
}

void watch_bring_forward_requests(void (*)(void*), void*) {}

// [SECTION] The taskbar button
namespace {

struct ThreadWindowSearch {
  std::wstring title;
  HWND found = nullptr;
};

BOOL CALLBACK match_thread_window(HWND window, LPARAM data) {
  auto& search = *reinterpret_cast<ThreadWindowSearch*>(data);
  if (!window_has_title(window, search.title)) return TRUE;
  search.found = window;
  return FALSE;
}

// Everything below runs on the UI thread, which owns the window: the calls of the app and the
// window procedure alike.
TaskbarButtonMemory taskbar_memory;
bool apartment_entered = false;
ITaskbarList3* taskbar = nullptr;  // none until first needed, and again once the taskbar changed
UINT taskbar_button_created = 0;   // the taskbar's registered message; 0 until a window is watched

// The procedure a watched window had before, kept on the window itself.
constexpr wchar_t next_procedure_property[] = L"Kestrelwind.NextWindowProcedure";

// The shell's taskbar list, made on the UI thread (which enters its COM apartment once and stays
// in it for good); none when the session has no taskbar, tried again on the next call.
ITaskbarList3* taskbar_list() {
  if (taskbar != nullptr) return taskbar;
  if (!apartment_entered) {
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    apartment_entered = true;
  }
  ITaskbarList3* made = nullptr;
  if (FAILED(::CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                                reinterpret_cast<void**>(&made))))
    return nullptr;
  if (FAILED(made->HrInit())) {
    made->Release();
    return nullptr;
  }
  taskbar = made;
  return taskbar;
}

TBPFLAG progress_flag(TaskbarProgress progress) {
  switch (progress) {
    case TaskbarProgress::indeterminate:
      return TBPF_INDETERMINATE;
    case TaskbarProgress::normal:
      return TBPF_NORMAL;
    case TaskbarProgress::error:
      return TBPF_ERROR;
    case TaskbarProgress::none:
      break;
  }
  return TBPF_NOPROGRESS;
}

bool send_taskbar_call(ITaskbarList3* list, HWND window, const TaskbarCall& call) {
  if (FAILED(list->SetProgressState(window, progress_flag(call.progress)))) return false;
  if (call.value &&
      FAILED(list->SetProgressValue(window, static_cast<ULONGLONG>(*call.value), 100)))
    return false;
  return true;
}

// Put in front of the window's own procedure (SDL's). SDL 2's message hook sees only the messages
// its loop takes from the queue, and the taskbar's come sent, past the queue; a procedure sees
// both.
LRESULT CALLBACK watch_taskbar_button(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  const auto next = reinterpret_cast<WNDPROC>(::GetPropW(window, next_procedure_property));
  if (message == taskbar_button_created) {
    // The new button may belong to a new taskbar: the list is made again, before the old one
    // goes, so that the new one is a fresh object, never the old one's memory handed out again.
    ITaskbarList3* const old = std::exchange(taskbar, nullptr);
    ITaskbarList3* const list = taskbar_list();
    if (old != nullptr) old->Release();
    if (const std::optional<TaskbarCall> call = taskbar_memory.on_new_button(); call && list)
      send_taskbar_call(list, window, *call);
  } else if (message == WM_NCDESTROY) {
    // Nothing of ours outlives the window: its property, its state, the list.
    ::RemovePropW(window, next_procedure_property);
    taskbar_memory = {};
    if (taskbar != nullptr) std::exchange(taskbar, nullptr)->Release();
  }
  return ::CallWindowProcW(next, window, message, wparam, lparam);
}

// From the first state on, a button the taskbar makes later (the first one, when the window has
// only just been shown; a new one after the taskbar restarted) gets the last state again.
void watch_taskbar_buttons(HWND window) {
  if (::GetPropW(window, next_procedure_property) != nullptr) return;
  if (taskbar_button_created == 0)
    taskbar_button_created = ::RegisterWindowMessageW(L"TaskbarButtonCreated");
  if (taskbar_button_created == 0) return;
  // The window's procedure is read first, so that the property holds it before any message can
  // reach ours.
  const auto current = ::GetWindowLongPtrW(window, GWLP_WNDPROC);
  if (current == 0 ||
      !::SetPropW(window, next_procedure_property, reinterpret_cast<HANDLE>(current)))
    return;
  if (::SetWindowLongPtrW(window, GWLP_WNDPROC,
                          reinterpret_cast<LONG_PTR>(&watch_taskbar_button)) == 0) {
    ::RemovePropW(window, next_procedure_property);
    return;
  }
  // An elevated launcher hears nothing from the taskbar otherwise, which runs unelevated.
  ::ChangeWindowMessageFilterEx(window, taskbar_button_created, MSGFLT_ALLOW, nullptr);
}

}  // namespace

bool show_taskbar_progress(std::string_view window_title, TaskbarProgress progress, int percent) {
  ThreadWindowSearch search{widen(window_title), nullptr};
  ::EnumThreadWindows(::GetCurrentThreadId(), match_thread_window,
                      reinterpret_cast<LPARAM>(&search));
  if (search.found == nullptr) return false;
  watch_taskbar_buttons(search.found);
  const TaskbarCall call = taskbar_memory.ask(progress, percent);
  // A hidden window has no button yet; the shell makes one when the window is shown.
  if (!::IsWindowVisible(search.found)) return false;
  ITaskbarList3* const list = taskbar_list();
  if (list == nullptr) return true;
  return send_taskbar_call(list, search.found, call);
}

// [SECTION] Time
void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
  // The C runtime's copy is what getenv reads; an empty value removes the variable there.
  ::_putenv_s(name.c_str(), value ? value->c_str() : "");
}

LocalTime local_time() {
  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  return LocalTime{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

LocalTime local_time_at(std::int64_t unix_seconds) {
  // FILETIME counts 100 ns steps from 1601; an instant it cannot hold gives the zero time.
  constexpr std::int64_t seconds_1601_to_1970 = 11644473600;
  constexpr std::int64_t steps_per_second = 10'000'000;
  const std::int64_t since_1601 = unix_seconds + seconds_1601_to_1970;
  if (since_1601 < 0 || since_1601 > std::numeric_limits<std::int64_t>::max() / steps_per_second)
    return {};
  const auto steps = static_cast<std::uint64_t>(since_1601 * steps_per_second);
  FILETIME file_time{static_cast<DWORD>(steps), static_cast<DWORD>(steps >> 32)};
  SYSTEMTIME utc{}, local{};
  if (!::FileTimeToSystemTime(&file_time, &utc) ||
      !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
    return {};
  return LocalTime{local.wYear, local.wMonth,  local.wDay,
                   local.wHour, local.wMinute, local.wSecond};
}

}  // namespace kw::platform
