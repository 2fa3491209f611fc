// The main window over test doubles of the components: what a person sees
// after each tick (status, errors, updates, sidebar, disc list, log), what
// the handlers do, and how failures of the components are shown.

#include "MainFrameTestSupport.h"

#include "LogText.h"
#include "VerifyDiscsDialog.h"

#include "Config.h"
#include "IUpdaterState.h"
#include "Policy.h"
#include "Version.h"
#include "kiv_thread.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <wx/aboutdlg.h>
#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/dialog.h>
#include <wx/gauge.h>
#include <wx/menu.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/scrolwin.h>
#include <wx/textctrl.h>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace window_test;

namespace
{
// One disc image for MakeDrive: the file name is wide because it becomes a key of the drive's
// policy map, and the disc name is narrow because the sidebar and the disc list show it as UTF-8.
struct TestDisc
{
	std::wstring strFile;
	std::string strName;
};

// Fixture shared by every test. It owns the components the window is built over, and the window
// itself through a raw pointer. Members are initialized in declaration order, so m_worker already
// exists when m_manager is constructed with it.
class MainFrameTest : public ::testing::Test
{
protected:
	// The version 1.0.20 made here is what the title and About tests expect to see as "v1.0.20".
	MainFrameTest()
	    : m_manager(m_worker), m_config(CreateConfig()), m_version(CreateVersion(1, 0, 20)),
	      m_policies(CreatePolicyFactory())
	{
	}

	// TearDown runs before the members are destroyed, so the window is gone before the objects it
	// points at. A test that already called Close has left m_pFrame null, and then only Flush runs
	// here.
	void TearDown() override { Close(); }

	/// Builds the window. Its timer is stopped: the test ticks it.
	FrameProbe &Open()
	{
		// The window keeps raw pointers into the fixture, so it must never outlive this object.
		// Close is what guarantees that.
		m_pFrame = new FrameProbe(&m_manager, &m_updater, &m_drawer, m_version.get(), m_config.get(),
		                          &m_worker, nullptr);
		// The flag is reset on each Open because some tests open several windows in one fixture,
		// such as the title test and the loop over close answers. The probe is handed the flag's
		// address so Close can check it after the toolkit deletes the window.
		m_bDeleted = false;
		m_pFrame->m_pDeleted = &m_bDeleted;
		// The timer is stopped before the window is shown, so no real timer firing can fall
		// between a test's own ticks and change what it sees.
		m_pFrame->Stop();
		m_pFrame->Show();
		// Runs the events that showing the window queued, so a test starts from a window that has
		// already been laid out.
		wxYield();
		return *m_pFrame;
	}

	/// Destroys the window (when it did not close itself) before the doubles go.
	void Close()
	{
		// A window that closed itself, through Close(false) or the restart notice, is already
		// queued for deletion. Only a window that is still open is destroyed here.
		if (m_pFrame && !m_bDeleted && !IsClosed(m_pFrame)) m_pFrame->Destroy();
		// Deletion is deferred to event processing, so Flush must run before the flag can be true.
		Flush();
		if (m_pFrame)
		{
			EXPECT_TRUE(m_bDeleted) << "the window is gone";
		}
		// Clearing the pointer makes a second Close, such as the one TearDown makes, do nothing
		// more than Flush. It also lets the next Open start afresh.
		m_pFrame = nullptr;
	}

	/// One tick that refreshes: with update work in progress the timer
	/// refreshes only once 50 ms have passed.
	void Tick()
	{
		// The extra 2 ms is a margin so that Notify is sure to fall past the refresh interval
		// rather than right on it.
		if (m_pFrame->IsTimerBusy()) wxMilliSleep(kRefreshIntervalMs + 2);
		m_pFrame->Notify();
		wxYield();
	}

	/// A drive record with a policy made by the real policy factory; the
	/// policy as saved names `strDefault`.
	DriveInfo MakeDrive(const std::wstring &strRoot, const std::vector<TestDisc> &lstDiscs,
	                    const std::wstring &strDefault = std::wstring())
	{
		// Builds a fresh record each time, with a new policy object, so tests can use it to stand
		// for a drive that was read again.
		DriveInfo drive;
		drive.rootPath = strRoot;
		drive.policy = m_policies->CreateDefaultPolicy();
		DiscPolicyMap mapDiscs;
		for (const TestDisc &item : lstDiscs)
		{
			DiscInfo disc;
			disc.fileName = item.strFile;
			disc.discName = item.strName;
			drive.discList.push_back(disc);
			// Each disc is marked required in the policy. The map is keyed by file name, so two
			// TestDiscs with the same file would give one policy entry but two list rows.
			mapDiscs[item.strFile].isRequired = true;
		}
		drive.policy->SetDiscs(mapDiscs);
		drive.policy->SetDefault(strDefault);
		// policyText keeps the JSON as saved. Comparing it with policy->ToJson() later shows
		// whether the in-memory policy still matches the saved one, as the close tests do.
		drive.policyText = drive.policy->ToJson();
		return drive;
	}

	void AddDrive(const std::wstring &strRoot, const std::vector<TestDisc> &lstDiscs,
	              const std::wstring &strDefault = std::wstring())
	{
		// Assigning by root replaces any record already held for that root. This is how tests make
		// a drive look rescanned, with a new record and the saved policy.
		m_worker.m_drives[strRoot] = MakeDrive(strRoot, lstDiscs, strDefault);
	}

	/// The errors the window collected.
	std::vector<std::string> ShownErrors() { return m_pFrame->m_errors; }

	// Declared before m_manager because m_manager's constructor takes it, and members are built in
	// declaration order.
	FakeWorker m_worker;
	FakeManager m_manager;
	FakeUpdater m_updater;
	FakeDrawer m_drawer;
	std::shared_ptr<Config> m_config;
	std::shared_ptr<Version> m_version;
	std::shared_ptr<PolicyFactory> m_policies;
	ScopedPicsFolder m_pics;
	// Not owned in the C++ sense. The window is deleted by the toolkit, through Destroy or its own
	// close, and Close only drops the pointer.
	FrameProbe *m_pFrame = nullptr;
	// Written through the probe's m_pDeleted when the window is deleted. Close expects it to be
	// true.
	bool m_bDeleted = false;
};

// ---- Title, status, menu ----

TEST_F(MainFrameTest, TitleNamesTheVersionAndWarnsOfDevelopmentBuilds)
{
	// The stable-builds setting is read when the window is built. That is why each title needs its
	// own Open, with a Close in between.
	m_config->SetUseStableBuilds(true);
	EXPECT_EQ(std::string(Open().GetTitle().utf8_str()), "Korvel Manager v1.0.20");
	Close();

	m_config->SetUseStableBuilds(false);
	EXPECT_EQ(std::string(Open().GetTitle().utf8_str()),
	          "Korvel Manager v1.0.20 [Using development/unstable builds!]");
}

TEST_F(MainFrameTest, StatusStripNamesEveryDriveSoftwareStatus)
{
	// Each case gives the updater's status code, whether the worker is ready, whether a drive is
	// present, and the text the status strip should show. For example, code 1 gives "Downloading"
	// when the worker is not ready, "Ready" when it is ready with a drive, and "Discovering" when
	// it is ready without one. Codes 1 and 6 map alike, and codes 4, 5, 7 and 42 all give the
	// failure text.
	const struct
	{
		int iStatus;
		bool bReady;
		bool bDrive;
		const char *szText;
	} cases[] = {
	    {0, true, true, "Checking"},
	    {1, false, true, "Downloading"},
	    {1, true, true, "Ready"},
	    {1, true, false, "Discovering"},
	    {6, false, false, "Downloading"},
	    {6, true, true, "Ready"},
	    {6, true, false, "Discovering"},
	    {2, true, true, "Working"},
	    {3, true, false, "Working"},
	    {4, true, true, "Something went horribly wrong"},
	    {5, true, true, "Something went horribly wrong"},
	    {7, true, true, "Something went horribly wrong"},
	    {42, true, true, "Something went horribly wrong"},
	};
	FrameProbe &frame = Open();
	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.iStatus);
		m_updater.m_iStatus = c.iStatus;
		m_worker.m_bReady = c.bReady;
		// Drives are cleared on each case so that a drive from the previous case cannot make a
		// no-drive case read "Ready".
		m_worker.m_drives.clear();
		if (c.bDrive) AddDrive(L"/media/usb/", {});
		Tick();
		EXPECT_EQ(Text(frame.m_staticStatus), c.szText);
	}
}

TEST_F(MainFrameTest, OpenDiscFolderMenuItemFollowsTheDriveSelection)
{
	FrameProbe &frame = Open();
	wxMenuBar *pMenuBar = frame.GetMenuBar();
	// No refresh has run yet, so the item still has its state from construction. It is first
	// brought into line at the first Tick.
	EXPECT_TRUE(pMenuBar->IsEnabled(wxID_OPEN)) << "it starts enabled";
	Tick();
	EXPECT_FALSE(pMenuBar->IsEnabled(wxID_OPEN)) << "no drive: disabled at the first refresh";

	AddDrive(L"/media/usb/", {});
	Tick();
	EXPECT_TRUE(pMenuBar->IsEnabled(wxID_OPEN));

	// A board is selected with the drive still present. This shows that the item follows the
	// selection, not merely whether a drive exists.
	m_worker.AddBoard("10.0.0.7");
	m_manager.SelectBoard("10.0.0.7");
	Tick();
	EXPECT_FALSE(pMenuBar->IsEnabled(wxID_OPEN)) << "a board is selected, not a drive";
}

