/*
 * Replaces the global operator new and delete with versions over malloc and free that can count
 * allocations and fail chosen ones. The array and nothrow forms of new defined here end in the
 * plain form, the one place that reads the shared state. AllocationScope resets and arms that
 * state, and AllocationPause disarms it for a while.
 */
#include "support/allocation_control.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Atomic, so that allocations on any thread are counted and can be made to
// fail.
struct AllocationState {
  std::atomic<bool> armed{false};
  std::atomic<long> count{0};
  std::atomic<long> fail_at{-1};
  std::atomic<bool> keep_failing{false};
  std::atomic<bool> injected{false};
};

// Constant-initialized, so allocations made while other globals are being constructed already find
// it disarmed.
AllocationState state;

}  // namespace

void* operator new(std::size_t size) {
  if (state.armed.load(std::memory_order_relaxed)) {
    // fetch_add returns the count before this call, so n is a zero-based index: with fail_at 2,
    // two calls succeed and the third throws.
    const long n = state.count.fetch_add(1, std::memory_order_relaxed);
    const long first = state.fail_at.load(std::memory_order_relaxed);
    if (first >= 0 && (n == first || (state.keep_failing && n > first))) {
      state.injected = true;
      throw std::bad_alloc();
    }
  }
  // malloc(0) may return null, which would be mistaken here for running out of memory.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return ::operator new(size, std::nothrow);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }

namespace vorel::metrics::testing {

AllocationScope::AllocationScope(long fail_at, bool keep_failing) {
  // Disarmed while the fields are reset and armed last, so that the settings are in place before
  // calls are counted.
  state.armed = false;
  state.count = 0;
  state.fail_at = fail_at;
  state.keep_failing = keep_failing;
  state.injected = false;
  state.armed = true;
}

AllocationScope::~AllocationScope() { state.armed = false; }

long AllocationScope::count() const { return state.count; }

bool AllocationScope::injected() const { return state.injected; }

// Remembers the earlier setting, so a pause within a pause, or outside a scope, does not arm
// counting when it ends.
AllocationPause::AllocationPause() : was_armed_(state.armed) {
  state.armed = false;
}

AllocationPause::~AllocationPause() { state.armed = was_armed_; }

}  // namespace vorel::metrics::testing
