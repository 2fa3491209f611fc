#pragma once

// The main window: the layout of MainFrameBase filled with what the
// components report. The frame is its own timer: every firing lets the
// updater work a step and refreshes the areas whose inputs changed (at most
// every 50 ms). Between firings, the worker's change reports and the
// window's own handlers ask for a refresh at once, so the timer can be slow
// while nothing is being updated.

#include "CloseQuestion.h"
#include "IWorker.h"
#include "MainFrameBase.h"

#include <wx/timer.h>

#include <atomic>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

class IConfig;
class IKivProcess;
class IManager;
class IPolicy;
class IUpdateDrawer;
class IUpdater;
class IVersion;
class wxAboutDialogInfo;
class wxIdleEvent;

/// Title text shown before the version.
inline constexpr const char kMainFrameTitle[] = "Korvel Manager";
/// Note appended to the title when development builds are in use.
inline constexpr const char kDevBuildsTitleNote[] = " [Using development/unstable builds!]";

/// Texts the main window shows, written once.
namespace MainFrameText
{
// Status strip.
inline constexpr const char kStatusChecking[] = "Checking";
inline constexpr const char kStatusDownloading[] = "Downloading";
inline constexpr const char kStatusReady[] = "Ready";
inline constexpr const char kStatusDiscovering[] = "Discovering";
inline constexpr const char kStatusWorking[] = "Working";
inline constexpr const char kStatusBroken[] = "Something went horribly wrong";
// Errors area: the count is written in front.
inline constexpr const char kErrorsCountSuffix[] = " errors have occurred since they were last cleared";
// The same for exactly one message.
inline constexpr const char kErrorCountSuffix[] = " error has occurred since they were last cleared";
// Sidebar.
inline constexpr const char kMoreDiscs[] = "...";
inline constexpr const char kNoDiscImages[] = "No disc images installed";
// The label of a drive whose drive software is being installed or read afresh.
inline constexpr const char kDriveUpdating[] = "Updating the drive software...";
inline constexpr const char kScanningForDrives[] =
    "I am scanning for Korvel drives now.  You may insert a Korvel USB drive at any time.";
inline constexpr const char kDownloadingData[] =
    "I am trying to download required data from the internet now.";
// Disc list.
inline constexpr const char kHeaderFileName[] = "File name";
inline constexpr const char kHeaderDiscName[] = "Disc name";
inline constexpr const char kHeaderDefault[] = "Load when Korvel starts";
inline constexpr const char kHeaderInstantSeeking[] = "Instant seeking";
inline constexpr const char kTipFileName[] = "This is the name of the file as it appears on disk.";
inline constexpr const char kTipDiscName[] = "This is a commonly used name of the laserdisc.";
inline constexpr const char kTipDefault[] = "When Korvel starts, it will automatically load this disc.";
inline constexpr const char kNotSupportedYet[] = "Not supported yet";
// About box.
inline constexpr const char kAboutName[] = "Korvel Manager";
inline constexpr const char kAboutDescription[] =
    "Manages Korvel laserdisc replacement devices, including software updates and device configuration";
inline constexpr const char kAboutCopyright[] = "(C) 2026 The Korvel Manager developers";
inline constexpr const char kAboutWebSite[] = "https://korvel.example";
inline constexpr const char kAboutDeveloper[] = "The Korvel Manager team";
// Label of the progress area while the manager update downloads or installs.
inline constexpr const char kWorkDownloading[] = "Downloading";
inline constexpr const char kWorkInstalling[] = "Installing";
// Notices above the errors area.
inline constexpr const char kRestartNotice[] = "Korvel Manager restarts now to finish its update.";
inline constexpr const char kUpdatedNoticePrefix[] = "Korvel Manager was updated to ";
inline constexpr const char kUpdatedNoticeSuffix[] = ".";
inline constexpr const char kNoticeOk[] = "OK";
// Failures the window itself reports.
inline constexpr const char kUnknownException[] = "Unknown exception in the main window";
inline constexpr const char kOpenFolderFailed[] = "Unable to start the program that opens the disc folder";
// The opener ran but failed: the folder, then the program and its exit status.
inline constexpr const char kOpenerFailedPrefix[] = "Unable to open the disc folder ";
inline constexpr const char kOpenerFailedProgram[] = ": ";
inline constexpr const char kOpenerFailedStatus[] = " ended with exit status ";
inline constexpr const char kOpenerNotFound[] = " could not be run";
// A drive that went away (or was read afresh) while its changes were not saved;
// the drive's path goes between the two.
inline constexpr const char kUnsavedLostPrefix[] = "Unsaved changes were lost: the drive at ";
inline constexpr const char kUnsavedLostSuffix[] = " went away before they were saved";
} // namespace MainFrameText

