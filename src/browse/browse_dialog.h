// The address browse dialog ("Tag Format"): the user composes a controller
// address from its parts and OK assembles it as text for operation 3.
//
// The logic is plain C++ against DialogOps, the few window operations it
// uses, so it builds and is tested without a window system; the Windows
// backend (browse_win32.cpp) supplies the real operations and the template.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "browse/browse_ids.h"

namespace qel {

// The messages and codes the dialog reacts to, with the values Windows gives
// them (checked against windows.h in the Windows backend).
constexpr uint32_t kWmInitDialog = 0x0110;
constexpr uint32_t kWmCommand = 0x0111;
constexpr uint32_t kWmVScroll = 0x0115;
constexpr uint32_t kCbnSelChange = 1;
constexpr uint32_t kCbnEditUpdate = 6;
constexpr uint32_t kSbLineUp = 0;
constexpr uint32_t kSbLineDown = 1;
constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;

// The window operations the dialog uses, on controls addressed by their ids.
class DialogOps {
 public:
  virtual ~DialogOps() = default;
  // Ends the modal dialog; the modal call returns `result`.
  virtual void End(intptr_t result) = 0;
  // The control's window handle, as lParam of its WM_VSCROLL carries it.
  virtual intptr_t Item(int id) = 0;
  // Copies at most capacity - 1 characters of the control's text and a NUL.
  virtual void GetText(int id, char* buffer, int capacity) = 0;
  virtual void SetText(int id, const char* text) = 0;
  virtual void Enable(int id, bool enabled) = 0;
  // Combo box list: append an item, remove all items (and empty the edit
  // part), the selected item's index or -1.
  virtual void ComboAdd(int id, const char* text) = 0;
  virtual void ComboReset(int id) = 0;
  virtual int ComboSelection(int id) = 0;
  // A message box owned by the dialog, OK button only; returns when closed.
  virtual void ShowMessage(const char* text, const char* caption) = 0;
};

// Field group flags of ResetGroups.
enum : int {
  kGroupFileNumber = 1,
  kGroupElement = 2,
  kGroupBitElement = 4,
  kGroupSubElement = 8,
  kGroupBitNumber = 16,
  kGroupAll = 31,
};

// The dialog's working values, module-wide: one dialog is open at a time.
// The stored station and file number outlive a dialog.
struct BrowseState {
  char stationText[3];
  char fileNumberText[4];
  char elementText[4];
  char bitNumberText[4];
  char letter[2];
  char result[15];
  int32_t station;
  int32_t fileNumber;
  int32_t element;
  int32_t bitNumber;
  int fileTypeIndex;
  int bitElementIndex;
  int subElementIndex;
};

BrowseState& Browse();

// The dialog procedure: WM_INITDIALOG, WM_COMMAND and WM_VSCROLL. Returns
// nonzero after WM_INITDIALOG, OK and Cancel, 0 otherwise.
intptr_t BrowseDialogProc(DialogOps& dialog, uint32_t message, uintptr_t wParam, intptr_t lParam);

void ResetGroups(DialogOps& dialog, int flags);
void ApplyFileType(DialogOps& dialog);
// Steps one numeric field by one (direction kSbLineUp or kSbLineDown),
// wrapping between low and high. `text` holds textCapacity bytes.
void StepField(DialogOps& dialog, int fieldId, char* text, int textCapacity, int32_t& stored, int32_t low,
               int32_t high, uint32_t direction);
bool CheckBitNumber(DialogOps& dialog);

// "QelMrBr%02d" with the thread id, the host client name of the version query.
void FormatBrowseClientName(char (&name)[24], uint32_t threadId);

// Hosts of this version and later accept a parent window for the dialog.
constexpr uint16_t kOwnerMinVersion = 820;

// One dialog at a time: Enter tests and sets the guard in one step and says
// whether this caller got it.
bool EnterBrowseGuard();
void LeaveBrowseGuard();

}  // namespace qel
