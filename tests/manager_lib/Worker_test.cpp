/*
 * Tests the worker end to end: reading the mount table, finding drives, identifying disc images,
 * scanning a drive's disc folder with its policy and manifest files, saving and refreshing
 * policies, collecting errors, and shutting down. Most tests build a WorkerWorld, make drive
 * folders in temporary directories, list them with Mount, start the worker and then poll its drive
 * map with WaitForDrives, because discovery and scanning run on the worker's own thread. Errors
 * are drained with TakeOwnErrors, which drops the control-package failures that every world
 * produces. Tests needing a real loop-mounted volume skip themselves when LoopMount reports it
 * cannot make one.
 */
#include "Worker.h"

#include "IManifest.h"
#include "IVersion.h"
#include "WorkerTestSupport.h"
#include "kiv_udp.h"
#include "loop_mount.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

using namespace worker_test;

namespace
{

// Converts UTF-8 test paths to the wide strings the worker's drive map and file names use.
std::wstring W(const std::string &str)
{
	return Utf8ToWStr(str);
}

// The reverse of W, used to search JSON text for a wide file name.
std::string N(const std::wstring &str)
{
	return WStrToUtf8(str);
}

// Brackets each message so an empty or blank-padded error is visible in a failure message.
std::string Join(const std::vector<std::string> &lst)
{
	std::string strOut;
	for (const std::string &str : lst)
		strOut += "[" + str + "] ";
	return strOut;
}

// Looks a drive up by its root, which callers pass with the trailing "/" that drive roots carry.
// The pointer refers into `drives`, so callers either keep a local copy of the map or use the
// result within the same expression.
const DriveInfo *FindDrive(const DriveMap &drives, const std::string &root)
{
	auto it = drives.find(W(root));
	return it == drives.end() ? nullptr : &it->second;
}

} // namespace

// ---- Mount table and drive roots ----

TEST(WorkerMountTable, ReadsDeviceMountPointsAndDecodesEscapes)
{
	// Only lines whose device is a /dev path are expected back: proc, the NFS export and the
	// malformed line are left out. Escapes are decoded byte by byte, so \303\251 becomes the two
	// UTF-8 bytes of é, and the last line counts even without a final newline.
	TempDir dir;
	WriteTextFile(dir.file("mounts"), "/dev/sda1 / ext4 rw 0 0\n"
	                                  "proc /proc proc rw 0 0\n"
	                                  "/dev/sdb1 /media/usb\\040stick vfat rw 0 0\n"
	                                  "/dev/sdc1 /media/tab\\011and\\134slash ext4 rw 0 0\n"
	                                  "server:/export /mnt/nfs nfs rw 0 0\n"
	                                  "/dev/sdd1 /media/\\303\\251t\\303\\251 ext4 rw 0 0\n"
	                                  "malformed-line\n"
	                                  "/dev/sde1 /media/last ext4 rw 0 0");
	const std::vector<std::wstring> lstPoints = ReadMountPoints(dir.file("mounts"));
	const std::vector<std::wstring> lstExpected = {L"/", L"/media/usb stick", L"/media/tab\tand\\slash",
	                                               L"/media/\u00e9t\u00e9", L"/media/last"};
	EXPECT_EQ(lstPoints, lstExpected);
	// A mount table that cannot be opened yields an empty list rather than an error.
	EXPECT_TRUE(ReadMountPoints(dir.file("missing")).empty());
}

TEST(WorkerMountTable, DriveRootEndsInOneSeparator)
{
	// A separator is added only when the path does not already end in one; "/" or a trailing
	// backslash is left as given.
	EXPECT_EQ(MakeDriveRoot(L"/Volumes/X"), L"/Volumes/X/");
	EXPECT_EQ(MakeDriveRoot(L"/"), L"/");
	EXPECT_EQ(MakeDriveRoot(L"/media/a/"), L"/media/a/");
	EXPECT_EQ(MakeDriveRoot(L"/media/b\\"), L"/media/b\\");
}

// ---- Drive discovery ----

