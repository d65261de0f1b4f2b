/*
 * Answers a typed logical request. DecodeTypedCommand splits bytes 6 onward into fields, then
 * AnswerRequest checks them against the table's file, reads or writes its bytes, and builds the
 * reply from the request header. Failures become a status byte, plus an extended byte for table
 * errors.
 */
#include "df1sim/answer.h"

namespace df1sim {

namespace {

// One address field: a byte, or 0xFF and two bytes low first.
bool Field(const uint8_t* m, size_t n, size_t* pos, int* value) {
  if (*pos >= n) return false;
  if (m[*pos] != 0xFF) {
    *value = m[(*pos)++];
    return true;
  }
  // Escape form is 0xFF followed by a low and a high byte, e.g. FF 2C 01 gives 300.
  if (*pos + 3 > n) return false;
  *value = m[*pos + 1] | (m[*pos + 2] << 8);
  *pos += 3;
  return true;
}

}  // namespace

bool DecodeTypedCommand(const uint8_t* m, size_t n, TypedCommand* out) {
  // Bytes 0 to 5 are the header, bytes 6 and 7 are FNC and byte size, and the address follows.
  if (n < 8) return false;
  TypedCommand c;
  c.fnc = m[6];
  c.size = m[7];
  size_t pos = 8;
  if (!Field(m, n, &pos, &c.file)) return false;
  if (pos >= n) return false;
  c.typeCode = m[pos++];
  if (!Field(m, n, &pos, &c.element)) return false;
  // Any bytes after the element begin the sub-element; a read must end right after it.
  if (pos < n) {
    if (!Field(m, n, &pos, &c.sub)) return false;
    c.subPresent = true;
  }
  switch (c.fnc) {
    case kFncRead:
      if (pos != n) return false;
      break;
    case kFncWrite:
      if (!c.subPresent || n - pos != c.size) return false;
      c.data.assign(m + pos, m + n);
      break;
    case kFncMaskedWrite:
      if (!c.subPresent || n - pos != 2u + c.size) return false;
      c.mask = static_cast<uint16_t>(m[pos] | (m[pos + 1] << 8));
      c.data.assign(m + pos + 2, m + n);
      break;
    default:
      return false;
  }
  *out = std::move(c);
  return true;
}

Answer AnswerRequest(const uint8_t* m, size_t n, DataTable& table) {
  Answer a;
  if (n < 6) return a;
  // Swaps destination and source, sets bit 0x40 of CMD, leaves STS at 0 for now and copies the
  // request's two TNS bytes.
  a.reply = {m[1], m[0], static_cast<uint8_t>(m[2] | 0x40), 0, m[4], m[5]};
  auto fail = [&a](uint8_t status, uint8_t ext) {
    a.status = status;
    a.reply[3] = status;
    if (status == kStsExtended) {
      a.extStatus = ext;
      a.reply.push_back(ext);
    }
    return a;
  };

  TypedCommand c;
  if (m[2] != kCmdTypedLogical || !DecodeTypedCommand(m, n, &c)) return fail(kStsIllegalCommand, 0);

  File* f = table.Find(c.file);
  if (f == nullptr) return fail(kStsExtended, kExtOutsideTable);
  if (static_cast<uint8_t>(f->type) != c.typeCode) return fail(kStsExtended, kExtTypeMismatch);
  const size_t elementBytes = ElementBytes(f->type);
  // Sub-elements are 2-byte words, e.g. element 3 of 6-byte elements with sub 2 starts at 3*6+4 =
  // 22.
  const size_t subOffset = static_cast<size_t>(c.sub) * 2;
  if (c.element >= f->elements || subOffset >= elementBytes) return fail(kStsExtended, kExtOutsideTable);
  const size_t start = static_cast<size_t>(c.element) * elementBytes + subOffset;
  // The range may run into the following elements but not past the end of the file.
  if (c.size > f->bytes.size() - start) return fail(kStsExtended, kExtOutsideTable);

  switch (c.fnc) {
    case kFncRead:
      a.reply.insert(a.reply.end(), f->bytes.begin() + static_cast<long>(start),
                     f->bytes.begin() + static_cast<long>(start + c.size));
      break;
    case kFncWrite:
      std::copy(c.data.begin(), c.data.end(), f->bytes.begin() + static_cast<long>(start));
      a.wrote = true;
      break;
    case kFncMaskedWrite:
      for (size_t i = 0; i < c.data.size(); ++i) {
        // Even offsets take the low mask byte and odd offsets the high one, as in a little-endian
        // word.
        const uint8_t mask = static_cast<uint8_t>(i % 2 == 0 ? c.mask & 0xFF : c.mask >> 8);
        uint8_t& b = f->bytes[start + i];
        b = static_cast<uint8_t>((b & ~mask) | (c.data[i] & mask));
      }
      a.wrote = true;
      break;
  }
  return a;
}

}  // namespace df1sim