TEST_F(MainFrameTest, VerifyDiscImagesOpensItsWindowForTheSelectedDrive)
{
	FrameProbe &frame = Open();
	wxMenuBar *pMenuBar = frame.GetMenuBar();
	// The item is found by its label under File. The ASSERT keeps choose() from sending an event
	// with wxNOT_FOUND as its id.
	const int iId = pMenuBar->FindMenuItem("File", VerifyDiscsText::kMenuItem);
	ASSERT_NE(wxNOT_FOUND, iId);
	// Sends the menu event straight to the frame and then runs pending events, so the handler runs
	// without any menu being opened.
	const auto choose = [&]
	{
		wxCommandEvent event(wxEVT_MENU, iId);
		frame.ProcessWindowEvent(event);
		wxYield();
	};
	// Looks for the dialog among the frame's children. It therefore also shows that the dialog is
	// parented to the frame, and that it is gone from the children once closed and flushed.
	const auto verifyWindow = [&]() -> wxWindow *
	{
		for (wxWindow *pChild : frame.GetChildren())
			if (dynamic_cast<VerifyDiscsDialog *>(pChild)) return pChild;
		return nullptr;
	};

	// Without a drive the window says what to do, and opens nothing.
	choose();
	EXPECT_EQ(ShownErrors(), std::vector<std::string>{VerifyDiscsText::kNoDrive});
	EXPECT_EQ(nullptr, verifyWindow());

	// This drive is a real temporary directory with a "disc" subfolder, unlike the made-up /media
	// paths of other tests. The root gets the trailing slash that every drive root here has.
	TempDir drive("korvel drive");
	ASSERT_EQ(0, mkdir(drive.file("disc").c_str(), 0755));
	AddDrive(drive.wpath() + L"/", {});
	Tick();
	choose();
	wxWindow *pWindow = verifyWindow();
	ASSERT_NE(nullptr, pWindow);
	EXPECT_EQ(VerifyDiscsText::kTitle, pWindow->GetLabel());
	pWindow->Close();
	// The dialog's deletion is deferred, so Flush must run before it leaves the frame's children.
	Flush();
	EXPECT_EQ(nullptr, verifyWindow());
}

// ---- Errors area ----

TEST_F(MainFrameTest, ErrorsAreaCountsExpandsAndClears)
{
	FrameProbe &frame = Open();
	Tick();
	// A Tick is needed before this check because the area's visibility is set by a refresh.
	EXPECT_FALSE(frame.m_panelErrors->IsShown()) << "no errors, no area";

	m_worker.AddError("first problem");
	Tick();
	ASSERT_TRUE(frame.m_panelErrors->IsShown());
	// One error takes the singular wording. Three errors, below, take the plural "errors have".
	EXPECT_EQ(Text(frame.m_staticErrors), "1 error has occurred since they were last cleared");
	EXPECT_FALSE(frame.m_textErrors->IsShown()) << "collapsed at first";
	EXPECT_TRUE(frame.m_bitmapErrors->GetBitmap().IsOk()) << "the collapsed image is loaded";

	m_worker.AddError("second problem");
	m_worker.AddError("third problem");
	Tick();
	EXPECT_EQ(Text(frame.m_staticErrors), "3 errors have occurred since they were last cleared");

	// Clicking the image toggles the expanded state. The Tick afterwards shows that the toggle is
	// not undone by a refresh.
	SendLeftDown(frame.m_bitmapErrors);
	Tick();
	EXPECT_TRUE(frame.m_textErrors->IsShown());
	EXPECT_EQ(std::string(frame.m_textErrors->GetValue().utf8_str()),
	          "first problem\nsecond problem\nthird problem\n");

	m_worker.AddError("fourth problem");
	Tick();
	EXPECT_EQ(std::string(frame.m_textErrors->GetValue().utf8_str()),
	          "first problem\nsecond problem\nthird problem\nfourth problem\n")
	    << "the expanded text follows new messages";

	SendLeftDown(frame.m_bitmapErrors);
	Tick();
	EXPECT_FALSE(frame.m_textErrors->IsShown()) << "a second click collapses it again";
	EXPECT_TRUE(frame.m_panelErrors->IsShown());

	// Clearing both hides the area and empties the collected errors. The error added afterwards
	// shows that the count starts again at 1.
	SendCommand(frame.m_buttonClear, wxEVT_BUTTON);
	Tick();
	EXPECT_FALSE(frame.m_panelErrors->IsShown()) << "cleared: the area hides";
	EXPECT_TRUE(ShownErrors().empty());

	m_worker.AddError("after clearing");
	Tick();
	ASSERT_TRUE(frame.m_panelErrors->IsShown());
	EXPECT_EQ(Text(frame.m_staticErrors), "1 error has occurred since they were last cleared");
}

TEST_F(MainFrameTest, TheExpandedErrorsAreaGrowsWithTheWindowAndShowsTheNewestMessage)
{
	// The disc list shares the height.
	AddDrive(L"/media/usb/", {{L"lair.ldimg", "Dragon's Lair"}});
	FrameProbe &frame = Open();
	// A height of 480 leaves room for about six to ten lines, with the disc list below taking its
	// share. The assertions that follow check that this size did give a text box that has to
	// scroll.
	frame.SetSize(wxSize(1000, 480));
	Flush();
	Tick();
	// Ten errors, so line numbers 0 to 9 in the text box, one message per line.
	for (int i = 1; i <= 10; ++i)
		m_worker.AddError("problem number " + std::to_string(i));
	Tick();
	EXPECT_EQ(Text(frame.m_staticErrors), "10 errors have occurred since they were last cleared");
	SendLeftDown(frame.m_bitmapErrors);
	Tick();
	Flush();
	ASSERT_TRUE(frame.m_textErrors->IsShown());

	const int iLine = frame.m_textErrors->GetCharHeight();
	const int iHeight = frame.m_textErrors->GetClientSize().GetHeight();
	EXPECT_GE(iHeight, 6 * iLine) << "at least six lines";
	EXPECT_LT(iHeight, 10 * iLine) << "ten lines need scrolling here, or this test shows nothing; window "
	                               << frame.GetSize().GetHeight();

	// The newest message is in view, the oldest scrolled away (the toolkit
	// scrolls once it has laid the text out).
	const auto lineInView = [&frame, iHeight](long iLineNumber)
	{
		// Maps the first character of the line to client coordinates. A line counts as in view
		// only when its top is at or below 0 and its bottom fits the client height. With a
		// character height of 15 and a client height of 100, a line at y = 90 is out, because 90 +
		// 15 > 100.
		const wxPoint point =
		    frame.m_textErrors->PositionToCoords(frame.m_textErrors->XYToPosition(0, iLineNumber));
		const int iLine = frame.m_textErrors->GetCharHeight();
		return point != wxDefaultPosition && point.y >= 0 && point.y + iLine <= iHeight;
	};
	const uint32_t uStart = GetTicks();
	while ((!lineInView(9) || lineInView(0)) && GetElapsed(uStart) < 2000)
	{
		wxMilliSleep(10);
		Flush();
		Tick();
	}
	EXPECT_TRUE(lineInView(9)) << "the tenth message";
	EXPECT_FALSE(lineInView(0)) << "the first message";

	// A taller window gives the messages more room.
	frame.SetSize(wxSize(1000, 900));
	Flush();
	EXPECT_GT(frame.m_textErrors->GetClientSize().GetHeight(), iHeight);
}

// ---- Updates area ----

TEST_F(MainFrameTest, UpdatesAreaShowsTheDrawersTextButtonAndGauge)
{
	FrameProbe &frame = Open();
	Tick();
	// Neither the updates area nor the progress row shows until the drawer asks for attention.
	EXPECT_FALSE(frame.m_panelUpdates->IsShown()) << "nothing to update, no area";
	EXPECT_FALSE(frame.m_panelInstalling->IsShown());

	m_drawer.m_bAttention = true;
	m_drawer.m_strText = "KorvelManager update available. Drives can be updated.";
	Tick();
	ASSERT_TRUE(frame.m_panelUpdates->IsShown());
	EXPECT_EQ(Text(frame.m_staticUpdates), m_drawer.m_strText);
	EXPECT_TRUE(frame.m_buttonUpdateAll->IsEnabled());
	EXPECT_FALSE(frame.m_panelInstalling->IsShown());
	EXPECT_TRUE(frame.m_bitmapUpdates->GetBitmap().IsOk());
	// The collapsed image is kept so it can be compared with the expanded one below.
	const wxImage collapsed = frame.m_bitmapUpdates->GetBitmap().ConvertToImage();

	// A download runs: the button is disabled and the gauge shows the progress.
	m_drawer.m_bIdle = false;
	m_drawer.m_bWorking = true;
	m_drawer.m_dProgress = 0.427;
	m_drawer.m_strText = "Downloading KorvelManager";
	Tick();
	EXPECT_EQ(Text(frame.m_staticUpdates), "Downloading KorvelManager");
	EXPECT_FALSE(frame.m_buttonUpdateAll->IsEnabled());
	EXPECT_TRUE(frame.m_panelInstalling->IsShown());
	// The gauge takes the fraction times 100 and drops the remainder: 0.427 gives 42.7 and is
	// shown as 42, not 43.
	EXPECT_EQ(frame.m_gaugeInstalling->GetValue(), 42);

	// Progress alone changes no cached input: the gauge still follows.
	m_drawer.m_dProgress = 0.9;
	Tick();
	EXPECT_EQ(frame.m_gaugeInstalling->GetValue(), 90);

	// The image toggles the drawer's expanded state; the area follows.
	SendLeftDown(frame.m_bitmapUpdates);
	// The click changes the drawer's state at once. The image changes only at the next refresh.
	EXPECT_TRUE(m_drawer.m_bExpanded);
	Tick();
	const wxImage expanded = frame.m_bitmapUpdates->GetBitmap().ConvertToImage();
	const wxImage expectedExpanded(MainFramePics::kExpanded, wxBITMAP_TYPE_PNG);
	ASSERT_TRUE(expanded.IsOk());
	ASSERT_TRUE(expectedExpanded.IsOk());
	// Only the RGB bytes are compared, three per pixel, so width × height × 3 bytes; any alpha
	// channel is left out. Equality with the expected PNG shows that the right image was loaded.
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(expanded.GetData()),
	                      expanded.GetWidth() * expanded.GetHeight() * 3),
	          std::string(reinterpret_cast<const char *>(expectedExpanded.GetData()),
	                      expectedExpanded.GetWidth() * expectedExpanded.GetHeight() * 3))
	    << "the expanded image is shown";
	// The two images must differ too, or the equality above could not tell the expanded image from
	// the collapsed one.
	EXPECT_NE(std::string(reinterpret_cast<const char *>(collapsed.GetData()),
	                      collapsed.GetWidth() * collapsed.GetHeight() * 3),
	          std::string(reinterpret_cast<const char *>(expanded.GetData()),
	                      expanded.GetWidth() * expanded.GetHeight() * 3));

	SendLeftDown(frame.m_buttonCancel);
	// The cancel reaches the drawer with no Tick in between.
	EXPECT_EQ(m_drawer.m_iCancel, 1) << "Cancel reaches the drawer";
}