TEST(WorkerDiscovery, FindsOnlyVolumesHoldingKorvelAndDiscFolders)
{
	// Expected to be found: plain, spaced and slashed drives and the one with dangling links. The
	// rest are skipped because "disc" is a file, "disc" is absent, the names differ in case, or
	// the device is tmpfs rather than a /dev path.
	WorkerWorld world;
	TempDir volumes("korvel volumes");
	const std::string strDrive = volumes.file("drive");
	const std::string strSpaced = volumes.file("my drive");
	const std::string strSlashed = volumes.file("slashed");
	const std::string strDiscFile = volumes.file("disc is a file");
	const std::string strOnlyKorvel = volumes.file("only korvel");
	const std::string strUpperCase = volumes.file("upper case");
	const std::string strNotDevice = volumes.file("not a device");
	const std::string strDangling = volumes.file("dangling");

	MakeDriveFolders(strDrive);
	MakeDriveFolders(strSpaced);
	MakeDriveFolders(strSlashed);
	MakeDriveFolders(strNotDevice);
	MakeFolder(strDiscFile);
	MakeFolder(strDiscFile + "/korvel");
	WriteTextFile(strDiscFile + "/disc", "not a folder");
	MakeFolder(strOnlyKorvel);
	MakeFolder(strOnlyKorvel + "/korvel");
	MakeFolder(strUpperCase);
	MakeFolder(strUpperCase + "/Korvel");
	MakeFolder(strUpperCase + "/DISC");
	// A dangling link at the top level and in "disc" must not stop the walk.
	MakeDriveFolders(strDangling);
	// Dangling links sit both at the drive's top level and inside "disc" so both walks meet one.
	ASSERT_EQ(symlink("/nonexistent/target", (strDangling + "/aaa-dangling").c_str()), 0);
	ASSERT_EQ(symlink("/nonexistent/target", (strDangling + "/disc/bad.ldimg").c_str()), 0);
	// Entries the directory search cannot describe: a link loop (its
	// attributes cannot be read) and a name that is not UTF-8.
	ASSERT_EQ(symlink("aaa-loop", (strDangling + "/aaa-loop").c_str()), 0);
	ASSERT_EQ(symlink("loop.ldimg", (strDangling + "/disc/loop.ldimg").c_str()), 0);
	// A non-UTF-8 name is written at the top level and in "disc"; neither may stop the scan.
	WriteTextFile(strDangling + "/\xff\xfe-name", "not UTF-8");
	WriteTextFile(strDangling + "/disc/\xff.ldimg", "not UTF-8");
	WriteImageV2(strDangling + "/disc/good.ldimg", "{\"d_id\": \"42\"}");

	world.Mount(strDrive);
	world.Mount(strSpaced);
	// Mounted with a trailing slash; the expected root still has exactly one, as MakeDriveRoot
	// guarantees.
	world.Mount(strSlashed + "/");
	world.Mount(strDiscFile);
	world.Mount(strOnlyKorvel);
	world.Mount(strUpperCase);
	world.Mount(strNotDevice, "tmpfs");
	world.Mount(strDangling);
	Worker &worker = world.StartReady();

	const std::set<std::wstring> setExpected = {W(strDrive + "/"), W(strSpaced + "/"), W(strSlashed + "/"),
	                                            W(strDangling + "/")};
	// Waiting on the count alone is enough because the exact set is compared right after.
	ASSERT_TRUE(
	    world.WaitForDrives([&](const DriveMap &drives) { return drives.size() == setExpected.size(); }));
	EXPECT_EQ(worker.GetDriveRoots(), setExpected);
	for (const auto &drive : worker.GetDrives())
	{
		// Each record's key equals its own rootPath, and each found drive gets a policy.
		EXPECT_EQ(drive.first, drive.second.rootPath);
		EXPECT_TRUE(drive.second.policy);
	}
	const DriveMap drives = worker.GetDrives();
	const DriveInfo *pDangling = FindDrive(drives, strDangling + "/");
	ASSERT_TRUE(pDangling);
	// Of all the entries in the dangling drive's "disc", only good.ldimg is listed; disc id 42
	// maps to "Dragon's Lair" through the default table.
	ASSERT_EQ(pDangling->discList.size(), 1u);
	EXPECT_EQ(pDangling->discList[0].discName, "Dragon's Lair");
}

TEST(WorkerDiscovery, EmptyWorldIsReadyWithEmptyTables)
{
	WorkerWorld world;
	Worker &worker = world.StartReady();
	// A short pause after readiness checks that nothing appears later in an empty world.
	SleepMs(100);
	EXPECT_TRUE(worker.GetDriveRoots().empty());
	EXPECT_TRUE(worker.GetDrives().empty());
	EXPECT_TRUE(worker.GetBoards().empty());
	// With no boards seen, the boards version stays at zero.
	EXPECT_EQ(worker.GetBoardsVersion(), 0u);
	EXPECT_TRUE(world.TakeOwnErrors().empty());
}

TEST(WorkerDiscovery, UnpluggedDriveDisappearsAndIsScannedAfreshWhenBack)
{
	WorkerWorld world;
	TempDir volume;
	MakeDriveFolders(volume.file("usb"));
	WriteImageV2(volume.file("usb/disc/a.ldimg"), "{\"d_id\": \"42\"}");
	world.Mount(volume.file("usb"));
	Worker &worker = world.StartReady();
	const std::string strRoot = volume.file("usb") + "/";
	// The drive must be listed before unmounting, or the later empty map would prove nothing.
	ASSERT_TRUE(world.WaitForDrives([&](const DriveMap &d) { return FindDrive(d, strRoot) != nullptr; }));

	world.Unmount(volume.file("usb"));
	// The world's table keeps listing another device line, so this tests the removal of one drive
	// rather than an empty table.
	ASSERT_TRUE(world.WaitForDrives([&](const DriveMap &d) { return d.empty(); }))
	    << "the unplugged drive stayed listed";
	EXPECT_TRUE(worker.GetDriveRoots().empty());

	// b.ldimg is added while unmounted; seeing two discs after remounting shows the drive is
	// scanned again instead of its old record coming back.
	WriteImageV1(volume.file("usb/disc/b.ldimg"), 720, 480);
	world.Mount(volume.file("usb"));
	ASSERT_TRUE(world.WaitForDrives(
	    [&](const DriveMap &d)
	    {
		    const DriveInfo *p = FindDrive(d, strRoot);
		    return p && p->discList.size() == 2;
	    }));
}

