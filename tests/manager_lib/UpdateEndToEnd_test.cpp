// The update path end to end: the real worker fetches a control package that
// the publisher's tool signed with the demo key from a loopback HTTP server,
// the updater downloads the drive software it names and installs it on a
// drive the worker found; the worker rescans the drive and it is no longer
// listed.

#include "Downloader.h"
#include "ICtrlFile.h"
#include "Manifest.h"
#include "Platform.h"
#include "PublishTool.h"
#include "Timer.h"
#include "Unzip.h"
#include "UpdateDrawer.h"
#include "Updater.h"
#include "UpdaterState.h"
#include "UpdaterUtil.h"
#include "Version.h"
#include "WorkerTestSupport.h"
#include "nginx_server.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace
{
using namespace worker_test;

/// Runs the publisher's tool and fails the test on a non-zero exit.
void Publish(const std::vector<std::string> &args, const std::string &scratch)
{
	ToolRun run = RunPublishTool(args, scratch);
	ASSERT_EQ(run.iExitCode, 0) << run.strErr;
}

/// The update components of a manager 1.0.20, wired over `worker` as the
/// application wires them.
struct UpdateComponents
{
	UpdateComponents(WorkerWorld &world, Worker &worker, ManifestFactory &manifests)
	{
		spUtil = CreateUpdaterUtil(&worker, &manifests, spUnzips.get(), spPlatform.get(), &world.m_fileUtil,
		                           spTimer.get(), spState.get(), world.m_config.get());
		spHelper = CreateUpdaterUtilHelper(spTimer.get(), spUtil.get(), &worker);
		spInjected->pConfig = world.m_config.get();
		spInjected->pWorker = &worker;
		spInjected->pVersion = spVersion.get();
		spInjected->pUpdaterUtil = spUtil.get();
		spInjected->pUpdaterUtilHelper = spHelper.get();
		spInjected->pDownloaderFactory = spDownloaders.get();
		spInjected->pFileUtil = &world.m_fileUtil;
		spInjected->pPlatform = spPlatform.get();
		spInjected->pUpdaterState = spState.get();
		spUpdater = CreateUpdater(spInjected.get());
		spDrawer = CreateUpdateDrawer(spUpdater.get(), spState.get(), world.m_config.get(), &worker);
	}

	std::shared_ptr<UnzipFactory> spUnzips = CreateUnzipFactory();
	std::shared_ptr<IPlatform> spPlatform = CreatePlatform();
	std::shared_ptr<ITimer> spTimer = CreateTimer();
	std::shared_ptr<IUpdaterState> spState = CreateUpdaterState();
	std::shared_ptr<Version> spVersion = CreateVersion(1, 0, 20);
	std::shared_ptr<IDownloaderFactory> spDownloaders = CreateDownloaderFactory();
	std::shared_ptr<UpdaterInjected> spInjected = CreateUpdaterInjected();
	std::shared_ptr<IUpdaterUtil> spUtil;
	std::shared_ptr<IUpdaterUtilHelper> spHelper;
	std::shared_ptr<IUpdater> spUpdater;
	std::shared_ptr<IUpdateDrawer> spDrawer;
};

TEST(UpdateEndToEndTest, DriveSoftwareFromASignedControlPackageReachesTheDrive)
{
	WorkerWorld world;
	TempDir work{"korvel-e2e"};

	// The drive software package and the control package that names it.
	MakeFolder(work.file("launcher"));
	MakeFolder(work.file("launcher/korvel"));
	WriteTextFile(work.file("launcher/korvel/launcher.bin"), std::string(30000, 'k'));
	Publish({"zip", work.file("launcher"), work.file("launcher-2.0.0.zip")}, work.path());
	std::string url =
	    "http://127.0.0.1:" + std::to_string(world.m_server.GetPort()) + "/pkg/launcher-2.0.0.zip";
	std::string platform = GetHostPlatform() == 2 ? "mac_osx" : "linux_x86";
	for (const char *channel : {"dev", "stable"})
	{
		Publish({"entry", work.file("control.json"), work.file("launcher-2.0.0.zip"), "--channel", channel,
		         "--platform", "launcher", "--version", "2.0.0", "--url", url},
		        work.path());
		Publish({"entry", work.file("control.json"), work.file("launcher-2.0.0.zip"), "--channel", channel,
		         "--platform", platform, "--version", "1.0.20", "--url", url},
		        work.path());
	}
	Publish({"pack", "--key", DemoPrivateKeyPath(), work.file("control.json"), work.file("control.json.pk3")},
	        work.path());
	world.m_server.ServeFile("/updates/control.json.pk3", work.file("control.json.pk3"));
	world.m_server.ServeFile("/pkg/launcher-2.0.0.zip", work.file("launcher-2.0.0.zip"));

	// A drive whose manifest names an older drive software.
	std::string root = work.file("Korvel Drive");
	MakeDriveFolders(root);
	std::shared_ptr<ManifestFactory> pManifests = CreateManifestFactory();
	std::shared_ptr<Version> pOld = CreateVersion(1, 9, 0);
	WriteTextFile(root + "/korvel/manifest.json.txt", pManifests->CreateFromVersion(*pOld)->ToText());
	world.Mount(root);

	Worker &worker = world.StartReady();
	ASSERT_NE(worker.GetCtrlFile(), nullptr) << ::testing::PrintToString(worker.TakeErrors());
	ASSERT_TRUE(world.WaitForDrives([](const DriveMap &drives) { return drives.size() == 1; }));

	// The update components, wired as the application wires them.
	UpdateComponents updates(world, worker, *pManifests);
	IUpdater *pUpdater = updates.spUpdater.get();
	IUpdateDrawer *pDrawer = updates.spDrawer.get();
	IUpdaterState *pState = updates.spState.get();
	IUpdaterUtilHelper *pHelper = updates.spHelper.get();

	auto thinkUntil = [&](const std::function<bool()> &done, uint32_t timeoutMs)
	{
		return WaitUntil(
		    [&]
		    {
			    pUpdater->Think();
			    return done();
		    },
		    timeoutMs);
	};

	// Downloaded automatically at the first Think.
	pUpdater->Think();
	EXPECT_EQ(pUpdater->GetStatus(1), 3);
	ASSERT_TRUE(thinkUntil([&] { return pUpdater->GetStatus(1) == 1; }, 10000));
	EXPECT_EQ(pUpdater->GetStatus(0), 1);
	EXPECT_EQ(ReadTextFile(WStrToUtf8(world.m_cache.wpath()) + "/manifest.json.txt"),
	          pManifests->CreateFromVersion(*CreateVersion(2, 0, 0))->ToText());

	// The drive is listed (the list is rebuilt at most every three seconds).
	pHelper->Invalidate();
	ASSERT_TRUE(thinkUntil([&] { return pUpdater->AnyDriveNeedsUpdate(); }, 5000));
	std::vector<std::string> lines = pUpdater->GetUpdateLines();
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[0], "The Korvel drive at " + root + "/ can be updated.");
	EXPECT_EQ(lines[1].find("    It has "), 0u) << lines[1];
	EXPECT_NE(lines[1].find("; v2.0.0 would be installed."), std::string::npos) << lines[1];
	EXPECT_EQ(pDrawer->GetText(), "One or more Korvel drives can be updated.");

	pDrawer->UpdateAll();
	ASSERT_TRUE(thinkUntil([&] { return !pState->IsBusy(); }, 10000));
	EXPECT_EQ(ReadTextFile(root + "/korvel/launcher.bin"), std::string(30000, 'k'));
	EXPECT_EQ(ReadTextFile(root + "/korvel/manifest.json.txt"),
	          pManifests->CreateFromVersion(*CreateVersion(2, 0, 0))->ToText());

	// The worker rescans the drive and reads its new manifest.
	ASSERT_TRUE(world.WaitForDrives(
	    [](const DriveMap &drives)
	    {
		    return drives.size() == 1 && drives.begin()->second.manifest &&
		           drives.begin()->second.manifest->GetVersion()->GetMajor() == 2;
	    }));
	pHelper->Invalidate();
	EXPECT_TRUE(pHelper->GetDrivesToUpdate().empty());
	EXPECT_FALSE(pUpdater->AnyDriveNeedsUpdate());
	EXPECT_EQ(world.TakeOwnErrors(), std::vector<std::string>{});
}

} // namespace

