/*
 * Drives the address browse dialog through DialogOps. BrowseDialogProc fills the file type list on
 * WM_INITDIALOG, sends combo notifications to Command and scroll arrows to Scroll, and on OK runs
 * Accept, which reads and range-checks each field and builds the address text in the module-wide
 * BrowseState. ResetGroups empties and disables field groups, and ApplyFileType then refills and
 * enables the ones the chosen file type uses, so callers reset before they apply. The tables give
 * each type's letter, default file number, label, bit elements and sub-elements, and an atomic
 * guard allows one dialog per process.
 */
#include "browse/browse_dialog.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace qel {
namespace {

struct FileType {
  const char* name;
  const char* letter;
  const char* defaultFileNumber;
  bool fileNumberEnabled;
  // Shown in IDC_ELEMENT_LABEL once the type is chosen.
  const char* elementLabel;
};

constexpr int kFileTypeCount = 10;
constexpr int kInput = 1;
constexpr int kFloat = 5;

// Rows are in combo list order, so ComboSelection of IDC_FILE_TYPE indexes them directly; kInput,
// kFloat and the three-word range 6 to 8 all depend on this order. Output, Input and Status keep a
// fixed file number with the field disabled.
constexpr FileType kFileTypes[kFileTypeCount] = {
    {"Output", "O", "000", false, "Word Number:"},    {"Input", "I", "001", false, "Word Number:"},
    {"Status", "S", "002", false, "Word Number:"},    {"Bit", "B", "003", true, "Word Number:"},
    {"Integer", "N", "007", true, "Word Number:"},    {"Float", "F", "008", true, "Element Number:"},
    {"Timer", "T", "004", true, "Element Number:"},   {"Counter", "C", "005", true, "Element Number:"},
    {"Control", "R", "006", true, "Element Number:"}, {"String", "G", "009", true, "Element Number:"},
};

struct BitElement {
  const char* name;
  // Two-digit bit number that Accept appends after "00"; Timer DN, for example, adds "0013".
  const char* code;
};

// Bit elements of Timer, Counter and Control (file type indices 6 to 8).
constexpr BitElement kTimerBits[] = {{"EN", "15"}, {"TT", "14"}, {"DN", "13"}};
constexpr BitElement kCounterBits[] = {{"CU", "15"}, {"CD", "14"}, {"DN", "13"}, {"OV", "12"}, {"UN", "11"}};
constexpr BitElement kControlBits[] = {{"EN", "15"}, {"EU", "14"}, {"DN", "13"}, {"EM", "12"},
                                       {"ER", "11"}, {"UL", "10"}, {"IN", "09"}, {"FD", "08"}};

struct ThreeWordType {
  const BitElement* bits;
  int bitCount;
  const char* subElements[3];
};

// Indexed by file type index minus 6. bitCount must equal the length of bits, because Accept and
// ApplyFileType both use it as the bound.
constexpr ThreeWordType kThreeWordTypes[3] = {
    {kTimerBits, 3, {"CTRL", "PRE", "ACC"}},
    {kCounterBits, 5, {"CTRL", "PRE", "ACC"}},
    {kControlBits, 8, {"CTRL", "LEN", "POS"}},
};
// Codes of the first, second and third sub-element entries, by list index.
constexpr const char* kSubElementCodes[3] = {"00", "01", "02"};

// Timer, counter and control: elements of three words, with bits and sub-elements.
bool IsThreeWordType(int index) { return index >= 6 && index <= 8; }

// Every refusal shows its message under this caption.
constexpr const char* kCaption = "Illegal Address";
constexpr const char* kStationMessage = "  Please check the PLC Station field.  ";
constexpr const char* kFileTypeMessage = "  Please check the File Type field.  ";
constexpr const char* kFileNumberMessage = "  Please check the File Number field.  ";
constexpr const char* kWordNumberMessage = "  Please check the Word Number field.  ";
constexpr const char* kElementNumberMessage = "  Please check the Element Number field.  ";
constexpr const char* kBitNumberMessage = "  Please check the Bit Number field.  ";
constexpr const char* kBitSubElementMessage = "  Please check the Bit/Sub Element field.  ";

// Holds the open dialog's fields and result. BrowseForAddress reads result through Browse() after
// the modal call returns, and station and file number keep their values into the next dialog.
BrowseState state{};
// True while a dialog is open; only EnterBrowseGuard and LeaveBrowseGuard change it.
std::atomic<bool> browseGuard{false};

// Reads a signed decimal the way a "%d" scan does: leading blanks, an
// optional sign, then digits up to the first other character. The texts are
// at most three characters, so the value cannot overflow.
bool ScanInt(const char* text, int32_t& value) {
  const char* p = text;
  while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  // A sign with no digit after it, as in "-" or "+x", fails at the digit test below.
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  int32_t result = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) result = result * 10 + (*p++ - '0');
  value = negative ? -result : result;
  return true;
}

