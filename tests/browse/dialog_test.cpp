// The browse dialog's logic, driven through the in-memory dialog by the
// messages a window would send.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "browse/browse_dialog.h"
#include "driver/entry.h"
#include "fake_dialog.h"

namespace {

using browsetest::FakeDialog;
using browsetest::ShownMessage;
using Walk = std::function<void(FakeDialog&)>;

// Caption that every refusal message box in these tests carries, whichever field the message
// names.
const char* const kCaption = "Illegal Address";
// File type entries in the order the dialog lists them at open; Choose looks an entry up by this
// text, so a renamed entry fails the lookup instead of picking a wrong item.
const std::vector<std::string> kFileTypeNames = {"Output", "Input", "Status",  "Bit",     "Integer",
                                                 "Float",  "Timer", "Counter", "Control", "String"};

// Controls whose text and state a walk's steps change.
constexpr int kStation = IDC_STATION, kStationBar = IDC_STATION_SCROLL, kType = IDC_FILE_TYPE,
              kFile = IDC_FILE_NUMBER, kFileBar = IDC_FILE_NUMBER_SCROLL, kElement = IDC_ELEMENT,
              kElementBar = IDC_ELEMENT_SCROLL, kLabel = IDC_ELEMENT_LABEL, kBitElement = IDC_BIT_ELEMENT,
              kSubElement = IDC_SUB_ELEMENT, kBit = IDC_BIT_NUMBER, kBitBar = IDC_BIT_NUMBER_SCROLL;

// Opening returns nonzero, and only the station field and the file type list are usable until a
// type is chosen.
TEST(BrowseDialog, FreshDialogOffersOnlyStationAndFileType) {
  FakeDialog d;
  EXPECT_NE(d.Open(), 0);
  EXPECT_EQ(d.Text(kStation), "00");
  EXPECT_TRUE(d.Enabled(kStation));
  EXPECT_TRUE(d.Enabled(kStationBar));
  EXPECT_EQ(d[kType].items, kFileTypeNames);
  EXPECT_EQ(d[kType].selection, -1);
  EXPECT_EQ(d.Text(kLabel), "Word Number:");
  // Every control tied to a file type starts disabled, with no text and no list entries.
  for (int id : {kFile, kFileBar, kElement, kElementBar, kBitElement, kSubElement, kBit, kBitBar}) {
    EXPECT_FALSE(d.Enabled(id)) << "control " << id;
    EXPECT_EQ(d.Text(id), "") << "control " << id;
    EXPECT_TRUE(d[id].items.empty()) << "control " << id;
  }

  // The snapshot lets the refused OK be shown to change no control at all, not just to show a
  // message.
  const auto before = d.Snapshot();
  EXPECT_NE(d.Ok(), 0);
  // With no file type selected, OK shows exactly one message and still returns nonzero, because
  // the command was handled even though the dialog stays open.
  EXPECT_EQ(d.messages, (std::vector<ShownMessage>{{"  Please check the File Type field.  ", kCaption}}));
  EXPECT_FALSE(d.ended);
  EXPECT_EQ(d.Snapshot(), before);
}

// One file type's expected state right after it is chosen; empty bitElements or subElements means
// that list stays empty and disabled.
struct TypeCase {
  const char* name;
  const char* fileNumber;
  bool fileNumberEnabled;
  const char* label;
  bool bitNumberEnabled;
  std::vector<std::string> bitElements;
  std::vector<std::string> subElements;
};

TEST(BrowseDialog, ChoosingAFileTypeSetsUpItsFields) {
  const std::vector<std::string> tcSubs = {"CTRL", "PRE", "ACC"};
  const TypeCase cases[] = {
      {"Output", "000", false, "Word Number:", true, {}, {}},
      {"Input", "001", false, "Word Number:", true, {}, {}},
      {"Status", "002", false, "Word Number:", true, {}, {}},
      {"Bit", "003", true, "Word Number:", true, {}, {}},
      {"Integer", "007", true, "Word Number:", true, {}, {}},
      {"Float", "008", true, "Element Number:", false, {}, {}},
      {"Timer", "004", true, "Element Number:", false, {"EN", "TT", "DN"}, tcSubs},
      {"Counter", "005", true, "Element Number:", false, {"CU", "CD", "DN", "OV", "UN"}, tcSubs},
      {"Control",
       "006",
       true,
       "Element Number:",
       false,
       {"EN", "EU", "DN", "EM", "ER", "UL", "IN", "FD"},
       {"CTRL", "LEN", "POS"}},
      {"String", "009", true, "Element Number:", false, {}, {}},
  };
  // Each case uses a fresh dialog, so no case sees state left in the controls by another.
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDialog d;
    d.Open();
    // Choose another type first: the chosen type starts from its own defaults.
    d.Choose(kType, "Control");
    d.Type(kStation, "07");
    d.Type(kFile, "123");
    d.Type(kElement, "045");
    // A selection change is answered with 0; the file number, element and bit fields then hold the
    // chosen type's defaults, not the values typed under Control.
    EXPECT_EQ(d.Choose(kType, c.name), 0);
    // The station is not tied to a file type, so changing the type keeps the typed "07".
    EXPECT_EQ(d.Text(kStation), "07");
    EXPECT_EQ(d.Text(kFile), c.fileNumber);
    EXPECT_EQ(d.Enabled(kFile), c.fileNumberEnabled);
    EXPECT_EQ(d.Enabled(kFileBar), c.fileNumberEnabled);
    EXPECT_EQ(d.Text(kLabel), c.label);
    EXPECT_EQ(d.Text(kElement), "000");
    EXPECT_TRUE(d.Enabled(kElement));
    EXPECT_TRUE(d.Enabled(kElementBar));
    EXPECT_EQ(d.Text(kBit), "");
    EXPECT_EQ(d.Enabled(kBit), c.bitNumberEnabled);
    EXPECT_EQ(d.Enabled(kBitBar), c.bitNumberEnabled);
    EXPECT_EQ(d[kBitElement].items, c.bitElements);
    EXPECT_EQ(d[kSubElement].items, c.subElements);
    EXPECT_EQ(d.Enabled(kBitElement), !c.bitElements.empty());
    EXPECT_EQ(d.Enabled(kSubElement), !c.subElements.empty());
    EXPECT_EQ(d[kBitElement].selection, -1);
    EXPECT_EQ(d[kSubElement].selection, -1);
    // Choosing a type never shows a message box; only OK validates.
    EXPECT_TRUE(d.messages.empty());
  }
}

