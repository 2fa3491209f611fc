// Update states, update utility, updater and update drawer, driven as the
// window's timer drives them: real files, real zip packages made by the
// publisher's tool, a real HTTP server on loopback. Only the worker is a
// stand-in (it publishes a control file and drive records).

#include "Config.h"
#include "CtrlFile.h"
#include "Downloader.h"
#include "FileUtil.h"
#include "IPolicy.h"
#include "ITimer.h"
#include "IWorker.h"
#include "Manifest.h"
#include "Platform.h"
#include "Unzip.h"
#include "UpdateDrawer.h"
#include "Updater.h"
#include "UpdaterState.h"
#include "UpdaterUtil.h"
#include "Version.h"
#include "kiv_numstr.h"
#include "kiv_thread.h"
#include "loop_mount.h"
#include "test_http_server.h"
#include "test_util.h"
#include "test_zip.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace
{

std::string Sha512Hex(const std::string &data)
{
	unsigned char digest[64];
	unsigned int length = 0;
	EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha512(), nullptr);
	return BytesToHex(digest, length);
}

std::string Upper(std::string s)
{
	for (char &c : s)
		if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
	return s;
}

std::string Publisher()
{
	return std::string(KORVEL_BINARY_DIR) + "/tools/korvel-publish";
}

/// Runs a shell command; fails the test when it does not exit with 0.
void Shell(const std::string &command)
{
	int rc = std::system(command.c_str());
	ASSERT_EQ(rc, 0) << command;
}

/// A package zip made by the publisher's tool from a folder of files.
std::string MakePackage(const TempDir &dir, const std::string &name,
                        const std::vector<std::pair<std::string, std::string>> &files)
{
	std::string folder = dir.file(name + "-content");
	for (const auto &file : files)
	{
		std::string path = folder + "/" + file.first;
		Shell("mkdir -p \"$(dirname '" + path + "')\"");
		WriteTextFile(path, file.second);
	}
	std::string package = dir.file(name + ".zip");
	Shell("'" + Publisher() + "' zip '" + folder + "' '" + package + "' >/dev/null");
	return ReadTextFile(package);
}

struct Published
{
	int major = 1, minor = 0, build = 20;
	std::string sha512;
	int64_t length = 0;
	std::string url;
};

std::string EntryJson(const Published &p)
{
	return "{\"ver\":{\"major\":" + std::to_string(p.major) + ",\"minor\":" + std::to_string(p.minor) +
	       ",\"build\":" + std::to_string(p.build) + "},\"sha512\":\"" + p.sha512 +
	       "\",\"length\":" + std::to_string(p.length) + ",\"url\":\"" + p.url + "\"}";
}

/// A control text publishing `manager` for this host's platform and
/// `launcher` as the drive software, in both channels.
std::string ControlText(const Published &manager, const Published &launcher)
{
	std::string platform = GetHostPlatform() == 2 ? "mac_osx" : "linux_x86";
	std::string channel = "{\"manager\":{\"" + platform + "\":" + EntryJson(manager) + "},\"launcher\":{\"pi\":" +
	                      EntryJson(launcher) + "}}";
	return "{\"v1\":{\"dev\":" + channel + ",\"stable\":" + channel + "}}";
}

/// Stand-in worker: publishes a control file and drive records whose
/// manifests are read from the drive folders at every call, as a rescan would.
class TestWorker : public IWorker
{
public:
	std::shared_ptr<ICtrlFile> pCtrl;
	std::vector<std::wstring> lstRoots;
	std::vector<std::string> lstErrors;
	std::vector<std::wstring> lstRefreshed;
	std::shared_ptr<IManifestFactory> pManifests = CreateManifestFactory();

	ICtrlFile *GetCtrlFile() override { return pCtrl.get(); }
	std::set<std::wstring> GetDriveRoots() override { return {lstRoots.begin(), lstRoots.end()}; }
	void RefreshDrive(const std::wstring &root) override { lstRefreshed.push_back(root); }
	DriveMap GetDrives() override
	{
		DriveMap drives;
		for (const std::wstring &root : lstRoots)
		{
			DriveInfo info;
			info.rootPath = root;
			std::string manifest = WStrToUtf8(root) + "korvel/manifest.json.txt";
			if (PathExists(manifest)) info.manifest = pManifests->CreateFromText(ReadTextFile(manifest));
			drives[root] = info;
		}
		return drives;
	}
	BoardMap GetBoards() override { return {}; }
	uint32_t GetBoardsVersion() override { return 0; }
	void SetRequestedBoard(const std::string &) override {}
	std::string TakeBoardLog() override { return {}; }
	void SavePolicy(std::shared_ptr<IPolicy>, const std::wstring &) override {}
	bool IsReady() override { return true; }
	void AddError(const std::string &message) override { lstErrors.push_back(message); }
	std::vector<std::string> TakeErrors() override
	{
		std::vector<std::string> errors;
		errors.swap(lstErrors);
		return errors;
	}
};