TEST_F(MainFrameTest, UpdateAllStartsTheUpdateAndRunsTheBusyTimer)
{
	FrameProbe &frame = Open();
	m_drawer.m_bAttention = true;
	m_drawer.m_strText = "Drives can be updated.";
	Tick();
	EXPECT_FALSE(frame.IsTimerBusy()) << "no update work: the slow timer";

	// The button is disabled and the busy timer chosen as soon as it is pressed, before any
	// refresh.
	SendLeftDown(frame.m_buttonUpdateAll);
	EXPECT_EQ(m_drawer.m_iUpdateAll, 1);
	EXPECT_FALSE(frame.m_buttonUpdateAll->IsEnabled());
	EXPECT_TRUE(frame.IsTimerBusy()) << "update work: the 1 ms timer";
	Tick();
	EXPECT_FALSE(frame.m_buttonUpdateAll->IsEnabled()) << "still busy";

	// Once the drawer is idle again, one refresh enables the button and returns to the slow timer.
	m_drawer.m_bIdle = true;
	Tick();
	EXPECT_TRUE(frame.m_buttonUpdateAll->IsEnabled());
	EXPECT_FALSE(frame.IsTimerBusy()) << "the work is done: back to the slow timer";
}

TEST_F(MainFrameTest, AFailedUpdateAllIsShownAndTheButtonComesBack)
{
	FrameProbe &frame = Open();
	m_drawer.m_bAttention = true;
	m_drawer.m_strText = "Drives can be updated.";
	// The drawer's UpdateAll fails with this message. The message reaches the error list at the
	// next Tick, not during the click.
	m_drawer.m_strUpdateAllFailure = "Unable to create file: /nowhere/launcher.zip";
	Tick();

	SendLeftDown(frame.m_buttonUpdateAll);
	EXPECT_FALSE(frame.m_buttonUpdateAll->IsEnabled());
	Tick();
	EXPECT_EQ(ShownErrors(), std::vector<std::string>{"Unable to create file: /nowhere/launcher.zip"});
	EXPECT_TRUE(frame.m_panelErrors->IsShown());
	EXPECT_TRUE(frame.m_buttonUpdateAll->IsEnabled()) << "the drawer is still idle: the user may try again";
	EXPECT_TRUE(frame.IsShown()) << "the window lives on";
}

TEST_F(MainFrameTest, TheBusyTimerRefreshesAtMostEvery50Ms)
{
	// Set before Open, so the window comes up with update work already in progress and the busy
	// timer chosen.
	m_drawer.m_bIdle = false;
	FrameProbe &frame = Open();
	EXPECT_TRUE(frame.IsTimerBusy());
	// Two firings right after a refresh: a machine busy enough to stall for
	// 50 ms between them would make the check meaningless, so try again.
	bool bChecked = false;
	// Up to five attempts. An attempt counts only when both firings fall well inside one refresh
	// interval.
	for (int iAttempt = 0; iAttempt < 5 && !bChecked; ++iAttempt)
	{
		Tick();
		const uint32_t uStart = GetTicks();
		// m_iTakeErrors counts refreshes, since each refresh collects the worker's errors once.
		// m_iThinks counts the updater's steps.
		const int iTakes = m_worker.m_iTakeErrors;
		const int iThinks = m_updater.m_iThinks;
		frame.Notify();
		frame.Notify();
		// Half the interval, 25 ms when the interval is 50 ms, is the limit. A slower pair of
		// firings could straddle the interval and refresh legitimately, so that attempt is
		// discarded.
		if (GetElapsed(uStart) >= kRefreshIntervalMs / 2) continue;
		bChecked = true;
		EXPECT_EQ(m_updater.m_iThinks, iThinks + 2) << "the updater works a step on every firing";
		EXPECT_EQ(m_worker.m_iTakeErrors, iTakes) << "no refresh within 50 ms";
	}
	EXPECT_TRUE(bChecked) << "the machine was too slow to check";
	const int iTakes = m_worker.m_iTakeErrors;
	// Past the interval, a single firing refreshes once.
	wxMilliSleep(kRefreshIntervalMs + 2);
	frame.Notify();
	EXPECT_EQ(m_worker.m_iTakeErrors, iTakes + 1);
}

// ---- Refreshing without the timer ----

TEST_F(MainFrameTest, AChangeTheWorkerReportsIsShownAtTheNextIdleProcessing)
{
	FrameProbe &frame = Open();
	EXPECT_TRUE(m_worker.HasListener()) << "the window listens from the start";
	Tick();

	AddDrive(L"/media/usb/", {{L"a.ldimg", "Dragon's Lair"}});
	// The sleep takes the refresh interval out of the question. An empty sidebar here can then
	// only mean that no change was reported.
	wxMilliSleep(kRefreshIntervalMs + 2);
	Flush();
	EXPECT_TRUE(ReadSidebar(frame).lstEntries.empty()) << "an unreported change waits for the timer";

	const int iThinks = m_updater.m_iThinks;
	// The report comes from another thread and is joined before Flush. This shows that the report
	// reaches the window through its idle processing, not through a direct call on that thread.
	std::thread reporter([this] { m_worker.ReportChange(); });
	reporter.join();
	Flush();
	EXPECT_EQ(ReadSidebar(frame).lstEntries.size(), 1u) << "the reported change is shown";
	EXPECT_TRUE(frame.m_panelDiscArea->IsShown());
	EXPECT_EQ(m_updater.m_iThinks, iThinks + 1)
	    << "the updater works a step too (what changed may be the control file)";
	// A second Flush with no new report runs no further step of the updater.
	Flush();
	EXPECT_EQ(m_updater.m_iThinks, iThinks + 1) << "one report, one tick";
}

TEST_F(MainFrameTest, AChangeReportedRightAfterARefreshIsShownWhenTheRefreshIntervalIsOver)
{
	// The real timer is started here, unlike the other tests, because the check concerns the
	// interval the timer is set to.
	FrameProbe &frame = Open();
	// The window's own timer runs, as in the program.
	frame.Start(kIdleTimerMs, wxTIMER_CONTINUOUS);
	// A machine busy enough to stall for 25 ms between the refresh and the
	// report would make the check meaningless, so try again.
	bool bChecked = false;
	for (int iAttempt = 0; iAttempt < 5 && !bChecked; ++iAttempt)
	{
		// A refresh first, so that the report below falls inside the refresh interval.
		frame.Notify();
		const uint32_t uStart = GetTicks();
		const int iTakes = m_worker.m_iTakeErrors;
		m_worker.ReportChange();
		// Runs idle processing once, as the toolkit would after the report.
		wxTheApp->ProcessIdle();
		if (GetElapsed(uStart) >= kRefreshIntervalMs / 2) continue;
		bChecked = true;
		EXPECT_EQ(m_worker.m_iTakeErrors, iTakes) << "no second refresh within 50 ms";
		// The report made inside the interval does not refresh. Instead the timer is set to fire
		// no later than the end of the refresh interval, rather than after the slow idle interval.
		EXPECT_LE(frame.GetInterval(), static_cast<int>(kRefreshIntervalMs))
		    << "the timer fires once the refresh interval is over, not after the slow interval";
	}
	EXPECT_TRUE(bChecked) << "the machine was too slow to check";

	// The shortened timer fires.
	const int iTakes = m_worker.m_iTakeErrors;
	// Stands for that shortened firing. Afterwards the timer is back to kIdleTimerMs and still
	// running.
	frame.Notify();
	EXPECT_EQ(m_worker.m_iTakeErrors, iTakes + 1) << "refreshed";
	EXPECT_EQ(frame.GetInterval(), kIdleTimerMs) << "the slow timer again";
	EXPECT_TRUE(frame.IsRunning());
}

TEST_F(MainFrameTest, WhatAPersonChangesIsShownWithoutWaitingForTheTimer)
{
	AddDrive(L"/media/usb/", {{L"a.ldimg", "Dragon's Lair"}});
	AddDrive(L"/media/usb2/", {{L"b.ldimg", "Space Ace"}});
	FrameProbe &frame = Open();
	m_worker.AddError("a problem");
	Tick();
	ASSERT_TRUE(frame.m_panelErrors->IsShown());

	// Each action is followed by the toolkit's idle processing only.
	SendLeftDown(frame.m_bitmapErrors);
	EXPECT_TRUE(frame.m_textErrors->IsShown()) << "the errors expand";
	SendCommand(frame.m_buttonClear, wxEVT_BUTTON);
	EXPECT_FALSE(frame.m_panelErrors->IsShown()) << "the errors are cleared";
	// SetValue first, because the checkbox event only reports the change; the handler reads the
	// box's value. The 1 is the event's integer value, as a checked box sends.
	frame.m_checkAdvanced->SetValue(true);
	SendCommand(frame.m_checkAdvanced, wxEVT_CHECKBOX, 1);
	EXPECT_TRUE(frame.m_listDiscs->IsAdvanced()) << "the advanced column appears";
	// The first drive is highlighted before the click, because the manager selects the first drive
	// when nothing is selected.
	const Sidebar before = ReadSidebar(frame);
	ASSERT_EQ(before.lstEntries.size(), 2u);
	ASSERT_TRUE(before.lstEntries[0].bHighlighted);
	SendLeftDown(before.lstEntries[1].pPanel);
	const Sidebar after = ReadSidebar(frame);
	ASSERT_EQ(after.lstEntries.size(), 2u);
	EXPECT_FALSE(after.lstEntries[0].bHighlighted);
	EXPECT_TRUE(after.lstEntries[1].bHighlighted) << "the chosen drive is highlighted";
}

TEST_F(MainFrameTest, AnErrorTheUpdaterReportsOnEveryStepDoesNotKeepTheWindowTicking)
{
	m_worker.m_bReportErrors = true;
	FrameProbe &frame = Open();
	// Every step of the updater now adds a fresh error. If the window ticked again for each
	// reported error, the count of steps would keep rising during the Flush below.
	m_updater.m_onThink = [this] { m_worker.AddError("Error during Think() : broken"); };
	Tick();
	EXPECT_EQ(ShownErrors().size(), 1u) << "the step's error is shown by the same tick";
	EXPECT_TRUE(frame.m_panelErrors->IsShown());

	const int iThinks = m_updater.m_iThinks;
	wxMilliSleep(kRefreshIntervalMs + 2);
	Flush();
	EXPECT_EQ(m_updater.m_iThinks, iThinks) << "no further tick for the error the tick itself caused";
}

TEST_F(MainFrameTest, TheWindowStopsListeningWhenItIsDeleted)
{
	Open();
	EXPECT_TRUE(m_worker.HasListener());
	Close();
	// Closing removes the window as the worker's listener. The report and Flush that follow must
	// then reach nothing.
	EXPECT_FALSE(m_worker.HasListener()) << "the worker can no longer reach the deleted window";
	m_worker.ReportChange();
	Flush();
}

// ---- Failures of the components ----