TEST(WorkerDiscovery, LoopMountedExt4VolumeIsFoundAndLost)
{
	// Needs both a loop mount and the built korvel-ldimg tool; either missing skips rather than
	// fails.
	if (!LoopMount::Available())
		GTEST_SKIP() << "no loop-mounted volume possible: " << LoopMount::UnavailableReason();
	const std::string strTool = std::string(KORVEL_BINARY_DIR) + "/tools/korvel-ldimg";
	if (access(strTool.c_str(), X_OK) != 0) GTEST_SKIP() << "korvel-ldimg is not built at " << strTool;

	std::unique_ptr<LoopMount> volume(new LoopMount(8 * 1024 * 1024, "korvel volume"));
	ASSERT_TRUE(volume->ok()) << volume->error();
	// The path must contain a space so the real mount table's \040 escape is exercised.
	ASSERT_NE(volume->path().find(' '), std::string::npos);
	MakeDriveFolders(volume->path());
	std::string strOutput;
	// The image is made by the separate tool rather than WriteImage, so the worker reads what
	// another writer produced.
	ASSERT_EQ(RunProgram({strTool, "create", volume->path() + "/disc/lair.ldimg", "--json",
	                      "{\"d_id\": \"42\", \"p_ids\": [\"1\", \"2\"]}"},
	                     &strOutput),
	          0)
	    << strOutput;
	ASSERT_EQ(
	    RunProgram({strTool, "create", volume->path() + "/disc/old.ldimg", "--v1", "720", "480"}, &strOutput),
	    0)
	    << strOutput;

	// The worker starts once the drive is filled: it notices a mount at once,
	// and a drive it has scanned is not scanned again while it stays mounted.
	WorkerWorld world;
	// Set before StartReady because CreateWorker takes the options then; the worker reads the
	// system mount table instead of the world's own.
	world.m_options.strMountTable = kDefaultMountTable;
	Worker &worker = world.StartReady();
	const std::string strRoot = volume->path() + "/";
	ASSERT_TRUE(world.WaitForDrives([&](const DriveMap &d) { return FindDrive(d, strRoot) != nullptr; }))
	    << "the mounted volume was not found";
	const DriveInfo drive = *FindDrive(worker.GetDrives(), strRoot);
	ASSERT_EQ(drive.discList.size(), 2u);
	for (const DiscInfo &disc : drive.discList)
	{
		if (disc.fileName == L"lair.ldimg")
		{
			EXPECT_EQ(disc.discName, "Dragon's Lair");
			// Player names keep the order of p_ids: "1" then "2" give Cinematronics, Sega.
			EXPECT_EQ(disc.playerNames, (std::vector<std::string>{"Cinematronics", "Sega"}));
		}
		else
		{
			// Version 1 images are named from their first two values, here 720 and 480.
			EXPECT_EQ(disc.discName, "Older 720x480 disc");
		}
	}
	// Scanning a drive without a policy file writes one onto the volume.
	EXPECT_TRUE(PathExists(volume->path() + "/disc/policy.json.txt"));

	// Destroying the LoopMount takes the volume away; the worker is then expected to drop the
	// drive.
	volume.reset();
	EXPECT_TRUE(world.WaitForDrives([&](const DriveMap &d) { return FindDrive(d, strRoot) == nullptr; }))
	    << "the unmounted volume stayed listed";
	EXPECT_EQ(worker.GetDriveRoots().count(W(strRoot)), 0u);
}

// ---- Disc images ----

class WorkerScanImage : public ::testing::Test
{
protected:
	// The world, a member, is built before SetUp, so the worker is running with its name tables
	// loaded before any test body scans.
	void SetUp() override
	{
		m_worker = &m_world.StartReady();
		// The tables are published before the worker becomes ready.
	}

	// ScanImage is called directly on the test's thread with an image outside any drive.
	DiscInfo Scan(const std::string &name) { return m_worker->ScanImage(W(m_dir.file(name))); }

	// Returns the runtime_error text, or "(no error)" when the scan succeeds, so a missing failure
	// shows up as a string mismatch. Other exception types are not caught.
	std::string ScanError(const std::string &name)
	{
		try
		{
			Scan(name);
		}
		catch (const std::runtime_error &e)
		{
			return e.what();
		}
		return "(no error)";
	}

	WorkerWorld m_world;
	Worker *m_worker = nullptr;
	TempDir m_dir;
};

TEST_F(WorkerScanImage, IdentifiesVersion2AndVersion1Headers)
{
	// Player ids "2","1" give names in that order, and the unknown "other" key is ignored.
	WriteImageV2(m_dir.file("lair.ldimg"), "{\"d_id\": \"42\", \"p_ids\": [\"2\", \"1\"], \"other\": 3}");
	WriteImageV2(m_dir.file("unknown.ldimg"), "{\"d_id\": \"99\", \"p_ids\": [\"5\"]}");
	WriteImageV2(m_dir.file("bare.ldimg"), "{}");
	WriteImageV1(m_dir.file("old.ldimg"), 720, 480, 12345);

	const DiscInfo lair = Scan("lair.ldimg");
	EXPECT_EQ(lair.fileName, L"lair.ldimg");
	EXPECT_EQ(lair.discName, "Dragon's Lair");
	EXPECT_EQ(lair.playerNames, (std::vector<std::string>{"Sega", "Cinematronics"}));

	const DiscInfo unknown = Scan("unknown.ldimg");
	// Unknown ids are not errors: disc 99 gets an empty name and player 5 an empty string, one
	// entry per id.
	EXPECT_EQ(unknown.discName, "");
	EXPECT_EQ(unknown.playerNames, (std::vector<std::string>{""}));

	const DiscInfo bare = Scan("bare.ldimg");
	EXPECT_EQ(bare.discName, "");
	// Without d_id or p_ids, the name is empty and there are no players.
	EXPECT_TRUE(bare.playerNames.empty());

	const DiscInfo old = Scan("old.ldimg");
	// The third value, 12345, does not change the version 1 name.
	EXPECT_EQ(old.discName, "Older 720x480 disc");
	EXPECT_TRUE(old.playerNames.empty());
}

TEST_F(WorkerScanImage, LicensedImagesAreKnownByTheirSize)
{
	struct Case
	{
		const char *szName;
		uint64_t uSize;
		const char *szDisc;
	};
	// The size constants alone identify these images, so the header's content does not matter.
	const Case cases[] = {{"lair.ldimg", kLicensedDragonsLairSize, "Dragon's Lair (licensed)"},
	                      {"ace.ldimg", kLicensedSpaceAceSize, "Space Ace (licensed)"}};
	for (const Case &c : cases)
	{
		// An unreadable (enciphered) header; a sparse file gives the size.
		WriteImage(m_dir.file(c.szName), std::string("2LDI") + "\x93\x11\xfe garbage");
		// Extends the file to the licensed size without writing data, keeping the test cheap on
		// disk.
		std::filesystem::resize_file(m_dir.file(c.szName), c.uSize);
		const DiscInfo info = Scan(c.szName);
		EXPECT_EQ(info.discName, c.szDisc);
		// Licensed images report a single "N/A" player.
		EXPECT_EQ(info.playerNames, (std::vector<std::string>{"N/A"}));
	}
}

