#pragma once

#include "qel/abi.h"

#if defined(_WIN32)
#define QEL_EXPORT __declspec(dllexport)
#else
#define QEL_EXPORT __attribute__((visibility("default")))
#endif

namespace qel {
// Bounds-checked dispatch: an operation code without an operation gives
// QEL_REFUSED and touches nothing.
int32_t Dispatch(QelRequest* request);
}  // namespace qel

extern "C" QEL_EXPORT int32_t QEL_CALL QelMain(QelRequest* request);
