// Windows: the dialog's window operations, and the browse, which shows
// template 101 of the driver's own module modally.
#include <windows.h>

#include <cstring>

#include "browse/browse_dialog.h"
#include "browse/browse_operation.h"
#include "hostlib/host_library.h"
#include "qel/abi.h"

namespace qel {

// The portable dialog code compares against its own constants; these asserts keep them equal to
// the Windows values it receives.
static_assert(kWmInitDialog == WM_INITDIALOG);
static_assert(kWmCommand == WM_COMMAND);
static_assert(kWmVScroll == WM_VSCROLL);
static_assert(kCbnSelChange == CBN_SELCHANGE);
static_assert(kCbnEditUpdate == CBN_EDITUPDATE);
static_assert(kSbLineUp == SB_LINEUP);
static_assert(kSbLineDown == SB_LINEDOWN);
static_assert(kIdOk == IDOK);
static_assert(kIdCancel == IDCANCEL);

namespace {

// Holds only the dialog's window handle, so it can be built anew for each message; all dialog
// state lives in BrowseState.
class Win32DialogOps final : public DialogOps {
 public:
  explicit Win32DialogOps(HWND dialog) : dialog_(dialog) {}

  void End(intptr_t result) override { EndDialog(dialog_, result); }
  intptr_t Item(int id) override { return reinterpret_cast<intptr_t>(GetDlgItem(dialog_, id)); }
  void GetText(int id, char* buffer, int capacity) override {
    if (capacity <= 0) return;
    buffer[0] = '\0';  // a missing control copies nothing
    GetDlgItemTextA(dialog_, id, buffer, capacity);
  }
  void SetText(int id, const char* text) override { SetDlgItemTextA(dialog_, id, text); }
  void Enable(int id, bool enabled) override {
    EnableWindow(GetDlgItem(dialog_, id), enabled ? TRUE : FALSE);
  }
  void ComboAdd(int id, const char* text) override {
    SendDlgItemMessageA(dialog_, id, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
  }
  void ComboReset(int id) override { SendDlgItemMessageA(dialog_, id, CB_RESETCONTENT, 0, 0); }
  int ComboSelection(int id) override {
    // CB_GETCURSEL returns CB_ERR, which is -1, when nothing is selected; the dialog code tests
    // for that value.
    return static_cast<int>(SendDlgItemMessageA(dialog_, id, CB_GETCURSEL, 0, 0));
  }
  void ShowMessage(const char* text, const char* caption) override {
    MessageBoxA(dialog_, text, caption, MB_OK);
  }

 private:
  HWND dialog_;
};

INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Win32DialogOps dialog(window);
  return BrowseDialogProc(dialog, message, wParam, lParam);
}

}  // namespace

int32_t BrowseForAddress(char* addressBuffer, void* parentWindow) {
  if (addressBuffer == nullptr) return QEL_NO_ADDRESS;
  // A second browse while one is open returns at once without showing a dialog.
  if (!EnterBrowseGuard()) return QEL_NO_ADDRESS;

  HMODULE module = GetModuleHandleA("ZIRIZOD3.DLL");
  char clientName[24];
  FormatBrowseClientName(clientName, GetCurrentThreadId());
  const uint16_t version = QueryHostVersion(clientName);
  // Hosts below kOwnerMinVersion get an unowned dialog; parentWindow is used only from that
  // version on.
  HWND owner = version >= kOwnerMinVersion ? static_cast<HWND>(parentWindow) : nullptr;
  const INT_PTR ended = DialogBoxParamA(module, MAKEINTRESOURCEA(IDD_BROWSE), owner, DialogProc, 0);
  LeaveBrowseGuard();

  // Only a successful OK ends with 1. Cancel ends with 2, and a failed DialogBoxParam returns 0 or
  // -1.
  if (ended != 1) return QEL_NO_ADDRESS;
  // The text is at most 14 characters; the host supplies at least 15 bytes.
  const char* result = Browse().result;
  std::memcpy(addressBuffer, result, std::strlen(result) + 1);
  return QEL_OK;
}

}  // namespace qel