TEST_F(MainFrameTest, AFailingComponentIsReportedOnceAndTheRestStillRefreshes)
{
	FrameProbe &frame = Open();
	// A drive with a default disc is added after Open, to show that the sidebar and disc area
	// still follow the worker while both components fail.
	AddDrive(L"/media/usb/", {{L"a.ldimg", "Dragon's Lair"}}, L"a.ldimg");
	m_updater.m_strStatusFailure = "Unknown download state";
	m_drawer.m_strTextFailure = "Drawer broke";
	for (int i = 0; i < 5; ++i)
		Tick();
	// Five ticks, yet each message appears once. The drawer's failure comes before the updater's.
	EXPECT_EQ(ShownErrors(), (std::vector<std::string>{"Drawer broke", "Unknown download state"}))
	    << "each failure once, however many ticks it lasts";
	EXPECT_TRUE(frame.m_panelErrors->IsShown());
	EXPECT_EQ(ReadSidebar(frame).lstEntries.size(), 1u) << "the sidebar still follows the drives";
	EXPECT_TRUE(frame.m_panelDiscArea->IsShown());

	// The failure ends and comes back: it is reported again.
	m_updater.m_strStatusFailure.clear();
	Tick();
	Tick();
	m_updater.m_strStatusFailure = "Unknown download state";
	Tick();
	Tick();
	EXPECT_EQ(ShownErrors(),
	          (std::vector<std::string>{"Drawer broke", "Unknown download state", "Unknown download state"}));
}

TEST_F(MainFrameTest, TheProgressLabelNamesWhatTheManagerUpdateDoes)
{
	FrameProbe &frame = Open();
	m_drawer.m_bAttention = true;
	m_drawer.m_bIdle = false;
	m_drawer.m_bWorking = true;
	// Attention, not idle and working: the state in which the progress row with its label is
	// shown.
	m_drawer.m_strText = "Korvel Manager update is downloading.  ";
	// The label changes with the step while the drawer's text and flags do not
	// (an expanded area keeps its text), so each tick must look.
	const struct
	{
		int iManagerStatus;
		const char *szLabel;
	} cases[] = {
	    {STATUS_DOWNLOADING, "Downloading"},
	    {STATUS_INSTALLING, "Installing"},
	    {STATUS_DOWNLOADING, "Downloading"},
	};
	for (const auto &c : cases)
	{
		m_updater.m_iManagerStatus = c.iManagerStatus;
		Tick();
		ASSERT_TRUE(frame.m_panelInstalling->IsShown());
		EXPECT_EQ(Text(frame.m_staticInstalling), c.szLabel) << "manager status " << c.iManagerStatus;
	}
}

TEST_F(MainFrameTest, AWindowBuiltOverFailingComponentsStillComesUp)
{
	// Both components fail before the window is built. The title still comes out whole, and the
	// two failures appear in the list at the first Tick.
	m_updater.m_strStatusFailure = "Unknown download state";
	m_drawer.m_strTextFailure = "Drawer broke";
	FrameProbe &frame = Open();
	EXPECT_EQ(std::string(frame.GetTitle().utf8_str()), "Korvel Manager v1.0.20");
	Tick();
	EXPECT_EQ(ShownErrors(), (std::vector<std::string>{"Drawer broke", "Unknown download state"}));
}

// ---- Closing ----

TEST_F(MainFrameTest, ANeededRestartSaysSoThenClosesTheWindowWithoutAsking)
{
	FrameProbe &frame = Open();
	Tick();
	EXPECT_FALSE(IsClosed(&frame));
	EXPECT_FALSE(frame.m_panelNotice->IsShown()) << "no notice before there is one";

	m_drawer.m_bRestart = true;
	// The notice's display time is measured from the firing that first saw the restart request.
	const uint32_t uShown = GetTicks();
	// Notify, not Tick: Tick could sleep first and eat into the time the notice must stay up.
	frame.Notify();
	// First the person is told why the window is about to go.
	EXPECT_FALSE(IsClosed(&frame));
	ASSERT_TRUE(frame.m_panelNotice->IsShown());
	EXPECT_EQ(Text(frame.m_staticNotice), MainFrameText::kRestartNotice);
	EXPECT_FALSE(frame.m_buttonNoticeOk->IsShown()) << "nothing to dismiss: the window closes by itself";
	Tick();
	EXPECT_FALSE(IsClosed(&frame)) << "the notice stays a moment";

	// Then it closes without asking, within a bounded time.
	while (!IsClosed(&frame) && GetElapsed(uShown) < kRestartNoticeMs + 5000)
	{
		wxMilliSleep(50);
		frame.Notify();
	}
	EXPECT_TRUE(IsClosed(&frame));
	// The window must not close before kRestartNoticeMs has passed since the notice was shown.
	EXPECT_GE(GetElapsed(uShown), kRestartNoticeMs) << "not before the notice could be read";
	EXPECT_FALSE(frame.IsRunning()) << "the timer stopped with the close";
	Flush();
	EXPECT_TRUE(m_bDeleted);
}

TEST_F(MainFrameTest, AStartAfterAnUpdateSaysSoUntilDismissed)
{
	FrameProbe &frame = Open();
	// The notice is set from outside, as the program's start does after an update. UpdatedNotice
	// builds the text from the version string.
	frame.ShowNotice(MainFrame::UpdatedNotice("v1.0.21"));
	Tick();
	ASSERT_TRUE(frame.m_panelNotice->IsShown());
	EXPECT_EQ(Text(frame.m_staticNotice), "Korvel Manager was updated to v1.0.21.");
	ASSERT_TRUE(frame.m_buttonNoticeOk->IsShown());
	Tick();
	EXPECT_TRUE(frame.m_panelNotice->IsShown()) << "ticks leave the notice alone";

	// Dismissing hides the notice at once. The following Tick shows that it does not come back.
	SendCommand(frame.m_buttonNoticeOk, wxEVT_BUTTON);
	EXPECT_FALSE(frame.m_panelNotice->IsShown());
	Tick();
	EXPECT_FALSE(frame.m_panelNotice->IsShown()) << "said once";
}

TEST_F(MainFrameTest, ClosingDeletesTheWindow)
{
	FrameProbe &frame = Open();
	// With nothing unsaved, Close(false) is not vetoed and returns true. The deletion itself
	// happens only at Flush.
	EXPECT_TRUE(frame.Close(false));
	EXPECT_TRUE(IsClosed(&frame));
	Flush();
	EXPECT_TRUE(m_bDeleted);
}

// ---- About ----

/// Answers every modal dialog at once and records its title.
class DialogRecorder : public wxModalDialogHook
{
public:
	// Registering in the constructor and unregistering in the destructor limits the hook to the
	// scope of the local variable that holds it.
	DialogRecorder() { Register(); }
	~DialogRecorder() override { Unregister(); }
	std::vector<std::string> m_lstTitles;

protected:
	// Any return other than wxID_NONE keeps wxWidgets from showing the dialog and makes ShowModal
	// return that value. Every modal dialog is therefore answered OK without blocking the test.
	int Enter(wxDialog *pDialog) override
	{
		m_lstTitles.push_back(std::string(pDialog->GetTitle().utf8_str()));
		return wxID_OK;
	}
	void Exit(wxDialog *) override {}
};

/// Answers every modal dialog with the given id and records its message.
class AnsweringHook : public wxModalDialogHook
{
public:
	// The id given here is returned for every modal dialog. That is how each case presses a chosen
	// button of the close question.
	explicit AnsweringHook(int iAnswer) : m_iAnswer(iAnswer) { Register(); }
	~AnsweringHook() override { Unregister(); }
	std::vector<std::string> m_lstMessages;
	std::vector<long> m_lstStyles;

protected:
	int Enter(wxDialog *pDialog) override
	{
		// Only message dialogs have their text and style recorded. Other dialogs are still
		// answered, but leave no record.
		if (wxMessageDialog *pBox = dynamic_cast<wxMessageDialog *>(pDialog))
		{
			m_lstMessages.push_back(std::string(pBox->GetMessage().utf8_str()));
			m_lstStyles.push_back(pBox->GetMessageDialogStyle());
		}
		return m_iAnswer;
	}
	void Exit(wxDialog *) override {}

private:
	int m_iAnswer;
};

TEST_F(MainFrameTest, TheRealCloseQuestionNamesTheDrivesAndMapsItsButtons)
{
	// Each case gives the button pressed, whether going back is offered, and the answer expected.
	// Yes maps to Save, No to Discard, and Cancel to GoBack. Cancel is tried only when going back
	// is offered, since only then is the Cancel style set.
	const struct
	{
		int iButton;
		bool bCanGoBack;
		CloseAnswer answer;
	} cases[] = {
	    {wxID_YES, true, CloseAnswer::Save},      {wxID_NO, true, CloseAnswer::Discard},
	    {wxID_CANCEL, true, CloseAnswer::GoBack}, {wxID_YES, false, CloseAnswer::Save},
	    {wxID_NO, false, CloseAnswer::Discard},
	};
	for (const auto &c : cases)
	{
		AnsweringHook hook(c.iButton);
		DialogCloseQuestion question;
		// A null parent is passed, and two drive roots are given.
		EXPECT_EQ(question.Ask(nullptr, {"/media/a/", "/media/b/"}, c.bCanGoBack), c.answer);
		ASSERT_EQ(hook.m_lstMessages.size(), 1u);
		// The message is kMessage followed by each root on its own line, in the order given.
		EXPECT_EQ(hook.m_lstMessages[0], std::string(CloseQuestionText::kMessage) + "\n/media/a/\n/media/b/");
		// The Cancel style bit is set exactly when going back is allowed.
		EXPECT_EQ((hook.m_lstStyles[0] & wxCANCEL) != 0, c.bCanGoBack) << "go back only when it can";
	}
}

TEST_F(MainFrameTest, AboutBoxNamesTheProgramAndItsVersion)
{
	// Built without a window, so the info is checked on its own before the menu command shows it.
	const wxAboutDialogInfo info = MainFrame::MakeAboutInfo("v1.0.20");
	EXPECT_EQ(info.GetName(), "Korvel Manager");
	EXPECT_EQ(info.GetVersion(), "v1.0.20");
	EXPECT_EQ(info.GetDescription(),
	          "Manages Korvel laserdisc replacement devices, including software updates "
	          "and device configuration");
	EXPECT_FALSE(info.GetCopyright().empty());
	EXPECT_FALSE(info.GetWebSiteURL().empty());
	EXPECT_EQ(info.GetDevelopers().size(), 1u);

	FrameProbe &frame = Open();
	DialogRecorder recorder;
	// ProcessCommand returns true because a handler took the command. The recorder answers the
	// box, so the call does not block.
	EXPECT_TRUE(frame.ProcessCommand(wxID_ABOUT));
	ASSERT_EQ(recorder.m_lstTitles.size(), 1u) << "one modal About box";
	EXPECT_EQ(recorder.m_lstTitles[0], "About Korvel Manager");
}

