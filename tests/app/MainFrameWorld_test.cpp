// The main window over the real components: a drive made of real folders
// (listed in a mount table of the test's own) appears in the sidebar, its
// default disc is changed through the radio button and "Save changes"
// writes the policy file on the drive. The window's own timer drives it.

#include "MainFrameTestSupport.h"

#include "../manager_lib/WorkerTestSupport.h"

#include "Downloader.h"
#include "Manager.h"
#include "Manifest.h"
#include "Platform.h"
#include "Timer.h"
#include "Unzip.h"
#include "UpdateDrawer.h"
#include "Updater.h"
#include "UpdaterState.h"
#include "UpdaterUtil.h"
#include "Version.h"

#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/scrolwin.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

using namespace window_test;
using namespace worker_test;

namespace
{
/// Runs the toolkit's event loop (and so the window's timer) until the
/// condition holds or `timeoutMs` passed; true when it held.
bool RunUntil(const std::function<bool()> &condition, uint32_t timeoutMs = 10000)
{
	// The condition is checked before each yield, so one that already holds returns true at once.
	// Otherwise each round lets the frame's timer and events run, then sleeps 5 ms instead of
	// spinning, until timeoutMs (10000 by default) has passed.
	const uint32_t uStart = GetTicks();
	while (!condition())
	{
		if (GetElapsed(uStart) > timeoutMs) return false;
		wxYield();
		wxMilliSleep(5);
	}
	return true;
}

/// Every component of the program but the worker world, wired as the
/// application wires them.
struct Components
{
	// The order matters: each factory takes pointers to parts made before it. The util needs the
	// worker, factories, platform, timer and state; the helper needs the util; injected gathers
	// them all for CreateUpdater; the drawer needs the updater and the state.
	explicit Components(WorkerWorld &world)
	{
		pWorker = &world.Start();
		manager = CreateManager(pWorker);
		platform = CreatePlatform();
		version = CreateVersion(1, 0, 20);
		unzipFactory = CreateUnzipFactory();
		manifestFactory = CreateManifestFactory();
		state = CreateUpdaterState();
		timer = CreateTimer();
		util = CreateUpdaterUtil(pWorker, manifestFactory.get(), unzipFactory.get(), platform.get(),
		                         &world.m_fileUtil, timer.get(), state.get(), world.m_config.get());
		downloaderFactory = CreateDownloaderFactory();
		helper = CreateUpdaterUtilHelper(timer.get(), util.get(), pWorker);
		injected = CreateUpdaterInjected();
		injected->pConfig = world.m_config.get();
		injected->pWorker = pWorker;
		injected->pVersion = version.get();
		injected->pUpdaterUtil = util.get();
		injected->pUpdaterUtilHelper = helper.get();
		injected->pDownloaderFactory = downloaderFactory.get();
		injected->pFileUtil = &world.m_fileUtil;
		injected->pPlatform = platform.get();
		injected->pUpdaterState = state.get();
		updater = CreateUpdater(injected.get());
		drawer = CreateUpdateDrawer(updater.get(), state.get(), world.m_config.get(), pWorker);
	}

