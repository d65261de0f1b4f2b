// The real browse dialog, with a display: operation 16 runs on the test's
// main thread while a second thread works the dialog as a user would.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "support.h"

namespace {

// Upper bound in milliseconds for every poll loop in this file (a window appearing, a window going
// away, a control's text changing), so a failing step ends after 20 seconds instead of hanging the
// run.
constexpr ULONGLONG kWaitMs = 20000;

// State that EnumWindows hands to MatchWindow by pointer: the class and title wanted, the last
// matching window seen and how many matched; the count lets a test check that exactly one dialog
// is open.
struct Search {
  const char* cls;
  const char* title;
  HWND found;
  int count;
};

// Always returns TRUE, so the enumeration visits every top-level window and `found` ends as the
// last match, not the first. Windows of other processes and hidden ones are skipped before their
// class and title are read.
BOOL CALLBACK MatchWindow(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid != GetCurrentProcessId() || !IsWindowVisible(window)) return TRUE;
  // Both names are read into 64-byte buffers, so a longer class or title comes back truncated and
  // cannot match.
  char cls[64] = "", title[64] = "";
  GetClassNameA(window, cls, sizeof cls);
  GetWindowTextA(window, title, sizeof title);
  if (std::strcmp(cls, search->cls) == 0 && std::strcmp(title, search->title) == 0) {
    search->found = window;
    ++search->count;
  }
  return TRUE;
}

// This process's visible top-level windows of a class and title.
Search FindOwnWindows(const char* cls, const char* title) {
  Search search{cls, title, nullptr, 0};
  EnumWindows(MatchWindow, reinterpret_cast<LPARAM>(&search));
  return search;
}

// Polls every 20 ms until a matching window exists; nullptr means none appeared within kWaitMs.
HWND WaitForWindow(const char* cls, const char* title) {
  const ULONGLONG deadline = GetTickCount64() + kWaitMs;
  while (GetTickCount64() < deadline) {
    if (HWND found = FindOwnWindows(cls, title).found) return found;
    Sleep(20);
  }
  return nullptr;
}

// True once the handle no longer names a window; false if it is still alive at the deadline.
bool WaitGone(HWND window) {
  const ULONGLONG deadline = GetTickCount64() + kWaitMs;
  while (GetTickCount64() < deadline) {
    if (!IsWindow(window)) return true;
    Sleep(20);
  }
  return false;
}

// "#32770" is the predefined dialog class, and "Tag Format" is the caption that the template test
// reads from dialog 101.
HWND WaitForDialog() { return WaitForWindow("#32770", "Tag Format"); }

// --- what a user does, from the driving thread ---
void Choose(HWND dialog, int listId, int index) {
  HWND list = GetDlgItem(dialog, listId);
  // CB_SETCURSEL alone does not notify the owner, so the next line sends the CBN_SELCHANGE that a
  // real pick would send. Both are sent, not posted, so when Choose returns the dialog has already
  // reacted.
  SendMessageA(list, CB_SETCURSEL, index, 0);
  SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(listId, CBN_SELCHANGE), reinterpret_cast<LPARAM>(list));
}
void Step(HWND dialog, int barId, int code) {
  // Delivers a scroll bar arrow notification (SB_LINEUP or SB_LINEDOWN) as the bar itself would,
  // with the bar's handle in lParam.
  SendMessageA(dialog, WM_VSCROLL, MAKEWPARAM(code, 0), reinterpret_cast<LPARAM>(GetDlgItem(dialog, barId)));
}
// BM_CLICK makes the button report a click to the dialog; SendMessageA returns only after the
// dialog has handled it.
void Click(HWND dialog, int id) { SendMessageA(GetDlgItem(dialog, id), BM_CLICK, 0, 0); }
std::string Text(HWND dialog, int id) {
  // Texts longer than 63 characters come back truncated.
  char text[64] = "";
  GetDlgItemTextA(dialog, id, text, sizeof text);
  return text;
}
bool Enabled(HWND dialog, int id) { return IsWindowEnabled(GetDlgItem(dialog, id)) != FALSE; }

