// What the worker does when drives and their files are not what they seem:
// a mount table that cannot be read or lists no other device, a policy file
// the user cannot read, a drive unmounted in the middle of its scan, and a
// different drive mounted where the old one was.

#include "Worker.h"

#include "WorkerTestSupport.h"
#include "as_user.h"
#include "loop_mount.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

using namespace worker_test;

namespace
{

const DriveInfo *FindDrive(const DriveMap &drives, const std::string &root)
{
	auto it = drives.find(Utf8ToWStr(root));
	return it == drives.end() ? nullptr : &it->second;
}

bool HasDisc(const DriveInfo *pDrive, const std::wstring &fileName)
{
	if (!pDrive) return false;
	for (const DiscInfo &disc : pDrive->discList)
		if (disc.fileName == fileName) return true;
	return false;
}

std::string Join(const std::vector<std::string> &lst)
{
	std::string strOut;
	for (const std::string &str : lst)
		strOut += "[" + str + "] ";
	return strOut;
}

std::vector<std::string> SplitLines(const std::string &text)
{
	std::vector<std::string> lst;
	size_t stStart = 0;
	while (stStart < text.size())
	{
		size_t stEnd = text.find('\n', stStart);
		if (stEnd == std::string::npos) stEnd = text.size();
		lst.push_back(text.substr(stStart, stEnd - stStart));
		stStart = stEnd + 1;
	}
	return lst;
}

size_t CountContaining(const std::vector<std::string> &lst, const std::string &text)
{
	size_t n = 0;
	for (const std::string &str : lst)
		if (str.find(text) != std::string::npos) ++n;
	return n;
}

/// Undoes a bind mount at the end of a test.
struct BindMount
{
	std::string strPoint;
	bool bMounted = false;
	~BindMount()
	{
		if (bMounted && RunProgram({"umount", strPoint}) != 0) RunProgram({"umount", "-l", strPoint});
	}
};

} // namespace

// ---- The mount table ----

TEST(WorkerDriveList, TheLastDriveGoesWhenTheTableListsNoOtherDevice)
{
	// As on a system whose root is an overlay or ZFS, not a "/dev/..." device.
	WorkerWorld world;
	world.ListOtherDevice(false);
	TempDir volume;
	MakeDriveFolders(volume.file("usb"));
	world.Mount(volume.file("usb"));
	Worker &worker = world.StartReady();
	ASSERT_TRUE(world.WaitForDrives([&](const DriveMap &d) { return d.size() == 1; }));

	world.Unmount(volume.file("usb"));
	EXPECT_TRUE(world.WaitForDrives([&](const DriveMap &d) { return d.empty(); }))
	    << "the unplugged drive stayed listed";
	EXPECT_TRUE(worker.GetDriveRoots().empty());
	EXPECT_TRUE(world.TakeOwnErrors().empty());
}

TEST(WorkerDriveList, AnUnreadableTableKeepsTheDrivesAndIsReportedOnce)
{
	WorkerWorld world;
	TempDir volume;
	MakeDriveFolders(volume.file("usb"));
	world.Mount(volume.file("usb"));
	Worker &worker = world.StartReady();
	ASSERT_TRUE(world.WaitForDrives([&](const DriveMap &d) { return d.size() == 1; }));
	world.TakeOwnErrors();

	ASSERT_EQ(unlink(world.m_options.strMountTable.c_str()), 0);
	SleepMs(4500); // two scans
	EXPECT_EQ(worker.GetDrives().size(), 1u) << "nothing is known, so nothing is removed";
	const std::vector<std::string> lstErrors = world.TakeOwnErrors();
	ASSERT_EQ(lstErrors.size(), 1u) << Join(lstErrors);
	EXPECT_EQ(lstErrors[0], WorkerMessage::kMountTableFailed + world.m_options.strMountTable);

	// Readable again, and listing no drive: the drive goes.
	world.Unmount(volume.file("usb"));
	EXPECT_TRUE(world.WaitForDrives([&](const DriveMap &d) { return d.empty(); }));
}

// ---- A policy file the user cannot read ----

