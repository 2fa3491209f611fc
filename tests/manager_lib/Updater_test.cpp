// Update states, update utility, updater and update drawer, driven as the
// window's timer drives them: real files, real zip packages made by the
// publisher's tool, a real HTTP server on loopback. Only the worker is a
// stand-in (it publishes a control file and drive records).

#include "BackgroundJob.h"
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
#include "nginx_server.h"
#include "test_http_server.h"
#include "test_util.h"
#include "test_zip.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Hex SHA-512 of `data`, in the form the control text's sha512 field carries. EVP_Digest fills the
// 64-byte buffer and writes the digest length, 64, into `length`; BytesToHex renders exactly that
// many bytes.
std::string Sha512Hex(const std::string &data)
{
	unsigned char digest[64];
	unsigned int length = 0;
	EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha512(), nullptr);
	return BytesToHex(digest, length);
}

// Only the letters a to f are raised, so a digest such as "3fa0" becomes "3FA0" while its digits
// stay. The upper-case digest test uses this.
std::string Upper(std::string s)
{
	for (char &c : s)
		if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
	return s;
}

std::string Publisher()
{
	// KORVEL_BINARY_DIR is a macro from the build, so the tool is run from the build tree and not
	// from an installed copy.
	return std::string(KORVEL_BINARY_DIR) + "/tools/korvel-publish";
}

/// Runs a shell command; fails the test when it does not exit with 0.
void Shell(const std::string &command)
{
	// std::system returns the shell's wait status. Any non-zero value, from a failed command or a
	// signal, fails the test and prints the command. Being a void helper, a failure here returns
	// only from Shell, not from the test.
	int rc = std::system(command.c_str());
	ASSERT_EQ(rc, 0) << command;
}

/// A package zip made by the publisher's tool from a folder of files.
std::string MakePackage(const TempDir &dir, const std::string &name,
                        const std::vector<std::pair<std::string, std::string>> &files)
{
	// The files are laid out under "<name>-content" in `dir`, that folder is zipped by the
	// publisher's tool, and the bytes of the resulting zip are returned for serving.
	std::string folder = dir.file(name + "-content");
	for (const auto &file : files)
	{
		std::string path = folder + "/" + file.first;
		// mkdir -p on the file's dirname creates nested folders such as korvel/lib before the file
		// is written. The single quotes keep paths with spaces, such as "drive one", in one piece.
		Shell("mkdir -p \"$(dirname '" + path + "')\"");
		WriteTextFile(path, file.second);
	}
	std::string package = dir.file(name + ".zip");
	// The tool's output is thrown away; a non-zero exit still fails the test through Shell.
	Shell("'" + Publisher() + "' zip '" + folder + "' '" + package + "' >/dev/null");
	return ReadTextFile(package);
}

// One entry of the control text. Its default version 1.0.20 equals the version the fixture gives
// the running manager, and its digest, URL and length are empty or zero. A default Published
// therefore offers nothing newer for the manager and names no drive software.
struct Published
{
	int major = 1, minor = 0, build = 20;
	std::string sha512;
	int64_t length = 0;
	std::string url;
};

std::string EntryJson(const Published &p)
{
	// Builds the entry by plain concatenation with no escaping, so a digest or URL must not
	// contain quotes. A default Published gives
	// {"ver":{"major":1,"minor":0,"build":20},"sha512":"","length":0,"url":""}.
	return "{\"ver\":{\"major\":" + std::to_string(p.major) + ",\"minor\":" + std::to_string(p.minor) +
	       ",\"build\":" + std::to_string(p.build) + "},\"sha512\":\"" + p.sha512 +
	       "\",\"length\":" + std::to_string(p.length) + ",\"url\":\"" + p.url + "\"}";
}

/// A control text publishing `manager` for this host's platform and
/// `launcher` as the drive software, in both channels.
std::string ControlText(const Published &manager, const Published &launcher)
{
	// A GetHostPlatform() value of 2 selects the mac_osx key; any other value selects linux_x86.
	// The manager is then found under the same key the updater looks for on this host.
	std::string platform = GetHostPlatform() == 2 ? "mac_osx" : "linux_x86";
	// The drive software always goes under the "pi" key. The same channel object is used for dev
	// and stable, so the stable-builds setting does not change what is offered.
	std::string channel = "{\"manager\":{\"" + platform + "\":" + EntryJson(manager) +
	                      "},\"launcher\":{\"pi\":" + EntryJson(launcher) + "}}";
	return "{\"v1\":{\"dev\":" + channel + ",\"stable\":" + channel + "}}";
}

/// Stand-in worker: publishes a control file and drive records whose
/// manifests are read from the drive folders at every call, as a rescan would.
class TestWorker : public IWorker
{
public:
	// pCtrl stays null until LoadControl sets it. GetCtrlFile then returns null, which is the
	// state the "nothing happens before the control file loads" test relies on.
	std::shared_ptr<ICtrlFile> pCtrl;
	std::vector<std::wstring> lstRoots;
	std::vector<std::string> lstErrors;
	std::vector<std::wstring> lstRefreshed;
	std::shared_ptr<IManifestFactory> pManifests = CreateManifestFactory();

	ICtrlFile *GetCtrlFile() override { return pCtrl.get(); }
	// Roots are handed out as a set, so a root listed twice counts once.
	std::set<std::wstring> GetDriveRoots() override { return {lstRoots.begin(), lstRoots.end()}; }
	void RefreshDrive(const std::wstring &root) override { lstRefreshed.push_back(root); }
	// Each call reads every drive's manifest from disk again. A manifest rewritten by an install
	// is therefore seen at the next call, which is how the tests observe a finished drive update.
	DriveMap GetDrives() override
	{
		DriveMap drives;
		for (const std::wstring &root : lstRoots)
		{
			DriveInfo info;
			info.rootPath = root;
			// The manifest path is built by appending "korvel/..." directly to the root, so roots
			// must end in "/", as MakeDrive's do. A drive without the file keeps its manifest
			// unset.
			std::string manifest = WStrToUtf8(root) + "korvel/manifest.json.txt";
			if (PathExists(manifest)) info.manifest = pManifests->CreateFromText(ReadTextFile(manifest));
			drives[root] = info;
		}
		return drives;
	}
	// The board, policy and board-log calls are not used by the update components, so they return
	// empty values or do nothing.
	BoardMap GetBoards() override { return {}; }
	uint32_t GetBoardsVersion() override { return 0; }
	void SetRequestedBoard(const std::string &) override {}
	std::string TakeBoardLog() override { return {}; }
	void SavePolicy(std::shared_ptr<IPolicy>, const std::wstring &) override {}
	bool IsReady() override { return true; }
	// Errors pile up in lstErrors. Tests either read that list directly or call TakeErrors, which
	// swaps it out for an empty one, so each message is taken once.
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
	// The clock moves only when a test adds to uNow. ThinkUntil adds 3000 per round, which expires
	// the three-second drive list at every step.
	uint32_t uNow = 100000;
	uint32_t GetTicks() override { return uNow; }
};

/// Bytes that do not compress, the same in every run.
std::string Noise(size_t stSize)
{
	// A 32-bit xorshift with shifts 13, 17 and 5 from a fixed seed. The same bytes come out in
	// every run, and the low byte of each state becomes one byte of text.
	std::string text(stSize, '\0');
	uint32_t u = 2463534242u;
	for (char &c : text)
	{
		u ^= u << 13;
		u ^= u >> 17;
		u ^= u << 5;
		c = static_cast<char>(u);
	}
	return text;
}

/// Where the update utility's background jobs wait, after a block of work,
/// until the test lets them go (or their stop is requested).
struct JobGate
{
	// While bOpen is true, Pass returns at once. nHeld counts the jobs waiting at the gate right
	// now, and WaitHeld and the tests read it.
	std::atomic<bool> bOpen{true};
	std::atomic<int> nHeld{0};

	void Pass(const BackgroundJobControl &control)
	{
		// The state is read before nHeld is raised, so a job that reaches an open gate is never
		// counted as held.
		if (bOpen) return;
		++nHeld;
		// The stop check lets Cancel, or the release of the components, end a held job. The tests
		// require that to happen in under two seconds and leave nHeld at 0.
		while (!bOpen && !control.IsStopRequested())
			SleepMs(1);
		--nHeld;
	}
	/// True once a job waits at the gate (within ten seconds).
	bool WaitHeld() const
	{
		// WaitHeld polls the real tick counter, not TestTimer, for up to 10000 ms, and reports
		// whether any job is held at the end.
		const uint32_t uStart = GetTicks();
		while (nHeld == 0 && GetElapsed(uStart) < 10000)
			SleepMs(1);
		return nHeld > 0;
	}
};

/// The update components wired as the application wires them, with HOME
/// pointing at a temporary folder so the cache folder is the test's own.
class UpdaterTest : public ::testing::Test
{
protected:
	// Members are destroyed in reverse order, so the home and work folders outlive every component
	// that may still touch them.
	TempDir home{"korvel-updater"};
	TempDir work{"korvel-updater-work"};
	TestHttpServer server;
	TestWorker worker;
	TestTimer timer;
	// The configuration, file utility, factories and version outlive MakeUpdater. Only the state
	// and the components that use it are made afresh.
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
	// Filled in SetUp from the file utility, once HOME points at the test's own folder.
	std::string strCache;

	void SetUp() override
	{
		// HOME is set before the file utility is created and its cache folder read, so strCache
		// lies inside `home`.
		setenv("HOME", home.path().c_str(), 1);
		pFileUtil = CreateFileUtil();
		strCache = WStrToUtf8(pFileUtil->GetCacheFolder());
		MakeUpdater();
	}

	/// The update components as a start of the program makes them: nothing
	/// but the files of the cache folder is carried over from before.
	void MakeUpdater()
	{
		// Objects are released before the objects they hold raw pointers to: drawer, then updater,
		// then helper, then utility.
		pDrawer.reset();
		pUpdater.reset();
		pHelper.reset();
		pUtil.reset();
		// A new state for each start: no download or install record from before is carried over.
		pState = CreateUpdaterState();
		// The utility is given raw pointers to the fixture's worker, timer and other members,
		// which outlive it.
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
		// The same UpdaterInjected object is reused with its fields overwritten. Updaters made
		// later from pInjected get the current utility, helper and state.
		pUpdater = CreateUpdater(pInjected.get());
		pDrawer = CreateUpdateDrawer(pUpdater.get(), pState.get(), pConfig.get(), &worker);
	}

	/// The utility's jobs pass `gate` after every block of work.
	void GateJobs(const std::shared_ptr<JobGate> &gate)
	{
		// SetBlockHook belongs to the concrete UpdaterUtil, not to the interface, so the cast
		// relies on CreateUpdaterUtil returning that type. The lambda holds a shared_ptr to
		// `gate`, so the gate lives as long as the hook.
		static_cast<UpdaterUtil *>(pUtil.get())
		    ->SetBlockHook([gate](const BackgroundJobControl &control) { gate->Pass(control); });
	}

	/// Publishes a package on the server and returns its entry.
	Published Publish(const std::string &path, const std::string &bytes, int major, int minor, int build)
	{
		// The digest and length are taken from the same bytes the server returns, so a download of
		// them passes verification unless a test alters the entry afterwards.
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
		// Replacing pCtrl makes the worker's next GetCtrlFile return the new entries; the old
		// control file is released.
		worker.pCtrl = CreateCtrlFile(ControlText(manager, launcher));
	}

	/// Calls Think (advancing the clock past the drive-list cache) until
	/// `done` holds or ten seconds pass.
	bool ThinkUntil(const std::function<bool()> &done)
	{
		// Real elapsed time caps the loop at ten seconds. Meanwhile the test clock jumps 3000 each
		// round, so every Think after the first sees an expired drive list.
		uint32_t start = GetTicks();
		while (GetElapsed(start) < 10000)
		{
			pUpdater->Think();
			timer.uNow += 3000;
			// `done` is checked after Think and after the clock step. The 1 ms sleep gives
			// download and background threads time to move on.
			if (done()) return true;
			SleepMs(1);
		}
		return false;
	}