// ---- Sidebar ----

TEST_F(MainFrameTest, SidebarWithoutDrivesSaysWhatTheProgramIsDoing)
{
	// Before the worker is ready, the sidebar shows a download note in place of entries.
	m_worker.m_bReady = false;
	FrameProbe &frame = Open();
	Tick();
	Sidebar sidebar = ReadSidebar(frame);
	EXPECT_TRUE(sidebar.lstEntries.empty());
	EXPECT_EQ(sidebar.lstNotes,
	          std::vector<std::string>{"I am trying to download required data from the internet now."});

	m_worker.m_bReady = true;
	// Once ready, the note changes to the scanning text. It stays even with a board listed,
	// because no drive exists yet.
	m_worker.AddBoard("192.168.1.20");
	Tick();
	sidebar = ReadSidebar(frame);
	EXPECT_EQ(sidebar.lstNotes,
	          std::vector<std::string>{"I am scanning for Korvel drives now.  You may insert a "
	                                   "Korvel USB drive at any time."});
	ASSERT_EQ(sidebar.lstEntries.size(), 1u) << "boards are listed too";
	EXPECT_EQ(sidebar.lstEntries[0].lstTexts, std::vector<std::string>{"192.168.1.20"});
	EXPECT_TRUE(sidebar.lstEntries[0].bHasPicture);
	EXPECT_TRUE(sidebar.lstEntries[0].bHighlighted) << "the only board is selected by the manager";
	EXPECT_TRUE(sidebar.lstEntries[0].bBoldLabel);

	// Going back to not ready changes the note but keeps the board's entry.
	m_worker.m_bReady = false;
	Tick();
	EXPECT_EQ(ReadSidebar(frame).lstNotes,
	          std::vector<std::string>{"I am trying to download required data from the internet now."});
	EXPECT_EQ(ReadSidebar(frame).lstEntries.size(), 1u);
}

TEST_F(MainFrameTest, SidebarLabelsEveryDriveAndHighlightsTheSelectedEntry)
{
	// The drives cover each label form. No disc, and one disc with an empty name, both give "No
	// disc images installed". Three discs give the first name followed by "...". One disc gives
	// its name unchanged, with "&" kept as text.
	AddDrive(L"/media/a empty/", {});
	AddDrive(L"/media/b unnamed/", {{L"x.ldimg", ""}});
	AddDrive(L"/media/c three/",
	         {{L"lair.ldimg", "Dragon's Lair"}, {L"ace.ldimg", "Space Ace"}, {L"other.ldimg", "Other"}});
	AddDrive(L"/media/d one & only/", {{L"ace.ldimg", "Space Ace & friends"}});
	m_worker.AddBoard("10.0.0.2");
	m_worker.AddBoard("10.0.0.1");
	FrameProbe &frame = Open();
	Tick();

	const Sidebar sidebar = ReadSidebar(frame);
	EXPECT_TRUE(sidebar.lstNotes.empty());
	ASSERT_EQ(sidebar.lstEntries.size(), 6u);
	const std::vector<std::vector<std::string>> lstExpected = {
	    {"/media/a empty/", "No disc images installed"},
	    {"/media/b unnamed/", "No disc images installed"},
	    {"/media/c three/", "Dragon's Lair..."},
	    {"/media/d one & only/", "Space Ace & friends"},
	    {"10.0.0.1"},
	    {"10.0.0.2"},
	};
	for (size_t i = 0; i < lstExpected.size(); ++i)
	{
		SCOPED_TRACE(i);
		EXPECT_EQ(sidebar.lstEntries[i].lstTexts, lstExpected[i]);
		EXPECT_TRUE(sidebar.lstEntries[i].bHasPicture);
		// The manager selects the first drive when nothing is selected.
		EXPECT_EQ(sidebar.lstEntries[i].bHighlighted, i == 0);
		EXPECT_EQ(sidebar.lstEntries[i].bBoldLabel, i == 0);
	}

	// A click on any part of an entry selects it; the next tick shows it.
	ASSERT_EQ(sidebar.lstEntries[2].pPanel->GetChildren().size(), 3u) << "image, path and label";
	// The click lands on the third child, the label, not on the panel. The manager records the
	// root at once, and the highlight follows at the next Tick.
	SendLeftDown(sidebar.lstEntries[2].pPanel->GetChildren()[2]);
	EXPECT_EQ(m_manager.m_strSelectedDrive, L"/media/c three/");
	Tick();
	Sidebar after = ReadSidebar(frame);
	EXPECT_FALSE(after.lstEntries[0].bHighlighted);
	EXPECT_TRUE(after.lstEntries[2].bHighlighted);

	// Entry 4 is the board 10.0.0.1. Selecting it takes the selection from the drive, hides the
	// disc area and shows the log.
	SendLeftDown(after.lstEntries[4].pPanel);
	EXPECT_EQ(m_manager.m_strSelectedBoard, "10.0.0.1");
	Tick();
	after = ReadSidebar(frame);
	EXPECT_TRUE(after.lstEntries[4].bHighlighted);
	EXPECT_TRUE(after.lstEntries[4].bBoldLabel);
	EXPECT_FALSE(after.lstEntries[2].bHighlighted);
	EXPECT_FALSE(frame.m_panelDiscArea->IsShown()) << "no drive selected: no disc list";
	EXPECT_TRUE(frame.m_panelLog->IsShown());
}

TEST_F(MainFrameTest, ADriveBeingUpdatedStaysListedAndSaysSo)
{
	AddDrive(L"/media/a/", {{L"lair.ldimg", "Dragon's Lair"}});
	AddDrive(L"/media/b/", {{L"ace.ldimg", "Space Ace"}});
	FrameProbe &frame = Open();
	Tick();
	const auto labels = [&frame]
	{
		std::vector<std::string> lstLabels;
		for (const SidebarEntry &entry : ReadSidebar(frame).lstEntries)
			lstLabels.push_back(entry.lstTexts.at(0) + " " + entry.lstTexts.back());
		return lstLabels;
	};
	EXPECT_EQ(labels(), (std::vector<std::string>{"/media/a/ Dragon's Lair", "/media/b/ Space Ace"}));

	// Installing onto /media/b/.
	m_drawer.m_setUpdating = {L"/media/b/"};
	Tick();
	EXPECT_EQ(labels(),
	          (std::vector<std::string>{"/media/a/ Dragon's Lair",
	                                    std::string("/media/b/ ") + MainFrameText::kDriveUpdating}));

	// Installed: the worker keeps the old record until it has read the drive afresh.
	m_drawer.m_setUpdating.clear();
	// The installation is over, but a rescan is pending on the old record, so the label still says
	// it is updating.
	m_worker.m_drives[L"/media/b/"].rescanPending = true;
	Tick();
	EXPECT_EQ(labels(),
	          (std::vector<std::string>{"/media/a/ Dragon's Lair",
	                                    std::string("/media/b/ ") + MainFrameText::kDriveUpdating}));

	// Read afresh.
	AddDrive(L"/media/b/", {{L"ace.ldimg", "Space Ace"}});
	Tick();
	EXPECT_EQ(labels(), (std::vector<std::string>{"/media/a/ Dragon's Lair", "/media/b/ Space Ace"}));
	EXPECT_TRUE(ShownErrors().empty());
}

TEST_F(MainFrameTest, SelectingADriveThatVanishedShowsTheManagersMessage)
{
	AddDrive(L"/media/a/", {});
	AddDrive(L"/media/b/", {});
	FrameProbe &frame = Open();
	Tick();
	const Sidebar sidebar = ReadSidebar(frame);
	ASSERT_EQ(sidebar.lstEntries.size(), 2u);
	// The drive leaves the worker, but the sidebar still lists it until the next refresh. The
	// click therefore asks for a root the manager can no longer find.
	m_worker.m_drives.erase(L"/media/b/");
	SendLeftDown(sidebar.lstEntries[1].pPanel);
	Tick();
	EXPECT_EQ(ShownErrors(), std::vector<std::string>{"Requested drive path can not be found"});
	EXPECT_EQ(ReadSidebar(frame).lstEntries.size(), 1u);
}

// ---- Disc list ----

TEST_F(MainFrameTest, DiscListShowsOneRowPerImageWithAndWithoutAdvancedOptions)
{
	// The third image has an empty disc name, shown as an empty middle cell. The default is
	// ace.ldimg, so the second row carries the mark.
	AddDrive(L"/media/usb/",
	         {{L"lair.ldimg", "Dragon's Lair"}, {L"ace.ldimg", "Space Ace"}, {L"new.ldimg", ""}},
	         L"ace.ldimg");
	FrameProbe &frame = Open();
	Tick();
	ASSERT_TRUE(frame.m_panelDiscArea->IsShown());
	EXPECT_EQ(ReadDiscRows(frame), (std::vector<std::string>{
	                                   "[File name] | [Disc name] | [Load when Korvel starts]",
	                                   "lair.ldimg | Dragon's Lair | ( )",
	                                   "ace.ldimg | Space Ace | (*)",
	                                   "new.ldimg |  | ( )",
	                               }));
	EXPECT_FALSE(frame.m_buttonSave->IsEnabled()) << "nothing changed yet";
	EXPECT_FALSE(frame.m_checkAdvanced->GetValue());

	// The cells explain themselves, whichever row the pointer is over.
	DiscListView &list = *frame.m_listDiscs;
	// Rows 0 and 2 are checked, including the row with an empty name, to show the tooltip depends
	// only on the column.
	for (size_t uRow : {0u, 2u})
	{
		EXPECT_EQ(ToolTipAt(list, uRow, 0), "This is the name of the file as it appears on disk.");
		EXPECT_EQ(ToolTipAt(list, uRow, 1), "This is a commonly used name of the laserdisc.");
		EXPECT_EQ(ToolTipAt(list, uRow, 2), "When Korvel starts, it will automatically load this disc.");
	}

	// "Show advanced options": stored in the settings, the list gains a column.
	frame.m_checkAdvanced->SetValue(true);
	SendCommand(frame.m_checkAdvanced, wxEVT_CHECKBOX, 1);
	// The setting is stored when the box changes, before any refresh.
	EXPECT_TRUE(m_config->GetShowAdvanced());
	Tick();
	EXPECT_EQ(ReadDiscRows(frame),
	          (std::vector<std::string>{
	              "[File name] | [Disc name] | [Load when Korvel starts] | [Instant seeking]",
	              "lair.ldimg | Dragon's Lair | ( ) | [ ] Not supported yet disabled",
	              "ace.ldimg | Space Ace | (*) | [ ] Not supported yet disabled",
	              "new.ldimg |  | ( ) | [ ] Not supported yet disabled",
	          }));
	EXPECT_EQ(ToolTipAt(list, 1, 2), "When Korvel starts, it will automatically load this disc.");
	// The box cannot be ticked: a click on it changes nothing.
	const std::string strPolicy = m_worker.m_drives.at(L"/media/usb/").policy->ToJson();
	ClickCell(list, 0, 3);
	Tick();
	EXPECT_EQ(m_worker.m_drives.at(L"/media/usb/").policy->ToJson(), strPolicy);
	EXPECT_FALSE(frame.m_buttonSave->IsEnabled());

	// Unchecking stores false and drops the column again. Four rows remain: the header and three
	// images.
	frame.m_checkAdvanced->SetValue(false);
	SendCommand(frame.m_checkAdvanced, wxEVT_CHECKBOX, 0);
	EXPECT_FALSE(m_config->GetShowAdvanced());
	Tick();
	EXPECT_FALSE(list.IsAdvanced());
	EXPECT_EQ(ReadDiscRows(frame).size(), 4u);
}