/// Images of the window, loaded relative to the working folder (the
/// program's folder).
namespace MainFramePics
{
inline constexpr const char kExpanded[] = "manager_pics/expanded.png";
inline constexpr const char kCollapsed[] = "manager_pics/collapsed.png";
inline constexpr const char kUsb[] = "manager_pics/usb.png";
inline constexpr const char kKorvelPcb[] = "manager_pics/korvel_pcb.png";
} // namespace MainFramePics

/// Program that shows a folder in the desktop's file browser.
#ifdef __APPLE__
inline constexpr const char kFolderOpener[] = "/usr/bin/open";
#else
inline constexpr const char kFolderOpener[] = "xdg-open";
#endif

/// How long the window shows the restart notice before it closes itself for
/// the manager's update, in milliseconds.
inline constexpr uint32_t kRestartNoticeMs = 2000;
/// Lines of messages the expanded errors area shows at least, when the
/// window is tall enough.
inline constexpr int kErrorLinesShown = 6;

/// Timing of the frame's timer.
/// Shortest time between two refreshes of the window, in milliseconds.
inline constexpr uint32_t kRefreshIntervalMs = 50;
/// Timer interval while update work (downloads, installs) is in progress:
/// the updater's steps run as often as the toolkit allows.
inline constexpr int kBusyTimerMs = 1;
/// Timer interval with no update work. Every change a person can see is
/// reported (by the worker, or by the window's handlers) and refreshed at
/// once, so this firing only lets the updater look at the drives again; it
/// rebuilds its drive list at most every 3 s anyway.
inline constexpr int kIdleTimerMs = 1000;

/// The program's only window. Main thread only. The component pointers are
/// not owned; the application object keeps them alive while the window lives.
/// The window registers itself as the worker's change listener for its whole
/// life; a reported change (from any thread) makes the next idle processing of
/// the toolkit run a tick, no sooner than 50 ms after the previous refresh.
/// A handler that changes what the window shows has the next idle
/// processing run a tick at once.
/// Nothing a component throws ends the program: failures of the tick and of
/// the handlers go to the worker's error list (IWorker::AddError) and so to
/// the errors area.
class MainFrame : public MainFrameBase, public wxTimer
{
public:
	/// Builds the layout (title "Korvel Manager", size 1000 x 450), fills
	/// every area once, sets the title from the version and the settings and
	/// starts the timer; registers the worker's change listener. No pointer
	/// may be null.
	MainFrame(IManager *pManager, IUpdater *pUpdater, IUpdateDrawer *pDrawer, IVersion *pVersion,
	          IConfig *pConfig, IWorker *pWorker, wxWindow *parent);
	/// Clears the worker's change listener first (so no thread reaches the
	/// window any more), then removes the connections of the rebuilt
	/// sidebar's controls; the timer stops.
	~MainFrame() override;

	MainFrame(const MainFrame &) = delete;
	MainFrame &operator=(const MainFrame &) = delete;

	/// Stops the timer at once, then schedules the window's deletion as the
	/// toolkit does, so no tick runs while the window is being taken down.
	bool Destroy() override;

	/// The timer tick: one updater step on every firing, then a refresh of
	/// what changed; with update work in progress at most every 50 ms (see
	/// the class comment for failures). Also run from idle processing when a
	/// refresh was asked for.
	void Notify() override;