	// Not owned here; it comes from world.Start(), so the world must outlive this struct.
	Worker *pWorker = nullptr;
	// Members are destroyed in reverse order of declaration, so the drawer goes first and the
	// manager last, each before the parts it was given.
	std::shared_ptr<Manager> manager;
	std::shared_ptr<IPlatform> platform;
	std::shared_ptr<Version> version;
	std::shared_ptr<UnzipFactory> unzipFactory;
	std::shared_ptr<ManifestFactory> manifestFactory;
	std::shared_ptr<IUpdaterState> state;
	std::shared_ptr<ITimer> timer;
	std::shared_ptr<IUpdaterUtil> util;
	std::shared_ptr<IDownloaderFactory> downloaderFactory;
	std::shared_ptr<IUpdaterUtilHelper> helper;
	// Holds raw pointers to the members above and is kept as a member so the updater can go on
	// using it.
	std::shared_ptr<UpdaterInjected> injected;
	std::shared_ptr<IUpdater> updater;
	std::shared_ptr<IUpdateDrawer> drawer;
};

/// The window over the components; destroyed before them.
class ScopedFrame
{
public:
	// The window gets raw pointers to the components and the config, which must outlive it.
	ScopedFrame(Components &c, IConfig *pConfig)
	    : m_pFrame(new FrameProbe(c.manager.get(), c.updater.get(), c.drawer.get(), c.version.get(), pConfig,
	                              c.pWorker, nullptr))
	{
		// Set before Show, so that a deletion at any later point is recorded in m_bDeleted.
		m_pFrame->m_pDeleted = &m_bDeleted;
		m_pFrame->Show();
	}
	// When the window has already deleted itself, calling Destroy on it would touch freed memory,
	// so the flag skips that. Flush then lets a scheduled deletion run, so the window is gone
	// before the Components declared earlier in the test are destroyed.
	~ScopedFrame()
	{
		if (!m_bDeleted) m_pFrame->Destroy();
		Flush();
	}
	ScopedFrame(const ScopedFrame &) = delete;
	ScopedFrame &operator=(const ScopedFrame &) = delete;

