// An in-memory model of the browse dialog's controls, driven by the same
// messages a window sends its dialog procedure. User actions on a disabled
// control, or after the dialog has ended, fail the test: a user could not
// make them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "browse/browse_dialog.h"

namespace browsetest {

struct Control {
  std::string text;  // a field's text, or a list's edit part
  bool enabled = true;
  std::vector<std::string> items;  // lists only
  int selection = -1;

  bool operator==(const Control&) const = default;
};

struct ShownMessage {
  std::string text;
  std::string caption;
  bool operator==(const ShownMessage&) const = default;
};

inline const int kAllControls[] = {IDC_STATION,        IDC_STATION_SCROLL,     IDC_FILE_TYPE,
                                   IDC_FILE_NUMBER,    IDC_FILE_NUMBER_SCROLL, IDC_ELEMENT,
                                   IDC_ELEMENT_SCROLL, IDC_ELEMENT_LABEL,      IDC_BIT_ELEMENT,
                                   IDC_SUB_ELEMENT,    IDC_BIT_NUMBER,         IDC_BIT_NUMBER_SCROLL};

class FakeDialog : public qel::DialogOps {
 public:
  FakeDialog() {
    for (int id : kAllControls) controls_[id] = Control{};
  }

  // --- DialogOps ---
  void End(intptr_t result) override {
    if (ended) ADD_FAILURE() << "dialog ended twice";
    ended = result;
  }
  intptr_t Item(int id) override { return HandleOf(id); }
  void GetText(int id, char* buffer, int capacity) override {
    const std::string& text = At(id).text;
    if (capacity <= 0) return;
    const size_t n = std::min(text.size(), static_cast<size_t>(capacity - 1));
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  void SetText(int id, const char* text) override { At(id).text = text; }
  void Enable(int id, bool enabled) override { At(id).enabled = enabled; }
  void ComboAdd(int id, const char* text) override { At(id).items.emplace_back(text); }
  void ComboReset(int id) override {
    Control& c = At(id);
    c.items.clear();
    c.selection = -1;
    c.text.clear();
  }
  int ComboSelection(int id) override { return At(id).selection; }
  void ShowMessage(const char* text, const char* caption) override { messages.push_back({text, caption}); }

  // --- what a window sends ---
  static intptr_t HandleOf(int id) { return 0x70000 + id; }

  intptr_t Send(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    return qel::BrowseDialogProc(*this, message, wParam, lParam);
  }
  static uintptr_t MakeWParam(unsigned low, unsigned high) { return (high << 16) | (low & 0xFFFFu); }

  intptr_t Open() { return Send(qel::kWmInitDialog, 0, 0); }

  // Picks an entry of a list, as a click in its drop-down does.
  intptr_t Choose(int listId, const std::string& entry) {
    Control& c = User(listId);
    auto it = std::find(c.items.begin(), c.items.end(), entry);
    if (it == c.items.end()) {
      ADD_FAILURE() << "list " << listId << " has no entry " << entry;
      return 0;
    }
    c.selection = static_cast<int>(it - c.items.begin());
    c.text = entry;
    return Send(qel::kWmCommand, MakeWParam(listId, qel::kCbnSelChange), HandleOf(listId));
  }

  // Typing into a list's edit part: the list selects the first entry that
  // starts with the typed text, or none, without a selection change
  // notification; the dialog hears CBN_EDITUPDATE.
  intptr_t TypeInList(int listId, const std::string& text) {
    Control& c = User(listId);
    c.text = text;
    c.selection = -1;
    for (size_t i = 0; i < c.items.size(); ++i) {
      if (!text.empty() && c.items[i].rfind(text, 0) == 0) {
        c.selection = static_cast<int>(i);
        break;
      }
    }
    return Send(qel::kWmCommand, MakeWParam(listId, qel::kCbnEditUpdate), HandleOf(listId));
  }

  // Typing into an edit field; the dialog hears EN_CHANGE (0x0300).
  intptr_t Type(int fieldId, const std::string& text) {
    User(fieldId).text = text;
    return Send(qel::kWmCommand, MakeWParam(fieldId, 0x0300), HandleOf(fieldId));
  }

  intptr_t Step(int scrollId, uint32_t code) {
    User(scrollId);
    return Send(qel::kWmVScroll, MakeWParam(code, 0), HandleOf(scrollId));
  }
  intptr_t Up(int scrollId) { return Step(scrollId, qel::kSbLineUp); }
  intptr_t Down(int scrollId) { return Step(scrollId, qel::kSbLineDown); }

  intptr_t Ok() { return Press(qel::kIdOk); }
  intptr_t Cancel() { return Press(qel::kIdCancel); }

  const Control& operator[](int id) const { return controls_.at(id); }
  const std::string& Text(int id) const { return controls_.at(id).text; }
  bool Enabled(int id) const { return controls_.at(id).enabled; }
  std::map<int, Control> Snapshot() const { return controls_; }

  std::optional<intptr_t> ended;
  std::vector<ShownMessage> messages;

 private:
  Control& At(int id) {
    auto it = controls_.find(id);
    if (it == controls_.end()) {
      ADD_FAILURE() << "the dialog used control " << id << ", which the template does not have";
      return controls_[id];
    }
    return it->second;
  }
  Control& User(int id) {
    Control& c = At(id);
    if (!c.enabled) ADD_FAILURE() << "control " << id << " is disabled: no user could use it";
    if (ended) ADD_FAILURE() << "the dialog has already ended";
    return c;
  }
  intptr_t Press(int id) {
    if (ended) ADD_FAILURE() << "the dialog has already ended";
    return Send(qel::kWmCommand, MakeWParam(id, 0), 0);
  }

  std::map<int, Control> controls_;
};

}  // namespace browsetest