	/// The status of a kind once it is no longer "checking" (the cached
	/// package's digest is read in the background), within ten seconds.
	static int SettledStatus(IUpdater &updater, int kind)
	{
		// Only GetStatus is polled, with no Think, because the digest of the cached package is
		// computed in the background.
		uint32_t start = GetTicks();
		int status = updater.GetStatus(kind);
		// After the ten seconds it returns whatever the status is, even if that is still
		// STATUS_CHECKING.
		while (status == STATUS_CHECKING && GetElapsed(start) < 10000)
		{
			SleepMs(1);
			status = updater.GetStatus(kind);
		}
		return status;
	}

	/// Thinks until the drive-software check of a start is done, then once more.
	static void ThinkSettled(IUpdater &updater)
	{
		// The first Think starts the check of the cached package. After the wait, two more Thinks
		// let the updater act on the result, for example by removing stale packages from the
		// cache.
		updater.Think();
		SettledStatus(updater, UPDATE_KIND_LAUNCHER);
		updater.Think();
		updater.Think();
	}

	/// A Korvel drive made of real folders; `manifestVersion` empty for none.
	std::wstring MakeDrive(const std::string &root, const std::string &manifestVersion)
	{
		// A folder counts as a drive here once it holds korvel and disc. With an empty
		// `manifestVersion` no manifest is written.
		Shell("mkdir -p '" + root + "/korvel' '" + root + "/disc'");
		if (!manifestVersion.empty()) WriteTextFile(root + "/korvel/manifest.json.txt", manifestVersion);
		// The trailing "/" is required, because TestWorker appends "korvel/..." straight onto the
		// root.
		return Utf8ToWStr(root + "/");
	}

	std::string ManifestText(int major, int minor, int build)
	{
		// Produces the same text the updater writes to the cache and to drives, so files can be
		// compared as whole strings.
		std::shared_ptr<Version> v = CreateVersion(major, minor, build);
		return pManifests->CreateFromVersion(*v)->ToText();
	}
};

TEST(UpdaterStateTest, RecordsAndBusyFlag)
{
	// IsBusy here is true while a download record exists. A second SetDownload for the same kind
	// replaces the first, and FindDownload returns null for a kind with no record.
	std::shared_ptr<IUpdaterState> pState = CreateUpdaterState();
	EXPECT_FALSE(pState->IsBusy());
	DownloadRecord record;
	record.sha512 = "first";
	pState->SetDownload(1, record);
	EXPECT_TRUE(pState->IsBusy());
	pState->RemoveDownload(1);
	EXPECT_FALSE(pState->IsBusy());

	// Kind 0 is the manager and kind 1 the drive software, the kinds GetStatus takes elsewhere in
	// these tests.
	pState->SetDownload(0, record);
	record.sha512 = "second";
	pState->SetDownload(0, record);
	ASSERT_NE(pState->FindDownload(0), nullptr);
	EXPECT_EQ(pState->FindDownload(0)->sha512, "second");
	EXPECT_EQ(pState->FindDownload(1), nullptr);

	InstallRecord install;
	install.destination = L"/cache/update_manager";
	// The manager's install is keyed by the empty string; drive installs are keyed by the drive's
	// root.
	pState->SetInstall(L"", install);
	ASSERT_NE(pState->FindInstall(L""), nullptr);
	EXPECT_EQ(pState->FindInstall(L"")->destination, L"/cache/update_manager");

	try
	{
		// Removing a key that was never set throws runtime_error with exactly "Key cannot be
		// found".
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
	// Statuses 7 and 8 and the out-of-range value -1 all come out as "error".
	const std::pair<int, const char *> names[] = {{0, "checking"},
	                                              {1, "unavailable"},
	                                              {2, "available"},
	                                              {3, "downloading"},
	                                              {4, "downloaded (needs restart)"},
	                                              {5, "installing"},
	                                              {6, "installed"},
	                                              {7, "error"},
	                                              {8, "error"},
	                                              {-1, "error"}};
	for (const auto &item : names)
		EXPECT_EQ(GetStatusName(item.first), item.second) << item.first;
}

TEST_F(UpdaterTest, NothingHappensBeforeTheControlFileLoads)
{
	// Before any control file, both kinds report 0 ("checking"). StartUpdate and Think then start
	// nothing, and the state stays idle.
	EXPECT_EQ(pUpdater->GetStatus(0), 0);
	EXPECT_EQ(pUpdater->GetStatus(1), 0);
	EXPECT_EQ(pUpdater->GetUpdateLines(), std::vector<std::string>{"Not available yet, I'm working on it."});
	pUpdater->StartUpdate();
	pUpdater->Think();
	EXPECT_FALSE(pState->IsBusy());
	// The collapsed text ends with two spaces; the test pins the whole string.
	EXPECT_EQ(pDrawer->GetText(), "Korvel Manager update is checking.  ");
	EXPECT_FALSE(pDrawer->NeedsAttention());
	EXPECT_FALSE(pDrawer->NeedsRestart());
	// ToggleExpanded flips the view. Expanded, the text is the update lines, each followed by
	// "\n".
	pDrawer->ToggleExpanded();
	EXPECT_EQ(pDrawer->GetText(), "Not available yet, I'm working on it.\n");
	pDrawer->ToggleExpanded();
	EXPECT_FALSE(pDrawer->IsExpanded());
	EXPECT_TRUE(worker.lstErrors.empty());
}

TEST_F(UpdaterTest, DriveSoftwareIsDownloadedAutomaticallyAndInstalledOnOutdatedDrives)
{
	std::string package = MakePackage(
	    work, "launcher",
	    {{"korvel/launcher.bin", std::string(10000, 'L')}, {"korvel/readme.txt", "drive software 2.3.4\n"}});
	Published launcher = Publish("/packages/launcher-2.3.4.zip", package, 2, 3, 4);
	// The manager entry equals the running 1.0.20, so only the drive software is acted on.
	LoadControl(Published(), launcher); // manager entry 1.0.20 = the running version

	// Two drives: one holds an older drive software, one is up to date.
	std::wstring oldDrive = MakeDrive(work.file("drive one"), ManifestText(2, 2, 4));
	std::wstring currentDrive = MakeDrive(work.file("drive two"), ManifestText(2, 3, 4));
	worker.lstRoots = {oldDrive, currentDrive};

	// The first Think starts the drive-software download by itself: kind 1 turns 3 ("downloading")
	// while the manager is 1 ("unavailable").
	pUpdater->Think();
	EXPECT_EQ(pUpdater->GetStatus(1), 3);
	EXPECT_EQ(pUpdater->GetStatus(0), 1);
	// Kind 1 goes back to 1 once the package is cached, meaning nothing newer remains to fetch.
	ASSERT_TRUE(ThinkUntil([&] { return pUpdater->GetStatus(1) == 1; }))
	    << ::testing::PrintToString(worker.lstErrors);
	EXPECT_TRUE(worker.lstErrors.empty()) << worker.lstErrors.front();
	// The cached package is named after the last part of its URL, and the manifest for 2.3.4 is
	// written beside it in the cache.
	EXPECT_EQ(ReadTextFile(strCache + "/launcher-2.3.4.zip"), package);
	EXPECT_EQ(ReadTextFile(strCache + "/manifest.json.txt"), ManifestText(2, 3, 4));

	// Only the drive at 2.2.4 is listed; the drive already at 2.3.4 is not.
	EXPECT_TRUE(pUpdater->AnyDriveNeedsUpdate());
	EXPECT_TRUE(pDrawer->NeedsAttention());
	EXPECT_EQ(pDrawer->GetText(), "One or more Korvel drives can be updated.");
	std::vector<std::string> lines = pUpdater->GetUpdateLines();
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[0], "The Korvel drive at " + WStrToUtf8(oldDrive) + " can be updated.");
	EXPECT_EQ(lines[1], "    It has v2.2.4; v2.3.4 would be installed.");

	// UpdateAll creates the install record at once, and only for the outdated drive.
	pDrawer->UpdateAll();
	ASSERT_NE(pState->FindInstall(oldDrive), nullptr);
	EXPECT_EQ(pState->FindInstall(currentDrive), nullptr);
	ASSERT_TRUE(ThinkUntil([&] { return !pState->IsBusy(); }));
	EXPECT_TRUE(worker.lstErrors.empty()) << worker.lstErrors.front();

	std::string root = WStrToUtf8(oldDrive);
	EXPECT_EQ(ReadTextFile(root + "korvel/launcher.bin"), std::string(10000, 'L'));
	EXPECT_EQ(ReadTextFile(root + "korvel/manifest.json.txt"), ManifestText(2, 3, 4));
	// After the install the worker is asked to refresh exactly that drive.
	EXPECT_EQ(worker.lstRefreshed, std::vector<std::wstring>{oldDrive});
	// Moving past the three-second drive list makes GetDrivesToUpdate rebuild it from the
	// rewritten manifest.
	timer.uNow += 3000;
	EXPECT_TRUE(pHelper->GetDrivesToUpdate().empty());
	EXPECT_FALSE(pUpdater->AnyDriveNeedsUpdate());
	// For a few seconds the panel says what was done.
	const std::string strDone = "The Korvel drive at " + root + " was updated to v2.3.4.";
	EXPECT_EQ(pUpdater->GetRecentUpdateLines(), std::vector<std::string>{strDone});
	EXPECT_EQ(pDrawer->GetText(), strDone);
	EXPECT_TRUE(pDrawer->NeedsAttention());
}

TEST_F(UpdaterTest, DriveSoftwareIsInstalledOnALoopMountedDrive)
{
	if (!LoopMount::Available()) GTEST_SKIP() << "no loop-mounted drive: " << LoopMount::UnavailableReason();
	// An 8 MiB volume, so the install goes through a real mounted file system.
	LoopMount volume(8 * 1024 * 1024, "Korvel Drive");
	ASSERT_TRUE(volume.ok()) << volume.error();

	std::string package = MakePackage(work, "launcher", {{"korvel/launcher.bin", std::string(50000, 'D')}});
	Published launcher = Publish("/launcher-4.0.0.zip", package, 4, 0, 0);
	LoadControl(Published(), launcher);
	// 3.9.9 is older than the published 4.0.0, so the drive is offered.
	std::wstring drive = MakeDrive(volume.path(), ManifestText(3, 9, 9));
	worker.lstRoots = {drive};

	ASSERT_TRUE(ThinkUntil([&] { return pUpdater->AnyDriveNeedsUpdate(); }));
	// StartUpdate starts the same install UpdateAll would.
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
	// A linear congruential sequence from the fixed seed 7. The top byte of each state is kept, so
	// the bytes are the same in every run.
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
		// uLeaveFree is how many bytes the volume keeps free after FillUpTo.
		uint64_t uLeaveFree; // 0: the drive is not filled
		std::string error;
	};
	// A 1 MB package whose launcher unpacks to 1 GiB of zeros.
	WriteZeroBomb(work.file("bomb.zip"), "korvel/launcher.sh", 1024);
	// The first package holds 3,000,000 incompressible bytes, which cannot fit in the 1536 KiB
	// left free. The second unpacks to far more than the 8 MiB volume. Each error must start with
	// the given prefix.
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
		// Only the nearly-full case fills the volume.
		if (c.uLeaveFree != 0)
		{
			ASSERT_TRUE(volume.FillUpTo(c.uLeaveFree));
		}
		// Taken after the filling, so the comparison covers only what the install does.
		const std::map<std::string, std::string> before = SnapshotTree(volume.path());

		// A fresh updater per case: the package is downloaded once per run.
		SetUp();
		// Published on the same path in both cases; the fresh state from SetUp makes the updater
		// fetch this case's package.
		Published launcher = Publish("/launcher-2.0.0.zip", c.package, 2, 0, 0);
		LoadControl(Published(), launcher);
		worker.lstRoots = {drive};
		ASSERT_TRUE(ThinkUntil([&] { return pUpdater->AnyDriveNeedsUpdate(); }));
		pUpdater->StartUpdate();
		ASSERT_TRUE(ThinkUntil([&] { return !pState->IsBusy(); }));

		// Exactly one error per case. rfind(prefix, 0) returns 0 only when the message starts with
		// that prefix.
		ASSERT_EQ(worker.lstErrors.size(), 1u) << ::testing::PrintToString(worker.lstErrors);
		EXPECT_EQ(worker.lstErrors[0].rfind(c.error, 0), 0u) << worker.lstErrors[0];
		worker.lstErrors.clear();
		EXPECT_EQ(SnapshotTree(volume.path()), before); // the manifest still names 1.0.0
		timer.uNow += 3000;
		// The manifest still names 1.0.0, so once the drive list expires the drive is listed
		// again.
		EXPECT_EQ(pHelper->GetDrivesToUpdate(), std::vector<std::wstring>{drive}); // offered again
	}
}