// "Intx" prefixes no entry, so TypeInList leaves the selection at -1 and the dialog hears only an
// edit update.
TEST(BrowseDialog, TypingIntoTheFileTypeListEmptiesEveryGroup) {
  FakeDialog d;
  d.Open();
  d.Choose(kType, "Timer");
  d.Type(kStation, "04");
  EXPECT_EQ(d.TypeInList(kType, "Intx"), 0);
  // The station field survives even though every group that depends on the type is emptied and
  // disabled.
  EXPECT_EQ(d.Text(kStation), "04");
  for (int id : {kFile, kFileBar, kElement, kElementBar, kBitElement, kSubElement, kBit, kBitBar}) {
    EXPECT_FALSE(d.Enabled(id)) << "control " << id;
    EXPECT_EQ(d.Text(id), "") << "control " << id;
    EXPECT_TRUE(d[id].items.empty()) << "control " << id;
  }
}

// For a Timer, picking a bit element rules out a sub-element and a bit number, and the reverse.
TEST(BrowseDialog, BitElementAndSubElementExcludeEachOther) {
  FakeDialog d;
  d.Open();
  d.Choose(kType, "Timer");
  d.Type(kFile, "010");
  d.Type(kElement, "003");

  // DN is the third Timer bit element, so its selection index is 2.
  EXPECT_EQ(d.Choose(kBitElement, "DN"), 0);
  EXPECT_TRUE(d.Enabled(kBitElement));
  EXPECT_EQ(d[kBitElement].selection, 2);
  // Once a bit element names the bit, the sub-element list is cleared and disabled and the bit
  // number cannot be stepped.
  EXPECT_FALSE(d.Enabled(kSubElement));
  EXPECT_TRUE(d[kSubElement].items.empty());
  EXPECT_FALSE(d.Enabled(kBit));
  EXPECT_FALSE(d.Enabled(kBitBar));

  // Typing into a list offers both again, from the type's defaults.
  EXPECT_EQ(d.TypeInList(kBitElement, "x"), 0);
  EXPECT_EQ(d[kBitElement].items, (std::vector<std::string>{"EN", "TT", "DN"}));
  EXPECT_EQ(d[kSubElement].items, (std::vector<std::string>{"CTRL", "PRE", "ACC"}));
  EXPECT_TRUE(d.Enabled(kBitElement));
  EXPECT_TRUE(d.Enabled(kSubElement));
  // Offering the lists again also resets the file number to Timer's default "004" and the element
  // to "000", dropping the typed "010" and "003".
  EXPECT_EQ(d.Text(kFile), "004");
  EXPECT_EQ(d.Text(kElement), "000");
  EXPECT_FALSE(d.Enabled(kBit));

  // The element is typed again because the reset above set it back to "000".
  d.Type(kElement, "003");
  EXPECT_EQ(d.Choose(kSubElement, "ACC"), 0);
  EXPECT_TRUE(d.Enabled(kSubElement));
  EXPECT_FALSE(d.Enabled(kBitElement));
  EXPECT_TRUE(d[kBitElement].items.empty());
  // A sub-element can be refined by a bit, so choosing one enables the bit number, still with
  // empty text.
  EXPECT_TRUE(d.Enabled(kBit));
  EXPECT_TRUE(d.Enabled(kBitBar));
  EXPECT_EQ(d.Text(kBit), "");
  d.Type(kBit, "07");
  EXPECT_NE(d.Ok(), 0);
  EXPECT_EQ(d.ended, 1);
  // The result reads station "00", letter T, file "004", element "003", then "02" for ACC, the
  // third sub-element, and the typed bit "07".
  EXPECT_STREQ(qel::Browse().result, "00T0040030207");
}