/// A clock the test moves by hand.
class TestTimer : public ITimer
{
public:
	uint32_t uNow = 100000;
	uint32_t GetTicks() override { return uNow; }
};

/// The update components wired as the application wires them, with HOME
/// pointing at a temporary folder so the cache folder is the test's own.
class UpdaterTest : public ::testing::Test
{
protected:
	TempDir home{"korvel-updater"};
	TempDir work{"korvel-updater-work"};
	TestHttpServer server;
	TestWorker worker;
	TestTimer timer;
	std::shared_ptr<Config> pConfig = CreateConfig();
	std::shared_ptr<FileUtil> pFileUtil;
	std::shared_ptr<ManifestFactory> pManifests = CreateManifestFactory();
	std::shared_ptr<UnzipFactory> pUnzips = CreateUnzipFactory();
	std::shared_ptr<IPlatform> pPlatform = CreatePlatform();
	std::shared_ptr<IUpdaterState> pState = CreateUpdaterState();
	std::shared_ptr<Version> pVersion = CreateVersion(1, 0, 20);
	std::shared_ptr<IDownloaderFactory> pDownloaders = CreateDownloaderFactory();
	std::shared_ptr<IUpdaterUtil> pUtil;
	std::shared_ptr<IUpdaterUtilHelper> pHelper;
	std::shared_ptr<UpdaterInjected> pInjected = CreateUpdaterInjected();
	std::shared_ptr<IUpdater> pUpdater;
	std::shared_ptr<IUpdateDrawer> pDrawer;
	std::string strCache;

	void SetUp() override
	{
		setenv("HOME", home.path().c_str(), 1);
		pFileUtil = CreateFileUtil();
		strCache = WStrToUtf8(pFileUtil->GetCacheFolder());
		pUtil = CreateUpdaterUtil(&worker, pManifests.get(), pUnzips.get(), pPlatform.get(), pFileUtil.get(),
		                          &timer, pState.get(), pConfig.get());
		pHelper = CreateUpdaterUtilHelper(&timer, pUtil.get(), &worker);
		pInjected->pConfig = pConfig.get();
		pInjected->pWorker = &worker;
		pInjected->pVersion = pVersion.get();
		pInjected->pUpdaterUtil = pUtil.get();
		pInjected->pUpdaterUtilHelper = pHelper.get();
		pInjected->pDownloaderFactory = pDownloaders.get();
		pInjected->pFileUtil = pFileUtil.get();
		pInjected->pPlatform = pPlatform.get();
		pInjected->pUpdaterState = pState.get();
		pUpdater = CreateUpdater(pInjected.get());
		pDrawer = CreateUpdateDrawer(pUpdater.get(), pState.get(), pConfig.get(), &worker);
	}

	/// Publishes a package on the server and returns its entry.
	Published Publish(const std::string &path, const std::string &bytes, int major, int minor, int build)
	{
		server.ServeBody(path, bytes);
		Published p;
		p.major = major;
		p.minor = minor;
		p.build = build;
		p.sha512 = Sha512Hex(bytes);
		p.length = static_cast<int64_t>(bytes.size());
		p.url = server.GetUrl(path);
		return p;
	}

	void LoadControl(const Published &manager, const Published &launcher)
	{
		worker.pCtrl = CreateCtrlFile(ControlText(manager, launcher));
	}

	/// Calls Think (advancing the clock past the drive-list cache) until
	/// `done` holds or ten seconds pass.
	bool ThinkUntil(const std::function<bool()> &done)
	{
		uint32_t start = GetTicks();
		while (GetElapsed(start) < 10000)
		{
			pUpdater->Think();
			timer.uNow += 3000;
			if (done()) return true;
			SleepMs(1);
		}
		return false;
	}

	/// A Korvel drive made of real folders; `manifestVersion` empty for none.
	std::wstring MakeDrive(const std::string &root, const std::string &manifestVersion)
	{
		Shell("mkdir -p '" + root + "/korvel' '" + root + "/disc'");
		if (!manifestVersion.empty())
			WriteTextFile(root + "/korvel/manifest.json.txt", manifestVersion);
		return Utf8ToWStr(root + "/");
	}

	std::string ManifestText(int major, int minor, int build)
	{
		std::shared_ptr<Version> v = CreateVersion(major, minor, build);
		return pManifests->CreateFromVersion(*v)->ToText();
	}
};