// Blocks until the dialog ends and returns the driver's result; -1 only when the driver cannot be
// loaded. The request carries no connection, only the buffer and the owner candidate.
int32_t CallBrowse(char* buffer, HWND parent) {
  QelMainFn qel = wintest::LoadDriver();
  if (qel == nullptr) return -1;
  BrowseRequest params{buffer, parent};
  QelRequest request{nullptr, QEL_OP_BROWSE, 0, 0, &params};
  return qel(&request);
}

// Operation 16 on this thread; `drive` works the dialog from another. A
// dialog that `drive` leaves open is cancelled so the test cannot hang.
int32_t RunBrowse(char* buffer, HWND parent, const std::function<void(HWND)>& drive) {
  // The driving thread captures by reference; joining it before returning keeps `drive` and
  // `buffer` alive for as long as it runs.
  std::thread driver([&] {
    HWND dialog = WaitForDialog();
    // Without a dialog there is nothing to drive; the failure is recorded and the thread ends.
    if (dialog == nullptr) {
      ADD_FAILURE() << "no dialog appeared";
      return;
    }
    drive(dialog);
    if (!WaitGone(dialog)) {
      ADD_FAILURE() << "the dialog is still open";
      // Posted, not sent, so this thread does not wait on the dialog; cancelling lets CallBrowse
      // return on the main thread and the join complete.
      PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0);
    }
  });
  // The dialog's message loop runs inside this call, on this thread, and the driving thread's
  // SendMessageA calls are handled there.
  const int32_t result = CallBrowse(buffer, parent);
  driver.join();
  return result;
}

void SetHostEnv(const char* version, bool mkClientFails) {
  // Kept in static storage so the entry string outlives this call whatever _putenv keeps of it.
  static std::string versionEntry;
  versionEntry = std::string("TAVMEX_VERSION=") + version;
  _putenv(versionEntry.c_str());
  // An empty value, as in "TAVMEX_MKCLIENT_FAIL=", makes _putenv remove the variable.
  _putenv(mkClientFails ? "TAVMEX_MKCLIENT_FAIL=1" : "TAVMEX_MKCLIENT_FAIL=");
}

