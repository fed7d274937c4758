/* A look at a top-level window from the Windows side, for the tests under Wine, whose X server
 * has no window manager to show from outside what the window is to Windows. Run as
 * "rundll32 THIS.dll,ENTRY TITLE"; each entry appends one line to "<this DLL's file>.log" about
 * the window named TITLE ("no window TITLE" when there is none):
 *   minimise_window   minimises it, and hands the foreground to the desktop: "minimised"
 *   report_window     "iconic 0|1 foreground 0|1": whether it is minimised, and whether it is
 *                     the foreground window
 * Built by tests/e2e/single_instance.sh. */
#include <windows.h>
#include <stdio.h>

static HINSTANCE self;

static void record(const char* line) {
  WCHAR path[MAX_PATH + 8];
  DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
  HANDLE log;
  DWORD written;
  if (n == 0 || n >= MAX_PATH) return;
  lstrcpyW(path + n, L".log");
  log = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL, NULL);
  if (log == INVALID_HANDLE_VALUE) return;
  WriteFile(log, line, (DWORD)lstrlenA(line), &written, NULL);
  WriteFile(log, "\n", 1, &written, NULL);
  CloseHandle(log);
}

static HWND window_named(const char* title) {
  char line[160];
  HWND window = FindWindowA(NULL, title);
  if (window == NULL) {
    snprintf(line, sizeof line, "no window %s", title);
    record(line);
  }
  return window;
}

__declspec(dllexport) void CALLBACK
    minimise_window(HWND parent, HINSTANCE instance, LPSTR title, int show) {
  HWND window = window_named(title);
  (void)parent;
  (void)instance;
  (void)show;
  if (window == NULL) return;
  ShowWindow(window, SW_MINIMIZE);
  /* Minimised, a window may stay the foreground one when no other window takes it. */
  if (GetForegroundWindow() == window) SetForegroundWindow(GetDesktopWindow());
  record("minimised");
}

__declspec(dllexport) void CALLBACK
    report_window(HWND parent, HINSTANCE instance, LPSTR title, int show) {
  char line[64];
  HWND window = window_named(title);
  (void)parent;
  (void)instance;
  (void)show;
  if (window == NULL) return;
  snprintf(line, sizeof line, "iconic %d foreground %d", IsIconic(window) ? 1 : 0,
           GetForegroundWindow() == window ? 1 : 0);
  record(line);
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) self = instance;
  return TRUE;
}
