// The kept content of new files that later entries were made from: handed
// out while expected, waited for while its entry may still offer it, never
// over the budget, and nothing waits forever for an entry that failed.
#include <gtest/gtest.h>

#include <thread>

#include "KeptResults.h"

using namespace ExpApply;

namespace {

TKeptContent contentOf(size_t size, uint8_t fill) {
  auto bytes = std::make_shared<CByteBuffer>();
  EXPECT_TRUE(bytes->allocate(size));
  for (size_t i = 0; i < size; ++i) bytes->data()[i] = fill;
  return bytes;
}

TEST(KeptResultsTest, WhatIsNotKeptIsReadFromItsFile) {
  struct SCase {
    const char* name;
    uint64_t budget;
    bool expected;  // expect() before the offer
    bool settleFirst;
    bool kept;
  } cases[] = {
      {"never expected", 100, false, false, false},
      {"over the budget", 10, true, false, false},
      {"its entry settled without it", 100, true, true, false},
      {"expected and within the budget", 100, true, false, true},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    CKeptResults kept(c.budget);
    if (c.expected) kept.expect(3);
    if (c.settleFirst) kept.settle(3);
    kept.offer(3, contentOf(20, 7));
    kept.settle(3);
    TKeptContent got = kept.take(3);
    EXPECT_EQ(got != nullptr, c.kept);
    EXPECT_EQ(kept.served().size(), c.kept ? 1u : 0u);
  }
}

TEST(KeptResultsTest, ContentGoesWithItsLastUseAndFreesTheBudget) {
  CKeptResults kept(30);
  kept.expect(1);
  kept.expect(1);
  kept.expect(2);
  kept.offer(1, contentOf(20, 1));
  kept.offer(2, contentOf(20, 2));  // 40 bytes would be over the budget
  kept.settle(2);
  EXPECT_EQ(kept.take(2), nullptr);
  ASSERT_NE(kept.take(1), nullptr);
  TKeptContent last = kept.take(1);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->data()[0], 1);
  EXPECT_EQ(kept.take(1), nullptr);  // not expected any more
  // the budget is free again
  kept.expect(4);
  kept.offer(4, contentOf(30, 4));
  EXPECT_NE(kept.take(4), nullptr);
  EXPECT_EQ(kept.served(), (std::vector<size_t>{1, 4}));
}

TEST(KeptResultsTest, TakeWaitsForTheOfferOrTheEntrysEnd) {
  for (bool offered : {true, false}) {
    SCOPED_TRACE(offered ? "offered" : "failed");
    CKeptResults kept(1 << 20);
    kept.expect(5);
    TKeptContent got;
    std::thread taker([&]() { got = kept.take(5); });
    // the taker may wait already or come after: either way it gets the outcome
    if (offered) kept.offer(5, contentOf(100, 9));
    kept.settle(5);
    taker.join();
    EXPECT_EQ(got != nullptr, offered);
  }
}

}  // namespace