TEST_F(MainFrameTest, TheAdvancedSettingIsShownFromTheStart)
{
	m_config->SetShowAdvanced(true);
	AddDrive(L"/media/usb/", {{L"lair.ldimg", "Dragon's Lair"}}, L"lair.ldimg");
	FrameProbe &frame = Open();
	// Read from the settings while the window is built. No Tick runs before these checks.
	EXPECT_TRUE(frame.m_checkAdvanced->GetValue());
	EXPECT_TRUE(frame.m_listDiscs->IsAdvanced());
	EXPECT_EQ(ReadDiscRows(frame).size(), 2u);
}

TEST_F(MainFrameTest, NoSelectedDriveHidesTheDiscList)
{
	FrameProbe &frame = Open();
	Tick();
	EXPECT_FALSE(frame.m_panelDiscArea->IsShown());
	m_worker.AddBoard("10.0.0.9");
	Tick();
	EXPECT_FALSE(frame.m_panelDiscArea->IsShown());
}

TEST_F(MainFrameTest, ChoosingAnotherDefaultDiscEnablesSaveAfterTheRebuild)
{
	AddDrive(L"/media/usb/", {{L"lair.ldimg", "Dragon's Lair"}, {L"ace.ldimg", "Space Ace"}}, L"lair.ldimg");
	FrameProbe &frame = Open();
	Tick();
	ASSERT_EQ(frame.m_listDiscs->GetRowCount(), 2u);
	// The click, then the toolkit's idle processing: no timer firing.
	ClickMark(frame, 1);
	EXPECT_EQ(m_worker.m_drives.at(L"/media/usb/").policy->GetDefault(), L"ace.ldimg")
	    << "the drive's policy changed at once";
	EXPECT_EQ(ReadDiscRows(frame), (std::vector<std::string>{
	                                   "[File name] | [Disc name] | [Load when Korvel starts]",
	                                   "lair.ldimg | Dragon's Lair | ( )",
	                                   "ace.ldimg | Space Ace | (*)",
	                               }))
	    << "the mark moves without waiting for the timer";
	EXPECT_TRUE(frame.m_buttonSave->IsEnabled()) << "unsaved changes";

	// Back to the disc the drive has: nothing left to save; then away again.
	ClickMark(frame, 0);
	EXPECT_FALSE(frame.m_buttonSave->IsEnabled());
	ClickMark(frame, 1);
	EXPECT_TRUE(frame.m_buttonSave->IsEnabled());

	// The save disables Save at once, and the Tick afterwards does not bring it back.
	SendCommand(frame.m_buttonSave, wxEVT_BUTTON);
	EXPECT_EQ(m_worker.m_iSaves, 1);
	EXPECT_FALSE(frame.m_buttonSave->IsEnabled()) << "saved: nothing left to save";
	Tick();
	EXPECT_FALSE(frame.m_buttonSave->IsEnabled());
	EXPECT_TRUE(ShownErrors().empty());
}

TEST_F(MainFrameTest, AClickOnTheListOfTheDriveSelectedBeforeChangesNoOtherDrive)
{
	AddDrive(L"/media/a/", {{L"lair.ldimg", "Dragon's Lair"}, {L"ace.ldimg", "Space Ace"}}, L"lair.ldimg");
	AddDrive(L"/media/b/", {{L"x.ldimg", "X"}, {L"y.ldimg", "Y"}}, L"x.ldimg");
	m_manager.SelectDrive(L"/media/a/");
	FrameProbe &frame = Open();
	Tick();
	// Another drive is selected; the list still shows the first one's rows
	// until the next refresh.
	m_manager.SelectDrive(L"/media/b/");
	ClickMark(frame, 1);
	// The click on the stale list changes neither drive's default. It is dropped.
	EXPECT_EQ(m_worker.m_drives.at(L"/media/b/").policy->GetDefault(), L"x.ldimg")
	    << "the other drive's default must not become a file it does not hold";
	EXPECT_EQ(m_worker.m_drives.at(L"/media/a/").policy->GetDefault(), L"lair.ldimg");
	Tick();
	// After the refresh the list shows drive b's rows, with its saved default x.ldimg marked.
	EXPECT_EQ(ReadDiscRows(frame).at(1), "x.ldimg | X | (*)");
	EXPECT_FALSE(frame.m_buttonSave->IsEnabled());
}

TEST_F(MainFrameTest, AFailedSaveReachesTheErrorListAndKeepsTheChange)
{
	AddDrive(L"/media/usb/", {{L"lair.ldimg", "Dragon's Lair"}, {L"ace.ldimg", "Space Ace"}}, L"lair.ldimg");
	FrameProbe &frame = Open();
	Tick();
	ClickMark(frame, 1);
	Tick();
	ASSERT_TRUE(frame.m_buttonSave->IsEnabled());

	// The save fails with this message. The window adds the drive's root in parentheses, as the
	// expected text below shows.
	m_worker.m_strSaveFailure = "Error writing policy file";
	SendCommand(frame.m_buttonSave, wxEVT_BUTTON);
	// The save goes through the manager, which counts calls whether or not they succeed.
	EXPECT_EQ(m_manager.m_iSaveCalls, 1);
	Tick();
	EXPECT_EQ(ShownErrors(), std::vector<std::string>{"Error writing policy file (/media/usb/)"})
	    << "the message names the drive";
	EXPECT_TRUE(frame.m_panelErrors->IsShown());
	EXPECT_EQ(Text(frame.m_staticErrors), "1 error has occurred since they were last cleared");
	EXPECT_TRUE(frame.m_buttonSave->IsEnabled()) << "the change is still unsaved";
}

TEST_F(MainFrameTest, ALargeDriveIsBuiltOnceAndClicksSavesAndBoardsDoNotRebuildIt)
{
	// A drive of 1,000 images: its rows are loaded once; a click on a mark,
	// Space on a row, a save and a board appearing change what they change
	// in place.
	std::vector<TestDisc> lstDiscs;
	// 1000 images named disc0 to disc999, so a row number and a file number always agree.
	for (int i = 0; i < 1000; ++i)
		lstDiscs.push_back({L"disc" + std::to_wstring(i) + L".ldimg", "Disc " + std::to_string(i)});
	AddDrive(L"/media/usb/", lstDiscs, L"disc0.ldimg");
	FrameProbe &frame = Open();
	Tick();
	Tick();
	DiscListView &list = *frame.m_listDiscs;
	ASSERT_EQ(list.GetRowCount(), 1000u);
	// m_stDiscRowsMade is a running total of rows built. It stays at 1000 after every action until
	// the drive's record is replaced.
	EXPECT_EQ(frame.m_stDiscRowsMade, 1000u) << "the first refreshes do not build the list again";
	const auto markedRows = [&list]
	{
		std::vector<size_t> lstMarked;
		for (size_t uRow = 0; uRow < list.GetRowCount(); ++uRow)
			if (list.IsMarked(uRow)) lstMarked.push_back(uRow);
		return lstMarked;
	};
	EXPECT_EQ(markedRows(), std::vector<size_t>{0});

	// A row far down: scrolled to, clicked.
	ClickMark(frame, 500);
	Tick();
	EXPECT_EQ(frame.m_stDiscRowsMade, 1000u) << "a click rebuilt the list";
	EXPECT_EQ(m_worker.m_drives.at(L"/media/usb/").policy->GetDefault(), L"disc500.ldimg");
	EXPECT_EQ(markedRows(), std::vector<size_t>{500}) << "the old mark went";
	EXPECT_TRUE(frame.m_buttonSave->IsEnabled());

	// The keyboard: Space marks the current row.
	list.SetCurrentRow(999);
	PressKey(list, WXK_SPACE);
	EXPECT_EQ(m_worker.m_drives.at(L"/media/usb/").policy->GetDefault(), L"disc999.ldimg");
	EXPECT_EQ(markedRows(), std::vector<size_t>{999});

	SendCommand(frame.m_buttonSave, wxEVT_BUTTON);
	Tick();
	EXPECT_EQ(frame.m_stDiscRowsMade, 1000u) << "a save rebuilt the list";
	EXPECT_FALSE(frame.m_buttonSave->IsEnabled());

	m_worker.AddBoard("10.0.0.9");
	Tick();
	EXPECT_EQ(frame.m_stDiscRowsMade, 1000u) << "a board appearing rebuilt the list";
	EXPECT_EQ(ReadSidebar(frame).lstEntries.size(), 2u) << "the board is in the sidebar";

	// A rescan of the drive (a new record) loads the rows again, once, and
	// the mark follows the new record's policy.
	lstDiscs.resize(900);
	AddDrive(L"/media/usb/", lstDiscs, L"disc7.ldimg");
	Tick();
	Tick();
	// 1900 is the first build of 1000 rows plus one rebuild of 900. Two Ticks built them once, not
	// twice.
	EXPECT_EQ(frame.m_stDiscRowsMade, 1900u);
	EXPECT_EQ(list.GetRowCount(), 900u);
	EXPECT_EQ(markedRows(), std::vector<size_t>{7});
	EXPECT_EQ(list.GetCellText(899, 0), "disc899.ldimg");
}

// ---- Unsaved changes ----

