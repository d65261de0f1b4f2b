// The status a controller puts in a reply (STS, and EXT STS after STS 0xF0),
// in words a field engineer can act on.
#pragma once

#include <cstdint>
#include <string>

namespace hostkit {

// True for STS 1 to 8: the link on the way failed, the controller never saw
// the command.
bool IsLocalStatus(uint8_t sts);

// "no such file or element (EXT STS 0x06)", "illegal command or format
// (STS 0x10)", ... `ext` is read only when sts is 0xF0.
std::string StatusText(uint8_t sts, uint8_t ext);
// The same words without the codes in brackets.
std::string StatusWords(uint8_t sts, uint8_t ext);

}  // namespace hostkit