// One scroll step: setup runs after Open, then code is sent from bar and field must then hold
// expected.
struct StepCase {
  const char* name;
  Walk setup;  // after Open
  int bar;
  uint32_t code;
  int field;
  const char* expected;
};

TEST(BrowseDialog, SteppingWrapsAndWritesTheFieldText) {
  // Builds a setup that chooses a file type and then, if given, runs a further step.
  auto type = [](const char* name, std::function<void(FakeDialog&)> more = nullptr) {
    return [name, more](FakeDialog& d) {
      d.Choose(kType, name);
      if (more) more(d);
    };
  };
  auto typed = [](int id, const char* text) { return [id, text](FakeDialog& d) { d.Type(id, text); }; };
  // A line-up step raises the value and a line-down step lowers it: station "05" up becomes "06".
  const uint32_t up = qel::kSbLineUp, down = qel::kSbLineDown;
  // Station wraps between 00 and 31, file number between 003 and 256, element between 000 and 256,
  // bit between 00 and 15; a short text such as "1" is read and written back at full width.
  const StepCase cases[] = {
      {"station down from 00", [](FakeDialog&) {}, kStationBar, down, kStation, "31"},
      {"station up from 31", typed(kStation, "31"), kStationBar, up, kStation, "00"},
      {"station up from 05", typed(kStation, "05"), kStationBar, up, kStation, "06"},
      {"station down from 1", typed(kStation, "1"), kStationBar, down, kStation, "00"},
      {"file up from 256", type("Integer", typed(kFile, "256")), kFileBar, up, kFile, "003"},
      {"file down from 003", type("Bit"), kFileBar, down, kFile, "256"},
      {"file up from 007", type("Integer"), kFileBar, up, kFile, "008"},
      {"element up from 256", type("Integer", typed(kElement, "256")), kElementBar, up, kElement, "000"},
      {"element down from 000", type("Timer"), kElementBar, down, kElement, "256"},
      {"element up from 12", type("Float", typed(kElement, "12")), kElementBar, up, kElement, "013"},
      {"bit up from 15", type("Integer", typed(kBit, "15")), kBitBar, up, kBit, "00"},
      {"bit down from 00", type("Bit", typed(kBit, "00")), kBitBar, down, kBit, "15"},
      {"bit up from empty starts at the reset value", type("Status"), kBitBar, up, kBit, "01"},
      {"bit down from 7", type("Output", typed(kBit, "7")), kBitBar, down, kBit, "06"},
      // Out of range or unreadable texts leave the stored value as it was.
      {"bit 16 is not adopted", type("Integer", typed(kBit, "16")), kBitBar, up, kBit, "01"},
      {"bit 012 is longer than 15's digits",
       type("Integer",
            [](FakeDialog& d) {
              // A stored bit of 1 followed by the three-digit "012" shows that text too long for
              // the field is not adopted: up from stored 1 gives "02".
              d.Up(kBitBar);  // stored 1
              d.Type(kBit, "012");
            }),
       kBitBar, up, kBit, "02"},
      {"element 999 is not adopted", type("Integer", typed(kElement, "999")), kElementBar, up, kElement,
       "001"},
      {"element text 'ab' is not adopted", type("Integer", typed(kElement, "ab")), kElementBar, down,
       kElement, "256"},
  };
  // Besides the new text, a step must return 0, show no message and leave the dialog open.
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDialog d;
    d.Open();
    c.setup(d);
    EXPECT_EQ(d.Step(c.bar, c.code), 0);
    EXPECT_EQ(d.Text(c.field), c.expected);
    EXPECT_TRUE(d.messages.empty());
    EXPECT_FALSE(d.ended);
  }
}

// Only line-up and line-down codes sent from a scroll bar change anything.
TEST(BrowseDialog, SteppingIgnoresOtherCodesAndOtherSenders) {
  FakeDialog d;
  d.Open();
  d.Choose(kType, "Integer");
  d.Type(kBit, "05");
  const auto before = d.Snapshot();
  for (uint32_t code : {2u, 3u, 4u, 5u, 8u}) {  // page up/down, thumb, end scroll
    EXPECT_EQ(d.Step(kStationBar, code), 0);
    EXPECT_EQ(d.Step(kBitBar, code), 0);
  }
  // The sender here is the station edit field, not its scroll bar, so the step is ignored.
  EXPECT_EQ(d.Send(qel::kWmVScroll, qel::kSbLineUp, FakeDialog::HandleOf(kStation)), 0);
  // An lParam of 0 names no sending control, and nothing changes.
  EXPECT_EQ(d.Send(qel::kWmVScroll, qel::kSbLineUp, 0), 0);
  EXPECT_EQ(d.Snapshot(), before);
}