TEST_F(WorkerScanImage, UnidentifiableImagesThrowTheirReason)
{
	// A header cut off in mid-object must fail with the parse message, and a v3 marker, too short
	// headers and a wrong entry id each map to their own message.
	WriteImage(m_dir.file("corrupt.ldimg"), "2LDI{\"d_id\": ");
	WriteImage(m_dir.file("v3.ldimg"), "3LDI{}");
	WriteImage(m_dir.file("short.ldimg"), "2L");
	WriteImage(m_dir.file("shortv1.ldimg"), "1LDI\x01\x02");
	WriteImage(m_dir.file("wrongid.ldimg"), "2LDI{}", 0xF1);
	// d_id as a number rather than a string fails with the JSON library's cast message, not a
	// worker message.
	WriteImageV2(m_dir.file("badids.ldimg"), "{\"d_id\": 42}");
	WriteTextFile(m_dir.file("text.ldimg"), "this is not a container at all");
	// A header entry whose length runs into the next entry.
	WriteImageV2(m_dir.file("overlap.ldimg"), "{}");
	{
		std::string strBytes = ReadTextFile(m_dir.file("overlap.ldimg"));
		// Raises the byte at offset 36 by 10 and rewrites the file, giving the overlap the comment
		// above describes.
		strBytes[36] = static_cast<char>(strBytes[36] + 10);
		WriteTextFile(m_dir.file("overlap.ldimg"), strBytes);
	}
	// A 1 TiB sparse file announcing as many entries as would fit: the
	// table alone would need some 200 GiB of memory.
	{
		const uint64_t uSize = 1ull << 40;
		// With uSize 2^40 this gives uCount 27487790693; bytes 20 to 27 get uCount and bytes 28 to
		// 35 get uSize minus 8 per entry, 879609302232, both least significant byte first.
		const uint64_t uCount = (uSize - 36) / 40;
		std::string strHeader = "1CON" + std::string(32, '\0');
		for (int i = 0; i < 8; ++i)
		{
			strHeader[20 + i] = static_cast<char>(uCount >> (8 * i));
			strHeader[28 + i] = static_cast<char>((uSize - 8 * uCount) >> (8 * i));
		}
		WriteTextFile(m_dir.file("sparse.ldimg"), strHeader);
		// truncate extends the file to 1 TiB sparsely; the scan must refuse it with kHeaderFailed
		// instead of allocating the table.
		ASSERT_EQ(truncate(m_dir.file("sparse.ldimg").c_str(), static_cast<off_t>(uSize)), 0);
	}

	const std::string strCorrupt = ScanError("corrupt.ldimg");
	// Only the prefix is fixed; the rest carries the parser's own detail.
	EXPECT_EQ(strCorrupt.rfind(WorkerMessage::kParseHeaderFailed, 0), 0u) << strCorrupt;
	EXPECT_NE(strCorrupt.find("Parse error: "), std::string::npos) << strCorrupt;
	EXPECT_EQ(ScanError("v3.ldimg"), WorkerMessage::kVersionUnknown);
	EXPECT_EQ(ScanError("short.ldimg"), WorkerMessage::kVersionIdFailed);
	EXPECT_EQ(ScanError("shortv1.ldimg"), WorkerMessage::kVersion1Failed);
	EXPECT_EQ(ScanError("wrongid.ldimg"), WorkerMessage::kUnexpectedHeaderId);
	EXPECT_EQ(ScanError("badids.ldimg"), "Invalid JSON cast");
	EXPECT_EQ(ScanError("text.ldimg"), WorkerMessage::kHeaderFailed);
	EXPECT_EQ(ScanError("overlap.ldimg"), WorkerMessage::kStartReadFailed);
	EXPECT_EQ(ScanError("sparse.ldimg"), WorkerMessage::kHeaderFailed);
	// A missing file and a named pipe both give kOpenImageFailed.
	EXPECT_EQ(ScanError("missing.ldimg"), WorkerMessage::kOpenImageFailed);
}

TEST_F(WorkerScanImage, ANamedPipeIsRefusedNotWaitedOn)
{
	// Opening a pipe for reading would wait for a writer that never comes.
	ASSERT_EQ(mkfifo(m_dir.file("pipe.ldimg").c_str(), 0644), 0);
	// The expected message is the one for a missing file; the test also fails if the scan never
	// returns.
	EXPECT_EQ(ScanError("pipe.ldimg"), WorkerMessage::kOpenImageFailed);
}

// ---- Disc scan of a drive ----

