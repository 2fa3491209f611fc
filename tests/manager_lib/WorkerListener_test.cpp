// The worker's change reports: a window learns of every change it could show
// (a drive found or dropped, a policy saved, an error) without polling, and
// hears nothing from a scan that found what it already knew.

#include "WorkerTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

using namespace worker_test;

namespace
{
/// Counts the worker's reports; any thread.
struct ReportCounter
{
	std::atomic<int> iReports{0};
	std::atomic<bool> bOnCaller{false};
	std::thread::id caller;
};

TEST(WorkerListener, ReportsEveryShownChangeAndNothingForAnUnchangedScan)
{
	WorkerWorld world;
	const std::string strRoot = world.m_mounts.path() + "/drive";
	MakeDriveFolders(strRoot);
	WriteImageV2(strRoot + "/disc/lair.ldimg", "{\"discId\": 42, \"playerIds\": [1]}");
	Worker &worker = world.StartReady();
	world.TakeOwnErrors();

	ReportCounter counter;
	counter.caller = std::this_thread::get_id();
	worker.SetChangeListener(
	    [&counter]
	    {
		    ++counter.iReports;
		    if (std::this_thread::get_id() == counter.caller) counter.bOnCaller = true;
	    });

	world.Mount(strRoot);
	ASSERT_TRUE(world.WaitForDrives([](const DriveMap &drives) { return drives.size() == 1; }));
	EXPECT_TRUE(WaitUntil([&] { return counter.iReports > 0; }, 1000)) << "the new drive is reported";

	// Two scan intervals that find the same drive report nothing.
	counter.iReports = 0;
	SleepMs(kScanWaitMs + 500);
	EXPECT_EQ(counter.iReports, 0) << "an unchanged scan wakes nobody";

	// Changes made by the caller are reported on the caller's thread, before
	// the call returns.
	const std::wstring strDriveRoot = worker.GetDrives().begin()->first;
	worker.AddError("a problem");
	EXPECT_EQ(counter.iReports, 1) << "an added error";
	EXPECT_TRUE(counter.bOnCaller);
	worker.SavePolicy(nullptr, strDriveRoot);
	EXPECT_EQ(counter.iReports, 2) << "a saved policy";
	worker.RefreshDrive(strDriveRoot);
	EXPECT_EQ(counter.iReports, 3) << "a dropped record";
	EXPECT_THROW(worker.RefreshDrive(L"/nowhere/"), std::runtime_error);
	EXPECT_EQ(counter.iReports, 3) << "a failed call changed nothing";

	// The drive's record comes back, then the drive goes.
	EXPECT_TRUE(world.WaitForDrives([](const DriveMap &drives) { return drives.size() == 1; }));
	world.Unmount(strRoot);
	const int iBefore = counter.iReports;
	EXPECT_TRUE(world.WaitForDrives([](const DriveMap &drives) { return drives.empty(); }));
	EXPECT_TRUE(WaitUntil([&] { return counter.iReports > iBefore; }, kScanWaitMs)) << "the drive that went";

	worker.SetChangeListener(std::function<void()>());
	const int iCleared = counter.iReports;
	worker.AddError("another problem");
	EXPECT_EQ(counter.iReports, iCleared) << "a cleared listener hears nothing";
}

TEST(WorkerListener, ClearingWaitsForACallUnderWay)
{
	WorkerWorld world;
	Worker &worker = world.StartReady();
	std::atomic<bool> bInside{false};
	std::atomic<bool> bDone{false};
	worker.SetChangeListener(
	    [&]
	    {
		    bInside = true;
		    SleepMs(200);
		    bDone = true;
	    });
	std::thread reporter([&worker] { worker.AddError("from another thread"); });
	ASSERT_TRUE(WaitUntil([&] { return bInside.load(); }, 5000));
	worker.SetChangeListener(std::function<void()>());
	EXPECT_TRUE(bDone) << "once cleared, the old listener has finished and is never called again";
	reporter.join();
}
} // namespace
