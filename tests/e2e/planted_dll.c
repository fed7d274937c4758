/* A DLL planted beside the launcher under the name of one the launcher imports. Being loaded at
 * all leaves "<its file name>.loaded" beside it, written from DllMain, before any of its exports
 * could be called. Every export is planted_export, which ends the process: the launcher must
 * never get that far. Built by tests/e2e/wine_dll_search.sh with a .def that names the exports. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    WCHAR path[MAX_PATH + 8];
    DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
      lstrcpyW(path + n, L".loaded");
      HANDLE marker =
          CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
      if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
    }
  }
  return TRUE;
}

void planted_export(void) { ExitProcess(86); }