// The screen as a PNG, through the X tools on the Unix side.
void SaveScreenshot(const std::string& name) {
  // The artifacts folder beside bin in the build folder.
  char full[MAX_PATH] = "";
  // Resolved against the current directory.
  GetFullPathNameA("..\\artifacts", MAX_PATH, full, nullptr);
  // The path must lie on Z:, which the rest of this function takes as the Unix root, so dropping
  // "Z:" yields a Unix path.
  ASSERT_EQ(std::strncmp(full, "Z:\\", 3), 0) << "folder " << full << " is not on the Unix root drive";
  // full + 2 drops "Z:" and keeps the leading backslash: "Z:\b\artifacts" becomes "\b\artifacts"
  // and, after the loop below, "/b/artifacts/<name>".
  std::string dir = full + 2;
  // Creates the folder if missing; the failure when it already exists is ignored.
  CreateDirectoryA((std::string("Z:") + dir).c_str(), nullptr);
  std::string unixPath = dir + "\\" + name;
  for (char& c : unixPath) c = c == '\\' ? '/' : c;
  // Written under a temporary name and renamed, so a complete file appears at
  // once. A Unix process started from here gives no handle to wait on, so
  // the file is polled for.
  const std::string finalPath = std::string("Z:") + dir + "\\" + name;
  // A screenshot from an earlier run is deleted first, so the poll below cannot find a stale file.
  DeleteFileA(finalPath.c_str());
  // xwd captures the root window, convert writes the PNG under a .tmp name, and mv runs only if
  // both succeed, so the final name appears only for a complete image.
  std::string command = "/bin/sh -c \"xwd -root -silent | /usr/bin/convert xwd:- png:'" + unixPath +
                        ".tmp' && mv '" + unixPath + ".tmp' '" + unixPath + "'\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                             &process))
      << GetLastError();
  // Both handles are closed at once; the process is never waited on, only its output file.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);

  HANDLE file = INVALID_HANDLE_VALUE;
  // Up to 60 seconds, checked every 100 ms.
  const ULONGLONG deadline = GetTickCount64() + 60000;
  while (file == INVALID_HANDLE_VALUE && GetTickCount64() < deadline) {
    Sleep(100);
    // OPEN_EXISTING keeps failing until mv has created the final name.
    file = CreateFileA(finalPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << "no screenshot at " << unixPath;
  unsigned char head[8] = {};
  DWORD got = 0;
  ReadFile(file, head, sizeof head, &got, nullptr);
  const DWORD size = GetFileSize(file, nullptr);
  CloseHandle(file);
  EXPECT_EQ(got, 8u);
  // The eight-byte PNG signature, and a size above 2000 bytes, which an almost empty image would
  // not reach.
  EXPECT_EQ(std::memcmp(head, "\x89PNG\r\n\x1a\n", 8), 0) << "not a PNG";
  EXPECT_GT(size, 2000u);
  std::printf("screenshot: %s\n", unixPath.c_str());
}

class BrowseDialogWine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The dialog can only be created with an X display, so every test here needs DISPLAY set.
    ASSERT_FALSE(wintest::Env("DISPLAY").empty()) << "this program needs a display (run it with --xvfb)";
    ASSERT_NE(wintest::LoadDriver(), nullptr);
    // Every test starts from host version 800 with a working client, the setting that
    // TheHostVersionDecidesTheOwner restores at its end.
    SetHostEnv("800", false);
    // Filling with 'k' shows every byte the driver writes; Untouched and the byte checks after an
    // address rely on it.
    std::memset(buffer, 'k', sizeof buffer);
  }
  // strnlen stops at the buffer's 32 bytes, so an unterminated buffer yields all 32 instead of
  // reading past it.
  std::string Address() const { return std::string(buffer, strnlen(buffer, sizeof buffer)); }
  bool Untouched() const {
    for (char c : buffer) {
      if (c != 'k') return false;
    }
    return true;
  }
  char buffer[32];
};

TEST_F(BrowseDialogWine, OkHandsTheComposedAddressToTheHost) {
  const int32_t result = RunBrowse(buffer, nullptr, [](HWND dialog) {
    // Called with no parent, so the dialog has no owner.
    EXPECT_EQ(GetWindow(dialog, GW_OWNER), nullptr);
    EXPECT_EQ(Text(dialog, 1001), "00");
    EXPECT_EQ(SendDlgItemMessageA(dialog, 1003, CB_GETCOUNT, 0, 0), 10);
    EXPECT_EQ(Text(dialog, 1017), "Word Number:");
    // File number and element stay disabled until a file type is chosen.
    EXPECT_FALSE(Enabled(dialog, 1004));
    EXPECT_FALSE(Enabled(dialog, 1005));

    Choose(dialog, 1003, 4);  // Integer
    EXPECT_EQ(Text(dialog, 1004), "007");
    EXPECT_TRUE(Enabled(dialog, 1004));
    EXPECT_TRUE(Enabled(dialog, 1010));
    EXPECT_EQ(Text(dialog, 1005), "000");
    EXPECT_TRUE(Enabled(dialog, 1008));
    EXPECT_FALSE(Enabled(dialog, 1006));

    // The up arrow raises the station: "00" becomes "01".
    Step(dialog, 1009, SB_LINEUP);
    EXPECT_EQ(Text(dialog, 1001), "01");
    // The element wraps both ways within 000 to 256: down from 000 gives 256; then up gives 000,
    // 001, 002.
    Step(dialog, 1015, SB_LINEDOWN);
    EXPECT_EQ(Text(dialog, 1005), "256");
    Step(dialog, 1015, SB_LINEUP);
    Step(dialog, 1015, SB_LINEUP);
    Step(dialog, 1015, SB_LINEUP);
    EXPECT_EQ(Text(dialog, 1005), "002");
    // The bit number is typed straight into its edit; it shows up as the trailing "05" of the
    // address.
    SetDlgItemTextA(dialog, 1008, "5");
    Sleep(500);  // let the dialog paint before the picture
    SaveScreenshot("browse_dialog.png");
    Click(dialog, IDOK);
  });
  EXPECT_EQ(result, QEL_OK);
  // Station 01, type N, file 007, element 002, bit 05: eleven characters, so with its terminator
  // the address fills bytes 0 to 11.
  EXPECT_EQ(Address(), "01N00700205");
  // Every byte after the terminator must still hold the fill.
  for (size_t i = 12; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 'k') << "byte " << i;
}

