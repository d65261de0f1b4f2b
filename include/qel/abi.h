/*
 * The binary interface between a host application and the ZIRIZOD3 driver.
 *
 * A host loads the driver, looks up its one export QelMain and calls it with a
 * QelRequest for every operation. Records keep their field order and the
 * natural alignment of the target; no packing is used.
 *
 * Thread safety
 * -------------
 * The driver keeps no module-wide mutable state on the exchange path: request,
 * reply and scratch buffers live on each call's stack. Calls on different
 * connections (different ConnState records) may therefore run at the same time
 * from different threads. Calls on one connection must stay one at a time; the
 * driver takes no locks. The browse operation (16) admits one dialog per
 * process; a second one while it is open returns QEL_NO_ADDRESS. The host
 * library's functions are looked up once, on first use, safely.
 */
#ifndef QEL_ABI_H
#define QEL_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define QEL_CALL __cdecl
#else
#define QEL_CALL
#endif

/* Operation codes. */
enum {
  QEL_OP_OPEN = 1,
  QEL_OP_FLUSH = 2,
  QEL_OP_PARSE = 3,
  QEL_OP_CHECK_BLOCK = 4,
  QEL_OP_READ_VALUE = 5,
  QEL_OP_READ_BLOCK = 6,
  QEL_OP_WRITE_VALUE = 7,
  QEL_OP_WRITE_BLOCK = 10,
  QEL_OP_CLOSE = 11,
  QEL_OP_CLOSE2 = 12,
  QEL_OP_REOPEN = 13,
  QEL_OP_DESCRIBE = 14,
  QEL_OP_CHANGE_PARAMS = 15,
  QEL_OP_BROWSE = 16
};

/* Result codes. */
enum { QEL_OK = 0, QEL_REFUSED = 1, QEL_COMM_FAILURE = 2, QEL_NO_ADDRESS = 53 };

/* Data type codes that the address checks know. */
enum { QEL_TYPE_FLOAT = 3, QEL_TYPE_BIT = 6, QEL_TYPE_STRING = 7 };

/* ItemAddress.bit when the item names no bit. */
#define QEL_NO_BIT 255

typedef struct {
  char portName[12]; /* NUL-terminated, at most 11 characters */
  uint16_t baudRate;
  uint16_t dataBits;
  uint16_t stopBits;     /* 0 one, 1 one and a half, 2 two */
  uint16_t parity;       /* 0 none, 1 odd, 2 even, 3 mark, 4 space */
  uint16_t controlFlags; /* DTR/RTS selection; 8 selects neither */
} LinkSettings;

typedef struct {
  int32_t replyTimeout; /* units of 10 ms */
  void* port;           /* open port, or null */
  int32_t enabled;
  uint8_t stations[640];
  uint16_t localStation;
  uint16_t transaction;
  LinkSettings link;
  char checksumMode[4]; /* "BCC" or "CRC" */
} ConnState;

typedef struct {
  ConnState* conn;
  int32_t opcode;
  int32_t arg; /* operation 1: the connection number */
  int32_t reserved;
  void* params;
} QelRequest;

typedef struct {
  char portName[12];
  int32_t enable;
  int32_t replyTimeout;
  uint16_t baudRate;
  uint16_t dataBits;
  uint16_t stopBits;
  uint16_t parity;
} OpenRequest;

typedef struct {
  char portName[16];
  uint16_t baudRate; /* 0: keep the stored line parameters */
  uint16_t dataBits;
  uint16_t stopBits;
  uint16_t parity;
} ChangeRequest;

typedef struct {
  int32_t station;
  int32_t fileType;  /* the letter's character code */
  uint32_t location; /* element | file << 12 | sub-element << 24 */
  int32_t bit;       /* 0..15, or QEL_NO_BIT */
  int32_t elementWidth;
} ItemAddress;

typedef struct {
  const char* addressText;
  int32_t reserved;
  int32_t dataType;
  int32_t count;
  ItemAddress address;
} ParseRequest;

typedef struct {
  uint32_t reserved0;
  uint32_t reserved1;
  ItemAddress address;
  int32_t dataType;
  int32_t count;
  uint32_t reserved2;
  void* values;
} ItemRequest;

typedef struct {
  int32_t infoCode;
  const char* name;
  const char* banner;
  int32_t stateSize;
  int32_t infoCount;
  uint16_t baudRate;
  uint16_t dataBits;
  uint16_t stopBits;
  uint16_t parity;
  uint32_t infoFlags;
} DriverInfo;

typedef struct {
  char* addressBuffer; /* at least 15 bytes */
  void* parentWindow;
} BrowseRequest;

typedef int32_t(QEL_CALL* QelMainFn)(QelRequest* request);

#ifdef __cplusplus
}
#endif

#endif