TEST(WorkerDiscScan, ManyImagesAreEachIdentifiedOnceAndEachProblemIsReported)
{
	// More images than are read ahead at once, with broken ones among them.
	WorkerWorld world;
	// 100 images; those with i % 25 == 3 (3, 28, 53 and 78) have broken JSON, and odd i name disc
	// 7 while even i name 42.
	TempDir volume;
	const std::string strRoot = volume.path() + "/";
	MakeDriveFolders(volume.path());
	for (int i = 0; i < 100; ++i)
	{
		const std::string strName = volume.file("disc/d" + std::to_string(i) + ".ldimg");
		if (i % 25 == 3)
			WriteImage(strName, "2LDI{not json");
		else
			WriteImageV2(strName, "{\"d_id\": \"" + std::string(i % 2 ? "7" : "42") + "\"}");
	}
	// A pipe in the disc folder must be reported, not block the scan.
	ASSERT_EQ(mkfifo(volume.file("disc/pipe.ldimg").c_str(), 0644), 0);
	world.Mount(volume.path());
	Worker &worker = world.StartReady();
	ASSERT_TRUE(world.WaitForDrives([&](const DriveMap &d) { return FindDrive(d, strRoot) != nullptr; }));

	std::set<std::wstring> setExpected;
	for (int i = 0; i < 100; ++i)
		if (i % 25 != 3) setExpected.insert(W("d" + std::to_string(i) + ".ldimg"));
	const DriveInfo drive = *FindDrive(worker.GetDrives(), strRoot);
	std::set<std::wstring> setFound;
	for (const DiscInfo &disc : drive.discList)
	{
		setFound.insert(disc.fileName);
		// stoi on "5.ldimg" stops at the dot, giving 5, which is odd and so expects "Space Ace".
		const int iIndex = std::stoi(WStrToUtf8(disc.fileName).substr(1));
		EXPECT_EQ(disc.discName, iIndex % 2 ? "Space Ace" : "Dragon's Lair") << iIndex;
	}
	// Comparing the list size with the set catches an image listed twice, which the set would
	// hide.
	EXPECT_EQ(drive.discList.size(), setExpected.size()) << "each image once";
	EXPECT_EQ(setFound, setExpected);
	const std::vector<std::string> lstErrors = world.TakeOwnErrors();
	// Five own errors: the four broken headers plus the pipe.
	EXPECT_EQ(lstErrors.size(), 5u) << Join(lstErrors); // four broken headers and the pipe
}

TEST(WorkerDiscScan, NewDriveGetsReconciledPolicyFile)
{
	WorkerWorld world;
	TempDir volume;
	const std::string strRoot = volume.path() + "/";
	MakeDriveFolders(volume.path());
	// b.ldimg is written before a.ldimg so an order by folder listing or writing time would differ
	// from the sorted one.
	WriteImageV2(volume.file("disc/b.ldimg"), "{\"d_id\": \"7\"}");
	WriteImageV2(volume.file("disc/a.ldimg"), "{\"d_id\": \"42\"}");
	WriteImage(volume.file("disc/corrupt.ldimg"), "2LDI{not json");
	// Expected to be skipped without error: the upper-case extension, files without the .ldimg
	// extension, and the image inside the subfolder. Only the corrupt image produces a message.
	WriteImageV2(volume.file("disc/x.LDIMG"), "{\"d_id\": \"42\"}");
	WriteTextFile(volume.file("disc/abc"), "short name");
	WriteTextFile(volume.file("disc/notes.txt"), "ignored");
	MakeFolder(volume.file("disc/sub"));
	WriteImageV2(volume.file("disc/sub/a.ldimg"), "{\"d_id\": \"42\"}");
	world.Mount(volume.path());
	Worker &worker = world.StartReady();
	ASSERT_TRUE(world.WaitForDrives([&](const DriveMap &d) { return FindDrive(d, strRoot) != nullptr; }));

	// The images by name, whatever order the folder lists them in (b.ldimg
	// was written first).
	const std::vector<std::wstring> lstExpected = {L"a.ldimg", L"b.ldimg"};
	const DriveInfo drive = *FindDrive(worker.GetDrives(), strRoot);
	std::vector<std::wstring> lstFound;
	for (const DiscInfo &disc : drive.discList)
		lstFound.push_back(disc.fileName);
	EXPECT_EQ(lstFound, lstExpected);
	for (const DiscInfo &disc : drive.discList)
		EXPECT_EQ(disc.discName, disc.fileName == L"a.ldimg" ? "Dragon's Lair" : "Space Ace");

	// The policy file was created from the reconciled default policy.
	EXPECT_EQ(drive.policy->GetDefault(), lstExpected.front());
	const DiscPolicyMap mapDiscs = drive.policy->GetDiscs();
	ASSERT_EQ(mapDiscs.size(), 2u);
	for (const auto &disc : mapDiscs)
	{
		// Every image found gets a disc entry with isRequired true and instantSeeking false.
		EXPECT_TRUE(disc.second.isRequired);
		EXPECT_FALSE(disc.second.instantSeeking);
	}
	const std::string strFile = ReadTextFile(volume.file("disc/policy.json.txt"));
	// The file, the policy's JSON and the remembered policyText all match, so a fresh drive has no
	// unsaved changes.
	EXPECT_EQ(strFile, drive.policy->ToJson());
	EXPECT_EQ(drive.policyText, strFile);
	// No korvel/manifest.json.txt exists, so the manifest stays empty without an error.
	EXPECT_FALSE(drive.manifest);

	const std::vector<std::string> lstErrors = world.TakeOwnErrors();
	ASSERT_EQ(lstErrors.size(), 1u) << Join(lstErrors);
	// The scan error is prefixed with kScanImageFailed followed by the image's own parse message.
	EXPECT_EQ(lstErrors[0].rfind(
	              std::string(WorkerMessage::kScanImageFailed) + WorkerMessage::kParseHeaderFailed, 0),
	          0u)
	    << lstErrors[0];
}