namespace
{
using namespace worker_test;

TEST(UpdateEndToEndTest, OversizedControlPackageIsRefused)
{
	WorkerWorld world;
	world.m_server.ServeBody("/updates/control.json.pk3", std::string(17 * 1024 * 1024, 'x'));
	Worker &worker = world.StartReady();
	EXPECT_EQ(worker.GetCtrlFile(), nullptr);
	bool bReported = false;
	for (const std::string &error : worker.TakeErrors())
		if (error.find("Reply from server is too large") != std::string::npos) bReported = true;
	EXPECT_TRUE(bReported);
}

/// Makes `folder` the process's working folder while it lives, as the
/// manager's start-up makes its program folder the working folder.
class ScopedWorkingFolder
{
public:
	explicit ScopedWorkingFolder(const std::string &folder)
	{
		char *pPrevious = getcwd(nullptr, 0);
		if (pPrevious) m_strPrevious = pPrevious;
		free(pPrevious);
		m_bEntered = chdir(folder.c_str()) == 0;
	}
	~ScopedWorkingFolder()
	{
		if (!m_strPrevious.empty() && chdir(m_strPrevious.c_str()) != 0) ADD_FAILURE() << "cannot go back";
	}
	ScopedWorkingFolder(const ScopedWorkingFolder &) = delete;
	ScopedWorkingFolder &operator=(const ScopedWorkingFolder &) = delete;
	bool Entered() const { return m_bEntered; }

private:
	std::string m_strPrevious;
	bool m_bEntered = false;
};

unsigned ModeOf(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(UpdateEndToEndTest, TheReadmesPublishingRoadUpdatesAnInstalledManager)
{
	WorkerWorld world;
	TempDir work{"korvel-e2e-manager"};
	const std::string marker = work.file("relaunched.txt");

	// The release build installed into a staging prefix (cmake --install):
	// the program and its images, and no update.sh. The program stands in
	// for the real one: it records how it was relaunched.
	const std::string build = work.file("stage/lib/korvel-manager");
	ASSERT_EQ(0, system(("mkdir -p '" + build + "/manager_pics'").c_str()));
	WriteTextFile(build + "/korvel-manager", "#!/bin/sh\nprintf '%s|' \"$(pwd)\" \"$@\" > '" + marker +
	                                             ".tmp'; mv '" + marker + ".tmp' '" + marker + "'\n");
	WriteTextFile(build + "/manager_pics/usb.png", "new png");
	ASSERT_EQ(0, chmod((build + "/korvel-manager").c_str(), 0755));

	// The update tree goes on a standard web server, as a vendor's would:
	// Debian's nginx on loopback, serving the folder the road publishes into.
	const std::string www = work.file("www");
	ASSERT_EQ(0, system(("mkdir -p '" + www + "/updates'").c_str()));
	NginxServer nginx(www);
	if (!nginx.IsRunning()) GTEST_SKIP() << nginx.GetProblem();
	world.m_config->SetUpdateServerUrl(nginx.GetUrl(""));

	// The publishing road of keys/README.md, command by command (the build
	// embeds the demo key, so the demo key signs).
	const std::string url = nginx.GetUrl("/manager-1.0.21.pk3");
	const std::string platform = GetHostPlatform() == 2 ? "mac_osx" : "linux_x86";
	Publish({"zip", build, work.file("manager-1.0.21.pk3")}, work.path());
	Publish({"entry", work.file("control.json"), work.file("manager-1.0.21.pk3"), "--channel", "stable",
	         "--platform", platform, "--version", "1.0.21", "--url", url},
	        work.path());
	Publish({"pack", "--key", DemoPrivateKeyPath(), work.file("control.json"), work.file("control.json.pk3")},
	        work.path());
	ASSERT_EQ(0, system(("cp '" + work.file("control.json.pk3") + "' '" + www + "/updates/' && cp '" +
	                     work.file("manager-1.0.21.pk3") + "' '" + www + "/'")
	                        .c_str()));

	// The installed manager 1.0.20, in a folder of its own.
	const std::string managerDir = work.file("Korvel Manager");
	ASSERT_EQ(0, system(("mkdir -p '" + managerDir + "/manager_pics'").c_str()));
	WriteTextFile(managerDir + "/korvel-manager", "old program");
	WriteTextFile(managerDir + "/manager_pics/old.png", "old png");
	ASSERT_EQ(0, chmod((managerDir + "/korvel-manager").c_str(), 0755));

	Worker &worker = world.StartReady();
	ASSERT_NE(worker.GetCtrlFile(), nullptr) << ::testing::PrintToString(worker.TakeErrors());

	std::shared_ptr<ManifestFactory> pManifests = CreateManifestFactory();
	UpdateComponents updates(world, worker, *pManifests);
	IUpdater *pUpdater = updates.spUpdater.get();
	IUpdateDrawer *pDrawer = updates.spDrawer.get();

	ASSERT_EQ(pUpdater->GetStatus(0), 2);
	pDrawer->UpdateAll();
	std::vector<std::string> errors;
	ASSERT_TRUE(WaitUntil(
	    [&]
	    {
		    pUpdater->Think();
		    for (const std::string &error : world.TakeOwnErrors())
			    errors.push_back(error);
		    return pDrawer->NeedsRestart() || !errors.empty();
	    },
	    10000));
	ASSERT_TRUE(pDrawer->NeedsRestart()) << ::testing::PrintToString(errors);
	const std::string updateDir = WStrToUtf8(world.m_cache.wpath()) + "/update_manager";
	EXPECT_TRUE(PathExists(updateDir + "/update.sh"));

	// The exit: the program's folder is the working folder.
	{
		ScopedWorkingFolder inManager(managerDir);
		ASSERT_TRUE(inManager.Entered());
		pUpdater->RunPendingSelfUpdate();
	}
	ASSERT_TRUE(WaitUntil([&] { return PathExists(marker); }, 10000)) << "the new manager was not started";
	EXPECT_EQ(ReadTextFile(marker), managerDir + "|");
	EXPECT_EQ(ReadTextFile(managerDir + "/manager_pics/usb.png"), "new png");
	EXPECT_FALSE(PathExists(managerDir + "/manager_pics/old.png"));
	EXPECT_FALSE(PathExists(managerDir + "/update.sh"));
	EXPECT_FALSE(PathExists(updateDir));
	EXPECT_EQ(ModeOf(managerDir + "/korvel-manager"), 0755u);
	EXPECT_EQ(ModeOf(managerDir + "/manager_pics"), 0755u);
	EXPECT_EQ(ModeOf(managerDir + "/manager_pics/usb.png"), 0644u);
	EXPECT_EQ(world.TakeOwnErrors(), std::vector<std::string>{});
	const std::string log = nginx.ReadAccessLog();
	EXPECT_NE(log.find("\"GET /updates/control.json.pk3 HTTP/1.1\" 200"), std::string::npos) << log;
	EXPECT_NE(log.find("\"GET /manager-1.0.21.pk3 HTTP/1.1\" 200"), std::string::npos) << log;
}

} // namespace