// Waits (bounded) until the control's text is `want`; input is processed on
// the dialog's thread, after this thread has queued it.
bool WaitText(HWND dialog, int id, const std::string& want) {
  // Bounded by kWaitMs, checked every 20 ms.
  const ULONGLONG deadline = GetTickCount64() + kWaitMs;
  while (GetTickCount64() < deadline) {
    if (Text(dialog, id) == want) return true;
    Sleep(20);
  }
  return false;
}

void ClickAt(int x, int y) {
  // Real input: SetCursorPos moves the pointer and SendInput queues a press and release, which
  // reach whatever window is under the pointer.
  SetCursorPos(x, y);
  INPUT input[2] = {};
  input[0].type = input[1].type = INPUT_MOUSE;
  input[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  input[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  SendInput(2, input, sizeof(INPUT));
}

// The controls themselves, not messages made up by the test, tell the dialog
// what happened: arrow keys in the file type list, mouse clicks on a scroll
// bar's arrows and on OK.
TEST_F(BrowseDialogWine, RealControlInputReachesTheDialog) {
  const int32_t result = RunBrowse(buffer, nullptr, [](HWND dialog) {
    HWND list = GetDlgItem(dialog, 1003);
    // The combo box's child edit, which gets the keystrokes that a focused user's keyboard would
    // send.
    HWND listEdit = FindWindowExA(list, nullptr, "Edit", nullptr);
    ASSERT_NE(listEdit, nullptr);
    // Posted, so the five keys are handled in order on the dialog's thread; WaitText then waits
    // for their effect. Five down arrows end on index 4, Integer.
    for (int i = 0; i < 5; ++i) PostMessageA(listEdit, WM_KEYDOWN, VK_DOWN, 0);
    EXPECT_TRUE(WaitText(dialog, 1004, "007")) << "file number " << Text(dialog, 1004);  // Integer chosen
    EXPECT_EQ(SendMessageA(list, CB_GETCURSEL, 0, 0), 4);

    RECT bar{};
    GetWindowRect(GetDlgItem(dialog, 1009), &bar);
    // Two pixels below the bar's top edge falls inside its up arrow.
    ClickAt((bar.left + bar.right) / 2, bar.top + 2);  // the up arrow
    EXPECT_TRUE(WaitText(dialog, 1001, "01")) << "station " << Text(dialog, 1001);
    // Two clicks on the down arrow: "01" becomes "00", then wraps to "31".
    ClickAt((bar.left + bar.right) / 2, bar.bottom - 3);  // the down arrow
    ClickAt((bar.left + bar.right) / 2, bar.bottom - 3);
    EXPECT_TRUE(WaitText(dialog, 1001, "31")) << "station " << Text(dialog, 1001);

    RECT ok{};
    GetWindowRect(GetDlgItem(dialog, IDOK), &ok);
    ClickAt((ok.left + ok.right) / 2, (ok.top + ok.bottom) / 2);
  });
  EXPECT_EQ(result, QEL_OK);
  // With no bit number entered the address is nine characters.
  EXPECT_EQ(Address(), "31N007000");
}

struct EndCase {
  const char* name;
  std::function<void(HWND)> end;
  int32_t result;
  // nullptr means the buffer must keep every fill byte.
  const char* address;  // nullptr: the buffer stays untouched
};

TEST_F(BrowseDialogWine, EveryWayOfEndingTheDialog) {
  const EndCase cases[] = {
      {"Cancel button", [](HWND d) { Click(d, IDCANCEL); }, QEL_NO_ADDRESS, nullptr},
      {"close box", [](HWND d) { PostMessageA(d, WM_SYSCOMMAND, SC_CLOSE, 0); }, QEL_NO_ADDRESS, nullptr},
      {"Escape key", [](HWND d) { PostMessageA(GetDlgItem(d, 1001), WM_KEYDOWN, VK_ESCAPE, 0); },
       QEL_NO_ADDRESS, nullptr},
      {"Enter key",
       [](HWND d) {
         Choose(d, 1003, 9);  // String
         // Enter in the element edit ends the dialog as OK would: String with file 009 gives
         // "00G009000".
         PostMessageA(GetDlgItem(d, 1005), WM_KEYDOWN, VK_RETURN, 0);
       },
       QEL_OK, "00G009000"},
      {"Cancel after choosing everything",
       [](HWND d) {
         Choose(d, 1003, 6);  // Timer
         Choose(d, 1006, 2);  // DN
         Click(d, IDCANCEL);
       },
       QEL_NO_ADDRESS, nullptr},
      {"OK on a timer bit",
       [](HWND d) {
         Choose(d, 1003, 6);
         Choose(d, 1006, 2);
         // Choosing DN leaves the sub-element and bit number disabled; the address ends in "0013",
         // which the parse test reads as bit 13.
         EXPECT_FALSE(Enabled(d, 1007));
         EXPECT_FALSE(Enabled(d, 1008));
         Click(d, IDOK);
       },
       QEL_OK, "00T0040000013"},
  };
  for (const EndCase& c : cases) {
    // The buffer is refilled before each case, so the Untouched check covers only that case's
    // dialog.
    SCOPED_TRACE(c.name);
    std::memset(buffer, 'k', sizeof buffer);
    EXPECT_EQ(RunBrowse(buffer, nullptr, c.end), c.result);
    if (c.address == nullptr) {
      EXPECT_TRUE(Untouched());
    } else {
      EXPECT_EQ(Address(), c.address);
    }
  }
}

BOOL CALLBACK FindText(HWND window, LPARAM param) {
  // `first` is the text wanted, compared exactly, leading and trailing spaces included; `second`
  // is set once any child window has it.
  auto* wanted = reinterpret_cast<std::pair<const char*, bool>*>(param);
  char text[128] = "";
  GetWindowTextA(window, text, sizeof text);
  if (std::strcmp(text, wanted->first) == 0) wanted->second = true;
  return TRUE;
}

TEST_F(BrowseDialogWine, RefusalShowsAMessageOwnedByTheDialog) {
  const int32_t result = RunBrowse(buffer, nullptr, [](HWND dialog) {
    // Posted, not sent: the OK handler shows a modal message box and does not return until it
    // closes, so a sent click would block this thread and the box could never be inspected.
    PostMessageA(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
    // OK with no file type chosen is refused with this box.
    HWND box = WaitForWindow("#32770", "Illegal Address");
    ASSERT_NE(box, nullptr) << "no message box";
    EXPECT_EQ(GetWindow(box, GW_OWNER), dialog);
    std::pair<const char*, bool> wanted{"  Please check the File Type field.  ", false};
    EnumChildWindows(box, FindText, reinterpret_cast<LPARAM>(&wanted));
    EXPECT_TRUE(wanted.second) << "message text not found";
    PostMessageA(box, WM_COMMAND, IDOK, 0);
    EXPECT_TRUE(WaitGone(box));
    // After the refusal the dialog stays open for another try.
    EXPECT_TRUE(IsWindowVisible(dialog));
    Choose(dialog, 1003, 5);  // Float
    Click(dialog, IDOK);
  });
  EXPECT_EQ(result, QEL_OK);
  // Float gives file 008 by default: "00F008000".
  EXPECT_EQ(Address(), "00F008000");
}

TEST_F(BrowseDialogWine, SecondBrowseWhileOneIsOpenGetsNoDialog) {
  const int32_t result = RunBrowse(buffer, nullptr, [](HWND dialog) {
    char second[32];
    std::memset(second, 'q', sizeof second);
    // The second browse runs on its own thread while the first dialog is open, and must return
    // without showing a dialog.
    auto call = std::async(std::launch::async, [&] { return CallBrowse(second, nullptr); });
    if (call.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the second browse did not return";
      // If it did not return, any second dialog is cancelled so that get() below cannot block.
      if (HWND other = FindOwnWindows("#32770", "Tag Format").found; other != dialog && other != nullptr) {
        PostMessageA(other, WM_COMMAND, IDCANCEL, 0);
      }
    }
    EXPECT_EQ(call.get(), QEL_NO_ADDRESS);
    for (char c : second) EXPECT_EQ(c, 'q');
    // Only the first dialog exists.
    EXPECT_EQ(FindOwnWindows("#32770", "Tag Format").count, 1);
    Click(dialog, IDCANCEL);
  });
  EXPECT_EQ(result, QEL_NO_ADDRESS);
  EXPECT_TRUE(Untouched());

  // Once that dialog has ended, the next browse shows one again.
  const int32_t again = RunBrowse(buffer, nullptr, [](HWND dialog) {
    Choose(dialog, 1003, 0);  // Output
    Click(dialog, IDOK);
  });
  EXPECT_EQ(again, QEL_OK);
  // Output gives file 000: "00O000000".
  EXPECT_EQ(Address(), "00O000000");
}

struct OwnerCase {
  const char* version;
  bool mkClientFails;
  bool owned;
};

TEST_F(BrowseDialogWine, TheHostVersionDecidesTheOwner) {
  HWND host = CreateWindowExA(0, "STATIC", "Host window", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 300, 300, 200,
                              100, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(host, nullptr);
  // 820 is the lowest version that gets an owner; with the client failing even 900 gets none, and
  // only the low 16 bits of the version count.
  const OwnerCase cases[] = {
      {"819", false, false},   {"820", false, true},
      {"900", true, false},    {"66356", false, true},  // 0x10334: the low 16 bits are 820
      {"66355", false, false},                          // 0x10333: 819
  };
  for (const OwnerCase& c : cases) {
    SCOPED_TRACE(std::string("version ") + c.version + (c.mkClientFails ? ", no client" : ""));
    SetHostEnv(c.version, c.mkClientFails);
    // Starts as a value that is neither host nor nullptr, so a case where `drive` never runs fails
    // the check.
    HWND owner = reinterpret_cast<HWND>(1);
    const int32_t result = RunBrowse(buffer, host, [&](HWND dialog) {
      owner = GetWindow(dialog, GW_OWNER);
      Click(dialog, IDCANCEL);
    });
    EXPECT_EQ(result, QEL_NO_ADDRESS);
    EXPECT_EQ(owner, c.owned ? host : nullptr);
  }
  // Back to the fixture's setting before the host window goes away.
  SetHostEnv("800", false);
  DestroyWindow(host);
}

// Watches for a dialog that should not appear, and closes it.
TEST_F(BrowseDialogWine, MissingParametersShowNothing) {
  std::atomic<bool> done{false};
  std::atomic<bool> appeared{false};
  // Cancels any "Tag Format" dialog it finds, so an unwanted dialog cannot block the calls below
  // and is recorded in `appeared`.
  std::thread watcher([&] {
    while (!done) {
      if (HWND d = FindOwnWindows("#32770", "Tag Format").found) {
        appeared = true;
        PostMessageA(d, WM_COMMAND, IDCANCEL, 0);
      }
      Sleep(20);
    }
  });
  QelMainFn qel = wintest::LoadDriver();
  QelRequest noParams{nullptr, QEL_OP_BROWSE, 0, 0, nullptr};
  // No parameter block at all.
  EXPECT_EQ(qel(&noParams), QEL_NO_ADDRESS);
  BrowseRequest noBuffer{nullptr, nullptr};
  QelRequest request{nullptr, QEL_OP_BROWSE, 0, 0, &noBuffer};
  // A parameter block with no buffer.
  EXPECT_EQ(qel(&request), QEL_NO_ADDRESS);
  // Set only after both calls have returned, so the watcher covers their whole duration.
  done = true;
  watcher.join();
  EXPECT_FALSE(appeared);
}

}  // namespace