TEST(WorkerDiscScan, ExistingPolicyIsReconciledButTheFileIsKept)
{
	WorkerWorld world;
	TempDir volume;
	const std::string strRoot = volume.path() + "/";
	MakeDriveFolders(volume.path());
	WriteImageV2(volume.file("disc/a.ldimg"), "{\"d_id\": \"42\"}");
	// The file names gone.ldimg, which has no image, and gives a.ldimg only instantSeeking.
	const std::string strPolicy =
	    "{\"default\": \"gone.ldimg\", \"discs\": {\"gone.ldimg\": {\"isRequired\": true},"
	    " \"a.ldimg\": {\"instantSeeking\": true}}}";
	WriteTextFile(volume.file("disc/policy.json.txt"), strPolicy);
	world.Mount(volume.path());
	Worker &worker = world.StartReady();
	ASSERT_TRUE(world.WaitForDrives([&](const DriveMap &d) { return FindDrive(d, strRoot) != nullptr; }));

	const DriveInfo drive = *FindDrive(worker.GetDrives(), strRoot);
	const DiscPolicyMap mapDiscs = drive.policy->GetDiscs();
	// Reconciling drops gone.ldimg; a.ldimg reads isRequired true though the file did not set it,
	// and keeps instantSeeking.
	ASSERT_EQ(mapDiscs.size(), 1u);
	EXPECT_TRUE(mapDiscs.at(L"a.ldimg").isRequired);
	EXPECT_TRUE(mapDiscs.at(L"a.ldimg").instantSeeking);
	// A default naming a missing image is left alone.
	EXPECT_EQ(drive.policy->GetDefault(), L"gone.ldimg");
	// The loaded text is remembered; the reconciled policy differs from it,
	// which the window shows as unsaved changes. The file is untouched.
	EXPECT_EQ(drive.policyText, world.m_policyFactory->CreatePolicy(strPolicy)->ToJson());
	EXPECT_NE(drive.policyText, drive.policy->ToJson());
	// Reconciliation happens in memory only; the file keeps its original bytes.
	EXPECT_EQ(ReadTextFile(volume.file("disc/policy.json.txt")), strPolicy);
	EXPECT_TRUE(world.TakeOwnErrors().empty());
}

TEST(WorkerDiscScan, BrokenPolicyFileDoesNotHideTheDrive)
{
	WorkerWorld world;
	TempDir volumes;
	const std::string strBroken = volumes.file("broken");
	const std::string strGood = volumes.file("good");
	MakeDriveFolders(strBroken);
	MakeDriveFolders(strGood);
	WriteImageV2(strBroken + "/disc/a.ldimg", "{\"d_id\": \"42\"}");
	WriteImageV2(strGood + "/disc/b.ldimg", "{\"d_id\": \"7\"}");
	// Cut-off JSON; the drive must still be listed, and the good drive beside it too.
	const std::string strPolicy = "{\"default\": \"a.ldimg\", \"discs\": {";
	WriteTextFile(strBroken + "/disc/policy.json.txt", strPolicy);
	world.Mount(strBroken);
	world.Mount(strGood);
	Worker &worker = world.StartReady();
	ASSERT_TRUE(world.WaitForDrives([&](const DriveMap &d) { return d.size() == 2; }));

	const DriveInfo drive = *FindDrive(worker.GetDrives(), strBroken + "/");
	// The policy is rebuilt from the images found, whose first name, a.ldimg, becomes the default.
	EXPECT_EQ(drive.policy->GetDefault(), L"a.ldimg");
	EXPECT_EQ(drive.policy->GetDiscs().size(), 1u);
	// policyText differs from the rebuilt policy so the window offers to save it.
	EXPECT_NE(drive.policyText, drive.policy->ToJson()) << "saving must be offered";

	// Two more scan intervals: the message came once for this appearance.
	SleepMs(4500);
	const std::vector<std::string> lstErrors = world.TakeOwnErrors();
	ASSERT_EQ(lstErrors.size(), 1u) << Join(lstErrors);
	// The message names the policy file's full path and then the JSON library's reason.
	EXPECT_EQ(lstErrors[0].rfind(std::string(WorkerMessage::kPolicyReadFailed) + strBroken +
	                                 "/disc/policy.json.txt: Parsing JSON failed: ",
	                             0),
	          0u)
	    << lstErrors[0];
	// The broken file is not overwritten until a save is asked for.
	EXPECT_EQ(ReadTextFile(strBroken + "/disc/policy.json.txt"), strPolicy);

	// Saving replaces the broken file with the reconciled policy.
	worker.SavePolicy(drive.policy, W(strBroken + "/"));
	EXPECT_EQ(ReadTextFile(strBroken + "/disc/policy.json.txt"), drive.policy->ToJson());
}

TEST(WorkerDiscScan, ManifestIsReadOrReported)
{
	WorkerWorld world;
	TempDir volumes;
	MakeDriveFolders(volumes.file("good"));
	MakeDriveFolders(volumes.file("bad"));
	// The good manifest has all three version parts; the bad one lacks minor.
	WriteTextFile(volumes.file("good/korvel/manifest.json.txt"),
	              "{\"version\": {\"major\": 2, \"minor\": 1, \"build\": 7}}");
	WriteTextFile(volumes.file("bad/korvel/manifest.json.txt"), "{\"version\": {\"major\": 2}}");
	world.Mount(volumes.file("good"));
	world.Mount(volumes.file("bad"));
	Worker &worker = world.StartReady();
	ASSERT_TRUE(world.WaitForDrives([&](const DriveMap &d) { return d.size() == 2; }));

	const DriveMap drives = worker.GetDrives();
	const DriveInfo *pGood = FindDrive(drives, volumes.file("good") + "/");
	ASSERT_TRUE(pGood && pGood->manifest);
	// Version 2.1.7 prints as "v2.1.7".
	EXPECT_EQ(pGood->manifest->GetVersion()->ToString(), "v2.1.7");
	const DriveInfo *pBad = FindDrive(drives, volumes.file("bad") + "/");
	ASSERT_TRUE(pBad);
	// A manifest that fails to load leaves the field empty and the drive still listed.
	EXPECT_FALSE(pBad->manifest);
	const std::vector<std::string> lstErrors = world.TakeOwnErrors();
	ASSERT_EQ(lstErrors.size(), 1u) << Join(lstErrors);
	// The exact text is the validator's message with the manifest path in parentheses, after
	// kManifestFailed.
	EXPECT_EQ(lstErrors[0], std::string(WorkerMessage::kManifestFailed) +
	                            "'minor' object is missing from 'version' object and is required (" +
	                            volumes.file("bad") + "/korvel/manifest.json.txt)");
}