TEST(BrowseDialog, ElementAndBitSteppingWaitForAFileType) {
  FakeDialog d;
  d.Open();
  // The bars are disabled; send what a stray message would carry.
  EXPECT_EQ(d.Send(qel::kWmVScroll, qel::kSbLineUp, FakeDialog::HandleOf(kElementBar)), 0);
  EXPECT_EQ(d.Send(qel::kWmVScroll, qel::kSbLineUp, FakeDialog::HandleOf(kBitBar)), 0);
  EXPECT_EQ(d.Text(kElement), "");
  EXPECT_EQ(d.Text(kBit), "");
  // The file number steps regardless.
  EXPECT_EQ(d.Send(qel::kWmVScroll, qel::kSbLineUp, FakeDialog::HandleOf(kFileBar)), 0);
  // Only the width is checked, because the stored file number carries over between dialogs, so its
  // value depends on earlier tests.
  EXPECT_EQ(d.Text(kFile).size(), 3u);
}

// A value that the OK checks read and refused stays stored; stepping from it
// must still write a text that fits its field.
struct OverflowCase {
  // Each case sets fields so OK reads a value and refuses it; refusal is the one message expected,
  // and the step after it must write text that fits the field.
  const char* name;
  Walk setup;
  const char* refusal;
  int bar;
  uint32_t code;
  int field;
  const char* expected;
};

// OK stores what it read even when the check refuses it, so the next step starts from a stored
// value outside the field's range.
TEST(BrowseDialog, SteppingFromARefusedValueStaysInTheField) {
  auto in = [](const char* type, int field, const char* text) {
    return [=](FakeDialog& d) {
      d.Choose(kType, type);
      d.Type(field, text);
    };
  };
  // Station 99 up wraps to "00", but down gives "98": one below the stored 99, still two digits
  // wide.
  const OverflowCase cases[] = {
      {"station 99 up", [](FakeDialog& d) { d.Type(kStation, "99"); },
       "  Please check the PLC Station field.  ", kStationBar, qel::kSbLineUp, kStation, "00"},
      {"station 99 down", [](FakeDialog& d) { d.Type(kStation, "99"); },
       "  Please check the PLC Station field.  ", kStationBar, qel::kSbLineDown, kStation, "98"},
      {"file 999 up", in("Integer", kFile, "999"), "  Please check the File Number field.  ", kFileBar,
       qel::kSbLineUp, kFile, "003"},
      {"element 999 up", in("Integer", kElement, "999"), "  Please check the Word Number field.  ",
       kElementBar, qel::kSbLineUp, kElement, "000"},
      {"element 257 up", in("Counter", kElement, "257"), "  Please check the Element Number field.  ",
       kElementBar, qel::kSbLineUp, kElement, "000"},
      {"Input bit 999 up", in("Input", kBit, "999"), "  Please check the Bit Number field.  ", kBitBar,
       qel::kSbLineUp, kBit, "00"},
      {"Input bit 16 down", in("Input", kBit, "16"), "  Please check the Bit Number field.  ", kBitBar,
       qel::kSbLineDown, kBit, "15"},
      {"file 000 down (below the stepping range)",
       [](FakeDialog& d) {
         d.Choose(kType, "Integer");
         d.Type(kFile, "000");
         d.Type(kElement, "999");
       },
       "  Please check the Word Number field.  ", kFileBar, qel::kSbLineDown, kFile, "256"},
  };
  for (const OverflowCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDialog d;
    d.Open();
    c.setup(d);
    // Taken before OK, so a step on another field can be shown not to overwrite the bit number
    // buffer.
    const std::string bitBefore = qel::Browse().bitNumberText;
    d.Ok();
    // ASSERT rather than EXPECT: without the refusal, the step below would hit an ended dialog and
    // test nothing.
    ASSERT_EQ(d.messages, (std::vector<ShownMessage>{{c.refusal, kCaption}}));
    ASSERT_FALSE(d.ended);
    d.Step(c.bar, c.code);
    EXPECT_EQ(d.Text(c.field), c.expected);
    // The neighbouring buffer keeps its own text.
    if (c.field != kBit) {
      EXPECT_EQ(qel::Browse().bitNumberText, bitBefore);
    }
  }
}

// The item an address text names, as operation 3 parses it.
struct Item {
  // Values as the parser reports them; letter is the one-character file type, such as 'N' for
  // Integer in these cases.
  int32_t station;
  char letter;
  uint32_t file, element, subElement;
  int32_t bit;  // -1: none
};
// An empty optional: ExpectParsesAs then demands QEL_REFUSED instead of a parsed item.
const std::optional<Item> kRefused;  // a text operation 3 refuses