// Also true for an empty text; in StepField the length test after it never passes for empty text.
bool AllDigits(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

// Number of decimal digits of a non-negative value, at least one: 256 gives 3, 31 gives 2, 0 gives
// 1.
int DigitCount(int32_t value) {
  int digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

// Appends `tail` to the result text, never past its end.
void AppendResult(const char* tail) {
  // Needs result to be NUL-terminated already, which Accept's snprintf of the base text ensures.
  const size_t used = std::strlen(state.result);
  std::snprintf(state.result + used, sizeof state.result - used, "%s", tail);
}

// Only shows the message. The caller returns without End, so the dialog stays open for a
// correction.
void Refuse(DialogOps& dialog, const char* message) { dialog.ShowMessage(message, kCaption); }

// Each numeric edit field has a scroll bar beside it, and both change state together.
void EnableField(DialogOps& dialog, int field, int scrollBar, bool enabled) {
  dialog.Enable(field, enabled);
  dialog.Enable(scrollBar, enabled);
}

// Reads one field for the OK checks: its text (at most capacity - 1
// characters) and its value. A field that holds no number reads as 0;
// `numeric` says whether it held one.
int32_t ReadField(DialogOps& dialog, int id, char* text, int capacity, bool& numeric) {
  dialog.GetText(id, text, capacity);
  int32_t value = 0;
  numeric = ScanInt(text, value);
  return numeric ? value : 0;
}

// The bit number as it goes into the address: a single digit gets its
// leading zero (a lone digit there would shift the bit field); anything
// else is taken as typed and judged by the address parser.
void AppendBitNumber() {
  // "7" becomes "07" and "12" stays as typed. An empty field appends nothing, so Float, whose bit
  // field ApplyFileType leaves disabled and empty, ends at the element.
  const char* text = state.bitNumberText;
  if (std::strlen(text) == 1 && std::isdigit(static_cast<unsigned char>(text[0]))) {
    char padded[3] = {'0', text[0], '\0'};
    AppendResult(padded);
  } else {
    AppendResult(text);
  }
}

// Runs on OK. A failed check shows its message and returns with the dialog still open; only a full
// pass calls End(1). Example: station 5, Bit, file 3, word 12, bit 7 gives "05B003012" then "07",
// so "05B00301207". The longest text, a sub-element code plus a three-character bit field, is 9 +
// 2 + 3 = 14 characters, which fits result's 15 bytes.
void Accept(DialogOps& dialog) {
  state.result[0] = '\0';
  bool numeric = false;

  // The station, file number and element go into the address zero-filled
  // from their checked values, so a short field cannot shift the fields
  // after it into a different, still well-formed address. A field holding no
  // number is refused rather than joined as an empty or foreign text.
  state.station = ReadField(dialog, IDC_STATION, state.stationText, sizeof state.stationText, numeric);
  // Station must be 0 to 31; a typed "5" is rewritten below as "05".
  if (!numeric || state.station < 0 || state.station > 31) return Refuse(dialog, kStationMessage);

  // -1 when nothing is selected, which is refused.
  state.fileTypeIndex = dialog.ComboSelection(IDC_FILE_TYPE);
  if (state.fileTypeIndex < 0 || state.fileTypeIndex >= kFileTypeCount) {
    return Refuse(dialog, kFileTypeMessage);
  }
  const int type = state.fileTypeIndex;
  std::snprintf(state.letter, sizeof state.letter, "%s", kFileTypes[type].letter);

  state.fileNumber =
      ReadField(dialog, IDC_FILE_NUMBER, state.fileNumberText, sizeof state.fileNumberText, numeric);
  if (!numeric || state.fileNumber < 0 || state.fileNumber > 256) return Refuse(dialog, kFileNumberMessage);

  state.element = ReadField(dialog, IDC_ELEMENT, state.elementText, sizeof state.elementText, numeric);
  if (!numeric || state.element < 0 || state.element > 256) {
    return Refuse(dialog, type <= kFloat ? kWordNumberMessage : kElementNumberMessage);
  }

  // Read for every type but used only by the three-word types.
  state.bitElementIndex = dialog.ComboSelection(IDC_BIT_ELEMENT);
  state.subElementIndex = dialog.ComboSelection(IDC_SUB_ELEMENT);

  std::snprintf(state.stationText, sizeof state.stationText, "%02d", static_cast<int>(state.station));
  std::snprintf(state.fileNumberText, sizeof state.fileNumberText, "%03d",
                static_cast<int>(state.fileNumber));
  std::snprintf(state.elementText, sizeof state.elementText, "%03d", static_cast<int>(state.element));
  std::snprintf(state.result, sizeof state.result, "%s%s%s%s", state.stationText, state.letter,
                state.fileNumberText, state.elementText);

  // Types 0 to 5 append a bit number. String (9) ends at the element.
  if (type <= kFloat) {
    if (!CheckBitNumber(dialog)) return;
    AppendBitNumber();
  } else if (IsThreeWordType(type)) {
    const ThreeWordType& threeWord = kThreeWordTypes[type - 6];
    // A chosen bit element takes precedence over a sub-element: the first word's "00" then the bit
    // code, as Timer DN at station 5 gives "05T004000" + "0013".
    if (state.bitElementIndex >= 0 && state.bitElementIndex < threeWord.bitCount) {
      AppendResult("00");
      AppendResult(threeWord.bits[state.bitElementIndex].code);
    } else if (state.subElementIndex >= 0 && state.subElementIndex < 3) {
      AppendResult(kSubElementCodes[state.subElementIndex]);
      CheckBitNumber(dialog);  // accepts every value here; reads the field
      AppendBitNumber();
    } else {
      // Neither is chosen. Both lists are emptied and ApplyFileType refills them, which also
      // restores the default file number and element "000".
      Refuse(dialog, kBitSubElementMessage);
      ResetGroups(dialog, kGroupBitElement | kGroupSubElement | kGroupBitNumber);
      ApplyFileType(dialog);
      return;
    }
  }
  dialog.End(1);
}

// Handles combo notifications only. Edit fields have no handler here and are read only on OK or on
// a scroll step.
void Command(DialogOps& dialog, int id, uint32_t code) {
  switch (id) {
    case IDC_FILE_TYPE:
      if (code == kCbnSelChange) {
        // Typing into the type combo's edit part only empties the dependent fields; they come back
        // with a list selection.
        ResetGroups(dialog, kGroupAll);
        ApplyFileType(dialog);
      } else if (code == kCbnEditUpdate) {
        ResetGroups(dialog, kGroupAll);
      }
      break;
    case IDC_BIT_ELEMENT:
    case IDC_SUB_ELEMENT:
      // Typing in either list discards both choices and the bit number. ApplyFileType then refills
      // the lists for a three-word type and also resets file number and element to their defaults.
      if (code == kCbnEditUpdate) {
        dialog.ComboReset(IDC_BIT_ELEMENT);
        dialog.ComboReset(IDC_SUB_ELEMENT);
        ResetGroups(dialog, kGroupBitNumber);
        ApplyFileType(dialog);
      } else if (code == kCbnSelChange && id == IDC_BIT_ELEMENT) {
        // Picking a bit element empties and disables the sub-element list and the bit number, so
        // at OK the sub-element selection reads -1.
        state.bitElementIndex = dialog.ComboSelection(IDC_BIT_ELEMENT);
        if (state.bitElementIndex != -1) ResetGroups(dialog, kGroupSubElement | kGroupBitNumber);
      } else if (code == kCbnSelChange) {
        // Picking a sub-element enables an empty bit number field and empties the bit element
        // list.
        state.subElementIndex = dialog.ComboSelection(IDC_SUB_ELEMENT);
        if (state.subElementIndex != -1) {
          dialog.SetText(IDC_BIT_NUMBER, "");
          EnableField(dialog, IDC_BIT_NUMBER, IDC_BIT_NUMBER_SCROLL, true);
          ResetGroups(dialog, kGroupBitElement);
        }
      }
      break;
    default:
      break;
  }
}

// Steps a field once per arrow click and ignores page and thumb codes. The scroll bar is found by
// comparing its handle with each control's handle.
void Scroll(DialogOps& dialog, uint32_t code, intptr_t scrollBar) {
  if (code != kSbLineUp && code != kSbLineDown) return;
  const bool typeChosen = state.fileTypeIndex >= 0;
  if (scrollBar == dialog.Item(IDC_STATION_SCROLL)) {
    StepField(dialog, IDC_STATION, state.stationText, sizeof state.stationText, state.station, 0, 31, code);
  } else if (scrollBar == dialog.Item(IDC_FILE_NUMBER_SCROLL)) {
    StepField(dialog, IDC_FILE_NUMBER, state.fileNumberText, sizeof state.fileNumberText, state.fileNumber, 3,
              256, code);
  } else if (scrollBar == dialog.Item(IDC_ELEMENT_SCROLL)) {
    // Element and bit number step only once a file type is chosen; station and file number step at
    // any time.
    if (typeChosen) {
      StepField(dialog, IDC_ELEMENT, state.elementText, sizeof state.elementText, state.element, 0, 256,
                code);
    }
  } else if (scrollBar == dialog.Item(IDC_BIT_NUMBER_SCROLL)) {
    if (typeChosen) {
      StepField(dialog, IDC_BIT_NUMBER, state.bitNumberText, sizeof state.bitNumberText, state.bitNumber, 0,
                15, code);
    }
  }
}

}  // namespace

// The one BrowseState, shared by the dialog procedure and the Windows backend.
BrowseState& Browse() { return state; }

// Each flag empties its group's field and disables it, along with its scroll bar or list. Only the
// element and bit number groups also zero their stored value, so the stored file number survives.
void ResetGroups(DialogOps& dialog, int flags) {
  if (flags & kGroupFileNumber) {
    dialog.SetText(IDC_FILE_NUMBER, "");
    EnableField(dialog, IDC_FILE_NUMBER, IDC_FILE_NUMBER_SCROLL, false);
  }
  if (flags & kGroupElement) {
    dialog.SetText(IDC_ELEMENT, "");
    EnableField(dialog, IDC_ELEMENT, IDC_ELEMENT_SCROLL, false);
    state.element = 0;
  }
  if (flags & kGroupBitElement) {
    dialog.ComboReset(IDC_BIT_ELEMENT);
    dialog.Enable(IDC_BIT_ELEMENT, false);
  }
  if (flags & kGroupSubElement) {
    dialog.ComboReset(IDC_SUB_ELEMENT);
    dialog.Enable(IDC_SUB_ELEMENT, false);
  }
  if (flags & kGroupBitNumber) {
    dialog.SetText(IDC_BIT_NUMBER, "");
    EnableField(dialog, IDC_BIT_NUMBER, IDC_BIT_NUMBER_SCROLL, false);
    state.bitNumber = 0;
  }
}

// Appends to the bit and sub-element lists without clearing them, so callers reset those lists
// first. With no selection it changes no control. Types 0 to 4 get an empty, enabled bit number
// field; Float and String leave it disabled.
void ApplyFileType(DialogOps& dialog) {
  state.element = 0;
  state.fileTypeIndex = dialog.ComboSelection(IDC_FILE_TYPE);
  const int type = state.fileTypeIndex;
  if (type < 0 || type >= kFileTypeCount) return;
  const FileType& fileType = kFileTypes[type];
  dialog.SetText(IDC_FILE_NUMBER, fileType.defaultFileNumber);
  EnableField(dialog, IDC_FILE_NUMBER, IDC_FILE_NUMBER_SCROLL, fileType.fileNumberEnabled);
  dialog.SetText(IDC_ELEMENT_LABEL, fileType.elementLabel);
  dialog.SetText(IDC_ELEMENT, "000");
  EnableField(dialog, IDC_ELEMENT, IDC_ELEMENT_SCROLL, true);
  if (type < kFloat) {
    dialog.SetText(IDC_BIT_NUMBER, "");
    EnableField(dialog, IDC_BIT_NUMBER, IDC_BIT_NUMBER_SCROLL, true);
  } else if (IsThreeWordType(type)) {
    const ThreeWordType& threeWord = kThreeWordTypes[type - 6];
    for (int i = 0; i < threeWord.bitCount; ++i) dialog.ComboAdd(IDC_BIT_ELEMENT, threeWord.bits[i].name);
    for (const char* name : threeWord.subElements) dialog.ComboAdd(IDC_SUB_ELEMENT, name);
    dialog.Enable(IDC_BIT_ELEMENT, true);
    dialog.Enable(IDC_SUB_ELEMENT, true);
  }
}

// Example: station field "31", step up: 31 is taken, it is at high, so it wraps to 0 and the field
// shows "00". A text that is not an in-range value, say "40", leaves stored unchanged and the step
// starts from there.
void StepField(DialogOps& dialog, int fieldId, char* text, int textCapacity, int32_t& stored, int32_t low,
               int32_t high, uint32_t direction) {
  dialog.GetText(fieldId, text, textCapacity);
  // A run of digits longer than High's is not a value of this field.
  const bool tooLong = AllDigits(text) && static_cast<int>(std::strlen(text)) > DigitCount(high);
  int32_t typed = 0;
  if (!tooLong && ScanInt(text, typed) && typed >= low && typed <= high) stored = typed;
  // A stored value outside the range (one the OK checks read and refused)
  // wraps like the bound it passed, so the text always fits its field.
  if (direction == kSbLineUp) {
    stored = stored >= high ? low : stored + 1;
  } else {
    stored = stored <= low ? high : stored - 1;
  }
  // Three digits for fields reaching 100 or more (file number, element) and two for station and
  // bit; each fits its text buffer.
  std::snprintf(text, static_cast<size_t>(textCapacity), high >= 100 ? "%03d" : "%02d",
                static_cast<int>(stored));
  dialog.SetText(fieldId, text);
}

// Reads the bit field into state. Only for Input (index 1) does it refuse a bit below 0, above 15,
// or equal to 8 or 9. An empty field reads as 0 and passes. Other types accept any value and leave
// the text for the address parser.
bool CheckBitNumber(DialogOps& dialog) {
  bool numeric = false;
  state.bitNumber =
      ReadField(dialog, IDC_BIT_NUMBER, state.bitNumberText, sizeof state.bitNumberText, numeric);
  const int32_t bit = state.bitNumber;
  if (state.fileTypeIndex == kInput && (bit < 0 || bit == 8 || bit == 9 || bit > 15)) {
    Refuse(dialog, kBitNumberMessage);
    return false;
  }
  return true;
}

intptr_t BrowseDialogProc(DialogOps& dialog, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  // For WM_COMMAND the low word of wParam is the control id and the high word the notification
  // code.
  const int id = static_cast<int>(wParam & 0xFFFFu);
  const uint32_t code = static_cast<uint32_t>((wParam >> 16) & 0xFFFFu);
  switch (message) {
    case kWmInitDialog:
      // The lists start empty in a new dialog; no stale choice of a
      // previous one may count.
      state.fileTypeIndex = -1;
      state.bitElementIndex = -1;
      state.subElementIndex = -1;
      state.result[0] = '\0';
      // The station text resets to "00", while state.station keeps the last value until the field
      // is read.
      dialog.SetText(IDC_STATION, "00");
      EnableField(dialog, IDC_STATION, IDC_STATION_SCROLL, true);
      for (const FileType& type : kFileTypes) dialog.ComboAdd(IDC_FILE_TYPE, type.name);
      // All dependent fields start empty and disabled until a type is chosen.
      ResetGroups(dialog, kGroupAll);
      dialog.SetText(IDC_ELEMENT_LABEL, "Word Number:");
      return 1;
    case kWmCommand:
      // Returns 1 whether or not Accept ended the dialog.
      if (id == kIdOk) {
        Accept(dialog);
        return 1;
      }
      if (id == kIdCancel) {
        // Cancel clears the result and ends with 2, which BrowseForAddress treats as no address.
        state.result[0] = '\0';
        dialog.End(2);
        return 1;
      }
      Command(dialog, id, code);
      return 0;
    case kWmVScroll:
      // For WM_VSCROLL the low word of wParam is the scroll request and lParam the scroll bar's
      // handle.
      Scroll(dialog, static_cast<uint32_t>(id), lParam);
      return 0;
    default:
      return 0;
  }
}

// Seven letters plus at most ten digits of a 32-bit id fit in 24 bytes. Ids below 10 get a leading
// zero: 7 gives "QelMrBr07".
void FormatBrowseClientName(char (&name)[24], uint32_t threadId) {
  std::snprintf(name, sizeof name, "QelMrBr%02lu", static_cast<unsigned long>(threadId));
}

// exchange returns the previous value, so only the caller that finds it false gets the guard.
bool EnterBrowseGuard() { return !browseGuard.exchange(true, std::memory_order_acq_rel); }

// The release pairs with the acquire in EnterBrowseGuard, so the next dialog sees what the last
// one wrote.
void LeaveBrowseGuard() { browseGuard.store(false, std::memory_order_release); }

}  // namespace qel