TEST(WorkerDrivePolicy, AnUnreadablePolicyFileIsReportedAndNeverWrittenOver)
{
	if (RunningAsOrdinaryUser())
	{
		const std::string strDrive = getenv("KORVEL_DRIVE");
		WorkerWorld world;
		world.Mount(strDrive);
		Worker &worker = world.StartReady();
		EXPECT_TRUE(world.WaitForDrives([&](const DriveMap &d) { return d.size() == 1; }));
		const std::vector<std::string> lstErrors = world.TakeOwnErrors();
		EXPECT_EQ(CountContaining(lstErrors, strDrive + "/disc/policy.json.txt"), 1u) << Join(lstErrors);
		// The drive is still usable on the default policy.
		EXPECT_TRUE(HasDisc(FindDrive(worker.GetDrives(), strDrive + "/"), L"a.ldimg"));
		return;
	}
	if (!OrdinaryUserAvailable()) GTEST_SKIP() << OrdinaryUserUnavailableReason();

	// The user's drive, with a policy file only its owner could fix.
	TempDir volumes("korvel-drive");
	const std::string strDrive = volumes.file("usb");
	MakeDriveFolders(strDrive);
	WriteImageV2(strDrive + "/disc/a.ldimg", "{\"d_id\": \"42\"}");
	const std::string strPolicyFile = strDrive + "/disc/policy.json.txt";
	const std::string strPolicy = "{\"default\": \"a.ldimg\", \"discs\": {\"a.ldimg\": {\"isRequired\": "
	                              "true, \"instantSeeking\": true}}}";
	WriteTextFile(strPolicyFile, strPolicy);
	for (const std::string &strPath :
	     {volumes.path(), strDrive, strDrive + "/korvel", strDrive + "/disc", strDrive + "/disc/a.ldimg"})
		GiveToOrdinaryUser(strPath, 0755);
	GiveToOrdinaryUser(strPolicyFile, 0000);

	std::string strOutput;
	EXPECT_EQ(RunThisTestAsOrdinaryUser({{"KORVEL_DRIVE", strDrive}}, &strOutput), 0) << strOutput;
	EXPECT_EQ(ReadTextFile(strPolicyFile), strPolicy) << "every instant-seeking flag is kept";
	struct stat st;
	ASSERT_EQ(stat(strPolicyFile.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0u);
}

// ---- Drives that change under the scan ----

TEST(WorkerDriveChange, AScanCutShortByAnUnmountPublishesNothing)
{
	if (!LoopMount::Available())
		GTEST_SKIP() << "no loop-mounted volume possible: " << LoopMount::UnavailableReason();
	LoopMount volume(8 * 1024 * 1024, "korvel volume");
	ASSERT_TRUE(volume.ok()) << volume.error();
	MakeDriveFolders(volume.path());
	const int kImages = 12;
	for (int i = 0; i < kImages; ++i)
		WriteImageV2(volume.path() + "/disc/disc" + std::to_string(i) + ".ldimg", "{\"d_id\": \"42\"}");
	const std::string strRoot = volume.path() + "/";

	// The worker reads the system's line for this volume only, so that the
	// drives of other tests running meanwhile do not add their messages.
	TempDir tableDir("korvel-table");
	std::string strTable;
	for (const std::string &strLine : SplitLines(ReadTextFile(kDefaultMountTable)))
		if (strLine.find(" " + EncodeMountField(volume.path()) + " ") != std::string::npos)
			strTable += strLine + "\n";
	ASSERT_FALSE(strTable.empty()) << "the volume is not in " << kDefaultMountTable;
	WriteTextFile(tableDir.file("mounts"), strTable);

	WorkerWorld world;
	world.m_options.strMountTable = tableDir.file("mounts");
	// The drive goes away after the fourth image, as when it is unplugged and
	// the desktop unmounts it while the scan reads it.
	std::atomic<int> iScanned{0};
	world.m_options.afterImageScanned = [&](const std::wstring &)
	{
		if (++iScanned == 4) volume.Unmount();
	};
	Worker &worker = world.StartReady();

	std::vector<std::string> lstErrors;
	ASSERT_TRUE(WaitUntil(
	    [&]
	    {
		    for (const std::string &str : world.TakeOwnErrors())
			    lstErrors.push_back(str);
		    return CountContaining(lstErrors, WorkerMessage::kScanCutShort) > 0;
	    },
	    kScanWaitMs))
	    << "no error for the scan cut short: " << Join(lstErrors);
	EXPECT_EQ(iScanned.load(), 4) << "the scan stopped at the first image after the unmount";
	EXPECT_EQ(FindDrive(worker.GetDrives(), strRoot), nullptr) << "a partial drive was published";

	SleepMs(2500); // the next scan: no drive at the bare mount point
	for (const std::string &str : world.TakeOwnErrors())
		lstErrors.push_back(str);
	ASSERT_EQ(lstErrors.size(), 1u) << "one message, not one per image: " << Join(lstErrors);
	EXPECT_NE(lstErrors[0].find(volume.path()), std::string::npos) << lstErrors[0];
	EXPECT_TRUE(worker.GetDrives().empty());
	EXPECT_FALSE(PathExists(volume.path() + "/disc")) << "nothing was written at the bare mount point";
}

TEST(WorkerDriveChange, ADriveSwappedAtTheSameMountPointIsRescannedAndNotGivenTheOldPolicy)
{
	if (!LoopMount::Available())
		GTEST_SKIP() << "no loop-mounted volume possible: " << LoopMount::UnavailableReason();
	// Drive A at the place the desktop mounts every drive labelled KORVEL.
	TempDir place("korvel-media");
	const std::string strPoint = place.file("KORVEL");
	const std::string strRoot = strPoint + "/";
	std::unique_ptr<LoopMount> driveA(new LoopMount(strPoint, 8 * 1024 * 1024));
	ASSERT_TRUE(driveA->ok()) << driveA->error();
	MakeDriveFolders(strPoint);
	WriteImageV2(strPoint + "/disc/a.ldimg", "{\"d_id\": \"42\"}");
	// Drive B, ready elsewhere so that the swap itself is quick.
	LoopMount driveB(8 * 1024 * 1024, "drive b");
	ASSERT_TRUE(driveB.ok()) << driveB.error();
	MakeDriveFolders(driveB.path());
	WriteImageV2(driveB.path() + "/disc/b.ldimg", "{\"d_id\": \"7\"}");
	const std::string strPolicyB = "{\"default\": \"b.ldimg\", \"discs\": {\"b.ldimg\": {\"isRequired\": "
	                               "true, \"instantSeeking\": true}}}";
	WriteTextFile(driveB.path() + "/disc/policy.json.txt", strPolicyB);
	BindMount bind{strPoint};

	WorkerWorld world;
	world.m_options.strMountTable = kDefaultMountTable;
	Worker &worker = world.StartReady();
	ASSERT_TRUE(
	    world.WaitForDrives([&](const DriveMap &d) { return HasDisc(FindDrive(d, strRoot), L"a.ldimg"); }))
	    << "drive A was not found";
	const DriveInfo driveInfoA = *FindDrive(worker.GetDrives(), strRoot);

	// Between two scans, A is unmounted and B appears at the same place.
	driveA->Unmount();
	std::string strOutput;
	ASSERT_EQ(RunProgram({"mount", "--bind", driveB.path(), strPoint}, &strOutput), 0) << strOutput;
	bind.bMounted = true;

	// Saving A's policy now would write it onto B. (Only while the worker
	// still holds A's record, as it does until its next scan, 2 s away.)
	if (HasDisc(FindDrive(worker.GetDrives(), strRoot), L"a.ldimg"))
	{
		const std::string strMessage =
		    ThrownMessage([&] { worker.SavePolicy(driveInfoA.policy, Utf8ToWStr(strRoot)); });
		EXPECT_EQ(strMessage.rfind(WorkerMessage::kSaveDriveChanged, 0), 0u) << strMessage;
		EXPECT_NE(strMessage.find(strRoot), std::string::npos) << strMessage;
		EXPECT_EQ(ReadTextFile(strPoint + "/disc/policy.json.txt"), strPolicyB);
	}

	// The next scan shows B's discs, not A's.
	EXPECT_TRUE(world.WaitForDrives(
	    [&](const DriveMap &d)
	    {
		    const DriveInfo *p = FindDrive(d, strRoot);
		    return HasDisc(p, L"b.ldimg") && !HasDisc(p, L"a.ldimg");
	    }))
	    << "drive B was taken for drive A";
	const DriveInfo driveInfoB = *FindDrive(worker.GetDrives(), strRoot);
	EXPECT_EQ(driveInfoB.policy->GetDiscs().at(L"b.ldimg").instantSeeking, true);
	// B's own policy saves to B.
	EXPECT_EQ(ThrownMessage([&] { worker.SavePolicy(driveInfoB.policy, Utf8ToWStr(strRoot)); }), "");
	world.Stop();
}