	/// "Korvel Manager " + version text, plus the development-builds note
	/// when stable builds are not in use.
	static wxString MakeTitle(const std::string &strVersion, bool bUseStableBuilds);
	/// The fields of the About box for the given version text.
	static wxAboutDialogInfo MakeAboutInfo(const std::string &strVersion);
	/// Narrow text (UTF-8 as the components write it; else the locale's
	/// encoding; else Latin-1) as the toolkit's text. Never loses the text.
	static wxString ToWx(const std::string &strText);

	/// Shows a notice above the errors area until the person dismisses it
	/// (its "OK" button) or another notice replaces it.
	void ShowNotice(const std::string &strText);
	/// The text of the notice shown; empty while none is shown.
	const std::string &GetNotice() const { return m_strNotice; }
	/// The notice of a start after an update: "Korvel Manager was updated
	/// to " + the version text + ".".
	static std::string UpdatedNotice(const std::string &strVersion);
	/// Replaces the question asked before closing with unsaved changes (the
	/// default is a modal message box). Not owned; it must outlive the window
	/// or be replaced first. Null restores the default.
	void SetCloseQuestion(ICloseQuestion *pQuestion);

	/// The errors area's heading for the number of messages.
	static std::string ErrorsLabel(size_t uCount);

	/// True while the timer runs at kBusyTimerMs (update work in progress),
	/// false while it runs at kIdleTimerMs.
	bool IsTimerBusy() const { return m_bBusyTimer; }

	/// Receives the events of the controls the frame builds at run time and
	/// hands them to the frame. (The frame itself is two event handlers, the
	/// window and the timer, so it cannot be named as an event sink.)
	class Router : public wxEvtHandler
	{
	public:
		explicit Router(MainFrame *pFrame) : m_pFrame(pFrame) {}
		void OnSidebarClick(wxMouseEvent &event) { m_pFrame->OnSidebarClick(event); }

	private:
		MainFrame *m_pFrame;
	};

protected:
	// Members are protected rather than private so that the window's tests
	// can look at them through a derived class.

	// Handlers of the layout.
	void OnClose(wxCloseEvent &event) override;
	void OnAbout(wxCommandEvent &event) override;
	void OnOpenDiscFolderMenu(wxCommandEvent &event) override;
	/// "Verify disc images": opens the verification window for the selected drive.
	void OnVerifyDiscs();
	void OnErrorsBitmapClick(wxMouseEvent &event) override;
	void OnClearErrors(wxCommandEvent &event) override;
	void OnUpdatesBitmapClick(wxMouseEvent &event) override;
	void OnUpdateAll(wxMouseEvent &event) override;
	void OnCancel(wxMouseEvent &event) override;
	void OnSaveChanges(wxCommandEvent &event) override;
	void OnOpenDiscFolder(wxCommandEvent &event) override;
	void OnShowAdvanced(wxCommandEvent &event) override;
	void OnCopyLog(wxCommandEvent &event) override;
	void OnQuit(wxCommandEvent &event) override;

	// Handlers of the rebuilt sidebar and of the disc list.
	void OnSidebarClick(wxMouseEvent &event);
	/// A row's "Load when Korvel starts" was marked (EVT_DISC_DEFAULT_CHOSEN;
	/// the event's int is the row): the selected drive's policy gets it as
	/// its default. Nothing happens when the list is not the selected
	/// drive's or that drive is gone.
	void OnDefaultDiscChanged(wxCommandEvent &event);

	// Refreshes of the areas.
	void RefreshUpdatesArea();
	void RefreshErrorsArea();
	void RefreshStatus();
	/// The progress area's label: "Downloading" while the manager update
	/// downloads, "Installing" while it is unpacked.
	void RefreshWorkLabel();
	/// Shows the restart notice when the manager's update waits for a
	/// restart, and closes the window once it was shown for kRestartNoticeMs.
	void FollowRestart();
	void RefreshLogArea();
	void AppendLog();
	void RebuildSidebar();
	/// Shows the disc list exactly when a drive is selected and loads the
	/// selected drive's rows into it (InitListCtrlPart2).
	void RebuildDiscList(bool bAdvanced);
	/// Sets the default mark and the save button from the selected drive's
	/// policy, without loading the rows again.
	void RefreshDiscStates();
	/// Loads the selected drive's discs into the list (none when the drive
	/// is not in the table), marks the policy's default and enables "Save
	/// changes" when the policy differs from the text last loaded or saved.
	void InitListCtrlPart2(bool bAdvanced);
	void DisconnectSidebar();
	/// The selected drive's policy. Throws std::runtime_error "No USB disk is
	/// inserted or worker thread is still gathering data" when the selected
	/// drive is not in the drive table.
	std::shared_ptr<IPolicy> GetSelectedPolicy();