TEST_F(MainFrameTest, ClosingWithUnsavedChangesAsksAndDoesWhatThePersonChose)
{
	// Each case gives the answer to the close question, whether the window should close, and how
	// many saves should happen. All three are tried through both the close button and File > Quit,
	// so six windows are opened in this one test.
	const struct
	{
		CloseAnswer answer;
		bool bClosed;
		int iSaves;
	} cases[] = {
	    {CloseAnswer::Save, true, 1},
	    {CloseAnswer::Discard, true, 0},
	    {CloseAnswer::GoBack, false, 0},
	};
	for (bool bMenu : {false, true})
	{
		for (const auto &c : cases)
		{
			SCOPED_TRACE(std::string(bMenu ? "File > Quit, answer " : "close button, answer ") +
			             std::to_string(static_cast<int>(c.answer)));
			// The worker is reset on each pass, so saves and drives from the previous window do
			// not count.
			m_worker.m_drives.clear();
			m_worker.m_iSaves = 0;
			AddDrive(L"/media/usb/", {{L"lair.ldimg", "Dragon's Lair"}, {L"ace.ldimg", "Space Ace"}},
			         L"lair.ldimg");
			FrameProbe &frame = Open();
			// The question lives only for one pass of the loop. The window is handed its address
			// and must let go of it before the pass ends.
			FakeCloseQuestion question;
			question.m_answer = c.answer;
			frame.SetCloseQuestion(&question);
			Tick();
			ClickMark(frame, 1);
			ASSERT_TRUE(frame.m_buttonSave->IsEnabled());

			if (bMenu)
				EXPECT_TRUE(frame.ProcessCommand(wxID_EXIT));
			else
				frame.Close(false);
			// The window asks once, naming the drive with unsaved changes, and offers a way back
			// because the close was not forced.
			EXPECT_EQ(question.m_lstAsked, std::vector<std::vector<std::string>>{{"/media/usb/"}});
			EXPECT_EQ(question.m_lstCanGoBack, std::vector<bool>{true});
			EXPECT_EQ(IsClosed(&frame), c.bClosed);
			EXPECT_EQ(m_worker.m_iSaves, c.iSaves);
			const DriveInfo &drive = m_worker.m_drives.at(L"/media/usb/");
			EXPECT_EQ(drive.policy->GetDefault(), L"ace.ldimg") << "nothing is undone in memory";
			// MakeDrive set policyText to the JSON as first saved. It matches the current policy
			// only after the save made on the Save answer.
			EXPECT_EQ(drive.policyText == drive.policy->ToJson(), c.answer == CloseAnswer::Save);
			if (!c.bClosed)
			{
				Tick();
				EXPECT_TRUE(frame.m_buttonSave->IsEnabled()) << "back in the window, still unsaved";
				EXPECT_TRUE(ShownErrors().empty());
			}
			// Cleared before the question goes out of scope. Close then destroys any window that
			// is still open.
			frame.SetCloseQuestion(nullptr);
			Close();
		}
	}
}

TEST_F(MainFrameTest, ClosingWithoutUnsavedChangesAsksNothing)
{
	AddDrive(L"/media/usb/", {{L"lair.ldimg", "Dragon's Lair"}}, L"lair.ldimg");
	FrameProbe &frame = Open();
	FakeCloseQuestion question;
	frame.SetCloseQuestion(&question);
	Tick();
	// Nothing is unsaved, so the close is not vetoed and the question is never asked.
	EXPECT_TRUE(frame.Close(false));
	EXPECT_TRUE(question.m_lstAsked.empty());
	EXPECT_TRUE(IsClosed(&frame));
}

TEST_F(MainFrameTest, ASaveThatFailsOnCloseKeepsTheWindowAndSaysWhy)
{
	AddDrive(L"/media/usb/", {{L"lair.ldimg", "Dragon's Lair"}, {L"ace.ldimg", "Space Ace"}}, L"lair.ldimg");
	FrameProbe &frame = Open();
	FakeCloseQuestion question;
	question.m_answer = CloseAnswer::Save;
	frame.SetCloseQuestion(&question);
	Tick();
	ClickMark(frame, 1);

	m_worker.m_strSaveFailure = "Error writing policy file";
	// The answer is Save, but the save fails. The close is vetoed, and the failure shows up at the
	// next Tick.
	frame.Close(false);
	EXPECT_FALSE(IsClosed(&frame)) << "closing now would lose the change";
	Tick();
	EXPECT_EQ(ShownErrors(), std::vector<std::string>{"Error writing policy file (/media/usb/)"});
	EXPECT_TRUE(frame.m_buttonSave->IsEnabled());
	// Cleared before the question goes out of scope. TearDown then destroys the window, which is
	// still open.
	frame.SetCloseQuestion(nullptr);
}

TEST_F(MainFrameTest, AForcedCloseWithUnsavedChangesOffersNoWayBack)
{
	AddDrive(L"/media/usb/", {{L"lair.ldimg", "Dragon's Lair"}, {L"ace.ldimg", "Space Ace"}}, L"lair.ldimg");
	FrameProbe &frame = Open();
	FakeCloseQuestion question;
	// Even an answer of "go back" cannot keep a forced close from happening.
	question.m_answer = CloseAnswer::GoBack;
	frame.SetCloseQuestion(&question);
	Tick();
	ClickMark(frame, 1);

	// A forced close still asks whether to save, but offers no way back. The GoBack answer cannot
	// stop it, and no save is made.
	frame.Close(true);
	EXPECT_EQ(question.m_lstCanGoBack, std::vector<bool>{false});
	EXPECT_TRUE(IsClosed(&frame));
	EXPECT_EQ(m_worker.m_iSaves, 0);
}

TEST_F(MainFrameTest, ADriveThatGoesAwayWithUnsavedChangesIsReported)
{
	AddDrive(L"/media/usb/", {{L"lair.ldimg", "Dragon's Lair"}, {L"ace.ldimg", "Space Ace"}}, L"lair.ldimg");
	AddDrive(L"/media/other/", {{L"lair.ldimg", "Dragon's Lair"}, {L"ace.ldimg", "Space Ace"}},
	         L"lair.ldimg");
	m_manager.SelectDrive(L"/media/usb/");
	FrameProbe &frame = Open();
	Tick();
	ClickMark(frame, 1);
	Tick();

	// A drive without changes goes unremarked.
	m_worker.m_drives.erase(L"/media/other/");
	Tick();
	EXPECT_TRUE(ShownErrors().empty());

	m_worker.m_drives.erase(L"/media/usb/");
	Tick();
	// Two Ticks after the removal bring exactly one message: the prefix, the root and the suffix.
	Tick();
	EXPECT_EQ(ShownErrors(), std::vector<std::string>{std::string(MainFrameText::kUnsavedLostPrefix) +
	                                                  "/media/usb/" + MainFrameText::kUnsavedLostSuffix});

	// A drive read afresh (a new record, the file's policy) loses them too.
	AddDrive(L"/media/usb/", {{L"lair.ldimg", "Dragon's Lair"}, {L"ace.ldimg", "Space Ace"}}, L"lair.ldimg");
	m_manager.SelectDrive(L"/media/usb/");
	Tick();
	ClickMark(frame, 1);
	Tick();
	// A new record for the same root replaces the changed one. The second change is lost too,
	// which makes two messages in all.
	AddDrive(L"/media/usb/", {{L"lair.ldimg", "Dragon's Lair"}, {L"ace.ldimg", "Space Ace"}}, L"lair.ldimg");
	Tick();
	Tick();
	EXPECT_EQ(ShownErrors().size(), 2u);
}

TEST_F(MainFrameTest, ARadioChangeAfterTheDriveVanishedDoesNothing)
{
	AddDrive(L"/media/usb/", {{L"lair.ldimg", "Dragon's Lair"}, {L"ace.ldimg", "Space Ace"}}, L"lair.ldimg");
	FrameProbe &frame = Open();
	Tick();
	// The policy is held here so it can still be looked at after the worker drops the record.
	const std::shared_ptr<IPolicy> policy = m_worker.m_drives.at(L"/media/usb/").policy;
	m_worker.m_drives.clear();
	// The drive is gone, but the list still shows its rows. The click changes nothing and reports
	// nothing.
	ClickMark(frame, 1);
	EXPECT_EQ(policy->GetDefault(), L"lair.ldimg");
	Tick();
	EXPECT_TRUE(ShownErrors().empty()) << "no message for a change nobody can save";
	EXPECT_FALSE(frame.m_panelDiscArea->IsShown());
}

// ---- Open disc folder ----

TEST_F(MainFrameTest, OpenDiscFolderHandsTheFolderToTheDesktopsOpener)
{
	// A stand-in opener first on the search path records what it was given.
	TempDir bin("korvel opener");
	const std::string strRecord = bin.file("opened.txt");
	const std::string strOpener = bin.file(kFolderOpener);
	// The script writes its arguments to a .part file and then renames it. The file being polled
	// for therefore appears only when it is complete.
	WriteTextFile(strOpener, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + strRecord + ".part'\nmv '" + strRecord +
	                             ".part' '" + strRecord + "'\n");
	ASSERT_EQ(chmod(strOpener.c_str(), 0755), 0);
	// The old search path is kept, with empty as the fallback when PATH is unset, so it can be put
	// back.
	const std::string strOldPath = getenv("PATH") ? getenv("PATH") : "";
	// The temporary directory is put first, so it is searched before any opener already installed.
	setenv("PATH", (bin.path() + ":" + strOldPath).c_str(), 1);

	AddDrive(L"/media/my usb/", {});
	FrameProbe &frame = Open();
	Tick();
	SendCommand(frame.m_buttonOpenFolder, wxEVT_BUTTON);
	// Waits up to 3 s, 300 × 10 ms, because the opener runs without being waited for.
	for (int i = 0; i < 300 && !PathExists(strRecord); ++i)
		wxMilliSleep(10);
	// PATH is put back before the assertion, so a failing ASSERT cannot leave it changed.
	setenv("PATH", strOldPath.c_str(), 1);
	ASSERT_TRUE(PathExists(strRecord)) << "the opener was not started";
	// The opener gets one argument, the disc folder: the root followed by "disc", with the space
	// kept inside that one argument.
	EXPECT_EQ(ReadTextFile(strRecord), "/media/my usb/disc\n");

	// The menu item does the same.
	RemoveTree(strRecord);
	setenv("PATH", (bin.path() + ":" + strOldPath).c_str(), 1);
	EXPECT_TRUE(frame.ProcessCommand(wxID_OPEN));
	for (int i = 0; i < 300 && !PathExists(strRecord); ++i)
		wxMilliSleep(10);
	setenv("PATH", strOldPath.c_str(), 1);
	EXPECT_TRUE(PathExists(strRecord));
	Tick();
	EXPECT_TRUE(ShownErrors().empty());
}