// One OK case: fill sets the fields, result is the exact text OK must build, and item is what
// parsing that text must give.
struct ResultCase {
  const char* name;
  Walk fill;  // after Open; OK follows
  const char* result;
  std::optional<Item> item;
};

// Parses the text as a host would, with the data type the item calls for.
void ExpectParsesAs(const char* text, const std::optional<Item>& item) {
  // Zero-initialised, so every field not set below, including the address, starts at zero.
  ParseRequest params{};
  params.addressText = text;
  if (!item) {
    // Refused for a single bit and for a whole element alike.
    for (int32_t dataType : {0, int32_t{QEL_TYPE_BIT}}) {
      params.dataType = dataType;
      QelRequest request{nullptr, QEL_OP_PARSE, 0, 0, &params};
      // The text goes in the message so the failing address shows in the report.
      EXPECT_EQ(QelMain(&request), QEL_REFUSED) << text << " with data type " << dataType;
    }
    return;
  }
  // The data type follows the item: a bit index asks for a bit, 'F' for a float, 'G' for a string,
  // and anything else uses 0.
  params.dataType = item->bit >= 0        ? QEL_TYPE_BIT
                    : item->letter == 'F' ? QEL_TYPE_FLOAT
                    : item->letter == 'G' ? QEL_TYPE_STRING
                                          : 0;
  QelRequest request{nullptr, QEL_OP_PARSE, 0, 0, &params};
  ASSERT_EQ(QelMain(&request), QEL_OK) << text;
  EXPECT_EQ(params.address.station, item->station);
  EXPECT_EQ(params.address.fileType, item->letter);
  // Element takes the low 12 bits, file the next 12 and sub-element the top bits; for
  // Item{1,'N',7,12,0,5} that is 12 + 7*4096 = 28684.
  EXPECT_EQ(params.address.location, item->element | item->file << 12 | item->subElement << 24);
  // An item without a bit must report QEL_NO_BIT, not -1 or 0.
  EXPECT_EQ(params.address.bit, item->bit >= 0 ? item->bit : QEL_NO_BIT);
}

