/*
 * Tests thread creation, the counted mutex with its scoped lock holder, and the millisecond tick
 * clock. Worker threads share one Shared record and update its counter under
 * CreateThreadMutexSafe, so any overlap inside the locked section or a lost increment shows a
 * broken lock. The tick tests feed TicksFromClock chosen seconds and microseconds to pin its
 * 22-bit wrap, then compare GetTicks and KivTimer with CLOCK_MONOTONIC.
 */
#include "kiv_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <stdexcept>
#include <vector>

namespace
{
struct Shared
{
	KivThreadMutex *pMutex;
	// Threads inside the locked section; bOverlap is set if it is ever more than one.
	std::atomic<int> nInside{0};
	std::atomic<bool> bOverlap{false};
	// A plain int changed only under the lock, so lost updates would show as a total below 800.
	int nCounter = 0;
};

void *Worker(void *arg)
{
	Shared *shared = static_cast<Shared *>(arg);
	for (int i = 0; i < 200; ++i)
	{
		// The lock is held until this pointer goes out of scope at the end of each iteration.
		std::shared_ptr<KivThreadMutexSafe> lock = CreateThreadMutexSafe(shared->pMutex);
		// fetch_add returns the old value; a non-zero one means another thread was already inside.
		if (shared->nInside.fetch_add(1) != 0) shared->bOverlap = true;
		int value = shared->nCounter;
		// The occasional sleep between read and write widens the window in which a broken lock
		// would lose updates.
		if (i % 50 == 0) SleepMs(1);
		shared->nCounter = value + 1;
		shared->nInside.fetch_sub(1);
	}
	return nullptr;
}

void *ReturnArgument(void *arg)
{
	*static_cast<int *>(arg) = 42;
	return arg;
}
} // namespace

TEST(ThreadTest, CreateRunsTheEntryWithItsArgument)
{
	int value = 0;
	KivThreadHandle handle;
	ASSERT_TRUE(ThreadCreate(handle, ReturnArgument, &value));
	EXPECT_TRUE(ThreadJoin(handle));
	EXPECT_EQ(42, value);
}

TEST(ThreadMutexTest, LockAndUnlockKeepTheCount)
{
	std::shared_ptr<KivThreadMutex> mutex = CreateThreadMutex();
	ASSERT_TRUE(mutex);
	EXPECT_EQ(0u, mutex->GetLockCount());
	EXPECT_TRUE(mutex->Lock());
	EXPECT_EQ(1u, mutex->GetLockCount());
	EXPECT_TRUE(mutex->Unlock());
	EXPECT_EQ(0u, mutex->GetLockCount());
	{
		std::shared_ptr<KivThreadMutexSafe> lock = CreateThreadMutexSafe(mutex);
		std::shared_ptr<KivThreadMutexSafe> copy = lock;
		lock.reset();
		// The copy still holds the lock after the first pointer is reset.
		EXPECT_EQ(1u, mutex->GetLockCount()); // held until the last pointer goes
	}
	EXPECT_EQ(0u, mutex->GetLockCount());
}

TEST(ThreadMutexTest, SafeLockSerialisesThreads)
{
	std::shared_ptr<KivThreadMutex> mutex = CreateThreadMutex();
	ASSERT_TRUE(mutex);
	Shared shared;
	shared.pMutex = mutex.get();
	std::vector<KivThreadHandle> threads(4);
	for (KivThreadHandle &t : threads)
		ASSERT_TRUE(ThreadCreate(t, Worker, &shared));
	for (KivThreadHandle &t : threads)
		ASSERT_TRUE(ThreadJoin(t));
	EXPECT_FALSE(shared.bOverlap);
	// 4 threads × 200 increments.
	EXPECT_EQ(800, shared.nCounter);
	EXPECT_EQ(0u, mutex->GetLockCount());
}

