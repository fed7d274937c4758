/* The shell's taskbar list, recorded: an in-process COM server registered in a test's own Wine
 * prefix for CLSID_TaskbarList, so that the launcher's calls reach it instead of Wine's (which
 * show nothing and log only the first call). Every call the launcher makes is a line of
 * "<this DLL's file>.log"; each list object has a number of its own, so that the log shows which
 * object a call went through and that each one made was released:
 *   made N | init N | released N | state N HWND FLAGS | value N HWND DONE TOTAL
 * Only what the launcher uses is there; any other method is empty and would end the launcher,
 * which its test sees.
 * announce_new_button, run as "rundll32 THIS.dll,announce_new_button TITLE", plays the taskbar
 * that has just made a button: it sends the registered "TaskbarButtonCreated" message to the
 * top-level window named TITLE ("announce HWND" in the log first; "no window TITLE" if none).
 * Built by tests/e2e/wine_gui_smoke.sh. */
#define COBJMACROS
#include <windows.h>
#include <shobjidl.h>
#include <stdarg.h>
#include <stdio.h>

static HINSTANCE self;
static LONG objects_made;

static void record(const char* format, ...) {
  WCHAR path[MAX_PATH + 8];
  DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
  char line[256];
  va_list args;
  int length;
  HANDLE log;
  DWORD written;
  if (n == 0 || n >= MAX_PATH) return;
  lstrcpyW(path + n, L".log");
  va_start(args, format);
  length = vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (length < 0 || length >= (int)sizeof line - 1) return;
  line[length++] = '\n';
  /* Appended whole by each write: the launcher and rundll32 both write to it. */
  log = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL, NULL);
  if (log == INVALID_HANDLE_VALUE) return;
  WriteFile(log, line, (DWORD)length, &written, NULL);
  CloseHandle(log);
}

static unsigned long long handle_number(HWND window) {
  return (unsigned long long)(ULONG_PTR)window;
}

typedef struct {
  ITaskbarList3 iface;
  LONG refs;
  LONG number;
} Recorder;

static Recorder* recorder_of(ITaskbarList3* iface) { return (Recorder*)iface; }

static HRESULT STDMETHODCALLTYPE recorder_query(ITaskbarList3* iface, REFIID riid, void** out) {
  if (IsEqualIID(riid, &IID_IUnknown) || IsEqualIID(riid, &IID_ITaskbarList) ||
      IsEqualIID(riid, &IID_ITaskbarList2) || IsEqualIID(riid, &IID_ITaskbarList3)) {
    *out = iface;
    ITaskbarList3_AddRef(iface);
    return S_OK;
  }
  *out = NULL;
  return E_NOINTERFACE;
}

static ULONG STDMETHODCALLTYPE recorder_add_ref(ITaskbarList3* iface) {
  return (ULONG)InterlockedIncrement(&recorder_of(iface)->refs);
}

static ULONG STDMETHODCALLTYPE recorder_release(ITaskbarList3* iface) {
  Recorder* recorder = recorder_of(iface);
  LONG refs = InterlockedDecrement(&recorder->refs);
  if (refs == 0) {
    record("released %ld", recorder->number);
    HeapFree(GetProcessHeap(), 0, recorder);
  }
  return (ULONG)refs;
}

static HRESULT STDMETHODCALLTYPE recorder_init(ITaskbarList3* iface) {
  record("init %ld", recorder_of(iface)->number);
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE recorder_value(ITaskbarList3* iface, HWND window, ULONGLONG done,
                                                ULONGLONG total) {
  record("value %ld %llx %llu %llu", recorder_of(iface)->number, handle_number(window), done,
         total);
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE recorder_state(ITaskbarList3* iface, HWND window, TBPFLAG flags) {
  record("state %ld %llx %d", recorder_of(iface)->number, handle_number(window), (int)flags);
  return S_OK;
}

static ITaskbarList3Vtbl recorder_methods = {
    .QueryInterface = recorder_query,
    .AddRef = recorder_add_ref,
    .Release = recorder_release,
    .HrInit = recorder_init,
    .SetProgressValue = recorder_value,
    .SetProgressState = recorder_state,
};

static HRESULT STDMETHODCALLTYPE factory_query(IClassFactory* iface, REFIID riid, void** out) {
  if (IsEqualIID(riid, &IID_IUnknown) || IsEqualIID(riid, &IID_IClassFactory)) {
    *out = iface;
    return S_OK;
  }
  *out = NULL;
  return E_NOINTERFACE;
}

/* The factory is one static object, never freed. */
static ULONG STDMETHODCALLTYPE factory_add_ref(IClassFactory* iface) {
  (void)iface;
  return 2;
}

static ULONG STDMETHODCALLTYPE factory_release(IClassFactory* iface) {
  (void)iface;
  return 1;
}

static HRESULT STDMETHODCALLTYPE factory_create(IClassFactory* iface, IUnknown* outer, REFIID riid,
                                                void** out) {
  Recorder* recorder;
  HRESULT result;
  (void)iface;
  *out = NULL;
  if (outer != NULL) return CLASS_E_NOAGGREGATION;
  recorder = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof *recorder);
  if (recorder == NULL) return E_OUTOFMEMORY;
  recorder->iface.lpVtbl = &recorder_methods;
  recorder->refs = 1;
  recorder->number = InterlockedIncrement(&objects_made);
  record("made %ld", recorder->number);
  result = recorder_query(&recorder->iface, riid, out);
  recorder_release(&recorder->iface);
  return result;
}

static HRESULT STDMETHODCALLTYPE factory_lock(IClassFactory* iface, BOOL lock) {
  (void)iface;
  (void)lock;
  return S_OK;
}

static IClassFactoryVtbl factory_methods = {factory_query, factory_add_ref, factory_release,
                                            factory_create, factory_lock};
static IClassFactory factory = {&factory_methods};

__declspec(dllexport) HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** out) {
  if (!IsEqualCLSID(clsid, &CLSID_TaskbarList)) {
    *out = NULL;
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  return factory_query(&factory, riid, out);
}

/* Objects may outlive any count kept here: the DLL stays loaded. */
__declspec(dllexport) HRESULT WINAPI DllCanUnloadNow(void) { return S_FALSE; }

__declspec(dllexport) void CALLBACK
    announce_new_button(HWND parent, HINSTANCE instance, LPSTR title, int show) {
  HWND window;
  DWORD_PTR answer;
  (void)parent;
  (void)instance;
  (void)show;
  window = FindWindowA(NULL, title);
  if (window == NULL) {
    record("no window %s", title);
    return;
  }
  record("announce %llx", handle_number(window));
  SendMessageTimeoutW(window, RegisterWindowMessageW(L"TaskbarButtonCreated"), 0, 0,
                      SMTO_ABORTIFHUNG, 10000, &answer);
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) self = instance;
  return TRUE;
}