TEST(BrowseDialog, OkBuildsTheAddressText) {
  // Each up step reads the field's text, "00" at open, so one step yields "01" whatever station an
  // earlier dialog stored.
  auto station = [](int ups) {
    return [ups](FakeDialog& d) {
      for (int i = 0; i < ups; ++i) d.Up(kStationBar);
    };
  };
  const ResultCase cases[] = {
      {"Integer with word and bit",
       [&](FakeDialog& d) {
         station(1)(d);
         d.Choose(kType, "Integer");
         d.Type(kElement, "012");
         d.Type(kBit, "05");
       },
       "01N00701205", Item{1, 'N', 7, 12, 0, 5}},
      {"Timer bit element DN",
       [](FakeDialog& d) {
         d.Choose(kType, "Timer");
         d.Up(kElementBar);
         d.Up(kElementBar);
         // Two element steps from "000" give "002"; DN as a Timer bit element is written as bit
         // "13".
         d.Choose(kBitElement, "DN");
       },
       "00T0040020013", Item{0, 'T', 4, 2, 0, 13}},
      {"Counter sub-element PRE, no bit",
       [&](FakeDialog& d) {
         station(3)(d);
         d.Choose(kType, "Counter");
         // PRE as a Counter sub-element adds "01" after the element and no bit, so the text is two
         // characters shorter.
         d.Choose(kSubElement, "PRE");
       },
       "03C00500001", Item{3, 'C', 5, 0, 1, -1}},
      {"Control bit element IN",
       [](FakeDialog& d) {
         d.Choose(kType, "Control");
         d.Type(kElement, "001");
         d.Choose(kBitElement, "IN");
       },
       "00R0060010009", Item{0, 'R', 6, 1, 0, 9}},
      {"Control bit element FD",
       [](FakeDialog& d) {
         d.Choose(kType, "Control");
         d.Choose(kBitElement, "FD");
       },
       "00R0060000008", Item{0, 'R', 6, 0, 0, 8}},
      {"Counter bit element UN",
       [](FakeDialog& d) {
         d.Choose(kType, "Counter");
         d.Choose(kBitElement, "UN");
       },
       "00C0050000011", Item{0, 'C', 5, 0, 0, 11}},
      {"Timer bit element EN",
       [](FakeDialog& d) {
         d.Choose(kType, "Timer");
         d.Choose(kBitElement, "EN");
       },
       "00T0040000015", Item{0, 'T', 4, 0, 0, 15}},
      {"Timer sub-element ACC with bit 05",
       [](FakeDialog& d) {
         d.Choose(kType, "Timer");
         d.Choose(kSubElement, "ACC");
         d.Type(kBit, "05");
       },
       "00T0040000205", kRefused},
      {"Control sub-element CTRL stepped bit",
       [](FakeDialog& d) {
         d.Choose(kType, "Control");
         d.Choose(kSubElement, "CTRL");
         // Down from an empty bit text starts from the reset value 0 and wraps to "15".
         d.Down(kBitBar);
       },
       "00R0060000015", Item{0, 'R', 6, 0, 0, 15}},
      {"String ignores the bit number", [](FakeDialog& d) { d.Choose(kType, "String"); }, "00G009000",
       Item{0, 'G', 9, 0, 0, -1}},
      {"Float has no bit part", [](FakeDialog& d) { d.Choose(kType, "Float"); }, "00F008000",
       Item{0, 'F', 8, 0, 0, -1}},
      {"Output without a bit", [](FakeDialog& d) { d.Choose(kType, "Output"); }, "00O000000",
       Item{0, 'O', 0, 0, 0, -1}},
      {"Status word 256",
       [](FakeDialog& d) {
         // 256 is the highest element OK accepts; "257" is refused in the refusal cases.
         d.Choose(kType, "Status");
         d.Type(kElement, "256");
       },
       "00S002256", Item{0, 'S', 2, 256, 0, -1}},
      {"Input bit 07",
       [](FakeDialog& d) {
         d.Choose(kType, "Input");
         d.Type(kBit, "07");
       },
       "00I00100007", Item{0, 'I', 1, 0, 0, 7}},
      {"Input bit 10",
       [](FakeDialog& d) {
         d.Choose(kType, "Input");
         d.Type(kBit, "10");
       },
       "00I00100010", Item{0, 'I', 1, 0, 0, 10}},
      {"Input bit 15",
       [](FakeDialog& d) {
         d.Choose(kType, "Input");
         d.Type(kBit, "15");
       },
       "00I00100015", Item{0, 'I', 1, 0, 0, 15}},
      {"Integer bit 16 appended as typed",
       [](FakeDialog& d) {
         // OK accepts "16" and appends it as typed, but the parser refuses the resulting text.
         d.Choose(kType, "Integer");
         d.Type(kBit, "16");
       },
       "00N00700016", kRefused},
      {"Station 31 and file 256",
       [](FakeDialog& d) {
         // 31 and 256 are the top of the station and file ranges, and both pass OK and parsing.
         d.Type(kStation, "31");
         d.Choose(kType, "Bit");
         d.Type(kFile, "256");
       },
       "31B256000", Item{31, 'B', 256, 0, 0, -1}},
      {"File 000 is accepted",
       [](FakeDialog& d) {
         // File 000 passes OK and parsing although stepping never reaches it.
         d.Choose(kType, "Integer");
         d.Type(kFile, "000");
       },
       "00N000000", Item{0, 'N', 0, 0, 0, -1}},
      // Short fields are zero-filled, so nothing after them shifts.
      {"short file number",
       [](FakeDialog& d) {
         d.Type(kStation, "01");
         d.Choose(kType, "Integer");
         d.Type(kFile, "7");
         d.Type(kElement, "012");
         d.Type(kBit, "05");
       },
       "01N00701205", Item{1, 'N', 7, 12, 0, 5}},
      {"short station, element and bit",
       [](FakeDialog& d) {
         d.Type(kStation, "1");
         d.Choose(kType, "Integer");
         d.Type(kElement, "12");
         d.Type(kBit, "5");
       },
       "01N00701205", Item{1, 'N', 7, 12, 0, 5}},
      {"short sub-element bit",
       [](FakeDialog& d) {
         d.Choose(kType, "Timer");
         d.Type(kFile, "4");
         d.Type(kElement, "0");
         d.Choose(kSubElement, "ACC");
         d.Type(kBit, "5");
       },
       "00T0040000205", kRefused},
      {"Input one-digit bit",
       [](FakeDialog& d) {
         d.Choose(kType, "Input");
         d.Type(kBit, "3");
       },
       "00I00100003", Item{0, 'I', 1, 0, 0, 3}},
      {"three-digit bit taken as typed",
       [](FakeDialog& d) {
         // The bit is appended with all three typed digits, which makes the text one character
         // longer, and the parser refuses it.
         d.Choose(kType, "Integer");
         d.Type(kBit, "012");
       },
       "00N007000012", kRefused},
  };
  // Every case must end the dialog with 1, show no message and leave the exact result text in the
  // shared browse state.
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDialog d;
    d.Open();
    c.fill(d);
    EXPECT_NE(d.Ok(), 0);
    // On failure, the report shows the first message so the field OK objected to is visible.
    EXPECT_TRUE(d.messages.empty()) << (d.messages.empty() ? "" : d.messages[0].text);
    EXPECT_EQ(d.ended, 1);
    EXPECT_STREQ(qel::Browse().result, c.result);
    ExpectParsesAs(qel::Browse().result, c.item);
  }
}

// One refused OK: fill sets the fields and message is the one text the message box must show.
struct RefusalCase {
  const char* name;
  Walk fill;
  const char* message;
};

