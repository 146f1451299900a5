/*
 * Unit tests for the _Util helpers: cancel pools and the pointer registry, the per-key instance
 * holder, the handle that frees once, the byte vector's buffers, sleeping and environment
 * variables. The helper types in the anonymous namespace count callbacks and constructions, so
 * each test can check how many times the code under test reached them. The key holder's map is
 * reached through a static call and outlives each test, so the test that uses it clears the map
 * and the construction count before it starts.
 */
#include "Util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "CancelObj.h"
#include "LogCapture.h"
#include "Logger.h"

using namespace _Util;

namespace {

class CountingCancel : public CCancelObj {
 public:
  // With no pool, the object is registered nowhere and only its own cancel() reaches it.
  explicit CountingCancel(Pool* pool = nullptr) : CCancelObj(pool) {}
  void OnCancel() override { ++cancels; }
  int cancels = 0;
};

struct Keyed {
  // Each construction bumps the shared count, which shows whether getInstance built a new object
  // or returned the stored one.
  explicit Keyed(int k) : key(k) { ++constructed; }
  int key;
  static int constructed;
};
int Keyed::constructed = 0;

using KeyedHolder = TKeyInstance<int, Keyed, 0>;

}  // namespace

// Two cancelAll calls must reach each registered object twice, not once.
TEST(CancelTest, PoolCancelsEveryRegisteredObjectEachTime) {
  CCancelObj::Pool pool;
  CountingCancel a(&pool), b(&pool), loose;
  pool.cancelAll();
  pool.cancelAll();
  EXPECT_EQ(a.cancels, 2);
  EXPECT_EQ(b.cancels, 2);
  EXPECT_TRUE(a.isCanceled());
  EXPECT_EQ(loose.cancels, 0) << "an object without a pool is never reached";
  EXPECT_FALSE(loose.isCanceled());
  loose.cancel();
  EXPECT_TRUE(loose.isCanceled());

  CountingCancel late(&pool);
  EXPECT_FALSE(late.isCanceled()) << "objects made after cancelAll start uncancelled";
}

// The same pointer pushed twice is visited once, and popping a pointer that was never pushed
// changes nothing; cancelAll on an empty pool must simply return.
TEST(CancelTest, RegistryIgnoresDuplicatesAndUnknownPops) {
  TInstancePool<int> pool;
  int x = 0, y = 0;
  pool.push(&x);
  pool.push(&x);
  pool.pop(&y);
  int visits = 0;
  pool.forEach([&visits](int*) { ++visits; });
  EXPECT_EQ(visits, 1);
  CCancelObj::Pool empty;
  empty.cancelAll();
}

// Destruction must take an object out of its pool, or forEach would visit a dead object.
TEST(CancelTest, DestroyedObjectsLeaveThePool) {
  CCancelObj::Pool pool;
  { CountingCancel gone(&pool); }
  int visits = 0;
  pool.forEach([&visits](CCancelObj*) { ++visits; });
  EXPECT_EQ(visits, 0);
}

TEST(HolderTest, KeyInstanceBuildsFromTheKeyOnce) {
  // Reset both the map and the count, since earlier tests may have filled them.
  KeyedHolder::_getMAP().clear();
  Keyed::constructed = 0;
  Keyed& first = KeyedHolder::getInstance(3);
  Keyed& again = KeyedHolder::getInstance(3);
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(first.key, 3);
  EXPECT_EQ(Keyed::constructed, 1);
  KeyedHolder::getInstance(4);
  EXPECT_EQ(&KeyedHolder::getInstance(3), &first) << "nodes never move";
  // After clearing, key 3 is built afresh from the key.
  KeyedHolder::_getMAP().clear();
  EXPECT_EQ(KeyedHolder::getInstance(3).key, 3);
}

// Two release calls plus destruction must run the deleter exactly once; a handle that is never
// released frees at destruction; a null deleter must not be called.
TEST(HolderTest, SmartHandleFreesOnce) {
  int frees = 0;
  {
    _TSmartPtrEX<int, -1> handle(5, [&frees](int) { ++frees; });
    handle.release();
    handle.release();
  }
  EXPECT_EQ(frees, 1);
  {
    _TSmartPtrEX<int, -1> handle(5, [&frees](int) { ++frees; });
  }
  EXPECT_EQ(frees, 2);
  { _TSmartPtrEX<int, -1> noDeleter(5, nullptr); }
}

TEST(HolderTest, DataVectorBuffers) {
  TDATA_VECTOR<unsigned char> bytes;
  unsigned char* p = bytes.buffer(4);
  EXPECT_EQ(bytes.size(), 4u);
  EXPECT_EQ(p[3], 0);
  // A zero-sized buffer is rejected with out_of_range rather than returning an empty pointer.
  EXPECT_THROW(bytes.buffer(0), std::out_of_range);
  // The typed form sizes the vector to the type, here 16 bytes.
  unsigned char(*uuid)[16] = bytes.buffer<unsigned char[16]>();
  EXPECT_EQ(bytes.size(), 16u);
  EXPECT_NE(uuid, nullptr);
}

TEST(ProcessServicesTest, SleepAndEnvironment) {
  const auto start = std::chrono::steady_clock::now();
  // Zero and negative delays return at once, well under 200 ms.
  _Util::sleep(0);
  _Util::sleep(-5);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  _Util::sleep(250);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));

  const char* fallback = "fallback";
  ::unsetenv("ZIB_TEST_UNSET_VARIABLE");
  // An unset variable yields the very fallback pointer passed in, not a copy.
  EXPECT_EQ(getEnvVar("ZIB_TEST_UNSET_VARIABLE", fallback), fallback);

  // Clear the capture so the last line logged comes from setEnvVar.
  ZibTest::LogCapture::instance().clear();
  EXPECT_TRUE(setEnvVar("ZIB_TEST_SECRET", "s3cr3t-key"));
  EXPECT_STREQ(getEnvVar("ZIB_TEST_SECRET"), "s3cr3t-key");
  const std::vector<std::string> logged = ZibTest::LogCapture::instance().lines();
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back(), "setEnvVar 0 ZIB_TEST_SECRET");
  // The log names the variable but never holds its value.
  EXPECT_EQ(logged.back().find("s3cr3t"), std::string::npos) << "values are never logged";
}