TEST_F(UpdaterTest, ALinkOnTheDriveIsReplacedNotWrittenThrough)
{
	// The victim file lies outside the drive; the drive's launcher.sh is made a link to it.
	TempDir outside{"korvel-outside"};
	WriteTextFile(outside.file("victim.txt"), "a file outside the drive");
	std::string package = MakePackage(work, "launcher", {{"korvel/launcher.sh", "new launcher"}});
	Published launcher = Publish("/launcher-2.0.0.zip", package, 2, 0, 0);
	LoadControl(Published(), launcher);
	std::wstring drive = MakeDrive(work.file("drive"), ManifestText(1, 0, 0));
	std::string root = WStrToUtf8(drive);
	// The link sits exactly where the package writes korvel/launcher.sh.
	ASSERT_EQ(symlink(outside.file("victim.txt").c_str(), (root + "korvel/launcher.sh").c_str()), 0);
	worker.lstRoots = {drive};

	ASSERT_TRUE(ThinkUntil([&] { return pUpdater->AnyDriveNeedsUpdate(); }));
	pUpdater->StartUpdate();
	ASSERT_TRUE(ThinkUntil([&] { return !pState->IsBusy(); }));
	EXPECT_TRUE(worker.lstErrors.empty()) << worker.lstErrors.front();
	// The victim keeps its text, and the drive now holds a regular file with mode 420 (0644 in
	// octal) and the new content, so the link was replaced and not written through.
	EXPECT_EQ(ReadTextFile(outside.file("victim.txt")), "a file outside the drive");
	EXPECT_EQ(SnapshotTree(root + "korvel")["launcher.sh"], "file 420 new launcher");
	EXPECT_EQ(ReadTextFile(root + "korvel/manifest.json.txt"), ManifestText(2, 0, 0));
}

TEST_F(UpdaterTest, DriveWithoutManifestIsListedOnlyOnceThePackageIsCached)
{
	std::string package = MakePackage(work, "launcher", {{"korvel/a.txt", "a"}});
	Published launcher = Publish("/l.zip", package, 3, 0, 0);
	// An empty manifest version: the drive has korvel and disc but no manifest.
	std::wstring drive = MakeDrive(work.file("bare"), "");
	worker.lstRoots = {drive};
	LoadControl(Published(), launcher);

	// Before the package is cached, the drive without a manifest is not listed.
	EXPECT_TRUE(pHelper->GetDrivesToUpdate().empty());
	ASSERT_TRUE(ThinkUntil([&] { return pUpdater->GetStatus(1) == 1; }));
	// The list is kept for three seconds, then rebuilt.
	timer.uNow += 1000;
	// 1000 ms alone does not expire the list, so Invalidate is what brings the drive into the
	// rebuilt list.
	pHelper->Invalidate();
	EXPECT_EQ(pHelper->GetDrivesToUpdate(), std::vector<std::wstring>{drive});
}

TEST_F(UpdaterTest, DriveListIsKeptForThreeSecondsUnlessInvalidated)
{
	// Drive software 5.0.0 with no URL. Its cached manifest is written by hand, so the list is
	// built without any download.
	Published launcher;
	launcher.major = 5;
	LoadControl(Published(), launcher);
	WriteTextFile(strCache + "/manifest.json.txt", ManifestText(5, 0, 0));
	// The first call builds the list with no roots and keeps that empty list.
	EXPECT_TRUE(pHelper->GetDrivesToUpdate().empty());
	worker.lstRoots = {MakeDrive(work.file("late"), ManifestText(4, 0, 0))};
	// At 2999 ms the empty list is still kept, even though a drive at 4.0.0 has appeared.
	// Invalidate makes it show at once.
	timer.uNow += 2999;
	EXPECT_TRUE(pHelper->GetDrivesToUpdate().empty());
	pHelper->Invalidate();
	EXPECT_EQ(pHelper->GetDrivesToUpdate().size(), 1u);
}

TEST_F(UpdaterTest, ManagerUpdateIsUnpackedAndItsScriptStartedAtExit)
{
	// The package's update.sh records its arguments instead of installing.
	std::string record = work.file("update-args.txt");
	// The script copies its own NUL-separated argument list from /proc into a newline-separated
	// file. It writes a .tmp file and moves it into place, so a reader never sees a half-written
	// record.
	std::string script = "#!/bin/bash\ntr '\\0' '\\n' < /proc/$$/cmdline > '" + record + ".tmp'; mv '" +
	                     record + ".tmp' '" + record + "'\n";
	std::string package =
	    MakePackage(work, "manager", {{"update.sh", script}, {"korvel-manager", "new build"}});
	Published manager = Publish("/packages/manager-1.0.21.zip", package, 1, 0, 21);
	Published launcher; // no drive software published: the launcher check stays quiet
	LoadControl(manager, launcher);
	WriteTextFile(strCache + "/manifest.json.txt", ManifestText(0, 0, 0));
	// These arguments are expected after -relaunch_args on the script's command line.
	pUpdater->SetRelaunchArgs({L"-d"});

	// 1.0.21 is newer than the running 1.0.20, so the status is 2 ("available") without any Think.
	EXPECT_EQ(pUpdater->GetStatus(0), 2);
	EXPECT_EQ(pDrawer->GetText(), "Korvel Manager update is available.  ");
	EXPECT_EQ(pUpdater->GetUpdateLines().at(0), "Korvel Manager is at v1.0.20 and can be updated to v1.0.21");
	pDrawer->ToggleExpanded();
	EXPECT_EQ(pDrawer->GetText(), "Korvel Manager is at v1.0.20 and can be updated to v1.0.21\n");
	pDrawer->ToggleExpanded();
	EXPECT_TRUE(pDrawer->NeedsAttention());

	pDrawer->UpdateAll();
	// UpdateAll starts the manager download at once: status 3.
	EXPECT_EQ(pUpdater->GetStatus(0), 3);
	EXPECT_TRUE(pDrawer->IsWorking());
	pDrawer->UpdateAll(); // busy: nothing more is started
	// Status 4 means downloaded, unpacked and waiting for a restart.
	ASSERT_TRUE(ThinkUntil([&] { return pUpdater->GetStatus(0) == 4; }))
	    << ::testing::PrintToString(worker.lstErrors);
	EXPECT_TRUE(pDrawer->NeedsRestart());
	EXPECT_FALSE(pDrawer->IsIdle());
	EXPECT_EQ(pDrawer->GetText(), "Korvel Manager update is downloaded (needs restart).  ");
	EXPECT_FALSE(pDrawer->NeedsAttention());
	pDrawer->ToggleExpanded();
	EXPECT_EQ(pDrawer->GetText(), "Korvel Manager is at v1.0.20 and can be updated to v1.0.21\n");
	pDrawer->ToggleExpanded();
	// The package's files are unpacked into update_manager in the cache folder.
	EXPECT_EQ(ReadTextFile(strCache + "/update_manager/korvel-manager"), "new build");

	// The script is started in the background. The loop waits up to 500 × 10 ms = 5 s for the
	// record to appear.
	pUpdater->RunPendingSelfUpdate();
	for (int i = 0; i < 500 && !PathExists(record); ++i)
		SleepMs(10);
	SleepMs(50);
	std::wstring cwd = pFileUtil->GetCurrentDir();
	// The expected arguments are the interpreter, the script's path, -manager_dir with the current
	// folder, then -relaunch_args followed by each relaunch argument.
	EXPECT_EQ(ReadTextFile(record), "/bin/bash\n" + strCache + "/update_manager/update.sh\n-manager_dir\n" +
	                                    WStrToUtf8(cwd) + "\n-relaunch_args\n-d\n");
}

TEST_F(UpdaterTest, AManagerUpdateWithoutItsScriptOrProgramIsRefusedAndTheWindowStays)
{
	struct Case
	{
		const char *name;
		std::vector<std::pair<std::string, std::string>> files;
		const char *missing;
	};
	// The script and the program must both sit at the top of the package: the nested build holds
	// korvel-manager only deeper down and so lacks both.
	const Case cases[] = {
	    {"no script", {{"korvel-manager", "new build"}, {"manager_pics/usb.png", "png"}}, "update.sh"},
	    {"no program", {{"update.sh", "exit 0\n"}, {"readme.txt", "x"}}, "korvel-manager"},
	    {"a nested build", {{"lib/korvel-manager/korvel-manager", "nested"}}, "update.sh and korvel-manager"},
	};
	int n = 0;
	for (const Case &c : cases)
	{
		SCOPED_TRACE(c.name);
		// A plain zip, as any archiver makes it (the publisher's tool would
		// have added the script).
		std::string folder = work.file("raw" + std::to_string(++n));
		for (const auto &file : c.files)
		{
			Shell("mkdir -p \"$(dirname '" + folder + "/" + file.first + "')\"");
			WriteTextFile(folder + "/" + file.first, file.second);
		}
		// A plain zip without the publisher's tool. -X leaves out extra file attributes.
		Shell("cd '" + folder + "' && zip -q -r -X '" + folder + ".zip' .");
		// Each case gets its own file name, so each is a new download.
		std::string name = "/manager-" + std::to_string(n) + ".zip";
		Published manager = Publish(name, ReadTextFile(folder + ".zip"), 1, 0, 21);
		LoadControl(manager, Published());
		WriteTextFile(strCache + "/manifest.json.txt", ManifestText(0, 0, 0));
		// What an earlier unpacked update left must not make up for what is missing.
		Shell("mkdir -p '" + strCache + "/update_manager'");
		WriteTextFile(strCache + "/update_manager/update.sh", "exit 0\n");
		WriteTextFile(strCache + "/update_manager/korvel-manager", "earlier build");

		pDrawer->UpdateAll();
		bool bSawRestart = false;
		ASSERT_TRUE(ThinkUntil(
		    [&]
		    {
			    // Remembers whether NeedsRestart was ever true while waiting, since that would
			    // close the window even if it later turned false.
			    bSawRestart = bSawRestart || pDrawer->NeedsRestart();
			    return !worker.lstErrors.empty();
		    }));
		// One error names the cached package and what is missing. No install record, restart or
		// update folder remains, the package is deleted, and the status is back to 2.
		EXPECT_EQ(worker.TakeErrors(),
		          std::vector<std::string>{"The manager update " + strCache + name + " holds no " +
		                                   c.missing + "; it cannot be installed"});
		EXPECT_FALSE(bSawRestart) << "the window would have closed itself";
		EXPECT_FALSE(pDrawer->NeedsRestart());
		EXPECT_EQ(pState->FindInstall(L""), nullptr);
		EXPECT_EQ(pUpdater->GetStatus(0), 2);
		EXPECT_FALSE(PathExists(strCache + "/update_manager"));
		EXPECT_FALSE(PathExists(strCache + name));
	}
}

TEST_F(UpdaterTest, AChannelThatPublishesNoManagerOffersNoManagerUpdate)
{
	// As `korvel-publish entry --channel stable` writes it: the dev channel
	// has an empty manager object.
	std::string platform = GetHostPlatform() == 2 ? "mac_osx" : "linux_x86";
	Published manager = Publish("/m.zip", MakePackage(work, "m", {{"korvel-manager", "x"}}), 1, 0, 21);
	// The dev channel has an empty manager object; only stable publishes 1.0.21.
	worker.pCtrl = CreateCtrlFile("{\"v1\":{\"dev\":{\"manager\":{}},\"stable\":{\"manager\":{\"" + platform +
	                              "\":" + EntryJson(manager) + "}}}}");
	WriteTextFile(strCache + "/manifest.json.txt", ManifestText(0, 0, 0));

	pConfig->SetUseStableBuilds(false);
	// On the dev channel the status is 1 with no lines, and StartUpdate creates no download
	// record.
	EXPECT_EQ(pUpdater->GetStatus(0), 1);
	EXPECT_TRUE(pUpdater->GetUpdateLines().empty());
	pUpdater->StartUpdate();
	EXPECT_EQ(pState->FindDownload(0), nullptr);

	pConfig->SetUseStableBuilds(true);
	// Switching the setting changes the status with no Think in between.
	EXPECT_EQ(pUpdater->GetStatus(0), 2);
}

