// Started by a double click in Explorer, a console program would flash a window and vanish;
// tell the user where to run it instead.
#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "cmd/startup_guard.h"

namespace kest::cmd {

namespace {

// The executable file name of the parent process, or false when it cannot be found.
bool parentExecutable(wchar_t* name, std::size_t size) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  bool found = false;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      found = true;
      break;
    }
  }
  if (found) {
    found = false;
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
      if (entry.th32ProcessID == parent) {
        wcsncpy(name, entry.szExeFile, size - 1);
        name[size - 1] = L'\0';
        found = true;
        break;
      }
    }
  }
  CloseHandle(snapshot);
  return found;
}

}  // namespace

void startupGuard() {
  wchar_t name[MAX_PATH];
  if (!parentExecutable(name, MAX_PATH) || std::wcscmp(name, L"explorer.exe") != 0) return;
  std::fputs("This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n",
             stderr);
  std::fflush(stderr);
  Sleep(5000);
  std::exit(1);
}

}  // namespace kest::cmd