	FrameProbe &operator*() { return *m_pFrame; }

private:
	FrameProbe *m_pFrame;
	bool m_bDeleted = false;
};

/// The sidebar entry whose first text is `strPath`, or null.
const SidebarEntry *FindEntry(const Sidebar &sidebar, const std::string &strPath)
{
	// Matches on the first text, which for a drive is its path. Entries with no texts are skipped.
	for (const SidebarEntry &entry : sidebar.lstEntries)
		if (!entry.lstTexts.empty() && entry.lstTexts[0] == strPath) return &entry;
	return nullptr;
}

TEST(MainFrameWorld, ADriveAppearsItsDefaultDiscIsChangedAndSavedOnTheDrive)
{
	// Declared first, so the working folder and PNG handler stay in place until the window and
	// components are gone.
	ScopedPicsFolder pics;
	WorkerWorld world;
	TempDir volumes("korvel volumes");
	const std::string strDrive = volumes.file("Korvel Drive");
	MakeDriveFolders(strDrive);
	WriteImageV2(strDrive + "/disc/lair.ldimg", "{\"d_id\": \"42\"}");
	WriteImageV2(strDrive + "/disc/ace.ldimg", "{\"d_id\": \"7\"}");
	// Lists the folder in the world's mount table, so the worker sees it as a drive once started.
	world.Mount(strDrive);
	// The sidebar shows the root with a trailing slash. The worker's drive map uses the same text
	// as its key, which is why Utf8ToWStr(strRoot) finds it.
	const std::string strRoot = strDrive + "/";
	const std::string strPolicyFile = strDrive + "/disc/policy.json.txt";

	Components components(world);
	ScopedFrame scopedFrame(components, world.m_config.get());
	FrameProbe &frame = *scopedFrame;

	// The drive appears in the sidebar, selected, with its discs listed.
	ASSERT_TRUE(RunUntil([&] { return FindEntry(ReadSidebar(frame), strRoot) != nullptr; }))
	    << "the drive never appeared in the sidebar";
	// Read only after the entry appeared, so the worker has already scanned the drive.
	const DriveInfo drive = components.pWorker->GetDrives().at(Utf8ToWStr(strRoot));
	ASSERT_EQ(drive.discList.size(), 2u);
	const Sidebar sidebar = ReadSidebar(frame);
	const SidebarEntry *pEntry = FindEntry(sidebar, strRoot);
	ASSERT_NE(pEntry, nullptr);
	ASSERT_EQ(pEntry->lstTexts.size(), 2u);
	// The label under the path is the first disc's name followed by "...".
	EXPECT_EQ(pEntry->lstTexts[1], drive.discList[0].discName + "...");
	EXPECT_TRUE(pEntry->bHighlighted);
	// The list may fill on a later timer tick than the sidebar, so this waits again.
	ASSERT_TRUE(RunUntil([&] { return frame.m_listDiscs->GetRowCount() == 2; }));
	EXPECT_TRUE(frame.m_panelDiscArea->IsShown());
	EXPECT_FALSE(frame.m_buttonSave->IsEnabled()) << "nothing to save yet";

	// The scan picked the first image as default; choose the other one.
	const std::wstring strOldDefault = drive.policy->GetDefault();
	ASSERT_EQ(strOldDefault, drive.discList[0].fileName);
	const std::wstring strNewDefault = drive.discList[1].fileName;
	EXPECT_FALSE(frame.m_listDiscs->IsMarked(1));
	// ClickMark clicks the middle of the Default column of row 1, through the list's own mouse
	// handling.
	ClickMark(frame, 1);
	// The button may be enabled on a later tick than the click, so this waits for it.
	ASSERT_TRUE(RunUntil([&] { return frame.m_buttonSave->IsEnabled(); }))
	    << "the change did not enable \"Save changes\"";
	const std::vector<std::string> lstRows = ReadDiscRows(frame);
	ASSERT_EQ(lstRows.size(), 3u);
	// Rows 1 and 2 are the discs, because row 0 of ReadDiscRows is the column titles.
	EXPECT_NE(lstRows[1].find("( )"), std::string::npos) << lstRows[1];
	EXPECT_NE(lstRows[2].find("(*)"), std::string::npos) << lstRows[2];
	const std::string strBefore = ReadTextFile(strPolicyFile);

	// "Save changes" writes the drive's policy file.
	SendCommand(frame.m_buttonSave, wxEVT_BUTTON);
	// The file is read right after the send, with no wait, so the save must happen while the
	// button event is being processed.
	const std::string strAfter = ReadTextFile(strPolicyFile);
	EXPECT_NE(strAfter, strBefore);
	// The file is parsed through the world's policy factory, so the check compares content rather
	// than exact text.
	const std::shared_ptr<IPolicy> saved = world.m_policyFactory->CreatePolicy(strAfter);
	EXPECT_EQ(saved->GetDefault(), strNewDefault);
	EXPECT_EQ(saved->GetDiscs().size(), 2u);
	EXPECT_TRUE(RunUntil([&] { return !frame.m_buttonSave->IsEnabled(); }))
	    << "after saving there is nothing left to save";

	// Only control-file errors, as judged by the world, may appear.
	for (const std::string &strError : frame.m_errors)
		EXPECT_TRUE(WorkerWorld::IsControlFileError(strError)) << strError;
}

TEST(MainFrameWorld, TwoDrivesWithTheSameDiscsCreatedInOtherOrdersListThemAlike)
{
	ScopedPicsFolder pics;
	WorkerWorld world;
	TempDir volumes("korvel volumes");
	// In the shown order, "disc2" comes before "disc10", although byte comparison puts "disc10"
	// first because '1' < '2'.
	const std::vector<std::string> lstNames = {"disc10.ldimg", "Ace.ldimg", "disc2.ldimg", "bonus.ldimg"};
	const std::string strFirst = volumes.file("first");
	const std::string strSecond = volumes.file("second");
	for (const std::string &strDrive : {strFirst, strSecond})
	{
		MakeDriveFolders(strDrive);
		std::vector<std::string> lstOrder = lstNames;
		// The second drive gets its images in reverse order.
		if (strDrive == strSecond) std::reverse(lstOrder.begin(), lstOrder.end());
		for (const std::string &strName : lstOrder)
			WriteImageV2(strDrive + "/disc/" + strName, "{}");
		world.Mount(strDrive);
	}
	// The folders list the files in the file system's order (creation order
	// on some, hash order on others), which is not the one shown.
	const std::vector<std::string> lstSorted = {"Ace.ldimg", "bonus.ldimg", "disc2.ldimg", "disc10.ldimg"};
	for (const std::string &strDrive : {strFirst, strSecond})
	{
		// The policy file is removed from the listing, so only the images are compared. If either
		// drive already lists them in the sorted order, the test is skipped.
		std::vector<std::string> lstListed = ListInDirectoryOrder(strDrive + "/disc");
		lstListed.erase(std::remove(lstListed.begin(), lstListed.end(), "policy.json.txt"), lstListed.end());
		if (lstListed != lstSorted) continue;
		GTEST_SKIP() << "the file system lists " << strDrive << " sorted already: this test shows nothing";
	}

	Components components(world);
	ScopedFrame scopedFrame(components, world.m_config.get());
	FrameProbe &frame = *scopedFrame;
	ASSERT_TRUE(RunUntil(
	    [&]
	    {
		    const Sidebar sidebar = ReadSidebar(frame);
		    return FindEntry(sidebar, strFirst + "/") && FindEntry(sidebar, strSecond + "/");
	    }))
	    << "the drives never appeared in the sidebar";

	// The middle column is empty because each image was written with "{}".
	const std::vector<std::string> lstExpected = {
	    "[File name] | [Disc name] | [Load when Korvel starts]",
	    "Ace.ldimg |  | (*)",
	    "bonus.ldimg |  | ( )",
	    "disc2.ldimg |  | ( )",
	    "disc10.ldimg |  | ( )",
	};
	for (const std::string &strDrive : {strFirst, strSecond})
	{
		SCOPED_TRACE(strDrive);
		const Sidebar sidebar = ReadSidebar(frame);
		const SidebarEntry *pEntry = FindEntry(sidebar, strDrive + "/");
		ASSERT_NE(pEntry, nullptr);
		// A press on the entry's panel selects that drive.
		SendLeftDown(pEntry->pPanel);
		ASSERT_TRUE(RunUntil([&] { return ReadDiscRows(frame) == lstExpected; }))
		    << "the list shows: " << ::testing::PrintToString(ReadDiscRows(frame));
		// The new drive's policy file names the first disc of that order.
		const std::shared_ptr<IPolicy> policy =
		    world.m_policyFactory->CreatePolicy(ReadTextFile(strDrive + "/disc/policy.json.txt"));
		// Both drives name Ace.ldimg as default, the first in the shown order, whatever order
		// their files were created in.
		EXPECT_EQ(policy->GetDefault(), L"Ace.ldimg");
	}
}
TEST(MainFrameWorld, ADriveReadAfreshAfterItsUpdateStaysInTheSidebar)
{
	ScopedPicsFolder pics;
	WorkerWorld world;
	TempDir volumes("korvel volumes");
	const std::string strDrive = volumes.file("Korvel Drive");
	MakeDriveFolders(strDrive);
	WriteImageV2(strDrive + "/disc/lair.ldimg", "{}");
	world.Mount(strDrive);
	const std::string strRoot = strDrive + "/";

	Components components(world);
	ScopedFrame scopedFrame(components, world.m_config.get());
	FrameProbe &frame = *scopedFrame;
	ASSERT_TRUE(RunUntil([&] { return FindEntry(ReadSidebar(frame), strRoot) != nullptr; }));

	// What the updater does once the drive software is on the drive.
	components.pWorker->RefreshDrive(Utf8ToWStr(strRoot));
	// Record what was seen across polls, since RunUntil only reports whether the final condition
	// held.
	bool bVanished = false;
	bool bMarked = false;
	ASSERT_TRUE(RunUntil(
	    [&]
	    {
		    const Sidebar sidebar = ReadSidebar(frame);
		    const SidebarEntry *pEntry = FindEntry(sidebar, strRoot);
		    if (!pEntry)
		    {
			    bVanished = true;
			    return false;
		    }
		    // The drive's last text shows the updating marker while its rescan is pending.
		    if (pEntry->lstTexts.back() == MainFrameText::kDriveUpdating)
		    {
			    bMarked = true;
			    return false;
		    }
		    // Back to its disc label once read afresh.
		    return bMarked && !components.pWorker->GetDrives().at(Utf8ToWStr(strRoot)).rescanPending;
	    }))
	    << "the drive never came back from its rescan";
	// The drive must stay in the sidebar through every poll, not just reappear at the end.
	EXPECT_FALSE(bVanished) << "the drive left the sidebar meanwhile";
	EXPECT_TRUE(bMarked) << "the drive was not marked as being updated";
}
} // namespace
