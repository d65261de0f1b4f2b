#include <windows.h>

#include <atomic>
#include <string>

#include "commands.h"
#include "platform.h"

namespace qelhost {
namespace {

std::atomic<int> gInterrupts{0};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    if (gInterrupts.fetch_add(1) >= 1) {
      // The second Ctrl-C: the transaction in progress is not waited for.
      const char text[] = "\nqelhost: stopped at once (second Ctrl-C)\n";
      DWORD written = 0;
      WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, sizeof text - 1, &written, nullptr);
      ExitProcess(kExitInterrupted);
    }
    return TRUE;
  }
  return FALSE;
}

}  // namespace

void PrepareConsole() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode)) {
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
}

bool StdoutIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool StdinIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

bool TerminalSize(int& columns, int& rows) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return false;
  columns = info.srWindow.Right - info.srWindow.Left + 1;
  rows = info.srWindow.Bottom - info.srWindow.Top + 1;
  return columns > 0 && rows > 0;
}

// The size is asked again before every redraw, which is as good as a signal.
bool TerminalResized() { return false; }

bool PortGone(const std::string& port) {
  if (port.empty()) return false;
  // A COM port whose device went away (a USB adapter pulled out) is no longer
  // there to open; one that is there but held (by this program) says so.
  const std::string path = port.rfind("\\\\", 0) == 0 ? port : "\\\\.\\" + port;
  HANDLE handle = CreateFileA(path.c_str(), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    return false;
  }
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

void CatchInterrupt() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

bool Interrupted() { return gInterrupts > 0; }

}  // namespace qelhost