	// The refresh of the tick, in stages; each stage's failure is reported
	// and the next stage still runs.
	void RefreshNow();
	/// Runs one stage of the tick; a failure is passed to the worker's error
	/// list unless the same failure was already reported by the previous tick.
	template <typename TStage> void RunTickStage(TStage stage);
	/// Runs a handler's work; a failure is passed to the worker's error list.
	template <typename TWork> void RunHandler(TWork work);
	void ReportTickFailure(const std::string &strMessage);
	/// Switches the timer between its busy and idle intervals.
	void SetTimerBusy(bool bBusy);
	/// The worker's change listener. Any thread: only marks the change and
	/// wakes the main thread. A change the updater's step reports on the
	/// main thread is shown by the same tick's refresh, which clears the mark
	/// after the step, so an updater that fails on every step does not keep
	/// the window ticking.
	void OnWorkerChange();
	/// Has the next idle processing run a tick at once. Main thread only;
	/// for the handlers, after a person's action changed what is shown.
	void RequestRefresh();
	/// Idle processing: runs the tick a reported change or a handler asked
	/// for. A change reported less than 50 ms after the previous refresh is
	/// refreshed by the timer once that interval is over.
	void OnIdle(wxIdleEvent &event);
	/// Forgets the collected log when it belongs to another board than the
	/// selected one, so the log area only ever shows the selected board's log.
	void FollowSelectedBoard(const std::string &strSelectedBoard);
	/// New log text of the selected board, bounded and cut at a character
	/// boundary; sets bTrimmed when the kept log lost its front.
	std::string TakeLogPiece(bool &bTrimmed);
	/// Shows the whole collected log in the log view, scrolled to its end.
	void ShowWholeLog();
	/// Before a close: when drives have unsaved policy changes, asks whether
	/// to save them, discard them or go back. True when the window may close;
	/// false (only when `bCanGoBack`) when the person went back or a save
	/// failed (the failure is in the error list).
	bool ResolveUnsavedChanges(bool bCanGoBack);
	/// The policy's JSON text, made again only after the window edited a
	/// policy: a published policy changes only through the window, and its
	/// text costs as much as the drive has images.
	const std::string &PolicyText(const std::shared_ptr<IPolicy> &policy);
	/// The drive table. A refresh reads one copy throughout (a copy costs as
	/// much as the drives have images); outside a refresh every call reads
	/// it afresh.
	std::shared_ptr<const DriveMap> Drives();
	/// Whether the drive's policy differs from the text last loaded or saved.
	bool HasUnsavedChanges(const DriveInfo &drive);
	/// Remembers which drives have unsaved changes and reports those whose
	/// changes went with their record (the drive was removed or read afresh).
	void FollowUnsavedChanges();
	/// Root paths of the drives being updated: installing, or waiting to be
	/// read afresh after the install.
	std::set<std::wstring> DrivesBeingUpdated();
	/// A checksum of DrivesBeingUpdated, part of the sidebar's signature.
	uint32_t UpdatingSignature();
	/// Lets the expanded errors area share the window's height with the disc
	/// list and the log, at least kErrorLinesShown lines when there is room.
	void SizeErrorsArea();
	/// Reports the folder openers that ended with a failure and forgets the
	/// ones that ended.
	void FollowOpeners();
	/// Scrolls the error messages to the newest.
	void ShowNewestError();