TEST(UpdaterStateTest, RecordsAndBusyFlag)
{
	std::shared_ptr<IUpdaterState> pState = CreateUpdaterState();
	EXPECT_FALSE(pState->IsBusy());
	DownloadRecord record;
	record.sha512 = "first";
	pState->SetDownload(1, record);
	EXPECT_TRUE(pState->IsBusy());
	pState->RemoveDownload(1);
	EXPECT_FALSE(pState->IsBusy());

	pState->SetDownload(0, record);
	record.sha512 = "second";
	pState->SetDownload(0, record);
	ASSERT_NE(pState->FindDownload(0), nullptr);
	EXPECT_EQ(pState->FindDownload(0)->sha512, "second");
	EXPECT_EQ(pState->FindDownload(1), nullptr);

	InstallRecord install;
	install.destination = L"/cache/update_manager";
	pState->SetInstall(L"", install);
	ASSERT_NE(pState->FindInstall(L""), nullptr);
	EXPECT_EQ(pState->FindInstall(L"")->destination, L"/cache/update_manager");

	try
	{
		pState->RemoveInstall(L"/never/set");
		FAIL() << "no exception";
	}
	catch (const std::runtime_error &e)
	{
		EXPECT_STREQ(e.what(), "Key cannot be found");
	}
	EXPECT_THROW(pState->RemoveDownload(7), std::runtime_error);
}

TEST(UpdaterStateTest, StatusNames)
{
	const std::pair<int, const char *> names[] = {
	    {0, "checking"},    {1, "unavailable"}, {2, "available"}, {3, "downloading"},
	    {4, "downloaded (needs restart)"}, {5, "installing"}, {6, "installed"}, {7, "error"},
	    {8, "error"},       {-1, "error"}};
	for (const auto &item : names) EXPECT_EQ(GetStatusName(item.first), item.second) << item.first;
}

TEST_F(UpdaterTest, NothingHappensBeforeTheControlFileLoads)
{
	EXPECT_EQ(pUpdater->GetStatus(0), 0);
	EXPECT_EQ(pUpdater->GetStatus(1), 0);
	EXPECT_EQ(pUpdater->GetUpdateLines(), std::vector<std::string>{"Not available yet, I'm working on it."});
	pUpdater->StartUpdate();
	pUpdater->Think();
	EXPECT_FALSE(pState->IsBusy());
	EXPECT_EQ(pDrawer->GetText(), "Korvel Manager update is checking.  ");
	EXPECT_FALSE(pDrawer->NeedsAttention());
	EXPECT_FALSE(pDrawer->NeedsRestart());
	pDrawer->ToggleExpanded();
	EXPECT_EQ(pDrawer->GetText(), "Not available yet, I'm working on it.\n");
	pDrawer->ToggleExpanded();
	EXPECT_FALSE(pDrawer->IsExpanded());
	EXPECT_TRUE(worker.lstErrors.empty());
}

TEST_F(UpdaterTest, DriveSoftwareIsDownloadedAutomaticallyAndInstalledOnOutdatedDrives)
{
	std::string package = MakePackage(work, "launcher", {{"korvel/launcher.bin", std::string(10000, 'L')},
	                                                     {"korvel/readme.txt", "drive software 2.3.4\n"}});
	Published launcher = Publish("/packages/launcher-2.3.4.zip", package, 2, 3, 4);
	LoadControl(Published(), launcher); // manager entry 1.0.20 = the running version

	// Two drives: one holds an older drive software, one is up to date.
	std::wstring oldDrive = MakeDrive(work.file("drive one"), ManifestText(2, 2, 4));
	std::wstring currentDrive = MakeDrive(work.file("drive two"), ManifestText(2, 3, 4));
	worker.lstRoots = {oldDrive, currentDrive};

	pUpdater->Think();
	EXPECT_EQ(pUpdater->GetStatus(1), 3);
	EXPECT_EQ(pUpdater->GetStatus(0), 1);
	ASSERT_TRUE(ThinkUntil([&] { return pUpdater->GetStatus(1) == 1; })) << ::testing::PrintToString(worker.lstErrors);
	EXPECT_TRUE(worker.lstErrors.empty()) << worker.lstErrors.front();
	EXPECT_EQ(ReadTextFile(strCache + "/launcher-2.3.4.zip"), package);
	EXPECT_EQ(ReadTextFile(strCache + "/manifest.json.txt"), ManifestText(2, 3, 4));

	EXPECT_TRUE(pUpdater->AnyDriveNeedsUpdate());
	EXPECT_TRUE(pDrawer->NeedsAttention());
	EXPECT_EQ(pDrawer->GetText(), "One or more Korvel drives can be updated.");
	std::vector<std::string> lines = pUpdater->GetUpdateLines();
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0], "The Korvel drive at " + WStrToUtf8(oldDrive) + " can be updated.");

	pDrawer->UpdateAll();
	ASSERT_NE(pState->FindInstall(oldDrive), nullptr);
	EXPECT_EQ(pState->FindInstall(currentDrive), nullptr);
	ASSERT_TRUE(ThinkUntil([&] { return !pState->IsBusy(); }));
	EXPECT_TRUE(worker.lstErrors.empty()) << worker.lstErrors.front();

	std::string root = WStrToUtf8(oldDrive);
	EXPECT_EQ(ReadTextFile(root + "korvel/launcher.bin"), std::string(10000, 'L'));
	EXPECT_EQ(ReadTextFile(root + "korvel/manifest.json.txt"), ManifestText(2, 3, 4));
	EXPECT_EQ(worker.lstRefreshed, std::vector<std::wstring>{oldDrive});
	timer.uNow += 3000;
	EXPECT_TRUE(pHelper->GetDrivesToUpdate().empty());
	EXPECT_FALSE(pUpdater->AnyDriveNeedsUpdate());
	EXPECT_EQ(pDrawer->GetText(), "");
}

