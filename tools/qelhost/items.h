// Items as qelhost handles them: an address as typed, its driver text, data
// type and parsed form; reading and writing one value; the records shown.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commands.h"
#include "hostkit/driver.h"
#include "hostkit/friendly_address.h"
#include "hostkit/output.h"
#include "hostkit/values.h"

namespace qelhost {

struct Item {
  std::string input;
  hostkit::AddressText text;
  int32_t dataType = hostkit::kTypeWord;
  ItemAddress address{};
};

hostkit::ValueKind KindOf(const Item& item);

// Translates `input` for --station and applies --type; prints why when it
// cannot. The address is not parsed yet.
int TranslateItem(const Options& options, const std::string& input, Item& item);

// Translates and parses one address; prints why when it cannot.
int PrepareItem(const Options& options, const hostkit::Driver& driver, const std::string& input, Item& item);

// Checks a block of `count` elements at the item; prints why the driver
// refuses it (`what`: "read" or "write").
int CheckBlockFor(const hostkit::Driver& driver, const Item& item, int count, const char* what);

// One value at `address` (the item's or an element further on).
int32_t ReadOne(hostkit::Connection& conn, const Item& item, const ItemAddress& address,
                hostkit::Value& value);
int32_t WriteOne(hostkit::Connection& conn, const Item& item, const hostkit::Value& value);
// Words or floats as one block from the item on (operation 10).
int32_t WriteBlock(hostkit::Connection& conn, const Item& item, const std::vector<hostkit::Value>& values);

// The row of a value read or written, `offset` elements after the item.
hostkit::Record ItemRecord(const Item& item, int offset, const hostkit::Value& value);

// What the driver made of an address: its fields when `result` accepts it.
hostkit::Record AddressRecord(const Item& item, int32_t result);

// Whether reading the item without --count's sub-element means all three
// words of a timer, counter or control element (T4:1, not T4:1.ACC).
bool WholeThreeWordElement(const Item& item);

// The driver's largest block of the item's kind starting at the item, found
// by asking operation 4; 0 when it takes no block there.
int LargestBlock(const hostkit::Driver& driver, const Item& item, int upTo = 1000);

struct Session;
// The rows of reading `count` elements from the item (for a whole timer,
// counter or control element its three words each); the driver's result.
int32_t ReadAddress(Session& session, const Item& item, int count, hostkit::WordFormat format,
                    std::vector<hostkit::Record>& records);

// "-inf", "-nan" and the like marked so that the option parser takes them as
// values, not short options; UnmarkValue gives them back as typed.
std::string MarkNegativeWord(const std::string& arg);
std::string UnmarkValue(const std::string& value);

}  // namespace qelhost