TEST_F(UpdaterTest, RunPendingSelfUpdateWithoutUnpackedUpdateStartsNothing)
{
	// With no install record, nothing is started. Even with a record set by hand whose destination
	// holds an update.sh, nothing runs: after 200 ms the file that script would create is absent.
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
		// lengthDelta is added to the length the control file expects; wrongDigest replaces the
		// digest with that of other bytes.
		int64_t lengthDelta;
		bool wrongDigest;
		std::string expected;
	};
	std::string package = MakePackage(work, "manager", {{"korvel-manager", "x"}});
	// A reply announcing another length than the control file's fails before its body.
	const Case cases[] = {
	    {"length", 5, false,
	     "The server announced " + std::to_string(package.size()) + " bytes instead of the expected " +
	         std::to_string(package.size() + 5) + " from URL: " + server.GetUrl("/m.zip")},
	    {"digest", 0, true,
	     "SHA512 of downloaded file does not match expected SHA512: " + strCache + "/m.zip (" +
	         server.GetUrl("/m.zip") + ")"},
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
		// The loop waits until the record is gone. The five extra Thinks show that the error is
		// reported only once.
		ASSERT_TRUE(ThinkUntil([&] { return pState->FindDownload(0) == nullptr; }));
		for (int i = 0; i < 5; ++i)
			pUpdater->Think();
		// The message names the file and where it came from.
		EXPECT_EQ(worker.TakeErrors(), std::vector<std::string>{c.expected});
		// The failed file is removed and the status returns to 2, so the update is offered again.
		EXPECT_FALSE(PathExists(strCache + "/m.zip"));
		EXPECT_EQ(pUpdater->GetStatus(0), 2);
	}
}

TEST_F(UpdaterTest, DriveSoftwareDownloadEndsWhateverTheReplyLooksLike)
{
	// LCG noise, so the compressed package stays above 10000 bytes and a 1000-byte cut is a real
	// short read.
	std::string noise(20000, '\0');
	uint32_t uSeed = 12345;
	for (char &c : noise)
	{
		uSeed = uSeed * 1103515245u + 12345u;
		c = static_cast<char>(uSeed >> 24);
	}
	std::string package = MakePackage(work, "launcher", {{"korvel/launcher.bin", noise}});
	ASSERT_GT(package.size(), 10000u);
	Published launcher = Publish("/launcher-3.1.0.zip", package, 3, 1, 0);
	LoadControl(Published(), launcher);
	const std::string url = launcher.url;
	const std::string cached = strCache + "/launcher-3.1.0.zip";
	// Each case is a new start: its own updater, whose first Think starts the download.
	auto thinkUntil = [&](IUpdater &updater, const std::function<bool()> &done)
	{
		const uint32_t uStart = GetTicks();
		while (GetElapsed(uStart) < 10000)
		{
			updater.Think();
			timer.uNow += 3000;
			if (done()) return true;
			SleepMs(1);
		}
		return false;
	};

	// Replies that end short or run long fail with their reason, leave no
	// partial package, and do not keep the status at "downloading".
	TestHttpReply longOpen = TestHttpReply::NoLength(package + "trailing bytes");
	// A reply with no length, ending only when the connection closes. With bClose false the
	// connection stays open after the extra bytes, so only the length check can end the download.
	longOpen.bClose = false;
	const struct
	{
		const char *szName;
		TestHttpReply reply;
		std::string strError;
	} failures[] = {
	    {"chunked, short", TestHttpReply::Chunked(package.substr(0, 1000), {300}),
	     "The download ended after 1000 of the expected " + std::to_string(package.size()) +
	         " bytes from URL: " + url},
	    {"no length, empty", TestHttpReply::NoLength(""),
	     "The download ended after 0 of the expected " + std::to_string(package.size()) +
	         " bytes from URL: " + url},
	    {"no length, too long", longOpen,
	     "The server sent more than the expected " + std::to_string(package.size()) +
	         " bytes from URL: " + url},
	};
	for (const auto &f : failures)
	{
		SCOPED_TRACE(f.szName);
		// Each fresh updater shares the fixture's state through pInjected, and its first Think
		// starts the download.
		std::shared_ptr<IUpdater> pFresh = CreateUpdater(pInjected.get());
		server.QueueReply(f.reply);
		ASSERT_TRUE(thinkUntil(*pFresh, [&] { return pState->FindDownload(1) == nullptr; }));
		EXPECT_EQ(worker.TakeErrors(), std::vector<std::string>{f.strError});
		EXPECT_FALSE(PathExists(cached));
		// After each failure, the fresh updater's drive-software status is back to 2.
		EXPECT_EQ(pFresh->GetStatus(1), 2);
	}

	// Chunked and close-delimited replies of the right length are taken.
	const TestHttpReply good[] = {TestHttpReply::Chunked(package, {4000}), TestHttpReply::NoLength(package)};
	for (const auto &reply : good)
	{
		std::shared_ptr<IUpdater> pFresh = CreateUpdater(pInjected.get());
		// The cached manifest and package are removed, so the second good reply is downloaded
		// again and not skipped.
		Shell("rm -f '" + strCache + "/manifest.json.txt' '" + cached + "'");
		server.QueueReply(reply);
		ASSERT_TRUE(thinkUntil(*pFresh, [&] { return pFresh->GetStatus(1) == 1; }))
		    << ::testing::PrintToString(worker.lstErrors);
		EXPECT_TRUE(worker.lstErrors.empty());
		EXPECT_EQ(ReadTextFile(cached), package);
	}
}

TEST_F(UpdaterTest, PackagesNoLongerNeededAreRemovedFromTheCache)
{
	// What a cache holds after a few updates, besides the current packages.
	const std::string zip = MakePackage(work, "old", {{"korvel/old.bin", "old"}});
	// The stale names and the kept names all hold the same zip bytes. What decides removal is the
	// name, not the content.
	const std::vector<std::string> stale = {"launcher-2.0.0.zip", "manager-1.0.19.pk3", "half-download.pk3"};
	for (const std::string &name : stale)
		WriteTextFile(strCache + "/" + name, zip);
	const std::vector<std::string> kept = {"control.json.pk3", "temp.pk3"};
	for (const std::string &name : kept)
		WriteTextFile(strCache + "/" + name, zip);
	const std::vector<std::string> others = {"config.json.txt", "discdb.json.txt", "notes.pk3"};
	for (const std::string &name : others)
		WriteTextFile(strCache + "/" + name, "not an archive");
	// An archive inside the update_manager subfolder, and a .pk3 link to a file outside the cache,
	// must both survive.
	Shell("mkdir -p '" + strCache + "/update_manager' && cp '" + strCache + "/temp.pk3' '" + strCache +
	      "/update_manager/x.pk3'");
	WriteTextFile(work.file("outside.zip"), zip);
	ASSERT_EQ(0, symlink(work.file("outside.zip").c_str(), (strCache + "/link.pk3").c_str()));

	// A control file without drive software does not say which package is
	// current: nothing is removed.
	LoadControl(Published(), Published());
	// With no drive software named, three Thinks of another updater remove nothing.
	std::shared_ptr<IUpdater> pEarlierStart = CreateUpdater(pInjected.get());
	for (int i = 0; i < 3; ++i)
		pEarlierStart->Think();
	for (const std::string &name : stale)
		EXPECT_TRUE(PathExists(strCache + "/" + name)) << name;

	// The current drive software arrives; then the stale packages go.
	std::string package = MakePackage(work, "launcher", {{"korvel/launcher.bin", "new"}});
	Published launcher = Publish("/launcher-2.1.0.zip", package, 2, 1, 0);
	LoadControl(Published(), launcher);
	ASSERT_TRUE(ThinkUntil([&] { return pUpdater->GetStatus(1) == 1; }));
	// One more Think after the download finishes is when the stale packages go.
	pUpdater->Think();
	EXPECT_TRUE(worker.lstErrors.empty()) << worker.lstErrors.front();
	EXPECT_EQ(ReadTextFile(strCache + "/launcher-2.1.0.zip"), package);
	for (const std::string &name : stale)
		EXPECT_FALSE(PathExists(strCache + "/" + name)) << name;
	for (const std::string &name : kept)
		EXPECT_EQ(ReadTextFile(strCache + "/" + name), zip) << name;
	for (const std::string &name : others)
		EXPECT_EQ(ReadTextFile(strCache + "/" + name), "not an archive");
	EXPECT_TRUE(PathExists(strCache + "/update_manager/x.pk3"));
	// The link and its target both keep their content.
	EXPECT_EQ(ReadTextFile(strCache + "/link.pk3"), zip);
	EXPECT_EQ(ReadTextFile(work.file("outside.zip")), zip);

	// A manager update waiting for the restart keeps its package; the next
	// start, with the update installed, removes it.
	std::string managerPackage =
	    MakePackage(work, "manager", {{"update.sh", "exit 0\n"}, {"korvel-manager", "new"}});
	Published manager = Publish("/manager-1.0.21.pk3", managerPackage, 1, 0, 21);
	LoadControl(manager, launcher);
	pUpdater->StartUpdate();
	ASSERT_TRUE(ThinkUntil([&] { return pUpdater->GetStatus(0) == 4; }))
	    << ::testing::PrintToString(worker.lstErrors);
	// Another updater in the same run, while the manager install record exists, keeps the manager
	// package.
	std::shared_ptr<IUpdater> pSameRun = CreateUpdater(pInjected.get());
	ThinkSettled(*pSameRun);
	EXPECT_TRUE(PathExists(strCache + "/manager-1.0.21.pk3"));
	EXPECT_TRUE(PathExists(strCache + "/launcher-2.1.0.zip"));

	// Removing the install record and raising the running version to 1.0.21 models the next start
	// after the update was installed.
	pState->RemoveInstall(std::wstring());
	pVersion = CreateVersion(1, 0, 21);
	pInjected->pVersion = pVersion.get();
	std::shared_ptr<IUpdater> pNextStart = CreateUpdater(pInjected.get());
	ThinkSettled(*pNextStart);
	EXPECT_FALSE(PathExists(strCache + "/manager-1.0.21.pk3"));
	EXPECT_EQ(ReadTextFile(strCache + "/launcher-2.1.0.zip"), package);
	EXPECT_TRUE(worker.lstErrors.empty()) << worker.lstErrors.front();
}

TEST_F(UpdaterTest, UpperCaseDigestInTheControlTextVerifies)
{
	std::string package = MakePackage(work, "launcher", {{"korvel/x", "y"}});
	Published launcher = Publish("/L.zip", package, 9, 9, 9);
	// The control text's digest is upper case, yet the download verifies, so the digest comparison
	// ignores letter case.
	launcher.sha512 = Upper(launcher.sha512);
	LoadControl(Published(), launcher);
	ASSERT_TRUE(ThinkUntil([&] { return pState->FindDownload(1) == nullptr; }));
	EXPECT_TRUE(worker.lstErrors.empty()) << worker.lstErrors.front();
	EXPECT_EQ(ReadTextFile(strCache + "/manifest.json.txt"), ManifestText(9, 9, 9));
	EXPECT_EQ(SettledStatus(*pUpdater, 1), 1);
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
	EXPECT_EQ(SettledStatus(*pLater, 1), 2);
}

