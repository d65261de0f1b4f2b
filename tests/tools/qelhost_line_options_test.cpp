// qelhost's pure pieces: the line its options ask for, the lists and settings
// a scan goes through, and the rows it prints for items.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qelhost/items.h"
#include "qelhost/line_options.h"

namespace {

using qelhost::Options;

// The driver's defaults fill every line field the options leave unset. The timeout is given in
// seconds and stored in units: 1.0 s becomes 100, so one unit is a hundredth of a second. The
// connection number passes straight through, and the port stays empty when none is given.
TEST(QelhostLine, OptionsOverrideTheDriversDefaults) {
  DriverInfo defaults{};
  defaults.baudRate = 19200;
  defaults.dataBits = 8;
  defaults.parity = 0;
  defaults.stopBits = 0;

  Options plain;
  plain.timeout = 1.0;
  plain.connection = 3;
  hostkit::LineSettings line = qelhost::LineFromOptions(plain, defaults);
  EXPECT_EQ(line.baudRate, 19200);
  EXPECT_EQ(line.dataBits, 8);
  EXPECT_EQ(line.parity, 0);
  EXPECT_EQ(line.stopBits, 0);
  EXPECT_EQ(line.replyTimeout, 100);
  EXPECT_EQ(line.connection, 3);
  EXPECT_TRUE(line.port.empty());

  Options given = plain;
  given.baud = 1200;
  given.dataBits = 7;
  given.parity = "even";
  given.stopBits = "2";
  given.timeout = 0.004;  // below one unit: one unit, never 0 (no time-out at all)
  line = qelhost::LineFromOptions(given, defaults);
  EXPECT_EQ(line.baudRate, 1200);
  EXPECT_EQ(line.dataBits, 7);
  // "even" maps to parity code 2, its index in the name table checked in the next test.
  EXPECT_EQ(line.parity, 2);
  // Stop bits "2" maps to code 2, its index in {"1", "1.5", "2"}, not to the number of bits.
  EXPECT_EQ(line.stopBits, 2);
  EXPECT_EQ(line.replyTimeout, 1);
}

// Each code is the index of its name in the table, and the name lookup returns "?" for a code
// outside it.
TEST(QelhostLine, ParityAndStopBitNamesRoundTrip) {
  const char* parities[] = {"none", "odd", "even", "mark", "space"};
  for (uint16_t code = 0; code < 5; ++code) {
    EXPECT_EQ(qelhost::ParityCode(parities[code]), code);
    EXPECT_STREQ(qelhost::ParityName(code), parities[code]);
  }
  EXPECT_STREQ(qelhost::ParityName(9), "?");
  const char* stops[] = {"1", "1.5", "2"};
  for (uint16_t code = 0; code < 3; ++code) {
    EXPECT_EQ(qelhost::StopBitsCode(stops[code]), code);
    EXPECT_STREQ(qelhost::StopBitsName(code), stops[code]);
  }
  // 0.125 s is 12.5 units and comes out as 13.
  EXPECT_EQ(qelhost::TimeoutUnits(0.125), 13);
  // Zero seconds still gives one unit, the same floor the previous test relies on for 0.004 s.
  EXPECT_EQ(qelhost::TimeoutUnits(0), 1);
}

// Bounds are inclusive. A duplicate keeps only its first place and the list is not sorted, so
// "3,3,1-3" gives 3,1,2. Refused inputs are a value out of range, a reversed range, an empty item,
// a non-number, a minus sign and empty text.
TEST(QelhostScan, ListsOfStationsAndRates) {
  struct Case {
    const char* text;
    int low, high;
    std::vector<int> out;  // empty: refused
  } cases[] = {
      {"1,0,2-5", 0, 31, {1, 0, 2, 3, 4, 5}},
      {"3,3,1-3", 0, 31, {3, 1, 2}},
      {"31", 0, 31, {31}},
      {"19200,9600", 1, 65535, {19200, 9600}},
      {"32", 0, 31, {}},
      {"5-2", 0, 31, {}},
      {"1,,2", 0, 31, {}},
      {"a", 0, 31, {}},
      {"-1", 0, 31, {}},
      {"", 0, 31, {}},
      {"0", 1, 65535, {}},
  };
  for (const Case& c : cases) {
    std::vector<int> out;
    std::string error;
    // ParseList must return true exactly when the case expects a list, and leave an error text
    // when it refuses.
    EXPECT_EQ(qelhost::ParseList(c.text, c.low, c.high, out, error), !c.out.empty()) << c.text;
    if (!c.out.empty())
      EXPECT_EQ(out, c.out) << c.text;
    else
      EXPECT_FALSE(error.empty()) << c.text;
  }
}

// Each rate is tried in the order given, parity 0 before parity 2, and CRC before BCC within each,
// so 2 rates × 2 parities × 2 checks gives 8.
TEST(QelhostScan, SettingsInTheOrderTried) {
  const std::vector<qelhost::ScanSetting> settings = qelhost::ScanSettings({9600, 1200});
  ASSERT_EQ(settings.size(), 8u);
  const struct {
    int baud;
    uint16_t parity;
    bool crc;
  } expected[] = {{9600, 0, true}, {9600, 0, false}, {9600, 2, true}, {9600, 2, false},
                  {1200, 0, true}, {1200, 0, false}, {1200, 2, true}, {1200, 2, false}};
  for (size_t i = 0; i < settings.size(); ++i) {
    EXPECT_EQ(settings[i].baud, expected[i].baud) << i;
    EXPECT_EQ(settings[i].parity, expected[i].parity) << i;
    EXPECT_EQ(settings[i].crc, expected[i].crc) << i;
  }
  // Slower lines wait longer; a given time-out holds at every rate.
  EXPECT_GT(qelhost::ScanTimeoutSeconds(0, 1200), qelhost::ScanTimeoutSeconds(0, 19200));
  EXPECT_GE(qelhost::ScanTimeoutSeconds(0, 1200), 0.5);  // a request and its reply at 1200 baud
  EXPECT_EQ(qelhost::ScanTimeoutSeconds(0.3, 1200), 0.3);
  // settings[2] is 9600 baud, parity 2, CRC. 0.3 s gives 30 units, data bits 8 and stop-bit code 0
  // are fixed, and connection 4 passes through.
  const hostkit::LineSettings line = qelhost::ScanLine("ttyS1", settings[2], 0.3, 4);
  EXPECT_EQ(line.port, "ttyS1");
  EXPECT_EQ(line.baudRate, 9600);
  EXPECT_EQ(line.parity, 2);
  EXPECT_EQ(line.dataBits, 8);
  EXPECT_EQ(line.stopBits, 0);
  EXPECT_EQ(line.replyTimeout, 30);
  EXPECT_EQ(line.connection, 4);
}

// The address holds station 1, file type 'N', and element 998 with file number 7 packed from bit
// 12 up, no bit, 16 bits. Word 0xFFFE is shown signed as -2. Index 1 steps the element to 999 in
// both the typed name and the driver text.
TEST(QelhostItems, RowsNameEachElementOfABlock) {
  qelhost::Item item;
  item.input = "N7:998";
  item.text.driverText = "01N007998";
  item.address = {1, 'N', 998 | 7 << 12, QEL_NO_BIT, 16};
  hostkit::Value value;
  value.word = 0xFFFE;
  const hostkit::Record first = qelhost::ItemRecord(item, 0, value);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0].text, "N7:998");
  EXPECT_EQ(first[1].text, "01N007998");
  EXPECT_EQ(first[2].text, "word");
  EXPECT_EQ(first[3].text, "-2");
  const hostkit::Record next = qelhost::ItemRecord(item, 1, value);
  EXPECT_EQ(next[0].text, "N7:999");
  EXPECT_EQ(next[1].text, "01N007999");

  // A refused address shows no fields beyond the result.
  EXPECT_EQ(qelhost::AddressRecord(item, QEL_REFUSED).size(), 4u);
  // An accepted address adds a fifth field, at index 4, holding the typed name.
  const hostkit::Record accepted = qelhost::AddressRecord(item, QEL_OK);
  EXPECT_EQ(accepted[4].text, "N7:998");
}

}  // namespace