TEST_F(UpdaterTest, DriveSoftwareIsInstalledOnALoopMountedDrive)
{
	if (!LoopMount::Available()) GTEST_SKIP() << "no loop-mounted drive: " << LoopMount::UnavailableReason();
	LoopMount volume(8 * 1024 * 1024, "Korvel Drive");
	ASSERT_TRUE(volume.ok()) << volume.error();

	std::string package = MakePackage(work, "launcher", {{"korvel/launcher.bin", std::string(50000, 'D')}});
	Published launcher = Publish("/launcher-4.0.0.zip", package, 4, 0, 0);
	LoadControl(Published(), launcher);
	std::wstring drive = MakeDrive(volume.path(), ManifestText(3, 9, 9));
	worker.lstRoots = {drive};

	ASSERT_TRUE(ThinkUntil([&] { return pUpdater->AnyDriveNeedsUpdate(); }));
	pUpdater->StartUpdate();
	ASSERT_TRUE(ThinkUntil([&] { return !pState->IsBusy(); }));
	EXPECT_TRUE(worker.lstErrors.empty()) << worker.lstErrors.front();
	EXPECT_EQ(ReadTextFile(volume.path() + "/korvel/launcher.bin"), std::string(50000, 'D'));
	EXPECT_EQ(ReadTextFile(volume.path() + "/korvel/manifest.json.txt"), ManifestText(4, 0, 0));
	timer.uNow += 3000;
	EXPECT_TRUE(pHelper->GetDrivesToUpdate().empty());
}

/// Bytes that do not compress.
std::string Incompressible(size_t size)
{
	std::string out;
	uint32_t seed = 7;
	for (size_t i = 0; i < size; ++i)
	{
		seed = seed * 1103515245u + 12345u;
		out.push_back(static_cast<char>(seed >> 24));
	}
	return out;
}