TEST(ThreadMutexTest, SafeLockOnMissingMutexThrows)
{
	try
	{
		CreateThreadMutexSafe(std::shared_ptr<KivThreadMutex>());
		FAIL() << "no exception";
	}
	catch (const std::runtime_error &e)
	{
		EXPECT_STREQ("Safe mutex lock failed", e.what());
	}
	// The raw-pointer overload also throws on null.
	EXPECT_THROW(CreateThreadMutexSafe(static_cast<KivThreadMutex *>(nullptr)), std::runtime_error);
}

TEST(ThreadMutexDeathTest, MisuseStopsTheProgram)
{
	// Unlocking a mutex that is not locked, at first or after one pair, fails an assertion on the
	// lock count.
	EXPECT_DEATH(
	    {
		    std::shared_ptr<KivThreadMutex> mutex = CreateThreadMutex();
		    mutex->Unlock();
	    },
	    "kiv_thread.*Unlock.*m_stLockCount > 0");
	EXPECT_DEATH(
	    {
		    std::shared_ptr<KivThreadMutex> mutex = CreateThreadMutex();
		    mutex->Lock();
		    mutex->Unlock();
		    mutex->Unlock();
	    },
	    "kiv_thread.*Unlock.*m_stLockCount > 0");
}

TEST(TicksTest, ValueKeepsTwentyTwoBitsOfSeconds)
{
	// 4194304 is 2^22 seconds, so any whole multiple is dropped and 5 s plus 250000 µs always
	// gives 5250 ms.
	for (uint64_t k : {0ull, 1ull, 7ull, 123456ull})
		EXPECT_EQ(5250u, TicksFromClock(4194304ull * k + 5, 250000)) << k;
	// The last second before the wrap; microseconds are cut down to whole milliseconds.
	EXPECT_EQ(4194303999u, TicksFromClock(4194303, 999999));
	// 2^22 seconds wraps to 0, and 999 µs is less than 1 ms.
	EXPECT_EQ(0u, TicksFromClock(4194304, 999));
}

TEST(TicksTest, ElapsedAcrossTheWrapIsNotCorrected)
{
	// Started one second before the 22-bit wrap, read half a second after it.
	uint32_t start = TicksFromClock(4194303, 0);
	uint32_t now = TicksFromClock(4194304, 500000);
	uint32_t elapsed = now - start; // what GetElapsed computes
	// 500 − 4194303000 wraps in 32-bit arithmetic to a huge value rather than 1500.
	EXPECT_EQ(500u - 4194303000u, elapsed);
	EXPECT_GT(elapsed, 100000000u); // a waiting loop sees its time-out as passed

	// Plain unsigned arithmetic otherwise.
	uint32_t ticks = GetTicks();
	EXPECT_LT(GetElapsed(ticks), 1000u);
	// A start 1000 ms in the future gives 2^32 − 1000 or a little less.
	EXPECT_GT(GetElapsed(GetTicks() + 1000), 4294000000u); // a start in the future wraps
}

TEST(TicksTest, ClockIsMonotonicAndSleepWaits)
{
	uint32_t start = GetTicks();
	uint32_t previous = start;
	for (int i = 0; i < 1000; ++i)
	{
		uint32_t now = GetTicks();
		// Comparing offsets from the start keeps the order correct even if the 32-bit value wraps
		// during the loop.
		ASSERT_GE(static_cast<uint32_t>(now - start), static_cast<uint32_t>(previous - start));
		previous = now;
	}
	SleepMs(30);
	EXPECT_GE(GetElapsed(start), 30u);

	// The ticks follow the steady clock, not the wall clock: both read the
	// same value in the same millisecond window.
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	uint32_t expected =
	    TicksFromClock(static_cast<uint64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec / 1000));
	// The subtraction wraps, so a reading a little earlier than expected also fails the 100 ms
	// bound.
	EXPECT_LE(static_cast<uint32_t>(GetTicks() - expected), 100u);

	std::shared_ptr<IKivTimer> pTimer = KivMakeShared<KivTimer>();
	EXPECT_LE(static_cast<uint32_t>(pTimer->GetTicks() - expected), 100u);
}