TEST(BrowseDialog, OkRefusesABadFieldAndLeavesEverything) {
  // Builds a setup that chooses a type, Integer unless another is named, and types text into one
  // field.
  auto integer = [](int field, const char* text, const char* type = "Integer") {
    return [=](FakeDialog& d) {
      d.Choose(kType, type);
      d.Type(field, text);
    };
  };
  const RefusalCase cases[] = {
      {"station 32",
       [](FakeDialog& d) {
         d.Type(kStation, "32");
         d.Choose(kType, "Integer");
       },
       "  Please check the PLC Station field.  "},
      {"station empty",
       [](FakeDialog& d) {
         d.Type(kStation, "");
         d.Choose(kType, "Integer");
       },
       "  Please check the PLC Station field.  "},
      {"station checked before the file type", [](FakeDialog& d) { d.Type(kStation, "40"); },
       "  Please check the PLC Station field.  "},
      {"no file type", [](FakeDialog& d) { d.Type(kStation, "05"); },
       "  Please check the File Type field.  "},
      {"file type typed, not chosen",
       [](FakeDialog& d) {
         d.Choose(kType, "Integer");
         d.TypeInList(kType, "Int");  // the list selects Integer, the groups are emptied
       },
       "  Please check the File Number field.  "},
      {"file 257", integer(kFile, "257"), "  Please check the File Number field.  "},
      {"file empty", integer(kFile, ""), "  Please check the File Number field.  "},
      {"Output element 257", integer(kElement, "257", "Output"), "  Please check the Word Number field.  "},
      {"Integer element empty", integer(kElement, ""), "  Please check the Word Number field.  "},
      {"Float element empty", integer(kElement, "", "Float"), "  Please check the Word Number field.  "},
      {"Timer element empty", integer(kElement, "", "Timer"), "  Please check the Element Number field.  "},
      {"String element 300", integer(kElement, "300", "String"),
       "  Please check the Element Number field.  "},
      {"Input bit 08", integer(kBit, "08", "Input"), "  Please check the Bit Number field.  "},
      {"Input bit 9", integer(kBit, "9", "Input"), "  Please check the Bit Number field.  "},
      {"Input bit 16", integer(kBit, "16", "Input"), "  Please check the Bit Number field.  "},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDialog d;
    d.Open();
    c.fill(d);
    // Taken after fill, so a refusal must leave every control exactly as the user left it.
    const auto before = d.Snapshot();
    EXPECT_NE(d.Ok(), 0);
    EXPECT_EQ(d.messages, (std::vector<ShownMessage>{{c.message, kCaption}}));
    EXPECT_FALSE(d.ended);
    EXPECT_EQ(d.Snapshot(), before);
  }
}

// A refused OK leaves no partial result behind, so the second OK builds the whole text again and
// keeps the element "004".
TEST(BrowseDialog, NextOkAfterARefusalRebuildsFromTheStart) {
  FakeDialog d;
  d.Open();
  d.Choose(kType, "Input");
  d.Type(kElement, "004");
  d.Type(kBit, "09");
  d.Ok();
  ASSERT_EQ(d.messages.size(), 1u);
  d.Type(kBit, "11");
  d.Ok();
  // Still one message: the accepted second OK adds none.
  EXPECT_EQ(d.messages.size(), 1u);
  EXPECT_EQ(d.ended, 1);
  EXPECT_STREQ(qel::Browse().result, "00I00100411");
}

// A Counter needs either a bit element or a sub-element; with neither, OK refuses and the type's
// own fields start over.
TEST(BrowseDialog, StructuredTypeWithoutAChoiceStartsOver) {
  FakeDialog d;
  d.Open();
  d.Choose(kType, "Counter");
  d.Type(kStation, "02");
  d.Type(kFile, "010");
  d.Type(kElement, "007");
  EXPECT_NE(d.Ok(), 0);
  EXPECT_EQ(d.messages,
            (std::vector<ShownMessage>{{"  Please check the Bit/Sub Element field.  ", kCaption}}));
  EXPECT_FALSE(d.ended);
  // Only the station keeps its typed value; file and element go back to Counter's defaults "005"
  // and "000".
  EXPECT_EQ(d.Text(kStation), "02");
  EXPECT_EQ(d.Text(kFile), "005");
  EXPECT_EQ(d.Text(kElement), "000");
  EXPECT_EQ(d[kBitElement].items, (std::vector<std::string>{"CU", "CD", "DN", "OV", "UN"}));
  EXPECT_EQ(d[kSubElement].items, (std::vector<std::string>{"CTRL", "PRE", "ACC"}));
  EXPECT_TRUE(d.Enabled(kBitElement));
  EXPECT_TRUE(d.Enabled(kSubElement));
  EXPECT_EQ(d.Text(kBit), "");
  EXPECT_FALSE(d.Enabled(kBit));
  EXPECT_FALSE(d.Enabled(kBitBar));

  d.Choose(kBitElement, "OV");
  d.Ok();
  EXPECT_EQ(d.ended, 1);
  // OV is written as bit "12" after the reset element "000".
  EXPECT_STREQ(qel::Browse().result, "02C0050000012");
}