TEST_F(UpdaterTest, AFailedDriveInstallLeavesTheDriveAndItsManifestAsTheyWere)
{
	if (!LoopMount::Available()) GTEST_SKIP() << "no loop-mounted drive: " << LoopMount::UnavailableReason();
	struct Case
	{
		const char *what;
		std::string package;
		uint64_t uLeaveFree; // 0: the drive is not filled
		std::string error;
	};
	// A 1 MB package whose launcher unpacks to 1 GiB of zeros.
	WriteZeroBomb(work.file("bomb.zip"), "korvel/launcher.sh", 1024);
	const std::vector<Case> cases = {
	    {"nearly full drive",
	     MakePackage(
	         work, "big",
	         {{"korvel/launcher.sh", "new launcher"}, {"korvel/lib/big.bin", Incompressible(3000000)}}),
	     1536 * 1024, "Not enough free space on the drive at "},
	    {"zip bomb", ReadTextFile(work.file("bomb.zip")), 0, "The drive-software package "},
	};
	for (const Case &c : cases)
	{
		SCOPED_TRACE(c.what);
		LoopMount volume(8 * 1024 * 1024, "Korvel Drive");
		ASSERT_TRUE(volume.ok()) << volume.error();
		std::wstring drive = MakeDrive(volume.path(), ManifestText(1, 0, 0));
		Shell("mkdir -p '" + volume.path() + "/korvel/lib'");
		WriteTextFile(volume.path() + "/korvel/launcher.sh", "old launcher");
		WriteTextFile(volume.path() + "/korvel/lib/big.bin", Incompressible(100000));
		if (c.uLeaveFree != 0)
		{
			ASSERT_TRUE(volume.FillUpTo(c.uLeaveFree));
		}
		const std::map<std::string, std::string> before = SnapshotTree(volume.path());

		// A fresh updater per case: the package is downloaded once per run.
		SetUp();
		Published launcher = Publish("/launcher-2.0.0.zip", c.package, 2, 0, 0);
		LoadControl(Published(), launcher);
		worker.lstRoots = {drive};
		ASSERT_TRUE(ThinkUntil([&] { return pUpdater->AnyDriveNeedsUpdate(); }));
		pUpdater->StartUpdate();
		ASSERT_TRUE(ThinkUntil([&] { return !pState->IsBusy(); }));

		ASSERT_EQ(worker.lstErrors.size(), 1u) << ::testing::PrintToString(worker.lstErrors);
		EXPECT_EQ(worker.lstErrors[0].rfind(c.error, 0), 0u) << worker.lstErrors[0];
		worker.lstErrors.clear();
		EXPECT_EQ(SnapshotTree(volume.path()), before); // the manifest still names 1.0.0
		timer.uNow += 3000;
		EXPECT_EQ(pHelper->GetDrivesToUpdate(), std::vector<std::wstring>{drive}); // offered again
	}
}

TEST_F(UpdaterTest, ALinkOnTheDriveIsReplacedNotWrittenThrough)
{
	TempDir outside{"korvel-outside"};
	WriteTextFile(outside.file("victim.txt"), "a file outside the drive");
	std::string package = MakePackage(work, "launcher", {{"korvel/launcher.sh", "new launcher"}});
	Published launcher = Publish("/launcher-2.0.0.zip", package, 2, 0, 0);
	LoadControl(Published(), launcher);
	std::wstring drive = MakeDrive(work.file("drive"), ManifestText(1, 0, 0));
	std::string root = WStrToUtf8(drive);
	ASSERT_EQ(symlink(outside.file("victim.txt").c_str(), (root + "korvel/launcher.sh").c_str()), 0);
	worker.lstRoots = {drive};

	ASSERT_TRUE(ThinkUntil([&] { return pUpdater->AnyDriveNeedsUpdate(); }));
	pUpdater->StartUpdate();
	ASSERT_TRUE(ThinkUntil([&] { return !pState->IsBusy(); }));
	EXPECT_TRUE(worker.lstErrors.empty()) << worker.lstErrors.front();
	EXPECT_EQ(ReadTextFile(outside.file("victim.txt")), "a file outside the drive");
	EXPECT_EQ(SnapshotTree(root + "korvel")["launcher.sh"], "file 420 new launcher");
	EXPECT_EQ(ReadTextFile(root + "korvel/manifest.json.txt"), ManifestText(2, 0, 0));
}

TEST_F(UpdaterTest, DriveWithoutManifestIsListedOnlyOnceThePackageIsCached)
{
	std::string package = MakePackage(work, "launcher", {{"korvel/a.txt", "a"}});
	Published launcher = Publish("/l.zip", package, 3, 0, 0);
	std::wstring drive = MakeDrive(work.file("bare"), "");
	worker.lstRoots = {drive};
	LoadControl(Published(), launcher);

	EXPECT_TRUE(pHelper->GetDrivesToUpdate().empty());
	ASSERT_TRUE(ThinkUntil([&] { return pUpdater->GetStatus(1) == 1; }));
	// The list is kept for three seconds, then rebuilt.
	timer.uNow += 1000;
	pHelper->Invalidate();
	EXPECT_EQ(pHelper->GetDrivesToUpdate(), std::vector<std::wstring>{drive});
}

TEST_F(UpdaterTest, DriveListIsKeptForThreeSecondsUnlessInvalidated)
{
	Published launcher;
	launcher.major = 5;
	LoadControl(Published(), launcher);
	WriteTextFile(strCache + "/manifest.json.txt", ManifestText(5, 0, 0));
	EXPECT_TRUE(pHelper->GetDrivesToUpdate().empty());
	worker.lstRoots = {MakeDrive(work.file("late"), ManifestText(4, 0, 0))};
	timer.uNow += 2999;
	EXPECT_TRUE(pHelper->GetDrivesToUpdate().empty());
	pHelper->Invalidate();
	EXPECT_EQ(pHelper->GetDrivesToUpdate().size(), 1u);
}