TEST_F(UpdaterTest, CancelEndsARunningManagerDownload)
{
	// Nothing running: nothing happens.
	pDrawer->Cancel();
	// Cancel with nothing running leaves the state idle.
	EXPECT_FALSE(pState->IsBusy());

	std::string body(200000, 'm');
	// The body is served slowly, so the download is still running when Cancel comes.
	server.QueueReply(TestHttpReply::Drip(TestHttpReply::Fixed(body), 1000, 20));
	Published manager;
	// Build 30 is newer than the running 1.0.20.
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
	// Cancel acts at once: the record is gone, the partial file is deleted, and the status is 2,
	// with no error reported.
	pDrawer->Cancel();
	EXPECT_EQ(pState->FindDownload(0), nullptr);
	EXPECT_FALSE(PathExists(strCache + "/manager.zip"));
	EXPECT_EQ(pUpdater->GetStatus(0), 2);
	EXPECT_TRUE(worker.lstErrors.empty());
}

TEST_F(UpdaterTest, AManagerUpdateIsCheckedAndUnpackedOffTheThinkAndCancelStopsEither)
{
	const std::string package =
	    MakePackage(work, "manager", {{"update.sh", "#!/bin/bash\n"}, {"korvel-manager", Noise(300000)}});
	Published manager = Publish("/manager-1.0.21.zip", package, 1, 0, 21);
	LoadControl(manager, Published());
	WriteTextFile(strCache + "/manifest.json.txt", ManifestText(0, 0, 0));
	const std::string file = strCache + "/manager-1.0.21.zip";
	auto gate = std::make_shared<JobGate>();
	GateJobs(gate);
	// A download record in DOWNLOAD_DOWNLOADED that still has a job is a downloaded file whose
	// digest is being checked in the background.
	const auto checking = [&]
	{
		const DownloadRecord *pRecord = pState->FindDownload(0);
		return pRecord && pRecord->state == DOWNLOAD_DOWNLOADED && pRecord->job;
	};

	// The check of the downloaded file waits at the gate: Think keeps
	// returning, the record stays "downloaded, being checked".
	gate->bOpen = false;
	pDrawer->UpdateAll();
	ASSERT_TRUE(ThinkUntil(checking)) << ::testing::PrintToString(worker.lstErrors);
	ASSERT_TRUE(gate->WaitHeld());
	for (int i = 0; i < 5; ++i)
		pUpdater->Think();
	EXPECT_TRUE(checking());
	// The job is still running, and the status stays 3 ("downloading") until the check ends.
	EXPECT_FALSE(pState->FindDownload(0)->job->IsDone());
	EXPECT_EQ(pUpdater->GetStatus(0), STATUS_DOWNLOADING);
	EXPECT_TRUE(pDrawer->IsWorking());

	// Cancel stops the check and waits for it; the file goes.
	auto start = std::chrono::steady_clock::now();
	// Cancel asks the job to stop and waits for it. Pass returns when a stop is asked for, which
	// keeps this under two seconds.
	pDrawer->Cancel();
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
	EXPECT_EQ(gate->nHeld, 0);
	EXPECT_EQ(pState->FindDownload(0), nullptr);
	EXPECT_FALSE(PathExists(file));
	EXPECT_EQ(pUpdater->GetStatus(0), STATUS_AVAILABLE);

	// Again, the check let through and the unpacking held.
	gate->bOpen = false;
	pDrawer->UpdateAll();
	ASSERT_TRUE(ThinkUntil(checking));
	ASSERT_TRUE(gate->WaitHeld());
	// Opened just long enough for the check to finish, then closed again, so the unpacking stops
	// at its first block.
	gate->bOpen = true;
	ASSERT_TRUE(pState->FindDownload(0)->job->WaitDone(10000));
	gate->bOpen = false;
	ASSERT_TRUE(ThinkUntil([&] { return pUpdater->GetStatus(0) == STATUS_INSTALLING; }));
	pUpdater->Think();
	ASSERT_TRUE(gate->WaitHeld());
	for (int i = 0; i < 5; ++i)
		pUpdater->Think();
	EXPECT_EQ(pUpdater->GetStatus(0), STATUS_INSTALLING);
	EXPECT_TRUE(pDrawer->IsWorking());
	EXPECT_TRUE(pDrawer->IsInstalling());
	EXPECT_FALSE(pDrawer->NeedsRestart());
	// Held part-way through the unpacking: the gauge shows how far it got.
	EXPECT_GT(pDrawer->GetProgress(), 0.0);
	EXPECT_LT(pDrawer->GetProgress(), 1.0);
	EXPECT_TRUE(PathExists(strCache + "/update_manager"));

	// Cancelled unpacking leaves no update folder and no package behind.
	start = std::chrono::steady_clock::now();
	pDrawer->Cancel();
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
	EXPECT_EQ(gate->nHeld, 0);
	EXPECT_EQ(pState->FindInstall(L""), nullptr);
	EXPECT_FALSE(PathExists(strCache + "/update_manager"));
	EXPECT_FALSE(PathExists(file));
	EXPECT_EQ(pUpdater->GetStatus(0), STATUS_AVAILABLE);
	EXPECT_FALSE(pDrawer->IsWorking());

	// The program's exit, part-way through the unpacking, stops it as
	// promptly and leaves no half-unpacked update behind.
	gate->bOpen = false;
	pDrawer->UpdateAll();
	ASSERT_TRUE(ThinkUntil(checking));
	ASSERT_TRUE(gate->WaitHeld());
	gate->bOpen = true;
	ASSERT_TRUE(pState->FindDownload(0)->job->WaitDone(10000));
	gate->bOpen = false;
	ASSERT_TRUE(ThinkUntil([&] { return pUpdater->GetStatus(0) == STATUS_INSTALLING; }));
	pUpdater->Think();
	ASSERT_TRUE(gate->WaitHeld());
	EXPECT_TRUE(PathExists(strCache + "/update_manager"));
	start = std::chrono::steady_clock::now();
	// Releasing drawer, updater and state in that order models the program's exit. The release
	// must stop the held job and remove the half-unpacked folder.
	pDrawer.reset();
	pUpdater.reset();
	pState.reset();
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
	EXPECT_EQ(gate->nHeld, 0);
	EXPECT_FALSE(PathExists(strCache + "/update_manager"));
	// New components for the last part, as a new start would make them.
	MakeUpdater();

	// Let through, the same update ends as it always did.
	gate->bOpen = true;
	pDrawer->UpdateAll();
	ASSERT_TRUE(ThinkUntil([&] { return pUpdater->GetStatus(0) == STATUS_NEEDS_RESTART; }))
	    << ::testing::PrintToString(worker.lstErrors);
	EXPECT_EQ(ReadTextFile(strCache + "/update_manager/korvel-manager"), Noise(300000));
	EXPECT_TRUE(worker.lstErrors.empty()) << worker.lstErrors.front();
}

TEST_F(UpdaterTest, ADriveInstallRunsOffTheThinkAndAStopLeavesTheDriveAsItWas)
{
	if (!LoopMount::Available()) GTEST_SKIP() << "no loop-mounted drive: " << LoopMount::UnavailableReason();
	// A 16 MiB volume, large enough for the 400000-byte incompressible launcher.
	LoopMount volume(16 * 1024 * 1024, "Korvel Drive");
	ASSERT_TRUE(volume.ok()) << volume.error();

	// Incompressible data keeps the unpacking long enough to span several blocks.
	const std::string newBin = Noise(400000);
	const std::string package =
	    MakePackage(work, "launcher", {{"korvel/launcher.bin", newBin}, {"korvel/lib/extra.bin", "extra"}});
	Published launcher = Publish("/launcher-4.0.0.zip", package, 4, 0, 0);
	LoadControl(Published(), launcher);
	const std::wstring drive = MakeDrive(volume.path(), ManifestText(3, 9, 9));
	const std::string korvel = volume.path() + "/korvel";
	WriteTextFile(korvel + "/launcher.bin", "old launcher");
	worker.lstRoots = {drive};
	ASSERT_TRUE(ThinkUntil([&] { return pUpdater->AnyDriveNeedsUpdate(); }));

	auto gate = std::make_shared<JobGate>();
	// Two ways the install ends early: the panel's Cancel, and the program's
	// exit, which releases the update components with the record.
	for (const bool bExit : {false, true})
	{
		SCOPED_TRACE(bExit ? "exit" : "cancel");
		// New components each round. The gate is open while the cached package is checked, then
		// closed before UpdateAll.
		MakeUpdater();
		gate->bOpen = true;
		GateJobs(gate);
		ASSERT_TRUE(ThinkUntil([&] { return pUpdater->AnyDriveNeedsUpdate(); }));
		gate->bOpen = false;
		pDrawer->UpdateAll();
		ASSERT_NE(pState->FindInstall(drive), nullptr);
		pUpdater->Think();
		ASSERT_TRUE(gate->WaitHeld());
		for (int i = 0; i < 5; ++i)
			pUpdater->Think();
		const InstallRecord *pInstall = pState->FindInstall(drive);
		ASSERT_NE(pInstall, nullptr);
		// While held, the drive's install record is INSTALL_PENDING.
		EXPECT_EQ(pInstall->state, INSTALL_PENDING);
		EXPECT_TRUE(pDrawer->IsWorking());
		EXPECT_TRUE(pDrawer->IsInstalling());
		EXPECT_EQ(pDrawer->GetDrivesBeingUpdated(), std::set<std::wstring>{drive});
		// The gauge shows the bytes unpacked so far.
		const double dProgress = pDrawer->GetProgress();
		EXPECT_GT(dProgress, 0.0);
		EXPECT_LT(dProgress, 1.0);

		const auto start = std::chrono::steady_clock::now();
		if (bExit)
		{
			pDrawer.reset();
			pUpdater.reset();
			pState.reset();
		}
		else
		{
			pDrawer->Cancel();
			EXPECT_EQ(pState->FindInstall(drive), nullptr);
			EXPECT_FALSE(pDrawer->IsWorking());
		}
		EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
		EXPECT_EQ(gate->nHeld, 0);
		// After either stop the old launcher and manifest are intact, the new lib folder is
		// absent, and no .korvel-staging folder is left on the drive.
		EXPECT_EQ(ReadTextFile(korvel + "/launcher.bin"), "old launcher");
		EXPECT_EQ(ReadTextFile(korvel + "/manifest.json.txt"), ManifestText(3, 9, 9));
		EXPECT_FALSE(PathExists(korvel + "/lib"));
		EXPECT_FALSE(PathExists(korvel + "/.korvel-staging"));
		EXPECT_TRUE(worker.lstErrors.empty()) << worker.lstErrors.front();
	}

	// Let through, it installs as before, and the gauge only ever moves
	// forward (how far it is seen to get depends on when the last poll falls).
	MakeUpdater();
	gate->bOpen = true;
	GateJobs(gate);
	ASSERT_TRUE(ThinkUntil([&] { return pUpdater->AnyDriveNeedsUpdate(); }));
	pDrawer->UpdateAll();
	// dLast keeps the previous reading. Any drop, or any reading above 1.0, marks the gauge as
	// having gone wrong.
	double dLast = 0;
	bool bBackwards = false;
	ASSERT_TRUE(ThinkUntil(
	    [&]
	    {
		    if (pDrawer->IsInstalling())
		    {
			    const double dNow = pDrawer->GetProgress();
			    bBackwards = bBackwards || dNow < dLast || dNow > 1.0;
			    dLast = dNow;
		    }
		    return !pState->IsBusy();
	    }));
	EXPECT_FALSE(bBackwards) << "the gauge went back or past its end";
	EXPECT_TRUE(worker.lstErrors.empty()) << worker.lstErrors.front();
	EXPECT_EQ(ReadTextFile(korvel + "/launcher.bin"), newBin);
	EXPECT_EQ(ReadTextFile(korvel + "/lib/extra.bin"), "extra");
	EXPECT_EQ(ReadTextFile(korvel + "/manifest.json.txt"), ManifestText(4, 0, 0));
}

