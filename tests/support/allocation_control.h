// Counting and failing allocations in a test executable that links
// allocation_control.cc, which replaces the global operator new.

#ifndef VOREL_METRICS_TESTS_SUPPORT_ALLOCATION_CONTROL_H_
#define VOREL_METRICS_TESTS_SUPPORT_ALLOCATION_CONTROL_H_

namespace vorel::metrics::testing {

// While alive, counts the calls of operator new on every thread and, if
// fail_at >= 0, makes call number fail_at (counted from 0) throw
// std::bad_alloc, and with keep_failing every call after it too. Scopes do
// not nest.
class AllocationScope {
 public:
  AllocationScope() : AllocationScope(-1, false) {}
  AllocationScope(long fail_at, bool keep_failing);
  ~AllocationScope();
  AllocationScope(const AllocationScope&) = delete;
  AllocationScope& operator=(const AllocationScope&) = delete;

  // Calls of operator new so far, failed ones included.
  long count() const;
  // Whether any call was made to fail.
  bool injected() const;
};

// While alive, calls of operator new are neither counted nor made to fail:
// for the bookkeeping and checks a test does inside an AllocationScope.
class AllocationPause {
 public:
  AllocationPause();
  ~AllocationPause();
  AllocationPause(const AllocationPause&) = delete;
  AllocationPause& operator=(const AllocationPause&) = delete;

 private:
  bool was_armed_;
};

}  // namespace vorel::metrics::testing

#endif  // VOREL_METRICS_TESTS_SUPPORT_ALLOCATION_CONTROL_H_