TEST_F(UpdaterTest, ManagerUpdateIsUnpackedAndItsScriptStartedAtExit)
{
	// The package's update.sh records its arguments instead of installing.
	std::string record = work.file("update-args.txt");
	std::string script = "#!/bin/bash\ntr '\\0' '\\n' < /proc/$$/cmdline > '" + record + ".tmp'; mv '" + record +
	                     ".tmp' '" + record + "'\n";
	std::string package = MakePackage(work, "manager", {{"update.sh", script}, {"korvel-manager", "new build"}});
	Published manager = Publish("/packages/manager-1.0.21.zip", package, 1, 0, 21);
	Published launcher; // no drive software published: the launcher check stays quiet
	LoadControl(manager, launcher);
	WriteTextFile(strCache + "/manifest.json.txt", ManifestText(0, 0, 0));
	pUpdater->SetRelaunchArgs({L"-d"});

	EXPECT_EQ(pUpdater->GetStatus(0), 2);
	EXPECT_EQ(pDrawer->GetText(), "Korvel Manager update is available.  ");
	EXPECT_EQ(pUpdater->GetUpdateLines().at(0),
	          "Korvel Manager is at v1.0.20 and can be updated to v1.0.21");
	pDrawer->ToggleExpanded();
	EXPECT_EQ(pDrawer->GetText(), "Korvel Manager is at v1.0.20 and can be updated to v1.0.21\n");
	pDrawer->ToggleExpanded();
	EXPECT_TRUE(pDrawer->NeedsAttention());

	pDrawer->UpdateAll();
	EXPECT_EQ(pUpdater->GetStatus(0), 3);
	EXPECT_TRUE(pDrawer->IsWorking());
	pDrawer->UpdateAll(); // busy: nothing more is started
	ASSERT_TRUE(ThinkUntil([&] { return pUpdater->GetStatus(0) == 4; })) << ::testing::PrintToString(worker.lstErrors);
	EXPECT_TRUE(pDrawer->NeedsRestart());
	EXPECT_FALSE(pDrawer->IsIdle());
	EXPECT_EQ(pDrawer->GetText(), "Korvel Manager update is downloaded (needs restart).  ");
	EXPECT_FALSE(pDrawer->NeedsAttention());
	pDrawer->ToggleExpanded();
	EXPECT_EQ(pDrawer->GetText(), "Korvel Manager is at v1.0.20 and can be updated to v1.0.21\n");
	pDrawer->ToggleExpanded();
	EXPECT_EQ(ReadTextFile(strCache + "/update_manager/korvel-manager"), "new build");

	pUpdater->RunPendingSelfUpdate();
	for (int i = 0; i < 500 && !PathExists(record); ++i) SleepMs(10);
	SleepMs(50);
	std::wstring cwd = pFileUtil->GetCurrentDir();
	EXPECT_EQ(ReadTextFile(record), "/bin/bash\n" + strCache + "/update_manager/update.sh\n-manager_dir\n" +
	                                    WStrToUtf8(cwd) + "\n-relaunch_args\n-d\n");
}

TEST_F(UpdaterTest, RunPendingSelfUpdateWithoutUnpackedUpdateStartsNothing)
{
	pUpdater->RunPendingSelfUpdate();
	InstallRecord pending;
	pending.destination = Utf8ToWStr(work.path());
	pState->SetInstall(L"", pending);
	WriteTextFile(work.file("update.sh"), "touch '" + work.file("ran") + "'\n");
	pUpdater->RunPendingSelfUpdate();
	SleepMs(200);
	EXPECT_FALSE(PathExists(work.file("ran")));
}

TEST_F(UpdaterTest, BadDownloadsAreReportedOnceAndCleanedUp)
{
	struct Case
	{
		const char *name;
		int64_t lengthDelta;
		bool wrongDigest;
		std::string expected;
	};
	std::string package = MakePackage(work, "manager", {{"korvel-manager", "x"}});
	const Case cases[] = {
	    {"length", 5, false,
	     "Length of the downloaded file (" + std::to_string(package.size()) + ") does not match expected length (" +
	         std::to_string(package.size() + 5) + ")"},
	    {"digest", 0, true, "SHA512 of downloaded file does not match expected SHA512"},
	};
	for (const Case &c : cases)
	{
		SCOPED_TRACE(c.name);
		Published manager = Publish("/m.zip", package, 1, 0, 99);
		manager.length += c.lengthDelta;
		if (c.wrongDigest) manager.sha512 = Sha512Hex("something else");
		LoadControl(manager, Published());
		WriteTextFile(strCache + "/manifest.json.txt", ManifestText(0, 0, 0));

		pUpdater->StartUpdate();
		ASSERT_TRUE(ThinkUntil([&] { return pState->FindDownload(0) == nullptr; }));
		for (int i = 0; i < 5; ++i) pUpdater->Think();
		EXPECT_EQ(worker.TakeErrors(), std::vector<std::string>{c.expected});
		EXPECT_FALSE(PathExists(strCache + "/m.zip"));
		EXPECT_EQ(pUpdater->GetStatus(0), 2);
	}
}