TEST_F(UpdaterTest, ADriveThatGoesAwayMidInstallEndsItsInstallWithOneErrorNamingIt)
{
	if (!LoopMount::Available()) GTEST_SKIP() << "no loop-mounted drive: " << LoopMount::UnavailableReason();
	const std::string newBin = Noise(400000);
	const std::string package =
	    MakePackage(work, "launcher", {{"korvel/launcher.bin", newBin}, {"korvel/lib/extra.bin", "extra"}});
	Published launcher = Publish("/launcher-4.0.0.zip", package, 4, 0, 0);
	LoadControl(Published(), launcher);

	// Pulled out: the drive fails every access, then leaves the mount
	// table. Unmounted while busy: the install goes on to its end on the
	// detached volume, whose path now shows the bare mount point.
	for (const bool bPulled : {true, false})
	{
		SCOPED_TRACE(bPulled ? "pulled out" : "unmounted");
		LoopMount volume(16 * 1024 * 1024, "Korvel Drive");
		ASSERT_TRUE(volume.ok()) << volume.error();
		const std::wstring drive = MakeDrive(volume.path(), ManifestText(3, 9, 9));
		const std::string korvel = volume.path() + "/korvel";
		WriteTextFile(korvel + "/launcher.bin", "old launcher");
		// Flushes the written files to the volume before it is pulled out, so that plugging it
		// back in shows them.
		sync();
		worker.lstRoots = {drive};
		MakeUpdater();
		auto gate = std::make_shared<JobGate>();
		GateJobs(gate);
		ASSERT_TRUE(ThinkUntil([&] { return pUpdater->AnyDriveNeedsUpdate(); }));
		gate->bOpen = false;
		pDrawer->UpdateAll();
		pUpdater->Think();
		ASSERT_TRUE(gate->WaitHeld());

		if (bPulled)
			ASSERT_TRUE(volume.PullOut());
		else
			volume.Unmount();
		// The worker stops listing the drive, as after a real removal.
		worker.lstRoots.clear();
		gate->bOpen = true;
		ASSERT_TRUE(ThinkUntil([&] { return !pState->IsBusy(); })) << "the updater stays busy";
		for (int i = 0; i < 5; ++i)
			pUpdater->Think();
		EXPECT_TRUE(pDrawer->IsIdle());
		EXPECT_FALSE(pDrawer->IsWorking());
		// Exactly one error, and it contains the drive's mount path.
		ASSERT_EQ(worker.lstErrors.size(), 1u) << ::testing::PrintToString(worker.lstErrors);
		EXPECT_NE(worker.lstErrors.front().find(volume.path()), std::string::npos)
		    << worker.lstErrors.front();
		worker.lstErrors.clear();

		if (bPulled)
		{
			// Plugged back in, the drive has the files it had.
			ASSERT_TRUE(volume.PlugBackIn()) << volume.error();
			EXPECT_EQ(ReadTextFile(korvel + "/launcher.bin"), "old launcher");
			EXPECT_EQ(ReadTextFile(korvel + "/manifest.json.txt"), ManifestText(3, 9, 9));
			EXPECT_FALSE(PathExists(korvel + "/lib"));
		}
		else
		{
			// Nothing was written where the drive used to be.
			EXPECT_FALSE(PathExists(korvel));
		}
	}
}

TEST_F(UpdaterTest, AManifestThatCannotBeWrittenAfterAnInstallIsReportedOnce)
{
	const std::string package = MakePackage(work, "launcher", {{"korvel/launcher.bin", "new launcher"}});
	Published launcher = Publish("/launcher-4.0.0.zip", package, 4, 0, 0);
	LoadControl(Published(), launcher);
	const std::wstring drive = MakeDrive(work.file("drive"), ManifestText(3, 9, 9));
	const std::string manifest = work.file("drive") + "/korvel/manifest.json.txt";
	worker.lstRoots = {drive};
	auto gate = std::make_shared<JobGate>();
	GateJobs(gate);
	ASSERT_TRUE(ThinkUntil([&] { return pUpdater->AnyDriveNeedsUpdate(); }));
	gate->bOpen = false;
	pDrawer->UpdateAll();
	pUpdater->Think();
	ASSERT_TRUE(gate->WaitHeld());
	// A folder where the manifest goes: the new one cannot take its place.
	ASSERT_EQ(unlink(manifest.c_str()), 0);
	ASSERT_EQ(mkdir(manifest.c_str(), 0755), 0);
	gate->bOpen = true;

	ASSERT_TRUE(ThinkUntil([&] { return !pState->IsBusy(); })) << "the updater stays busy";
	for (int i = 0; i < 5; ++i)
		pUpdater->Think();
	ASSERT_EQ(worker.lstErrors.size(), 1u) << ::testing::PrintToString(worker.lstErrors);
	EXPECT_NE(worker.lstErrors.front().find(work.file("drive")), std::string::npos)
	    << worker.lstErrors.front();
	// The new launcher stays on the drive even though the manifest could not be written; only the
	// error reports the failure.
	EXPECT_EQ(ReadTextFile(work.file("drive") + "/korvel/launcher.bin"), "new launcher");
}

TEST_F(UpdaterTest, TheCachedPackagesDigestIsReadOffTheThink)
{
	std::string package = MakePackage(work, "launcher", {{"korvel/x", Noise(100000)}});
	Published launcher = Publish("/L.zip", package, 9, 9, 9);
	LoadControl(Published(), launcher);
	// The first run caches the package, and status 1 means it is current.
	ASSERT_TRUE(ThinkUntil([&] { return pUpdater->GetStatus(1) == STATUS_UNAVAILABLE; }));
	const std::wstring drive = MakeDrive(work.file("drive"), ManifestText(9, 9, 8));
	worker.lstRoots = {drive};

	// A later start reads the cached package's digest; meanwhile the drive
	// software is still being checked and nothing is offered or downloaded.
	MakeUpdater();
	auto gate = std::make_shared<JobGate>();
	gate->bOpen = false;
	GateJobs(gate);
	pUpdater->Think();
	ASSERT_TRUE(gate->WaitHeld());
	for (int i = 0; i < 5; ++i)
		pUpdater->Think();
	EXPECT_EQ(pUpdater->GetStatus(1), STATUS_CHECKING);
	EXPECT_FALSE(pUpdater->AnyDriveNeedsUpdate());
	EXPECT_EQ(pState->FindDownload(1), nullptr);

	gate->bOpen = true;
	// Once the digest is read, the status settles at 1 and the older drive is listed.
	EXPECT_EQ(SettledStatus(*pUpdater, 1), STATUS_UNAVAILABLE);
	EXPECT_TRUE(pUpdater->AnyDriveNeedsUpdate());
	EXPECT_TRUE(worker.lstErrors.empty()) << worker.lstErrors.front();
}

TEST_F(UpdaterTest, ADownloadBrokenOffAt40PercentFinishesWithARangeRequest)
{
	// nginx serves the manager package slowly enough to break it off at 40%.
	const std::string noise = Noise(400000);
	const std::string package =
	    MakePackage(work, "manager", {{"update.sh", "#!/bin/bash\n"}, {"korvel-manager", noise}});
	const std::string www = work.file("www");
	mkdir(www.c_str(), 0755);
	WriteTextFile(www + "/manager-1.0.21.zip", package);
	NginxServer nginx(www, "limit_rate 300k;");
	if (!nginx.IsRunning()) GTEST_SKIP() << nginx.GetProblem();

	Published manager;
	manager.build = 21;
	manager.sha512 = Sha512Hex(package);
	manager.length = static_cast<int64_t>(package.size());
	manager.url = nginx.GetUrl("/manager-1.0.21.zip");
	LoadControl(manager, Published());
	WriteTextFile(strCache + "/manifest.json.txt", ManifestText(0, 0, 0));
	const std::string file = strCache + "/manager-1.0.21.zip";
	// 40% of the package, rounded down: for a 400100-byte package, 400100 × 4 / 10 = 160040 bytes.
	const uint64_t uBreak = package.size() * 4 / 10;

	pDrawer->UpdateAll();
	ASSERT_TRUE(ThinkUntil(
	    [&]
	    {
		    const DownloadRecord *pRecord = pState->FindDownload(0);
		    return pRecord && pRecord->pDownloader && pRecord->pDownloader->GetBytesReceived() >= uBreak;
	    }));
	// Cancel after the break point leaves the received bytes in place, with a .resume file beside
	// them.
	pDrawer->Cancel();
	EXPECT_EQ(pState->FindDownload(0), nullptr);

	// What arrived stays, with the server's validator beside it.
	const std::string kept = ReadTextFile(file);
	ASSERT_GE(kept.size(), uBreak);
	ASSERT_LT(kept.size(), package.size());
	EXPECT_EQ(package.substr(0, kept.size()), kept);
	EXPECT_TRUE(PathExists(file + ".resume"));

	// The next attempt, after a restart, asks for the rest, appends it and
	// checks the whole file.
	MakeUpdater();
	pDrawer->UpdateAll();
	ASSERT_TRUE(ThinkUntil([&] { return pUpdater->GetStatus(0) == 4; }))
	    << ::testing::PrintToString(worker.lstErrors);
	EXPECT_TRUE(worker.lstErrors.empty()) << worker.lstErrors[0];
	EXPECT_EQ(noise, ReadTextFile(strCache + "/update_manager/korvel-manager"));
	EXPECT_FALSE(PathExists(file + ".resume"));

	const std::string log = nginx.ReadAccessLog();
	// nginx writes the quotes of the ETag sent in If-Range as \x22.
	EXPECT_NE(std::string::npos,
	          log.find("\" 206 range=\"bytes=" + std::to_string(kept.size()) + "-\" if_range=\"\\x22"))
	    << log;
	// The second reply sent only the remaining bytes.
	EXPECT_NE(std::string::npos, log.find("sent=" + std::to_string(package.size() - kept.size()))) << log;
}

TEST_F(UpdaterTest, AServerThatIgnoresRangesSendsTheWholeFileAgain)
{
	const std::string package = Noise(100000);
	Published manager = Publish("/packages/manager.zip", package, 1, 0, 22);
	// Served again, this time with the ETag "v1", so a partial download has a validator to resume
	// with.
	server.ServeBody("/packages/manager.zip", package, "", "\"v1\"");
	LoadControl(manager, Published());
	WriteTextFile(strCache + "/manifest.json.txt", ManifestText(0, 0, 0));
	const std::string file = strCache + "/manager.zip";

	// The first reply breaks off at 40%: an error, and the start is kept.
	server.QueueReply(
	    TestHttpReply::Raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(package.size()) +
	                       "\r\nETag: \"v1\"\r\n\r\n" + package.substr(0, 40000)));
	pDrawer->UpdateAll();
	ASSERT_TRUE(ThinkUntil([&] { return !pState->IsBusy(); }));
	ASSERT_EQ(1u, worker.lstErrors.size());
	// The first 40000 bytes are kept as the start of the file.
	EXPECT_EQ(package.substr(0, 40000), ReadTextFile(file));
	worker.lstErrors.clear();

	// The retry asks for the rest; this server answers 200 with the whole
	// file, which replaces the start instead of being appended to it.
	pDrawer->UpdateAll();
	ASSERT_TRUE(ThinkUntil([&] { return !pState->IsBusy(); }));
	const std::vector<TestHttpRequest> requests = server.GetRequests();
	// Two requests: the first without Range, the retry with Range bytes=40000- and If-Range "v1".
	ASSERT_EQ(2u, requests.size());
	EXPECT_FALSE(requests[0].HasHeader("Range"));
	EXPECT_EQ("bytes=40000-", requests[1].GetHeader("Range"));
	EXPECT_EQ("\"v1\"", requests[1].GetHeader("If-Range"));
	// Not a manager build, so it is refused after the checks, but only after
	// the length and digest of the whole file passed.
	for (const std::string &error : worker.lstErrors)
		EXPECT_EQ(std::string::npos, error.find("SHA512")) << error;
	EXPECT_FALSE(PathExists(file + ".resume"));

	// A start kept for another package (another digest) is not resumed.
	WriteTextFile(file, package.substr(0, 1000));
	WriteTextFile(file + ".resume", manager.url + "\nabc\n\"v1\"\n");
	server.QueueReply(TestHttpReply::Truncated(package, 10));
	pDrawer->UpdateAll();
	ASSERT_TRUE(ThinkUntil([&] { return !pState->IsBusy(); }));
	// The last request carried no Range header.
	EXPECT_FALSE(server.GetRequests().back().HasHeader("Range"));
	// That server named no validator: nothing of the broken download is kept.
	EXPECT_FALSE(PathExists(file));
	EXPECT_FALSE(PathExists(file + ".resume"));
}

