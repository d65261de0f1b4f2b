// The TOML parser, as every file of the gateway includes it.
#pragma once

// The parser's own checks assert on some malformed files (a newline or a
// control character where a key should start) that it goes on to report as
// syntax errors: in a debug or sanitizer build they would abort the gateway
// on a bad file. Off, as in a release build, so every build gives the error.
#ifndef TOML_ASSERT
#define TOML_ASSERT(expr) static_assert(true)
#endif
#include <toml++/toml.h>