TEST_F(UpdaterTest, UpperCaseDigestInTheControlTextVerifies)
{
	std::string package = MakePackage(work, "launcher", {{"korvel/x", "y"}});
	Published launcher = Publish("/L.zip", package, 9, 9, 9);
	launcher.sha512 = Upper(launcher.sha512);
	LoadControl(Published(), launcher);
	ASSERT_TRUE(ThinkUntil([&] { return pState->FindDownload(1) == nullptr; }));
	EXPECT_TRUE(worker.lstErrors.empty()) << worker.lstErrors.front();
	EXPECT_EQ(ReadTextFile(strCache + "/manifest.json.txt"), ManifestText(9, 9, 9));
	EXPECT_EQ(pUpdater->GetStatus(1), 1);
}

TEST_F(UpdaterTest, DeletedCachedPackageIsOfferedAgain)
{
	std::string package = MakePackage(work, "launcher", {{"korvel/x", "y"}});
	Published launcher = Publish("/L.zip", package, 9, 9, 9);
	LoadControl(Published(), launcher);
	ASSERT_TRUE(ThinkUntil([&] { return pUpdater->GetStatus(1) == 1; }));
	// A fresh updater (a later start) finds the manifest but not the package.
	Shell("rm '" + strCache + "/L.zip'");
	std::shared_ptr<IUpdater> pLater = CreateUpdater(pInjected.get());
	EXPECT_EQ(pLater->GetStatus(1), 2);
}

TEST_F(UpdaterTest, CancelEndsARunningManagerDownload)
{
	// Nothing running: nothing happens.
	pDrawer->Cancel();
	EXPECT_FALSE(pState->IsBusy());

	std::string body(200000, 'm');
	server.QueueReply(TestHttpReply::Drip(TestHttpReply::Fixed(body), 1000, 20));
	Published manager;
	manager.build = 30;
	manager.sha512 = Sha512Hex(body);
	manager.length = static_cast<int64_t>(body.size());
	manager.url = server.GetUrl("/slow/manager.zip");
	LoadControl(manager, Published());
	WriteTextFile(strCache + "/manifest.json.txt", ManifestText(0, 0, 0));

	pDrawer->UpdateAll();
	for (int i = 0; i < 20; ++i)
	{
		pUpdater->Think();
		SleepMs(5);
	}
	EXPECT_EQ(pUpdater->GetStatus(0), 3);
	EXPECT_TRUE(PathExists(strCache + "/manager.zip"));
	pDrawer->Cancel();
	EXPECT_EQ(pState->FindDownload(0), nullptr);
	EXPECT_FALSE(PathExists(strCache + "/manager.zip"));
	EXPECT_EQ(pUpdater->GetStatus(0), 2);
	EXPECT_TRUE(worker.lstErrors.empty());
}

TEST_F(UpdaterTest, BrokenCacheManifestIsReportedByThink)
{
	Published launcher;
	launcher.major = 1;
	launcher.url = server.GetUrl("/launcher.zip");
	LoadControl(Published(), launcher);
	WriteTextFile(strCache + "/manifest.json.txt", "{not json");
	pUpdater->Think();
	pUpdater->Think();
	ASSERT_EQ(worker.lstErrors.size(), 2u);
	EXPECT_EQ(worker.lstErrors[0], "Error during Think() : JSON parse failed");
}

TEST_F(UpdaterTest, DrawerTextsForErrorStatus)
{
	Published manager;
	manager.build = 77;
	manager.url = server.GetUrl("/missing.zip");
	LoadControl(manager, Published());
	WriteTextFile(strCache + "/manifest.json.txt", ManifestText(0, 0, 0));
	pDrawer->UpdateAll();
	ASSERT_TRUE(ThinkUntil([&] { return pUpdater->GetStatus(0) == 7; }));
	EXPECT_EQ(pDrawer->GetText(), "Korvel Manager update is error.  ");
	pDrawer->ToggleExpanded();
	EXPECT_EQ(pDrawer->GetText(), "Korvel Manager is at v1.0.20 and can be updated to v1.0.77\n");
	pDrawer->ToggleExpanded();
	ASSERT_EQ(worker.lstErrors.size(), 1u);
	EXPECT_EQ(worker.lstErrors[0],
	          "Got HTTP result code 404 when trying to GET from URL: " + server.GetUrl("/missing.zip"));
}