TEST_F(UpdaterTest, APackagedManagerIsLeftToThePackageManager)
{
	// The program's folder (the working directory) holds the marker that the
	// Debian package installs beside the program.
	char szOld[4096];
	// The old working folder is kept so CwdRestorer can return to it, even when an ASSERT leaves
	// the test early.
	ASSERT_NE(nullptr, getcwd(szOld, sizeof(szOld)));
	const std::string program = work.file("usr-lib-korvel-manager");
	mkdir(program.c_str(), 0755);
	WriteTextFile(program + "/korvel-manager.packaged", "deb\n");
	ASSERT_EQ(0, chdir(program.c_str()));
	struct CwdRestorer
	{
		std::string strPath;
		~CwdRestorer() { (void)chdir(strPath.c_str()); }
	} restorer{szOld};

	const std::string package =
	    MakePackage(work, "manager", {{"update.sh", "#!/bin/bash\n"}, {"korvel-manager", "x"}});
	LoadControl(Publish("/packages/manager-1.0.21.zip", package, 1, 0, 21), Published());
	WriteTextFile(strCache + "/manifest.json.txt", ManifestText(0, 0, 0));

	const std::string notice = "Korvel Manager v1.0.21 is published. This copy was installed by the system's "
	                           "package manager, which updates it.";
	// For a packaged manager the status is 1 and the only line is the notice. UpdateAll starts
	// nothing, and after twenty Thinks no request has reached the server.
	EXPECT_EQ(pUpdater->GetStatus(0), 1);
	EXPECT_EQ(pUpdater->GetUpdateLines(), std::vector<std::string>{notice});
	EXPECT_EQ(pDrawer->GetText(), notice);
	EXPECT_FALSE(pDrawer->NeedsAttention());
	pDrawer->UpdateAll();
	EXPECT_FALSE(pState->IsBusy());
	for (int i = 0; i < 20; ++i)
		pUpdater->Think();
	EXPECT_EQ(0u, server.GetRequestCount());
	EXPECT_FALSE(PathExists(strCache + "/manager-1.0.21.zip"));
}

TEST_F(UpdaterTest, AReadOnlyCacheFolderIsReportedAtMostEveryFiveSecondsAndTheDriveKeepsItsFiles)
{
	if (!LoopMount::Available()) GTEST_SKIP() << "no loop-mounted volume: " << LoopMount::UnavailableReason();
	// The cache folder is a volume of its own that cannot be written.
	LoopMount cache(strCache, 4 * 1024 * 1024);
	ASSERT_TRUE(cache.ok()) << cache.error();
	ASSERT_EQ(RunProgram({"mount", "-o", "remount,ro", strCache}), 0);
	std::string package = MakePackage(work, "launcher", {{"korvel/launcher.bin", "new"}});
	Published launcher = Publish("/launcher-2.0.0.zip", package, 2, 0, 0);
	LoadControl(Published(), launcher);
	std::wstring drive = MakeDrive(work.file("drive"), ManifestText(1, 0, 0));
	WriteTextFile(work.file("drive/korvel/launcher.bin"), "old");
	worker.lstRoots = {drive};
	const std::map<std::string, std::string> before = SnapshotTree(work.file("drive"));

	// A second of ticks: one clear message naming the file, not one per tick.
	const uint32_t uStart = GetTicks();
	while (GetElapsed(uStart) < 1000)
	{
		pUpdater->Think();
		// The test clock moves 100 per round, while real time bounds the loop to one second. The
		// test expects exactly one message in that time.
		timer.uNow += 100;
		SleepMs(5);
	}
	// The message names the package file that could not be created. No download record, no request
	// and no change to the drive follow.
	EXPECT_EQ(worker.lstErrors, std::vector<std::string>{"Error during Think() : Unable to create file: " +
	                                                     strCache + "/launcher-2.0.0.zip"});
	EXPECT_EQ(pState->FindDownload(1), nullptr);
	EXPECT_EQ(server.GetRequestCount(), 0u);
	EXPECT_EQ(SnapshotTree(work.file("drive")), before);
	// Remounted writable, so the volume can be taken down and the folder removed.
	RunProgram({"mount", "-o", "remount,rw", strCache});
}

TEST_F(UpdaterTest, BrokenCacheManifestIsReportedByThink)
{
	Published launcher;
	launcher.major = 1;
	launcher.url = server.GetUrl("/launcher.zip");
	LoadControl(Published(), launcher);
	// A broken cached manifest: each of the two Thinks reports the JSON parse failure.
	WriteTextFile(strCache + "/manifest.json.txt", "{not json");
	pUpdater->Think();
	pUpdater->Think();
	ASSERT_EQ(worker.lstErrors.size(), 2u);
	EXPECT_EQ(worker.lstErrors[0], "Error during Think() : JSON parse failed");
}

