// The system's fonts for characters the launcher's own lack, on Windows: the symbol, emoji and
// CJK UI fonts that Windows ships, found by the names they are registered under (for the machine,
// then for the user), wherever the registry says their files are.
#include <windows.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace kw::platform {

namespace {

// Best first: symbols and dingbats, emoji (their monochrome outlines), the UI faces of Simplified
// Chinese, Japanese, Korean and Traditional Chinese, the faces a system older than those has, and
// the UI faces of the other scripts Segoe UI lacks.
constexpr std::string_view fallback_families[] = {
    "Segoe UI Symbol", "Segoe UI Emoji", "Microsoft YaHei UI",
    "Yu Gothic UI",    "Malgun Gothic",  "Microsoft JhengHei UI",
    "Meiryo UI",       "SimSun",         "MS UI Gothic",
    "Gulim",           "PMingLiU",       "Nirmala UI",
    "Leelawadee UI",   "Ebrima",         "Segoe UI Historic",
};

constexpr wchar_t fonts_key[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts";

class Key {
 public:
  Key(HKEY root, const wchar_t* path) {
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  ~Key() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

struct Registered {
  std::wstring name;  // "Microsoft YaHei & Microsoft YaHei UI (TrueType)"
  std::wstring file;  // "msyh.ttc", or a whole path
};

std::vector<Registered> registered_fonts(HKEY root) {
  const Key key(root, fonts_key);
  std::vector<Registered> fonts;
  DWORD count = 0, longest_name = 0, longest_data = 0;
  if (key.get() == nullptr ||
      RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                       &longest_name, &longest_data, nullptr, nullptr) != ERROR_SUCCESS)
    return fonts;
  std::wstring name(longest_name + 1, L'\0');
  std::vector<wchar_t> data(longest_data / sizeof(wchar_t) + 2, L'\0');
  for (DWORD i = 0; i < count; ++i) {
    DWORD name_length = longest_name + 1;
    DWORD data_bytes = static_cast<DWORD>((data.size() - 1) * sizeof(wchar_t));
    DWORD type = 0;
    if (RegEnumValueW(key.get(), i, name.data(), &name_length, nullptr, &type,
                      reinterpret_cast<BYTE*>(data.data()), &data_bytes) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
      continue;
    data[data_bytes / sizeof(wchar_t)] = L'\0';
    fonts.push_back({name.substr(0, name_length), std::wstring(data.data())});
  }
  return fonts;
}

std::string utf8_of(std::wstring_view wide) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string utf8(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), n,
                        nullptr, nullptr);
  return utf8;
}

fs::path fonts_folder() {
  std::wstring windows(MAX_PATH, L'\0');
  const UINT length = GetWindowsDirectoryW(windows.data(), MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return fs::path(L"C:\\Windows\\Fonts");
  windows.resize(length);
  return fs::path(windows) / L"Fonts";
}

std::vector<FontFile> fallback_files() {
  std::vector<Registered> fonts = registered_fonts(HKEY_LOCAL_MACHINE);
  for (Registered& font : registered_fonts(HKEY_CURRENT_USER)) fonts.push_back(std::move(font));
  const fs::path folder = fonts_folder();
  std::vector<FontFile> files;
  for (const std::string_view family : fallback_families) {
    for (const Registered& font : fonts) {
      const int face = registered_face(utf8_of(font.name), family);
      if (face < 0) continue;
      const fs::path file(font.file);
      // Only a collection has more than one face; a plain file names its one face as 0.
      const bool collection = file_name_key(path_to_utf8(file.extension())) == ".TTC";
      files.push_back({file.is_absolute() ? file : folder / file, collection ? face : 0});
      break;
    }
  }
  return files;
}

}  // namespace

std::vector<FontFile> fonts_for_character(char32_t) {
  // The registry is read once: the fonts a launcher can use do not change while it runs.
  static const std::vector<FontFile> files = fallback_files();
  return files;
}

}  // namespace kw::platform