// ---- Saving, refreshing, errors ----

TEST(WorkerPolicy, SavePolicyWritesTheRecordsPolicy)
{
	WorkerWorld world;
	TempDir volume;
	const std::string strRoot = volume.path() + "/";
	MakeDriveFolders(volume.path());
	WriteImageV2(volume.file("disc/a.ldimg"), "{}");
	WriteImageV2(volume.file("disc/b.ldimg"), "{}");
	world.Mount(volume.path());
	Worker &worker = world.StartReady();
	ASSERT_TRUE(world.WaitForDrives([&](const DriveMap &d) { return FindDrive(d, strRoot) != nullptr; }));

	// The copy shares the record's policy object, so SetDefault here changes what the worker
	// holds.
	DriveInfo drive = *FindDrive(worker.GetDrives(), strRoot);
	// Picks whichever image is not the current default, so the change is visible in the saved
	// file.
	const std::wstring strOther = drive.policy->GetDefault() == L"a.ldimg" ? L"b.ldimg" : L"a.ldimg";
	drive.policy->SetDefault(strOther);
	// The argument is not what is written: the record's own policy is.
	worker.SavePolicy(world.m_policyFactory->CreateDefaultPolicy(), W(strRoot));

	const std::string strFile = ReadTextFile(volume.file("disc/policy.json.txt"));
	EXPECT_EQ(strFile, drive.policy->ToJson());
	EXPECT_NE(strFile.find(N(strOther)), std::string::npos);
	// A successful save also updates the record's policyText to what was written.
	EXPECT_EQ(FindDrive(worker.GetDrives(), strRoot)->policyText, strFile);
	// No temporary file is left beside it.
	for (const std::string &strName : ListInDirectoryOrder(volume.file("disc")))
		EXPECT_TRUE(strName == "a.ldimg" || strName == "b.ldimg" || strName == "policy.json.txt") << strName;

	try
	{
		// A root that is not a listed drive throws kSaveNotFound.
		worker.SavePolicy(drive.policy, L"/not/a/drive/");
		FAIL() << "no exception";
	}
	catch (const std::runtime_error &e)
	{
		EXPECT_STREQ(e.what(), WorkerMessage::kSaveNotFound);
	}
}

TEST(WorkerPolicy, FailedSaveKeepsTheOldFile)
{
	if (!LoopMount::Available())
		GTEST_SKIP() << "no loop-mounted volume possible: " << LoopMount::UnavailableReason();
	// A small 4 MiB volume that can be filled to make the write fail.
	LoopMount volume(4 * 1024 * 1024, "full drive");
	ASSERT_TRUE(volume.ok()) << volume.error();
	WorkerWorld world;
	const std::string strRoot = volume.path() + "/";
	MakeDriveFolders(volume.path());
	WriteImageV2(volume.path() + "/disc/a.ldimg", "{}");
	world.Mount(volume.path());
	Worker &worker = world.StartReady();
	ASSERT_TRUE(world.WaitForDrives([&](const DriveMap &d) { return FindDrive(d, strRoot) != nullptr; }));
	const std::string strOld = ReadTextFile(volume.path() + "/disc/policy.json.txt");

	DriveInfo drive = *FindDrive(worker.GetDrives(), strRoot);
	// A default of over 8000 characters makes the new JSON need space the filled volume lacks.
	drive.policy->SetDefault(std::wstring(8000, L'x') + L".ldimg");
	ASSERT_TRUE(volume.FillUp());
	try
	{
		worker.SavePolicy(drive.policy, W(strRoot));
		FAIL() << "no exception";
	}
	catch (const std::runtime_error &e)
	{
		EXPECT_STREQ(e.what(), WorkerMessage::kSaveWriteFailed);
	}
	volume.ReleaseFill();
	// After the failed save the old file and the record's policyText are both unchanged.
	EXPECT_EQ(ReadTextFile(volume.path() + "/disc/policy.json.txt"), strOld);
	EXPECT_EQ(FindDrive(worker.GetDrives(), strRoot)->policyText, strOld);
	world.Stop();
}

