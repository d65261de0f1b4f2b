// The browse dialog driven by arbitrary user actions through an in-memory
// window: lists chosen and typed into, fields typed into with any bytes,
// scroll bars stepped, OK and Cancel, stray messages. Every text the dialog
// keeps stays terminated within its buffer, every field it writes fits the
// field, and an address that OK accepts is one operation 3 takes, unless the
// user typed a bit number the address syntax does not allow, which operation
// 3 then refuses.
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "browse/browse_dialog.h"
#include "driver/entry.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

struct Control {
  std::string text;
  bool enabled = true;
  std::vector<std::string> items;
  int selection = -1;
};

const int kFields[] = {IDC_STATION, IDC_FILE_NUMBER, IDC_ELEMENT, IDC_BIT_NUMBER};
const int kScrollBars[] = {IDC_STATION_SCROLL, IDC_FILE_NUMBER_SCROLL, IDC_ELEMENT_SCROLL,
                           IDC_BIT_NUMBER_SCROLL};
const int kLists[] = {IDC_FILE_TYPE, IDC_BIT_ELEMENT, IDC_SUB_ELEMENT};
// The widest text each field takes from the stepping: two digits for the
// station, three for the others.
const size_t kFieldWidths[] = {2, 3, 3, 3};

class Window : public qel::DialogOps {
 public:
  Window() {
    for (int id : kFields) controls_[id];
    for (int id : kScrollBars) controls_[id];
    for (int id : kLists) controls_[id];
    controls_[IDC_ELEMENT_LABEL];
  }
  void End(intptr_t result) override {
    Check(ended == 0);  // a dialog ends once
    Check(result == 1 || result == 2);
    ended = result;
  }
  intptr_t Item(int id) override { return 0x70000 + id; }
  void GetText(int id, char* buffer, int capacity) override {
    Check(capacity > 0);
    const std::string& text = At(id).text;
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
  void ShowMessage(const char* text, const char* caption) override {
    Check(std::strcmp(caption, "Illegal Address") == 0);
    Check(std::strlen(text) > 4 && std::strncmp(text, "  ", 2) == 0);
  }

  intptr_t Send(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    return qel::BrowseDialogProc(*this, message, wParam, lParam);
  }
  static uintptr_t W(unsigned low, unsigned high) { return (high << 16) | (low & 0xFFFFu); }
  Control& At(int id) {
    auto it = controls_.find(id);
    Check(it != controls_.end());  // only controls the template has
    return it->second;
  }

  intptr_t ended = 0;

 private:
  std::map<int, Control> controls_;
};

// Reads bytes from the input as the user's actions.
struct Input {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  bool More() const { return pos < size; }
  uint8_t Byte() { return pos < size ? data[pos++] : 0; }
  std::string Text() {
    const size_t n = Byte() % 7;
    std::string s;
    for (size_t i = 0; i < n && More(); ++i) s.push_back(static_cast<char>(Byte()));
    return s;
  }
};

bool Terminated(const char* text, size_t size) { return std::memchr(text, '\0', size) != nullptr; }

void CheckState() {
  const qel::BrowseState& s = qel::Browse();
  Check(Terminated(s.stationText, sizeof s.stationText));
  Check(Terminated(s.fileNumberText, sizeof s.fileNumberText));
  Check(Terminated(s.elementText, sizeof s.elementText));
  Check(Terminated(s.bitNumberText, sizeof s.bitNumberText));
  Check(Terminated(s.letter, sizeof s.letter));
  Check(Terminated(s.result, sizeof s.result));
}

int32_t Parse(const std::string& text, int32_t dataType) {
  ParseRequest p{text.c_str(), 0, dataType, 0, {}};
  QelRequest request{nullptr, QEL_OP_PARSE, 0, 0, &p};
  const int32_t result = qel::Dispatch(&request);
  Check(result == QEL_OK || result == QEL_REFUSED);
  return result;
}

bool Digits(const std::string& s, size_t from, size_t n, int max) {
  if (s.size() < from + n) return false;
  int value = 0;
  for (size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return value <= max;
}

// An accepted address: station, letter, file number and element always in
// full; the tail as the file type gives it.
void CheckAccepted() {
  const std::string r = qel::Browse().result;
  Check(r.size() <= 14);
  Check(Digits(r, 0, 2, 31) && Digits(r, 3, 3, 256) && Digits(r, 6, 3, 256));
  const char letter = r[2];
  const std::string tail = r.substr(9);
  // Whatever the tail, the parser gives an answer.
  for (int32_t dataType : {0, 3, 6, 7}) Parse(r, dataType);
  switch (letter) {
    case 'G':
      Check(tail.empty());
      Check(Parse(r, QEL_TYPE_STRING) == QEL_OK);
      break;
    case 'F':
      Check(tail.empty());
      Check(Parse(r, QEL_TYPE_FLOAT) == QEL_OK);
      break;
    case 'O':
    case 'I':
    case 'S':
    case 'B':
    case 'N':
      if (tail.empty()) Check(Parse(r, 0) == QEL_OK);
      if (tail.size() == 2 && Digits(tail, 0, 2, 15)) Check(Parse(r, QEL_TYPE_BIT) == QEL_OK);
      break;
    case 'T':
    case 'C':
    case 'R': {
      Check(Digits(tail, 0, 2, 2));
      const std::string bit = tail.substr(2);
      if (bit.empty()) Check(Parse(r, 0) == QEL_OK);
      if (tail.compare(0, 2, "00") == 0 && bit.size() == 2 && Digits(bit, 0, 2, 15)) {
        Check(Parse(r, QEL_TYPE_BIT) == QEL_OK);
      }
      break;
    }
    default:
      Check(false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every input starts from a freshly loaded driver's values.
  qel::Browse() = qel::BrowseState{};
  Window w;
  Check(w.Send(qel::kWmInitDialog, 0, 0) != 0);
  Input in{data, size};
  while (in.More() && w.ended == 0) {
    const uint8_t action = in.Byte();
    switch (action % 9) {
      case 0:
      case 1:
      case 2: {  // pick a list entry, as a click in the drop-down does
        const int id = kLists[action % 3];
        Control& c = w.At(id);
        const uint8_t pick = in.Byte();
        if (!c.enabled || c.items.empty()) break;
        c.selection = pick % c.items.size();
        c.text = c.items[c.selection];
        w.Send(qel::kWmCommand, Window::W(id, qel::kCbnSelChange), w.Item(id));
        break;
      }
      case 3: {  // type into a list's edit part
        const int id = kLists[in.Byte() % 3];
        const std::string text = in.Text();
        Control& c = w.At(id);
        if (!c.enabled) break;
        c.text = text;
        c.selection = -1;
        for (size_t i = 0; i < c.items.size(); ++i) {
          if (!text.empty() && c.items[i].rfind(text, 0) == 0) {
            c.selection = static_cast<int>(i);
            break;
          }
        }
        w.Send(qel::kWmCommand, Window::W(id, qel::kCbnEditUpdate), w.Item(id));
        break;
      }
      case 4: {  // type any bytes into a field
        const int id = kFields[in.Byte() % 4];
        const std::string text = in.Text();
        Control& c = w.At(id);
        if (!c.enabled) break;
        c.text = text;
        w.Send(qel::kWmCommand, Window::W(id, 0x0300), w.Item(id));
        break;
      }
      case 5: {  // a scroll bar's arrow, or another scroll code
        const int which = in.Byte() % 4;
        const uint8_t code = in.Byte();
        const int id = kScrollBars[which];
        if (!w.At(id).enabled) break;
        const std::string before = w.At(kFields[which]).text;
        w.Send(qel::kWmVScroll, Window::W(code % 4, 0), w.Item(id));
        // Only a step writes, and what it writes fits the field.
        const std::string& after = w.At(kFields[which]).text;
        if (after != before) Check(code % 4 <= 1 && after.size() <= kFieldWidths[which]);
        break;
      }
      case 6:
        w.Send(qel::kWmCommand, Window::W(qel::kIdOk, 0), 0);
        break;
      case 7:
        w.Send(qel::kWmCommand, Window::W(qel::kIdCancel, 0), 0);
        Check(w.ended == 2);
        break;
      default: {  // a message from elsewhere: another control or code
        const uint16_t id = static_cast<uint16_t>(in.Byte() | in.Byte() << 8);
        if (id == qel::kIdOk || id == qel::kIdCancel) break;
        const uint8_t code = in.Byte();
        w.Send(in.Byte() & 1 ? qel::kWmCommand : qel::kWmVScroll, Window::W(id, code), in.Byte());
        break;
      }
    }
    CheckState();
  }
  if (w.ended == 1) CheckAccepted();
  if (w.ended == 2) Check(qel::Browse().result[0] == '\0');
  return 0;
}
