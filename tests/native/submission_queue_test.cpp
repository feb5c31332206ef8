// The decision a flush makes before io_uring_enter: whether to make the call and with
// which enter flags, from the setup flags, the kernel's features and the SQ flags word.
// Kernel values are written out: setup IOPOLL 1 and SQPOLL 2; feature NODROP 2; SQ flags
// NEED_WAKEUP 1 and CQ_OVERFLOW 2; enter GETEVENTS 1 and SQ_WAKEUP 2.
#include "kernel/submission/submission_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace uring {
namespace {

constexpr std::uint32_t iopoll = 1, sqpoll = 2;
constexpr std::uint32_t nodrop = 2;
constexpr std::uint32_t need_wakeup = 1, cq_overflow = 2;
constexpr unsigned getevents = 1, sq_wakeup = 2;

struct FlushCase {
  const char* name;
  std::uint32_t setup_flags;
  std::uint32_t features;
  std::uint32_t sq_flags;      // the word as first read
  std::uint32_t reread_flags;  // the word as read again after the fence
  bool make_call;
  unsigned enter_flags;  // only meaningful when the call is made
};

void PrintTo(const FlushCase& c, std::ostream* out) { *out << c.name; }

constexpr FlushCase flush_cases[] = {
    // The module's own rings: no setup flags, so the call is always made.
    {"PlainRing", 0, nodrop, 0, 0, true, 0},
    {"PlainRingWithoutNodrop", 0, 0, 0, 0, true, 0},
    {"PlainRingIgnoresWakeupFlag", 0, nodrop, need_wakeup, need_wakeup, true, 0},
    {"PlainRingOverflowGetsEvents", 0, nodrop, cq_overflow, cq_overflow, true, getevents},
    {"PlainRingOverflowWithoutNodrop", 0, 0, cq_overflow, cq_overflow, true, getevents},
    {"IopollAlwaysGetsEvents", iopoll, nodrop, 0, 0, true, getevents},
    {"IopollOverflow", iopoll, nodrop, cq_overflow, cq_overflow, true, getevents},
    // A polling thread that is awake takes the entries by itself...
    {"SqpollAwake", sqpoll, nodrop, 0, 0, false, 0},
    {"SqpollAwakeOverflowWithoutNodrop", sqpoll, 0, cq_overflow, cq_overflow, false, 0},
    {"SqpollIopollAwake", sqpoll | iopoll, nodrop, 0, 0, false, 0},
    // ... unless overflowed completions must be flushed into the ring.
    {"SqpollAwakeOverflowWithNodrop", sqpoll, nodrop, cq_overflow, cq_overflow, true,
     getevents},
    // A sleeping thread is woken; the word read after the fence is the one that counts.
    {"SqpollAsleep", sqpoll, nodrop, 0, need_wakeup, true, sq_wakeup},
    {"SqpollFellAsleepBeforeFence", sqpoll, 0, 0, need_wakeup, true, sq_wakeup},
    {"SqpollWokeBeforeFence", sqpoll, nodrop, need_wakeup, 0, false, 0},
    {"SqpollAsleepOverflow", sqpoll, nodrop, cq_overflow, cq_overflow | need_wakeup, true,
     getevents | sq_wakeup},
    {"SqpollIopollAsleep", sqpoll | iopoll, nodrop, 0, need_wakeup, true,
     getevents | sq_wakeup},
};

class DecideFlush : public testing::TestWithParam<FlushCase> {};

TEST_P(DecideFlush, ChoosesCallAndEnterFlags) {
  const FlushCase& c = GetParam();
  int rereads = 0;
  const EnterDecision decision = decide_flush(c.setup_flags, c.features, c.sq_flags, [&] {
    ++rereads;
    return c.reread_flags;
  });
  EXPECT_EQ(decision.make_call, c.make_call);
  if (c.make_call) {
    EXPECT_EQ(decision.flags, c.enter_flags);
  }
  // Only a ring with a polling thread needs the fenced second read.
  EXPECT_EQ(rereads, (c.setup_flags & sqpoll) ? 1 : 0);
}

std::string case_name(const testing::TestParamInfo<FlushCase>& case_info) {
  return case_info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, DecideFlush, testing::ValuesIn(flush_cases), case_name);

}  // namespace
}  // namespace uring