TEST_F(UpdaterTest, UtilityHashAndPaths)
{
	WriteTextFile(work.file("data"), std::string(4096 * 3, 'h'));
	EXPECT_EQ(pUtil->HashFile(Utf8ToWStr(work.file("data"))), Sha512Hex(std::string(4096 * 3, 'h')));
	EXPECT_THROW(pUtil->HashFile(Utf8ToWStr(work.file("none"))), std::runtime_error);
	EXPECT_THROW(pUtil->GetLauncherPackagePath(), std::runtime_error);
	EXPECT_THROW(pUtil->GetCachedManifest(), ManifestNotFoundException);
	EXPECT_THROW(pUtil->Reserved(), std::runtime_error);
	Published launcher;
	launcher.url = "http://127.0.0.1/a/b/pkg-1.zip";
	LoadControl(Published(), launcher);
	EXPECT_EQ(WStrToUtf8(pUtil->GetLauncherPackagePath()), strCache + "/pkg-1.zip");

	// A drive whose manifest differs only in its minor number is listed.
	launcher.major = 2;
	launcher.minor = 1;
	LoadControl(Published(), launcher);
	worker.lstRoots = {MakeDrive(work.file("minor"), ManifestText(2, 0, 0))};
	EXPECT_EQ(pHelper->GetDrivesToUpdate().size(), 1u);
}

TEST(UpdateScriptTest, ReplacesTheManagerFolderAndRelaunchesIt)
{
	TempDir dir{"korvel update script"};
	std::string managerDir = dir.file("Korvel Manager");
	std::string updateDir = dir.file("cache/update_manager");
	std::string marker = dir.file("relaunched.txt");
	Shell("mkdir -p '" + managerDir + "/manager_pics' '" + updateDir + "/manager_pics'");
	WriteTextFile(managerDir + "/korvel-manager", "#!/bin/sh\necho old > '" + marker + "'\n");
	WriteTextFile(managerDir + "/obsolete.txt", "old file");
	WriteTextFile(updateDir + "/korvel-manager",
	              "#!/bin/sh\nprintf '%s|' \"$(pwd)\" \"$@\" > '" + marker + ".tmp'; mv '" + marker + ".tmp' '" +
	                  marker + "'\n");
	WriteTextFile(updateDir + "/manager_pics/usb.png", "png");
	Shell("cp '" KORVEL_SOURCE_DIR "/packaging/update.sh' '" + updateDir + "/update.sh'");

	// Started from a process that exits at once, as the manager does.
	Shell("sh -c \"/bin/bash '" + updateDir + "/update.sh' -manager_dir '" + managerDir +
	    "' -relaunch_args -d >/dev/null 2>&1 &\"");
	for (int i = 0; i < 1000 && !PathExists(marker); ++i) SleepMs(10);
	ASSERT_TRUE(PathExists(marker));
	EXPECT_EQ(ReadTextFile(marker), managerDir + "|-d|");
	EXPECT_EQ(ReadTextFile(managerDir + "/manager_pics/usb.png"), "png");
	EXPECT_FALSE(PathExists(managerDir + "/obsolete.txt"));
	EXPECT_FALSE(PathExists(managerDir + "/update.sh"));
	EXPECT_FALSE(PathExists(updateDir));
	EXPECT_FALSE(PathExists(managerDir + ".update-old"));
	EXPECT_FALSE(PathExists(managerDir + ".update-staged"));
}

TEST(UpdateScriptTest, AnUpdateWithoutTheProgramLeavesTheManagerAsItWas)
{
	TempDir dir{"korvel-update-script"};
	std::string managerDir = dir.file("manager");
	std::string updateDir = dir.file("update_manager");
	Shell("mkdir -p '" + managerDir + "' '" + updateDir + "'");
	WriteTextFile(managerDir + "/korvel-manager", "old");
	WriteTextFile(updateDir + "/something-else", "new");
	Shell("cp '" KORVEL_SOURCE_DIR "/packaging/update.sh' '" + updateDir + "/update.sh'");
	int rc = std::system(("sh -c \"/bin/bash '" + updateDir + "/update.sh' -manager_dir '" + managerDir +
	                      "' 2>/dev/null\"")
	                         .c_str());
	EXPECT_NE(rc, 0);
	EXPECT_EQ(ReadTextFile(managerDir + "/korvel-manager"), "old");
	EXPECT_FALSE(PathExists(managerDir + ".update-staged"));
}

} // namespace
