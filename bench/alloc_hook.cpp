// Counts heap allocations while a window is open. malloc and its relatives
// are replaced for the whole program (operator new ends in malloc), and pass
// on to the C library's own allocator.
#include "alloc_hook.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);
}

namespace qelbench {
namespace {
std::atomic<bool> counting{false};
std::atomic<uint64_t> allocations{0};

inline void Note() {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

void StartCountingAllocations() {
  allocations = 0;
  counting = true;
}

uint64_t StopCountingAllocations() {
  counting = false;
  return allocations.load();
}

}  // namespace qelbench

extern "C" {

void* malloc(size_t size) noexcept {
  qelbench::Note();
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) noexcept {
  qelbench::Note();
  return __libc_calloc(count, size);
}

void* realloc(void* p, size_t size) noexcept {
  qelbench::Note();
  return __libc_realloc(p, size);
}

void* memalign(size_t alignment, size_t size) noexcept {
  qelbench::Note();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) noexcept {
  qelbench::Note();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  qelbench::Note();
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}

void free(void* p) noexcept { __libc_free(p); }

}  // extern "C"
