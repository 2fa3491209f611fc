/*
 * Checks that MountWatch calls its callback when the kernel's mount table changes. It also checks
 * that IsWatching is false for a plain file or a missing path, and that destroying an active watch
 * does not block. The counter is atomic because the test polls it while the watch may increment
 * it.
 */
#include "MountWatch.h"

#include "loop_mount.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <atomic>

namespace
{

bool WaitForCount(const std::atomic<int> &iCount, int iWanted)
{
	// Polls every 10 ms for at most 500 rounds, about five seconds, and returns early once the
	// wanted count is reached.
	for (int i = 0; i < 500 && iCount.load() < iWanted; ++i)
		SleepMs(10);
	return iCount.load() >= iWanted;
}

} // namespace

TEST(MountWatch, ReportsEveryMountAndUnmountOfTheKernelsTable)
{
	if (!LoopMount::Available())
		GTEST_SKIP() << "no loop-mounted volume possible: " << LoopMount::UnavailableReason();
	std::atomic<int> iChanges{0};
	MountWatch watch("/proc/self/mounts", [&] { ++iChanges; });
	ASSERT_TRUE(watch.IsWatching());
	// Other tests may mount volumes meanwhile: count from here on.
	const int iBefore = iChanges.load();

	std::unique_ptr<LoopMount> volume(new LoopMount());
	ASSERT_TRUE(volume->ok()) << volume->error();
	// At least one report is required after the mount; extra reports from other mount activity do
	// not fail the test.
	ASSERT_TRUE(WaitForCount(iChanges, iBefore + 1)) << "the mount was not reported";
	const int iAfterMount = iChanges.load();
	volume.reset();
	EXPECT_TRUE(WaitForCount(iChanges, iAfterMount + 1)) << "the unmount was not reported";
}

TEST(MountWatch, APlainFileIsNotWatchedAndStopsAtOnce)
{
	TempDir dir;
	WriteTextFile(dir.file("mounts"), "");
	std::atomic<int> iChanges{0};
	{
		MountWatch watch(dir.file("mounts"), [&] { ++iChanges; });
		EXPECT_FALSE(watch.IsWatching()) << "a plain file never reports changes: the periodic scan stays";
		MountWatch missing(dir.file("missing"), [&] { ++iChanges; });
		EXPECT_FALSE(missing.IsWatching());
	}
	const uint32_t uStart = GetTicks();
	{
		MountWatch watch("/proc/self/mounts", [&] { ++iChanges; });
		SleepMs(20);
	}
	EXPECT_LT(GetElapsed(uStart), 1000u) << "releasing the watch ends its wait at once";
}