TEST(WorkerPolicy, RefreshDriveScansTheDriveAgain)
{
	WorkerWorld world;
	TempDir volume;
	const std::string strRoot = volume.path() + "/";
	MakeDriveFolders(volume.path());
	WriteImageV2(volume.file("disc/a.ldimg"), "{}");
	world.Mount(volume.path());
	Worker &worker = world.StartReady();
	ASSERT_TRUE(world.WaitForDrives([&](const DriveMap &d) { return FindDrive(d, strRoot) != nullptr; }));

	// Images added later are seen only after a refresh.
	WriteImageV2(volume.file("disc/b.ldimg"), "{}");
	// Longer than a scan interval: a drive scanned once is not rescanned while it stays mounted.
	SleepMs(2500);
	EXPECT_EQ(FindDrive(worker.GetDrives(), strRoot)->discList.size(), 1u);

	// Until the rescan, the drive stays listed with its old record, marked.
	const std::shared_ptr<IPolicy> oldPolicy = FindDrive(worker.GetDrives(), strRoot)->policy;
	// RefreshDrive returns at once; the rescan happens on the worker's thread.
	worker.RefreshDrive(W(strRoot));
	const DriveMap drives = worker.GetDrives();
	const DriveInfo *pKept = FindDrive(drives, strRoot);
	ASSERT_NE(pKept, nullptr);
	// Until rescanned the drive keeps its old disc list and the same policy object, flagged
	// rescanPending.
	EXPECT_TRUE(pKept->rescanPending);
	EXPECT_EQ(pKept->discList.size(), 1u);
	EXPECT_EQ(pKept->policy, oldPolicy);
	ASSERT_TRUE(world.WaitForDrives(
	    [&](const DriveMap &d)
	    {
		    const DriveInfo *p = FindDrive(d, strRoot);
		    return p && p->discList.size() == 2;
	    }));
	// The flag is cleared when the new record is published.
	EXPECT_FALSE(FindDrive(worker.GetDrives(), strRoot)->rescanPending);

	// Unsaved changes made before the refresh survive it.
	const std::shared_ptr<IPolicy> edited = FindDrive(worker.GetDrives(), strRoot)->policy;
	// Edits the record's own policy object, as the window would, without saving.
	edited->SetDefault(L"b.ldimg");
	worker.RefreshDrive(W(strRoot));
	WriteImageV2(volume.file("disc/c.ldimg"), "{}");
	ASSERT_TRUE(world.WaitForDrives(
	    [&](const DriveMap &d)
	    {
		    const DriveInfo *p = FindDrive(d, strRoot);
		    return p && p->discList.size() == 3;
	    }));
	const DriveInfo fresh = *FindDrive(worker.GetDrives(), strRoot);
	// The same policy object is kept through the rescan and reconciled with the newly found
	// c.ldimg.
	EXPECT_EQ(fresh.policy, edited);
	EXPECT_EQ(fresh.policy->GetDefault(), L"b.ldimg");
	EXPECT_EQ(fresh.policy->GetDiscs().count(L"c.ldimg"), 1u) << "reconciled with the images found now";
	EXPECT_NE(fresh.policy->ToJson(), fresh.policyText) << "still unsaved";

	// A drive removed before its rescan is no longer listed.
	worker.RefreshDrive(W(strRoot));
	world.Unmount(volume.path());
	EXPECT_TRUE(world.WaitForDrives([&](const DriveMap &d) { return FindDrive(d, strRoot) == nullptr; }));

	try
	{
		// An unknown root throws kRefreshNotFound.
		worker.RefreshDrive(L"/not/a/drive/");
		FAIL() << "no exception";
	}
	catch (const std::runtime_error &e)
	{
		EXPECT_STREQ(e.what(), WorkerMessage::kRefreshNotFound);
	}
}

TEST(WorkerErrors, TakeErrorsReturnsThemOldestFirstOnce)
{
	WorkerWorld world;
	Worker &worker = world.StartReady();
	// Drains the startup errors first, including the control-package failure, so only the three
	// added below remain.
	worker.TakeErrors();
	worker.AddError("first");
	worker.AddError("second");
	worker.AddError("first");
	// Duplicates are kept and order is oldest first; a second take is empty.
	EXPECT_EQ(worker.TakeErrors(), (std::vector<std::string>{"first", "second", "first"}));
	EXPECT_TRUE(worker.TakeErrors().empty());
}

TEST(WorkerErrors, BusyBroadcastPortGivesOneMessageAndDrivesStillAppear)
{
	WorkerWorld world;
	// Binding the broadcast port first makes the worker's receiver fail.
	std::shared_ptr<KivUdpReceiver> holder = CreateUdpReceiver(world.m_options.iBroadcastPort);
	ASSERT_TRUE(holder) << "could not take the port first";
	TempDir volume;
	MakeDriveFolders(volume.path());
	world.Mount(volume.path());
	world.StartReady();
	ASSERT_TRUE(world.WaitForDrives([&](const DriveMap &d) { return d.size() == 1; }));
	// Waits over a scan interval so a repeated report would be caught.
	SleepMs(2500);
	const std::vector<std::string> lstErrors = world.TakeOwnErrors();
	// The busy port is reported exactly once and does not stop drive discovery.
	EXPECT_EQ(lstErrors, (std::vector<std::string>{WorkerMessage::kNoBroadcasts}));
}

TEST(WorkerErrors, ControlFileIsFetchedOnceEvenWhenItFails)
{
	WorkerWorld world;
	TempDir volume;
	MakeDriveFolders(volume.path());
	world.Mount(volume.path());
	Worker &worker = world.StartReady();
	ASSERT_TRUE(world.WaitForDrives([&](const DriveMap &d) { return d.size() == 1; }));
	// Long enough for a retry to happen if the worker retried.
	SleepMs(2500);
	size_t stControlRequests = 0;
	for (const TestHttpRequest &request : world.m_server.GetRequests())
		if (request.strPath.find("/updates/control.json") == 0) ++stControlRequests;
	// Exactly one request for the control package despite the 404 reply.
	EXPECT_EQ(stControlRequests, 1u);
	EXPECT_EQ(worker.GetCtrlFile(), nullptr);
	bool bReported = false;
	// Uses TakeErrors rather than TakeOwnErrors because the latter filters out exactly these
	// messages.
	for (const std::string &strError : worker.TakeErrors())
		bReported = bReported || WorkerWorld::IsControlFileError(strError);
	EXPECT_TRUE(bReported) << "the failed fetch was not reported";
}

TEST(WorkerLifecycle, DestroyingWhileTheFirstPassWaitsReturnsPromptly)
{
	WorkerWorld world;
	// The update server accepts and never answers.
	world.m_server.SetHandler([](const TestHttpRequest &) { return TestHttpReply::Silence(); });
	// Start, not StartReady, because the worker's first pass stays blocked on the silent server.
	world.Start();
	// Waiting for the first request makes sure the worker is inside the stalled download before it
	// is destroyed.
	ASSERT_TRUE(world.m_server.WaitForRequests(1, 5000));
	const uint32_t uStart = GetTicks();
	world.Stop();
	// Stop resets the worker, whose destructor joins the thread; it must return well before the 5
	// s limit.
	EXPECT_LT(GetElapsed(uStart), 5000u) << "the destructor waited for the stalled download";
}