TEST_F(MainFrameTest, AnOpenerThatFailsIsReportedWithItsExitStatus)
{
	TempDir bin("korvel opener");
	const std::string strOpener = bin.file(kFolderOpener);
	const std::string strOldPath = getenv("PATH") ? getenv("PATH") : "";
	AddDrive(L"/media/my usb/", {});
	FrameProbe &frame = Open();
	Tick();

	const struct
	{
		// Each case gives a script for the opener, or null when none exists, and the error
		// expected, or empty when none is expected. Exit status 3 is named in the message, exit 0
		// adds nothing, and a missing opener is reported as one that could not be run.
		const char *szScript; // null: no opener on the search path
		std::string strError; // empty: nothing reported
	} cases[] = {
	    {"#!/bin/sh\nexit 3\n", std::string("Unable to open the disc folder /media/my usb/disc: ") +
	                                kFolderOpener + " ended with exit status 3"},
	    {"#!/bin/sh\nexit 0\n", ""},
	    {nullptr, std::string("Unable to open the disc folder /media/my usb/disc: ") + kFolderOpener +
	                  " could not be run"},
	};
	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.szScript ? c.szScript : "no opener");
		// Removed before every case, so the case without a script finds no opener left over from
		// the case before.
		RemoveTree(strOpener);
		if (c.szScript)
		{
			WriteTextFile(strOpener, c.szScript);
			ASSERT_EQ(chmod(strOpener.c_str(), 0755), 0);
		}
		// Only the stand-in's folder, so that no real opener is found.
		setenv("PATH", bin.path().c_str(), 1);
		SendCommand(frame.m_buttonOpenFolder, wxEVT_BUTTON);
		// Put back right after the command, which started the opener while PATH held only the
		// temporary directory.
		setenv("PATH", strOldPath.c_str(), 1);
		// The opener is not waited for: its end is seen by a later refresh.
		const uint32_t uStart = GetTicks();
		// Waits up to 5 s, ticking, until the window has no openers left to watch. The final Tick
		// then shows whatever their ends reported.
		while (!frame.m_lstOpeners.empty() && GetElapsed(uStart) < 5000)
		{
			wxMilliSleep(10);
			Tick();
		}
		Tick();
		EXPECT_EQ(ShownErrors(),
		          c.strError.empty() ? std::vector<std::string>() : std::vector<std::string>{c.strError});
		// Clearing the errors makes each case's expectation count only that case's message.
		SendCommand(frame.m_buttonClear, wxEVT_BUTTON);
	}
}

TEST_F(MainFrameTest, OpenDiscFolderWithoutADriveOrWithAnUnwritablePathIsReported)
{
	FrameProbe &frame = Open();
	Tick();
	// The menu item is disabled now; the handler itself still refuses.
	SendCommand(frame.m_buttonOpenFolder, wxEVT_BUTTON);
	Tick();
	// With no drive selected, the handler reports the manager's no-drive message.
	EXPECT_EQ(ShownErrors(), std::vector<std::string>{ManagerMessage::kNoDrive});

	// A path that cannot be written as UTF-8 (a lone surrogate).
	std::wstring strBad = L"/media/bad";
	strBad.push_back(static_cast<wchar_t>(0xD800));
	strBad += L"/";
	// This root cannot be converted to UTF-8. The second click is refused with the conversion
	// error, added after the first message because nothing was cleared.
	AddDrive(strBad, {});
	Tick();
	SendCommand(frame.m_buttonOpenFolder, wxEVT_BUTTON);
	Tick();
	EXPECT_EQ(ShownErrors(),
	          (std::vector<std::string>{ManagerMessage::kNoDrive, "Unable to convert to UTF8"}));
}

// ---- Board log ----

TEST_F(MainFrameTest, LogAreaShowsTheSelectedBoardsLogOnly)
{
	m_worker.AddBoard("10.0.0.1");
	m_worker.AddBoard("10.0.0.2");
	FrameProbe &frame = Open();
	// Each Tick appends the worker's m_strBoardLog to the view, so "boot\n" followed by "disc
	// loaded\n" gives both lines.
	m_worker.m_strBoardLog = "boot\n";
	Tick();
	ASSERT_TRUE(frame.m_panelLog->IsShown());
	// The manager has selected the first board without a click.
	EXPECT_EQ(m_manager.m_strSelectedBoard, "10.0.0.1");
	EXPECT_EQ(frame.m_textLog->GetValue(), "boot\n");

	m_worker.m_strBoardLog = "disc loaded\n";
	Tick();
	EXPECT_EQ(frame.m_textLog->GetValue(), "boot\ndisc loaded\n");
	EXPECT_EQ(frame.m_strLog, "boot\ndisc loaded\n");

	// Clicking the selected board again changes nothing.
	const Sidebar sidebar = ReadSidebar(frame);
	// Clicking the board already selected keeps its log as it is.
	SendLeftDown(sidebar.lstEntries[0].pPanel);
	Tick();
	EXPECT_EQ(frame.m_textLog->GetValue(), "boot\ndisc loaded\n");

	// Another board: the log starts empty.
	SendLeftDown(sidebar.lstEntries[1].pPanel);
	EXPECT_EQ(m_worker.m_strRequestedBoard, "10.0.0.2");
	m_worker.m_strBoardLog = "second board\n";
	Tick();
	EXPECT_EQ(frame.m_textLog->GetValue(), "second board\n");

	// The shown board vanishes and the manager picks the other one: its log
	// must not be shown under the old board's text.
	m_worker.RemoveBoard("10.0.0.2");
	m_worker.m_strBoardLog = "first again\n";
	Tick();
	EXPECT_EQ(m_manager.m_strSelectedBoard, "10.0.0.1");
	EXPECT_EQ(frame.m_textLog->GetValue(), "first again\n");
}

TEST_F(MainFrameTest, OnlyCopyLogWritesTheClipboard)
{
	// The clipboard is seeded with the user's text, so that any write to it by the window can be
	// seen.
	ASSERT_TRUE(wxTheClipboard->Open());
	wxTheClipboard->SetData(new wxTextDataObject("the user's own text"));
	wxTheClipboard->Close();
	// Reads the clipboard's text. It gives a marker string when the clipboard cannot be opened or
	// holds no text, so such a failure shows up in the comparison.
	auto clipboardText = []
	{
		wxTextDataObject data;
		if (!wxTheClipboard->Open()) return std::string("(clipboard cannot be opened)");
		const bool bGot = wxTheClipboard->GetData(data);
		wxTheClipboard->Close();
		return bGot ? std::string(data.GetText().utf8_str()) : std::string("(no text)");
	};

	m_worker.AddBoard("10.0.0.1");
	FrameProbe &frame = Open();
	m_worker.m_strBoardLog = "a board's log\n";
	Tick();
	EXPECT_EQ(frame.m_textLog->GetValue(), "a board's log\n");

	// The board vanishes while a drive appears: the sidebar is rebuilt with
	// a log held for a board that is no longer selected.
	m_worker.RemoveBoard("10.0.0.1");
	AddDrive(L"/media/usb/", {});
	Tick();
	EXPECT_FALSE(frame.m_panelLog->IsShown());
	EXPECT_EQ(clipboardText(), "the user's own text") << "a rebuild leaves the clipboard alone";

	m_worker.AddBoard("10.0.0.3");
	Tick();
	EXPECT_EQ(clipboardText(), "the user's own text");
	SendLeftDown(ReadSidebar(frame).lstEntries.at(1).pPanel);
	m_worker.m_strBoardLog = "new board\n";
	Tick();
	EXPECT_EQ(clipboardText(), "the user's own text");
	EXPECT_EQ(frame.m_textLog->GetValue(), "new board\n");

	// Only this button puts the shown log on the clipboard.
	SendCommand(frame.m_buttonCopyLog, wxEVT_BUTTON);
	EXPECT_EQ(clipboardText(), "new board\n");
}

TEST_F(MainFrameTest, TheLogKeepsABoundedTail)
{
	m_worker.AddBoard("10.0.0.1");
	FrameProbe &frame = Open();
	Tick();
	const std::string strLine = std::string(99, 'x') + "\n";
	std::string strAll;
	// 30 pieces of 500 lines each. A line is the piece number, a colon, 99 x's and a newline. That
	// is 102 bytes for pieces 0 to 9 and 103 bytes for pieces 10 to 29, so 10 × 51,000 + 20 ×
	// 51,500 = 1,540,000 bytes in all.
	for (int iPiece = 0; iPiece < 30; ++iPiece)
	{
		std::string strPiece;
		for (int i = 0; i < 500; ++i)
			strPiece += std::to_string(iPiece) + ":" + strLine;
		strAll += strPiece;
		m_worker.m_strBoardLog = strPiece;
		// Notify is called straight, with no sleep or yield between pieces, and the view is
		// updated by the single yield that follows the loop.
		frame.Notify();
	}
	wxYield();
	ASSERT_GT(strAll.size(), 1500000u);
	// The tail kept stays at or under kLogTailMaxBytes, and holds at least half of
	// kLogTailKeepBytes.
	EXPECT_LE(frame.m_strLog.size(), kLogTailMaxBytes);
	EXPECT_GE(frame.m_strLog.size(), kLogTailKeepBytes / 2);
	// The kept text must be exactly the end of everything sent.
	EXPECT_EQ(strAll.compare(strAll.size() - frame.m_strLog.size(), frame.m_strLog.size(), frame.m_strLog), 0)
	    << "the newest text is kept";
	EXPECT_EQ(std::string(frame.m_textLog->GetValue().utf8_str()), frame.m_strLog)
	    << "the view shows the tail";
}

TEST_F(MainFrameTest, ACharacterSplitBetweenTwoPiecesIsShownWhole)
{
	m_worker.AddBoard("10.0.0.1");
	FrameProbe &frame = Open();
	Tick();
	// This piece ends with the lead byte of a two-byte UTF-8 sequence. The next piece starts with
	// its continuation byte.
	m_worker.m_strBoardLog = "caf\xc3";
	Tick();
	m_worker.m_strBoardLog = "\xa9 open\n";
	Tick();
	// The view must hold the whole sequence once the second piece arrives. The first byte must not
	// be lost, or shown apart from the second.
	EXPECT_EQ(std::string(frame.m_textLog->GetValue().utf8_str()), "caf\xc3\xa9 open\n");
}
} // namespace
