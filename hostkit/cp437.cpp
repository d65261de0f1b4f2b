/*
 * Turns code page 437 text into UTF-8. A byte below 0x80 is copied as it is, and each higher byte
 * is replaced by the string in kUpperHalf at the byte minus 0x80.
 */
#include "hostkit/cp437.h"

namespace hostkit {
namespace {

// Code page 437, bytes 0x80 to 0xFF.
constexpr const char* kUpperHalf[128] = {
    "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å",       // 0x80
    "É", "æ", "Æ", "ô", "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ",       // 0x90
    "á", "í", "ó", "ú", "ñ", "Ñ", "ª", "º", "¿", "⌐", "¬", "½", "¼", "¡", "«", "»",       // 0xA0
    "░", "▒", "▓", "│", "┤", "╡", "╢", "╖", "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐",       // 0xB0
    "└", "┴", "┬", "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦", "╠", "═", "╬", "╧",       // 0xC0
    "╨", "╤", "╥", "╙", "╘", "╒", "╓", "╫", "╪", "┘", "┌", "█", "▄", "▌", "▐", "▀",       // 0xD0
    "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ", "Θ", "Ω", "δ", "∞", "φ", "ε", "∩",       // 0xE0
    "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ", "²", "■", "\u00A0",  // 0xF0
};

}  // namespace

std::string Cp437ToUtf8(std::string_view text) {
  std::string out;
  // Reserving three bytes per input byte covers the case where every byte maps to a three-byte
  // UTF-8 character, so the loop does not need to reallocate.
  out.reserve(text.size() * 3);
  for (char c : text) {
    // The cast matters where char is signed: without it, byte 0xC7 would be negative, would pass
    // the `< 0x80` test and would never be looked up.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80)
      out += c;
    else
      out += kUpperHalf[byte - 0x80];
  }
  return out;
}

}  // namespace hostkit
