// The binary interface, checked field by field: sizes alone would miss two
// swapped fields of one width.
#include <cstddef>

#include "qel/abi.h"

// Each failing assertion names its record and field, so the message shows which offset moved.
#define QEL_AT(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "." #field)

#if defined(__i386__) || defined(_M_IX86)
// On 32-bit x86, pointers take 4 bytes, and every offset below follows from that.
static_assert(sizeof(void*) == 4);
static_assert(sizeof(QelRequest) == 20);
QEL_AT(QelRequest, conn, 0);
QEL_AT(QelRequest, opcode, 4);
QEL_AT(QelRequest, arg, 8);
QEL_AT(QelRequest, reserved, 12);
QEL_AT(QelRequest, params, 16);

// 684 is checksumMode's 678 plus its 4 bytes plus 2 bytes of padding; stations spans 640 bytes,
// from 12 to 652.
static_assert(sizeof(ConnState) == 684);
QEL_AT(ConnState, replyTimeout, 0);
QEL_AT(ConnState, port, 4);
QEL_AT(ConnState, enabled, 8);
QEL_AT(ConnState, stations, 12);
QEL_AT(ConnState, localStation, 652);
QEL_AT(ConnState, transaction, 654);
QEL_AT(ConnState, link, 656);
QEL_AT(ConnState, checksumMode, 678);

// ParseRequest's address begins at 16, after four 4-byte fields.
static_assert(sizeof(ParseRequest) == 36);
QEL_AT(ParseRequest, addressText, 0);
QEL_AT(ParseRequest, reserved, 4);
QEL_AT(ParseRequest, dataType, 8);
QEL_AT(ParseRequest, count, 12);
QEL_AT(ParseRequest, address, 16);

// ItemAddress's 20 bytes take ItemRequest from 8 to 28.
static_assert(sizeof(ItemRequest) == 44);
QEL_AT(ItemRequest, reserved0, 0);
QEL_AT(ItemRequest, reserved1, 4);
QEL_AT(ItemRequest, address, 8);
QEL_AT(ItemRequest, dataType, 28);
QEL_AT(ItemRequest, count, 32);
QEL_AT(ItemRequest, reserved2, 36);
QEL_AT(ItemRequest, values, 40);

// From baudRate on, DriverInfo has four 2-byte fields, 20 to 28.
static_assert(sizeof(DriverInfo) == 32);
QEL_AT(DriverInfo, infoCode, 0);
QEL_AT(DriverInfo, name, 4);
QEL_AT(DriverInfo, banner, 8);
QEL_AT(DriverInfo, stateSize, 12);
QEL_AT(DriverInfo, infoCount, 16);
QEL_AT(DriverInfo, baudRate, 20);
QEL_AT(DriverInfo, dataBits, 22);
QEL_AT(DriverInfo, stopBits, 24);
QEL_AT(DriverInfo, parity, 26);
QEL_AT(DriverInfo, infoFlags, 28);

static_assert(sizeof(BrowseRequest) == 8);
QEL_AT(BrowseRequest, addressBuffer, 0);
QEL_AT(BrowseRequest, parentWindow, 4);
#elif defined(__x86_64__) || defined(_M_X64)
// Only fields that lie after a pointer are checked here, since 8-byte pointers move them.
static_assert(sizeof(QelRequest) == 32);
QEL_AT(QelRequest, params, 24);
// Each ConnState offset from enabled on is 8 more than on 32-bit x86; the size grows by 12, to
// 696, because 690 bytes round up to a multiple of 8.
static_assert(sizeof(ConnState) == 696);
QEL_AT(ConnState, port, 8);
QEL_AT(ConnState, enabled, 16);
QEL_AT(ConnState, stations, 20);
QEL_AT(ConnState, localStation, 660);
QEL_AT(ConnState, transaction, 662);
QEL_AT(ConnState, link, 664);
QEL_AT(ConnState, checksumMode, 686);
static_assert(sizeof(ParseRequest) == 40);
QEL_AT(ParseRequest, address, 20);
static_assert(sizeof(ItemRequest) == 48);
QEL_AT(ItemRequest, values, 40);
static_assert(sizeof(DriverInfo) == 48);
QEL_AT(DriverInfo, infoFlags, 40);
static_assert(sizeof(BrowseRequest) == 16);
#endif

// Records whose layout has no pointer: the same on every target.
static_assert(sizeof(LinkSettings) == 22);
// A 12-byte name, then five 2-byte fields: 12 + 5 × 2 = 22, with no padding.
QEL_AT(LinkSettings, portName, 0);
QEL_AT(LinkSettings, baudRate, 12);
QEL_AT(LinkSettings, dataBits, 14);
QEL_AT(LinkSettings, stopBits, 16);
QEL_AT(LinkSettings, parity, 18);
QEL_AT(LinkSettings, controlFlags, 20);

// Five fields 4 bytes apart make 20 bytes.
static_assert(sizeof(ItemAddress) == 20);
QEL_AT(ItemAddress, station, 0);
QEL_AT(ItemAddress, fileType, 4);
QEL_AT(ItemAddress, location, 8);
QEL_AT(ItemAddress, bit, 12);
QEL_AT(ItemAddress, elementWidth, 16);

// Three 4-byte fields after the 12-byte name, then four 2-byte fields, end at 28.
static_assert(sizeof(OpenRequest) == 28);
QEL_AT(OpenRequest, portName, 0);
QEL_AT(OpenRequest, enable, 12);
QEL_AT(OpenRequest, replyTimeout, 16);
QEL_AT(OpenRequest, baudRate, 20);
QEL_AT(OpenRequest, dataBits, 22);
QEL_AT(OpenRequest, stopBits, 24);
QEL_AT(OpenRequest, parity, 26);

// baudRate begins at 16 here, 4 bytes later than in LinkSettings.
static_assert(sizeof(ChangeRequest) == 24);
QEL_AT(ChangeRequest, portName, 0);
QEL_AT(ChangeRequest, baudRate, 16);
QEL_AT(ChangeRequest, dataBits, 18);
QEL_AT(ChangeRequest, stopBits, 20);
QEL_AT(ChangeRequest, parity, 22);
