/*
 * Turns the status bytes of a DF1 reply into words. STS 0 means success. STS 0xF0 sends the reader
 * to the extended status byte. Any other STS is split into a local code (low four bits) and a
 * remote code (high four bits). StatusText adds the codes in brackets to the words that
 * StatusWords builds.
 */
#include "hostkit/df1_status.h"

#include <cstdio>

namespace hostkit {
namespace {

// Formats the bracketed code, for example " (STS 0x10)"; name and value are joined by a space and
// the value is two hex digits.
std::string Code(const char* name, unsigned value) {
  char buf[48];
  std::snprintf(buf, sizeof buf, " (%s 0x%02X)", name, value);
  return buf;
}

// The low four bits: errors of the link on the way to the controller.
const char* LocalText(uint8_t code) {
  // Only codes 1 to 8 have text; 0x9 to 0xF fall to the default, and 0 is never passed here while
  // a remote code is absent.
  switch (code) {
    case 0x1:
      return "the destination station ran out of buffer space";
    case 0x2:
      return "delivery could not be guaranteed: the link layer gave up";
    case 0x3:
      return "a duplicate token holder was detected on the network";
    case 0x4:
      return "the local port is disconnected";
    case 0x5:
      return "the application layer timed out waiting for a response";
    case 0x6:
      return "a duplicate station was detected on the network";
    case 0x7:
      return "the destination station is offline";
    case 0x8:
      return "a hardware fault in the link";
    default:
      return "an unknown local error";
  }
}

// The high four bits: the controller received the command and refused it.
const char* RemoteText(uint8_t code) {
  // 0xA and 0xC share one text; 0xD to 0xF fall to the default.
  switch (code) {
    case 0x1:
      return "illegal command or format";
    case 0x2:
      return "the controller has a problem and will not communicate";
    case 0x3:
      return "the remote station's host is missing, disconnected or shut down";
    case 0x4:
      return "the controller could not complete the command because of a hardware fault";
    case 0x5:
      return "addressing problem or memory protection";
    case 0x6:
      return "function not allowed by the controller's command protection";
    case 0x7:
      return "the controller is in program mode";
    case 0x8:
      return "compatibility-mode file missing or communication zone problem";
    case 0x9:
      return "the remote station cannot buffer the command";
    case 0xA:
    case 0xC:
      return "the remote station is waiting: buffer full, try again";
    case 0xB:
      return "the remote station has a problem because of a download";
    default:
      return "an unknown remote error";
  }
}

const char* ExtText(uint8_t ext) {
  // 0x1C, 0x1D and every value above 0x1F fall to the default text.
  switch (ext) {
    case 0x01:
      return "a field of the command has an illegal value";
    case 0x02:
      return "fewer levels in the address than the minimum";
    case 0x03:
      return "more levels in the address than the controller supports";
    case 0x04:
      return "symbol not found";
    case 0x05:
      return "symbol of improper format";
    case 0x06:
      return "no such file or element: the address points to nothing usable";
    case 0x07:
      return "the file is of the wrong type or size";
    case 0x08:
      return "the request cannot be completed: the situation changed since it started";
    case 0x09:
      return "data or file too large";
    case 0x0A:
      return "the transaction size plus the element address is too large";
    case 0x0B:
      return "access denied: improper privilege";
    case 0x0C:
      return "the condition cannot be generated: resource not available";
    case 0x0D:
      return "the condition already exists: resource already available";
    case 0x0E:
      return "the command cannot be executed";
    case 0x0F:
      return "histogram overflow";
    case 0x10:
      return "no access";
    case 0x11:
      return "illegal data type";
    case 0x12:
      return "invalid parameter or invalid data";
    case 0x13:
      return "the address refers to a deleted area";
    case 0x14:
      return "the command failed for an unknown reason";
    case 0x15:
      return "data conversion error";
    case 0x16:
      return "the scanner cannot communicate with a rack adapter";
    case 0x17:
      return "type mismatch";
    case 0x18:
      return "a module's response was not valid";
    case 0x19:
      return "duplicated label";
    case 0x1A:
      return "the file is open: another station owns it";
    case 0x1B:
      return "another station is the program owner";
    case 0x1E:
      return "data table element protection violation";
    case 0x1F:
      return "a temporary internal problem";
    default:
      return "an unknown extended status";
  }
}

}  // namespace

// Only the low nibble is set, with a value of 1 to 8, and the high nibble is zero, so none of
// these codes reaches RemoteText.
bool IsLocalStatus(uint8_t sts) { return sts >= 1 && sts <= 8; }

std::string StatusWords(uint8_t sts, uint8_t ext) {
  // The order of the checks matters: 0xF0 is tested before the nibble split, so its high nibble
  // 0xF never reaches RemoteText.
  if (sts == 0) return "success";
  if (sts == 0xF0) return ExtText(ext);
  // Example: sts 0x12 gives remote 1 and local 2, which reads "illegal command or format, and
  // delivery could not be guaranteed: the link layer gave up".
  const uint8_t local = sts & 0x0F, remote = sts >> 4;
  // With only a local code, such as sts 0x07, the text is the local text alone: "the destination
  // station is offline".
  if (remote == 0) return LocalText(local);
  std::string text = RemoteText(remote);
  if (local != 0) text += ", and " + std::string(LocalText(local));
  return text;
}

std::string StatusText(uint8_t sts, uint8_t ext) {
  // Example: sts 0xF0 with ext 0x06 gives "no such file or element: the address points to nothing
  // usable (STS 0xF0, EXT STS 0x06)"; any other sts shows only its own code.
  return StatusWords(sts, ext) + (sts == 0xF0 ? Code("STS 0xF0, EXT STS", ext) : Code("STS", sts));
}

}  // namespace hostkit
