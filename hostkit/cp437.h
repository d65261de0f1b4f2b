// The driver's banner is in the OEM code page 437; terminals want UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace hostkit {

// Every byte from 0x80 up becomes its UTF-8 character; ASCII stays as is.
std::string Cp437ToUtf8(std::string_view text);

}  // namespace hostkit