TEST(BrowseDialog, CancelEndsWithTwoAndEmptiesTheResult) {
  {
    FakeDialog first;
    first.Open();
    first.Choose(kType, "Integer");
    first.Ok();
    ASSERT_STREQ(qel::Browse().result, "00N007000");
  }
  FakeDialog d;
  d.Open();
  d.Choose(kType, "Float");
  EXPECT_NE(d.Cancel(), 0);
  // Cancel ends the dialog with 2, whereas OK ends it with 1.
  EXPECT_EQ(d.ended, 2);
  EXPECT_STREQ(qel::Browse().result, "");
  EXPECT_TRUE(d.messages.empty());
}

TEST(BrowseDialog, OtherMessagesAndCommandsAreNotHandled) {
  FakeDialog d;
  d.Open();
  const auto before = d.Snapshot();
  // Unhandled messages return 0 and change no control.
  EXPECT_EQ(d.Send(0x000F, 0, 0), 0);  // WM_PAINT
  EXPECT_EQ(d.Send(0x0114, 0, 0), 0);  // WM_HSCROLL
  // A change notification from the station field with no sender handle is not handled.
  EXPECT_EQ(d.Send(qel::kWmCommand, FakeDialog::MakeWParam(IDC_STATION, 0x0300), 0), 0);
  EXPECT_EQ(d.Send(qel::kWmCommand, FakeDialog::MakeWParam(IDC_FILE_TYPE, 7), 0), 0);  // CBN_DROPDOWN
  // 4242 is no control of the dialog, so even a selection change from it is ignored.
  EXPECT_EQ(d.Send(qel::kWmCommand, FakeDialog::MakeWParam(4242, qel::kCbnSelChange), 0), 0);
  EXPECT_EQ(d.Snapshot(), before);
  EXPECT_FALSE(d.ended);
}

TEST(BrowseDialog, StationAndFileNumberValuesCarryOverToTheNextDialog) {
  {
    FakeDialog first;
    first.Open();
    first.Up(kStationBar);
    first.Up(kStationBar);  // stored station 2
    first.Choose(kType, "Integer");
    first.Type(kFile, "100");
    first.Up(kFileBar);  // stored file number 101
    first.Cancel();
  }
  FakeDialog d;
  d.Open();
  // Opening always shows "00", even though the first dialog stored station 2.
  EXPECT_EQ(d.Text(kStation), "00");
  // An empty text is not adopted, so the step starts from the stored 2 and shows "03".
  d.Type(kStation, "");
  d.Up(kStationBar);
  EXPECT_EQ(d.Text(kStation), "03");
  d.Choose(kType, "Bit");
  d.Type(kFile, "");
  // The stored file number 101 also survived the Cancel: down gives "100".
  d.Down(kFileBar);
  EXPECT_EQ(d.Text(kFile), "100");
}

// The guard is held after one successful enter; further enters fail until it is left.
TEST(BrowseGuard, OnlyOneCallerHoldsIt) {
  ASSERT_TRUE(qel::EnterBrowseGuard());
  EXPECT_FALSE(qel::EnterBrowseGuard());
  EXPECT_FALSE(qel::EnterBrowseGuard());
  qel::LeaveBrowseGuard();
  EXPECT_TRUE(qel::EnterBrowseGuard());
  qel::LeaveBrowseGuard();
}

TEST(BrowseGuard, ConcurrentCallersGetItOnce) {
  // Many rounds give the four threads repeated chances to race for the guard.
  for (int round = 0; round < 200; ++round) {
    std::atomic<bool> go{false};
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        if (qel::EnterBrowseGuard()) ++winners;
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    // Exactly one thread may win each round; the guard is then left so the next round starts free.
    ASSERT_EQ(winners.load(), 1) << "round " << round;
    qel::LeaveBrowseGuard();
  }
}

TEST(BrowseClientName, ThreadIdWithAtLeastTwoDigits) {
  // The name is the prefix followed by the id in decimal, padded with a leading zero up to two
  // digits; the largest 32-bit id gives 17 characters.
  const std::pair<uint32_t, const char*> cases[] = {{0, "QelMrBr00"},
                                                    {7, "QelMrBr07"},
                                                    {42, "QelMrBr42"},
                                                    {1234, "QelMrBr1234"},
                                                    {4294967295u, "QelMrBr4294967295"}};
  for (const auto& [id, name] : cases) {
    char text[24];
    // Filling the buffer with 'x' makes a missing terminator fail the string comparison.
    std::memset(text, 'x', sizeof text);
    qel::FormatBrowseClientName(text, id);
    EXPECT_STREQ(text, name);
  }
}

}  // namespace