	IConfig *m_config;
	IManager *m_manager;
	IUpdater *m_updater;
	IUpdateDrawer *m_drawer;
	IWorker *m_worker;
	bool m_bShownUpdatesVisible = false;
	bool m_bShownExpanded = false;
	bool m_bShownUpdateAllEnabled = false;
	bool m_bShownOpenEnabled = true;
	bool m_bShownHasErrors = false;
	bool m_bShownErrorsExpanded = false;
	std::string m_strShownUpdatesText;
	/// Signatures of the drives and of the boards as last shown: a board
	/// change rebuilds the sidebar alone, a drive change the disc list too.
	uint32_t m_uShownDrivesSignature = 0;
	uint32_t m_uShownBoardsSignature = 0;
	/// The disc list must be loaded again (its columns changed).
	bool m_bDiscListDirty = false;
	/// The default mark and the save button must follow the policy (a click
	/// or a save changed it); the rows themselves stay.
	bool m_bDiscStatesDirty = false;
	/// Disc rows loaded into the list since the window opened (each rebuild
	/// adds its rows).
	size_t m_stDiscRowsMade = 0;
	uint32_t m_uLastRefreshMs = 0;
	std::vector<wxWindow *> m_sidebarPanels;
	std::vector<std::string> m_errors;
	bool m_bErrorsExpanded = false;
	IVersion *m_version;
	std::string m_strLog;
	std::string m_strShownBoard;

	/// The status text the status strip shows.
	std::string m_strShownStatus;
	/// Start of a UTF-8 character whose other bytes are still to come.
	std::string m_strLogCarry;
	/// Whether the timer runs at kBusyTimerMs.
	bool m_bBusyTimer = false;
	/// Failures reported by the current and by the previous tick.
	std::set<std::string> m_setTickFailures;
	std::set<std::string> m_setPreviousTickFailures;
	/// Event sink of the rebuilt controls.
	Router m_router{this};
	/// Set (from any thread) when the worker reported a change not yet refreshed.
	std::atomic<bool> m_bChangeReported{false};
	/// Set by a handler whose change is not yet refreshed.
	bool m_bRefreshRequested = false;
	/// True while the timer runs at a shortened interval to refresh a
	/// reported change once the refresh interval is over.
	bool m_bTimerShortened = false;
	/// True once Destroy was called: no more ticks.
	bool m_bClosing = false;
	/// The notice area above the errors area and its text.
	wxPanel *m_panelNotice = nullptr;
	wxStaticText *m_staticNotice = nullptr;
	wxButton *m_buttonNoticeOk = nullptr;
	/// The text of the notice shown; empty while none is shown.
	std::string m_strNotice;
	/// The label the progress area shows.
	std::string m_strShownWorkLabel;
	/// Tick at which the restart notice was first shown; valid while
	/// m_bRestartNoticeShown.
	uint32_t m_uRestartNoticeMs = 0;
	bool m_bRestartNoticeShown = false;
	/// The question asked before closing with unsaved changes.
	DialogCloseQuestion m_dialogCloseQuestion;
	ICloseQuestion *m_pCloseQuestion = &m_dialogCloseQuestion;
	/// Refreshes within kErrorScrollRetryMs of new messages scroll them to
	/// the newest again.
	bool m_bErrorScrollPending = false;
	uint32_t m_uErrorScrollStartMs = 0;
	static constexpr uint32_t kErrorScrollRetryMs = 3000;
	/// Folder openers started and not yet seen ending, with their folder.
	std::vector<std::pair<std::shared_ptr<IKivProcess>, std::string>> m_lstOpeners;
	/// Drives whose policy had unsaved changes at the last refresh, by root.
	std::map<std::wstring, std::shared_ptr<IPolicy>> m_mapUnsaved;
	/// Edits the window made to any policy; a policy's text made before the
	/// latest edit is made again.
	uint64_t m_uPolicyEdits = 0;
	struct PolicyTextMemo
	{
		std::weak_ptr<IPolicy> policy;
		uint64_t uEdits = 0;
		std::string strText;
	};
	std::map<const IPolicy *, PolicyTextMemo> m_mapPolicyTexts;
	/// True while RefreshNow runs; the drive table it reads.
	bool m_bRefreshing = false;
	std::shared_ptr<const DriveMap> m_pRefreshDrives;
};
