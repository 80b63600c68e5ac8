#include "support/allocation_control.h"

#include <cstdlib>
#include <new>

namespace {

struct AllocationState {
  bool armed = false;
  long count = 0;
  long fail_at = -1;
  bool keep_failing = false;
  bool injected = false;
};

AllocationState state;

}  // namespace

void* operator new(std::size_t size) {
  if (state.armed) {
    const long n = state.count++;
    if (state.fail_at >= 0 &&
        (n == state.fail_at || (state.keep_failing && n > state.fail_at))) {
      state.injected = true;
      throw std::bad_alloc();
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }

namespace vorel::metrics::testing {

AllocationScope::AllocationScope(long fail_at, bool keep_failing) {
  state = {true, 0, fail_at, keep_failing, false};
}

AllocationScope::~AllocationScope() { state.armed = false; }

long AllocationScope::count() const { return state.count; }

bool AllocationScope::injected() const { return state.injected; }

AllocationPause::AllocationPause() : was_armed_(state.armed) {
  state.armed = false;
}

AllocationPause::~AllocationPause() { state.armed = was_armed_; }

}  // namespace vorel::metrics::testing
