#include "fold/writer_preferring_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace metrics_tee {
namespace {

// Waits, without a time limit of its own (ctest's bounds the test), until
// `done` holds.
template <class Done>
void wait_for(Done&& done) {
  while (!done()) std::this_thread::yield();
}

// A reader inside, a writer waiting: a reader that comes next must wait for
// the writer, or readers that keep overlapping would keep the writer out.
TEST(WriterPreferringGate, AWaitingWriterGoesBeforeLaterReaders) {
  WriterPreferringGate gate;
  std::atomic<int> order{0};
  std::atomic<int> writer_at{-1};
  std::atomic<int> late_reader_at{-1};

  gate.begin_read();
  std::thread writer([&] {
    gate.begin_write();
    writer_at = order++;
    gate.end_write();
  });
  wait_for([&] { return gate.writer_waiting(); });
  std::thread late_reader([&] {
    gate.begin_read();
    late_reader_at = order++;
    gate.end_read();
  });
  // Give the late reader every chance to get in, wrongly, before the
  // first one leaves.
  for (int i = 0; i < 1000 && late_reader_at < 0; ++i) {
    std::this_thread::yield();
  }
  EXPECT_EQ(late_reader_at.load(), -1) << "a reader passed a waiting writer";
  gate.end_read();
  writer.join();
  late_reader.join();
  EXPECT_EQ(writer_at.load(), 0);
  EXPECT_EQ(late_reader_at.load(), 1);
}

// Readers in a tight loop, always overlapping, cannot hold the writer out.
TEST(WriterPreferringGate, ReadersInATightLoopLetTheWriterIn) {
  WriterPreferringGate gate;
  std::atomic<bool> stop{false};
  std::atomic<int> inside{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        gate.begin_read();
        ++inside;
        std::this_thread::yield();
        --inside;
        gate.end_read();
      }
    });
  }
  for (int write = 0; write < 100; ++write) {
    gate.begin_write();
    EXPECT_EQ(inside.load(), 0);
    gate.end_write();
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
}

}  // namespace
}  // namespace metrics_tee