TEST_F(UpdaterTest, DrawerTextsForErrorStatus)
{
	// Build 77 points at a path the server does not serve, so the download fails with 404 and the
	// status becomes 7 ("error").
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

TEST_F(UpdaterTest, OldUpdateInformationIsShownWithItsAge)
{
	// Issued 31 days ago: the updates area says how old it is, collapsed or
	// expanded, beside whatever else it says; 29 days old says nothing.
	const int64_t iNow = static_cast<int64_t>(std::time(nullptr));
	Published same;
	same.major = 1;
	same.build = 20;
	const std::string text = ControlText(same, Published());
	// The control text ends with the "v1" object's and the root's braces.
	worker.pCtrl = CreateCtrlFile(text.substr(0, text.size() - 2) +
	                              ",\"issued\":" + std::to_string(iNow - 31 * 86400 - 60) + "}}");
	ASSERT_EQ(iNow - 31 * 86400 - 60, worker.pCtrl->GetIssued());
	const std::string strAge = CtrlAgeLine(worker.pCtrl->GetIssued(), iNow);
	EXPECT_EQ(0u, strAge.find("The update information is 31 days old (issued ")) << strAge;
	EXPECT_EQ(pDrawer->GetText(), strAge);
	pDrawer->ToggleExpanded();
	EXPECT_EQ(pDrawer->GetText(), strAge + "\n");
	pDrawer->ToggleExpanded();

	// 29 days old yields an empty line, and an issue time of 0 yields none either.
	EXPECT_EQ("", CtrlAgeLine(iNow - 29 * 86400, iNow));
	EXPECT_EQ("", CtrlAgeLine(0, iNow));
}

TEST_F(UpdaterTest, UtilityHashAndPaths)
{
	// 3 × 4096 = 12288 bytes of 'h'. HashFile must give the same digest as hashing the whole text
	// at once.
	WriteTextFile(work.file("data"), std::string(4096 * 3, 'h'));
	EXPECT_EQ(pUtil->HashFile(Utf8ToWStr(work.file("data"))), Sha512Hex(std::string(4096 * 3, 'h')));
	EXPECT_THROW(pUtil->HashFile(Utf8ToWStr(work.file("none"))), std::runtime_error);
	// Without a control file the package path throws, a missing cached manifest throws
	// ManifestNotFoundException, and Reserved throws.
	EXPECT_THROW(pUtil->GetLauncherPackagePath(), std::runtime_error);
	EXPECT_THROW(pUtil->GetCachedManifest(), ManifestNotFoundException);
	EXPECT_THROW(pUtil->Reserved(), std::runtime_error);
	Published launcher;
	launcher.url = "http://127.0.0.1/a/b/pkg-1.zip";
	LoadControl(Published(), launcher);
	// The package path is the cache folder plus the URL's last part: ".../a/b/pkg-1.zip" gives
	// <cache>/pkg-1.zip.
	EXPECT_EQ(WStrToUtf8(pUtil->GetLauncherPackagePath()), strCache + "/pkg-1.zip");

	// A drive whose manifest differs only in its minor number is listed.
	launcher.major = 2;
	launcher.minor = 1;
	LoadControl(Published(), launcher);
	// The drive at 2.0.0 is listed against the published 2.1.x.
	worker.lstRoots = {MakeDrive(work.file("minor"), ManifestText(2, 0, 0))};
	EXPECT_EQ(pHelper->GetDrivesToUpdate().size(), 1u);
}

/// Every entry below `root`, as relative path -> mode and content (a
/// folder's content is empty, a link's is its target). Equal snapshots mean
/// nothing below `root` was touched.
std::map<std::string, std::string> Snapshot(const std::string &root)
{
	std::map<std::string, std::string> entries;
	// The error_code overloads end the walk on an unreadable entry instead of throwing.
	std::error_code ec;
	for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
	     !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
	{
		const std::string path = it->path().string();
		struct stat st;
		// lstat reports a link itself, not its target. An entry that vanishes mid-walk is skipped.
		if (lstat(path.c_str(), &st) != 0) continue;
		// Mode bits are written in decimal before the colon, so 0644 appears as "420:".
		std::string value = std::to_string(st.st_mode & 07777) + ":";
		if (S_ISLNK(st.st_mode))
			value += "link " + std::filesystem::read_symlink(it->path(), ec).string();
		else if (S_ISREG(st.st_mode))
			value += ReadTextFile(path);
		else if (S_ISDIR(st.st_mode))
			value += "folder";
		// The key is the path relative to `root`, with a leading slash: root "/t/x" and entry
		// "/t/x/a" give "/a". This is the form tests use to erase entries such as
		// "/cache/update-stderr.txt".
		entries[path.substr(root.size())] = value;
	}
	return entries;
}

unsigned ModeOf(const std::string &path)
{
	struct stat st;
	// lstat, so a link's own mode is reported. A missing path gives 0.
	if (lstat(path.c_str(), &st) != 0) return 0;
	return st.st_mode & 07777;
}

struct ScriptRun
{
	// -1 stays when the shell did not exit normally.
	int iExitCode = -1;
	std::string strErr;
};

/// Puts the project's update.sh into `updateDir` and runs it the way the
/// manager does, waiting for it to end (the relaunch goes on in the background).
ScriptRun RunUpdateScript(const std::string &updateDir, const std::string &managerDir,
                          const std::string &prefix = "")
{
	// The script is copied from the source tree each time. KORVEL_SOURCE_DIR is a string literal
	// joined to the quoted path.
	Shell("cp '" KORVEL_SOURCE_DIR "/packaging/update.sh' '" + updateDir + "/update.sh'");
	// stderr goes to the parent of updateDir, outside the folder the script removes. For example,
	// ".../cache/update_manager" gives ".../cache/update-stderr.txt".
	const std::string errFile = updateDir.substr(0, updateDir.find_last_of('/')) + "/update-stderr.txt";
	// `prefix` goes before bash, for example setpriv to run the script as another user.
	const int rc = std::system((prefix + "/bin/bash '" + updateDir + "/update.sh' -manager_dir '" +
	                            managerDir + "' -relaunch_args -d 2>'" + errFile + "'")
	                               .c_str());
	ScriptRun run;
	// WIFEXITED and WEXITSTATUS take the exit code out of std::system's wait status.
	run.iExitCode = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
	run.strErr = ReadTextFile(errFile);
	return run;
}

/// A manager program that records the folder and arguments it was started with.
std::string RelaunchRecorder(const std::string &marker)
{
	// The recorder prints the working folder and then each argument, each followed by "|", for
	// example "/x/Korvel Manager|-d|". Writing to .tmp and moving it means readers see only a
	// complete record.
	return "#!/bin/sh\nprintf '%s|' \"$(pwd)\" \"$@\" > '" + marker + ".tmp'; mv '" + marker + ".tmp' '" +
	       marker + "'\n";
}

/// An unpacked update as zip extraction leaves it: 0700 folders, 0600 files.
void MakeUnpackedUpdate(const std::string &updateDir, const std::string &marker)
{
	// Extraction leaves 0700 folders and 0600 files, so these modes check that the script sets the
	// modes of an installed build.
	Shell("mkdir -p '" + updateDir + "/manager_pics'");
	WriteTextFile(updateDir + "/korvel-manager", RelaunchRecorder(marker));
	WriteTextFile(updateDir + "/manager_pics/usb.png", "new png");
	WriteTextFile(updateDir + "/tool.sh", "#!/bin/sh\n");
	Shell("chmod 0700 '" + updateDir + "' '" + updateDir + "/manager_pics'");
	Shell("chmod 0600 '" + updateDir + "/korvel-manager' '" + updateDir + "/manager_pics/usb.png' '" +
	      updateDir + "/tool.sh'");
}

bool WaitForFile(const std::string &path)
{
	// Polls up to 500 × 10 ms = 5 s.
	for (int i = 0; i < 500 && !PathExists(path); ++i)
		SleepMs(10);
	return PathExists(path);
}

TEST(UpdateScriptTest, ReplacesTheManagerFilesAndRelaunchesIt)
{
	TempDir dir{"korvel update script"};
	std::string managerDir = dir.file("Korvel Manager");
	std::string updateDir = dir.file("cache/update_manager");
	std::string marker = dir.file("relaunched.txt");
	Shell("mkdir -p '" + managerDir + "/manager_pics' '" + dir.file("cache") + "'");
	WriteTextFile(managerDir + "/korvel-manager", "#!/bin/sh\necho old > '" + marker + "'\n");
	WriteTextFile(managerDir + "/manager_pics/old.png", "old png");
	WriteTextFile(managerDir + "/obsolete-tool", "installed by an earlier update");
	// The list names what an earlier update installed. obsolete-tool is on it and must go;
	// notes.txt is not, and must stay.
	WriteTextFile(managerDir + "/.korvel-manager-files", "korvel-manager\nmanager_pics\nobsolete-tool\n");
	WriteTextFile(managerDir + "/notes.txt", "the user's");
	// tool.sh was executable in the installed build.
	WriteTextFile(managerDir + "/tool.sh", "old tool");
	Shell("chmod 0750 '" + managerDir + "' && chmod 0755 '" + managerDir + "/korvel-manager' '" + managerDir +
	      "/tool.sh'");
	MakeUnpackedUpdate(updateDir, marker);

	ScriptRun run = RunUpdateScript(updateDir, managerDir);
	ASSERT_EQ(run.iExitCode, 0) << run.strErr;
	ASSERT_TRUE(WaitForFile(marker));
	EXPECT_EQ(ReadTextFile(marker), managerDir + "|-d|");

	EXPECT_EQ(ReadTextFile(managerDir + "/manager_pics/usb.png"), "new png");
	EXPECT_FALSE(PathExists(managerDir + "/manager_pics/old.png"));
	EXPECT_FALSE(PathExists(managerDir + "/obsolete-tool")) << "listed as installed by the earlier update";
	EXPECT_EQ(ReadTextFile(managerDir + "/notes.txt"), "the user's");
	EXPECT_FALSE(PathExists(managerDir + "/update.sh"));
	EXPECT_FALSE(PathExists(updateDir));
	// The new list names exactly the update's top-level entries, without update.sh.
	EXPECT_EQ(ReadTextFile(managerDir + "/.korvel-manager-files"), "korvel-manager\nmanager_pics\ntool.sh\n");

	// Modes of an installed build, not those the extraction left.
	EXPECT_EQ(ModeOf(managerDir), 0750u) << "the folder itself keeps its mode";
	EXPECT_EQ(ModeOf(managerDir + "/korvel-manager"), 0755u);
	EXPECT_EQ(ModeOf(managerDir + "/tool.sh"), 0755u);
	EXPECT_EQ(ModeOf(managerDir + "/manager_pics"), 0755u);
	EXPECT_EQ(ModeOf(managerDir + "/manager_pics/usb.png"), 0644u);

	// No temporary .korvel-update. folder is left anywhere below the test folder.
	for (const auto &entry : Snapshot(dir.path()))
		EXPECT_EQ(entry.first.find(".korvel-update."), std::string::npos) << "left behind: " << entry.first;
}

TEST(UpdateScriptTest, AFolderWithoutTheManagerIsRefusedAndNothingIsTouched)
{
	struct Case
	{
		const char *name;
		// Builds, at the given path, the kind of manager folder the case needs, or nothing at all.
		std::function<void(const std::string &)> make;
	};
	const Case cases[] = {
	    {"a user's folder",
	     [](const std::string &folder)
	     {
		     Shell("mkdir -p '" + folder + "/photos'");
		     WriteTextFile(folder + "/letter.txt", "dear");
		     WriteTextFile(folder + "/photos/cat.png", "cat");
		     // The list file is there but no korvel-manager is, so the script must refuse this
		     // folder.
		     WriteTextFile(folder + "/.korvel-manager-files", "letter.txt\nphotos\n");
	     }},
	    {"a missing folder", [](const std::string &) {}},
	    {"the program is a folder",
	     [](const std::string &folder)
	     {
		     Shell("mkdir -p '" + folder + "/korvel-manager'");
		     WriteTextFile(folder + "/korvel-manager/data", "kept");
	     }},
	    {"a plain file", [](const std::string &folder) { WriteTextFile(folder, "a file"); }},
	};
	for (const Case &c : cases)
	{
		SCOPED_TRACE(c.name);
		TempDir dir{"korvel-update-refuse"};
		std::string managerDir = dir.file("folder");
		std::string updateDir = dir.file("cache/update_manager");
		c.make(managerDir);
		MakeUnpackedUpdate(updateDir, dir.file("relaunched.txt"));
		// Copied before the snapshot, so that RunUpdateScript's identical copy changes nothing the
		// snapshot compares.
		Shell("cp '" KORVEL_SOURCE_DIR "/packaging/update.sh' '" + updateDir + "/update.sh'");
		const std::map<std::string, std::string> before = Snapshot(dir.path());

		ScriptRun run = RunUpdateScript(updateDir, managerDir);
		EXPECT_EQ(run.iExitCode, 1);
		EXPECT_NE(run.strErr.find("update.sh: refusing " + managerDir), std::string::npos) << run.strErr;
		std::map<std::string, std::string> after = Snapshot(dir.path());
		// The stderr file exists only after the run, so it is left out of the comparison.
		after.erase("/cache/update-stderr.txt");
		EXPECT_EQ(after, before);
		EXPECT_FALSE(PathExists(dir.file("relaunched.txt")));
	}
}

TEST(UpdateScriptTest, AnUpdateWithoutTheProgramLeavesTheManagerAsItWas)
{
	TempDir dir{"korvel-update-script"};
	std::string managerDir = dir.file("manager");
	std::string updateDir = dir.file("update_manager");
	Shell("mkdir -p '" + managerDir + "' '" + updateDir + "'");
	WriteTextFile(managerDir + "/korvel-manager", "old");
	WriteTextFile(updateDir + "/something-else", "new");
	const std::map<std::string, std::string> before = Snapshot(managerDir);
	ScriptRun run = RunUpdateScript(updateDir, managerDir);
	EXPECT_EQ(run.iExitCode, 1);
	// The refusal names the missing program, and the manager folder is unchanged.
	EXPECT_NE(run.strErr.find("holds no korvel-manager"), std::string::npos) << run.strErr;
	EXPECT_EQ(Snapshot(managerDir), before);
}

TEST(UpdateScriptTest, AFolderOnThePathKeepsEverythingButTheManagersFiles)
{
	// The manager was copied into a folder of the user's programs and data.
	TempDir dir{"korvel-update-bin"};
	std::string managerDir = dir.file("bin");
	std::string updateDir = dir.file("update_manager");
	std::string marker = dir.file("relaunched.txt");
	// The user's projects folder has mode 0700, which must survive the update.
	Shell("mkdir -p '" + managerDir + "/projects/deep' && chmod 0700 '" + managerDir + "/projects'");
	WriteTextFile(managerDir + "/korvel-manager", "old");
	WriteTextFile(managerDir + "/other-program", "#!/bin/sh\n");
	WriteTextFile(managerDir + "/.hidden", "secret");
	WriteTextFile(managerDir + "/projects/deep/work.txt", "hours of work");
	Shell("chmod 0755 '" + managerDir + "/korvel-manager' '" + managerDir + "/other-program'");
	std::map<std::string, std::string> before = Snapshot(managerDir);
	MakeUnpackedUpdate(updateDir, marker);

	ScriptRun run = RunUpdateScript(updateDir, managerDir);
	ASSERT_EQ(run.iExitCode, 0) << run.strErr;
	ASSERT_TRUE(WaitForFile(marker));
	std::map<std::string, std::string> after = Snapshot(managerDir);
	// Only these five entries may appear or change. Everything else, modes included, must match
	// the earlier snapshot.
	for (const char *installed :
	     {"/korvel-manager", "/manager_pics", "/manager_pics/usb.png", "/tool.sh", "/.korvel-manager-files"})
	{
		EXPECT_EQ(after.count(installed), 1u) << installed;
		before.erase(installed);
		after.erase(installed);
	}
	EXPECT_EQ(after, before) << "the user's files, folders and their modes are as they were";
}

TEST(UpdateScriptTest, ARunCutShortIsMendedByTheNextRun)
{
	TempDir dir{"korvel-update-mend"};
	std::string managerDir = dir.file("manager");
	std::string updateDir = dir.file("update_manager");
	std::string marker = dir.file("relaunched.txt");
	// Cut short between moving the old program aside and moving the new one in.
	Shell("mkdir -p '" + managerDir + "/.korvel-update.Ab12Cd/old' '" + managerDir +
	      "/.korvel-update.Ab12Cd/new'");
	WriteTextFile(managerDir + "/.korvel-update.Ab12Cd/old/korvel-manager", "old");
	WriteTextFile(managerDir + "/.korvel-update.Ab12Cd/new/korvel-manager", "newer");
	WriteTextFile(managerDir + "/notes.txt", "the user's");
	MakeUnpackedUpdate(updateDir, marker);

	ScriptRun run = RunUpdateScript(updateDir, managerDir);
	ASSERT_EQ(run.iExitCode, 0) << run.strErr;
	ASSERT_TRUE(WaitForFile(marker));
	EXPECT_EQ(ReadTextFile(managerDir + "/korvel-manager"), RelaunchRecorder(marker));
	EXPECT_EQ(ReadTextFile(managerDir + "/notes.txt"), "the user's");
	EXPECT_FALSE(PathExists(managerDir + "/.korvel-update.Ab12Cd"));
}

TEST(UpdateScriptTest, AFailedSwapPutsEveryFileBack)
{
	// Changing owners and dropping to another user need root.
	if (geteuid() != 0) GTEST_SKIP() << "needs root to run the script as another user";
	// As an ordinary user, the old image folder (owned by root) cannot be
	// moved aside, after the new program has already been moved in.
	TempDir dir{"korvel-update-rollback"};
	std::string managerDir = dir.file("manager");
	std::string updateDir = dir.file("update_manager");
	std::string marker = dir.file("relaunched.txt");
	Shell("mkdir -p '" + managerDir + "/manager_pics'");
	WriteTextFile(managerDir + "/korvel-manager", "old program");
	WriteTextFile(managerDir + "/manager_pics/old.png", "old png");
	WriteTextFile(managerDir + "/notes.txt", "the user's");
	MakeUnpackedUpdate(updateDir, marker);
	// Everything is owned by nobody except manager_pics, owned by root. Moving a folder into
	// another parent needs write access to the folder itself, so the script run as nobody cannot
	// move it aside.
	Shell("chmod 0755 '" + dir.path() + "' && chown -R nobody '" + managerDir + "' '" + updateDir +
	      "' && chown root '" + managerDir + "/manager_pics'");
	const std::map<std::string, std::string> before = Snapshot(dir.path());

	// setpriv runs the script as nobody in nogroup, with no extra groups.
	ScriptRun run =
	    RunUpdateScript(updateDir, managerDir, "setpriv --reuid=nobody --regid=nogroup --clear-groups ");
	EXPECT_EQ(run.iExitCode, 1);
	EXPECT_NE(run.strErr.find("cannot move " + managerDir + "/manager_pics aside"), std::string::npos)
	    << run.strErr;
	std::map<std::string, std::string> after = Snapshot(dir.path());
	// The stderr file and the script copied in by RunUpdateScript did not exist at snapshot time,
	// so both are left out before comparing.
	after.erase("/update-stderr.txt");
	after.erase("/update_manager/update.sh");
	std::map<std::string, std::string> expected = before;
	expected.erase("/update_manager/update.sh");
	EXPECT_EQ(after, expected);
	EXPECT_FALSE(PathExists(marker));
}

} // namespace
