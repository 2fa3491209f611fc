#include "MainFrame.h"

#include "DiscListView.h"
#include "LogText.h"
#include "VerifyDiscsDialog.h"

#include "FileUtil.h"
#include "IConfig.h"
#include "IManager.h"
#include "IPolicy.h"
#include "IUpdateDrawer.h"
#include "IUpdater.h"
#include "IUpdaterState.h"
#include "IVersion.h"
#include "IWorker.h"
#include "Manager.h"
#include "MessageText.h"
#include "kiv_numstr.h"
#include "kiv_process.h"
#include "kiv_thread.h"

#include <wx/aboutdlg.h>
#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/file.h>
#include <wx/gauge.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#ifdef __WXGTK__
#include <wx/generic/aboutdlgg.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>

/// Client data of a sidebar entry's windows: a drive's root path or a
/// board's address (the other one empty). Owned by the connection.
class SidebarEventData : public wxObject
{
public:
	SidebarEventData(const std::wstring &strRootPath, const std::string &strBoard)
	    : m_strRootPath(strRootPath), m_strBoard(strBoard)
	{
	}
	std::wstring m_strRootPath;
	std::string m_strBoard;
};

namespace
{
/// Background of the selected sidebar entry.
const wxColour kSelectedEntryColour(128, 255, 255);
/// Narrowest a sidebar text may become before it is shortened.
const int kSidebarTextMinWidth = 40;
/// Background of the notice area.
const wxColour kNoticeColour(255, 240, 190);

/// Loads a PNG into the static bitmap. A file that cannot be read, or that
/// is no image, leaves the bitmap as it was and reports nothing.
void LoadPicture(wxStaticBitmap *pBitmap, const char *szPath)
{
	if (!wxFile::Access(szPath, wxFile::read)) return;
	wxLogNull noLog;
	wxBitmap bitmap;
	if (bitmap.LoadFile(szPath, wxBITMAP_TYPE_PNG)) pBitmap->SetBitmap(bitmap);
}

/// A static bitmap showing the PNG, or null when the file cannot be read.
wxStaticBitmap *NewPicture(wxWindow *pParent, const char *szPath)
{
	if (!wxFile::Access(szPath, wxFile::read)) return nullptr;
	wxLogNull noLog;
	wxBitmap bitmap;
	if (!bitmap.LoadFile(szPath, wxBITMAP_TYPE_PNG)) return nullptr;
	return new wxStaticBitmap(pParent, wxID_ANY, bitmap);
}

/// A static text without wrapping that shows `text` literally ("&" is no
/// mnemonic: disc names and paths may hold one).
wxStaticText *NewText(wxWindow *pParent, const wxString &text)
{
	wxStaticText *pText = new wxStaticText(pParent, wxID_ANY, wxEmptyString);
	pText->SetLabelText(text);
	pText->Wrap(-1);
	return pText;
}

wxFont BoldFont()
{
	return wxFont(wxNORMAL_FONT->GetPointSize(), wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD);
}

/// Gauge value of a progress from 0 to 1, kept within the gauge's range.
int GaugeValue(double dProgress)
{
	if (!(dProgress > 0.0)) return 0;
	if (dProgress >= 1.0) return 100;
	return static_cast<int>(dProgress * 100.0);
}

/// The sidebar label of a drive: its first disc's name, "..." when more
/// discs follow, or the note for a drive without named discs.
std::string DriveLabel(const DriveInfo &drive)
{
	std::string strLabel;
	if (!drive.discList.empty()) strLabel = drive.discList.front().discName;
	if (drive.discList.size() > 1) strLabel += MainFrameText::kMoreDiscs;
	if (strLabel.empty()) strLabel = MainFrameText::kNoDiscImages;
	return strLabel;
}

/// Connects a left-button press on the window to the sidebar handler.
void ConnectSidebarClick(wxWindow *pWindow, const std::wstring &strRootPath, const std::string &strBoard,
                         wxEvtHandler *pSink)
{
	pWindow->Connect(wxEVT_LEFT_DOWN, wxMouseEventHandler(MainFrame::Router::OnSidebarClick),
	                 new SidebarEventData(strRootPath, strBoard), pSink);
}
} // namespace

MainFrame::MainFrame(IManager *pManager, IUpdater *pUpdater, IUpdateDrawer *pDrawer, IVersion *pVersion,
                     IConfig *pConfig, IWorker *pWorker, wxWindow *parent)
    : MainFrameBase(parent, wxID_ANY, kMainFrameTitle, wxDefaultPosition, wxSize(1000, 450),
                    wxDEFAULT_FRAME_STYLE | wxTAB_TRAVERSAL),
      wxTimer(static_cast<MainFrameBase *>(this), wxID_ANY), m_config(pConfig), m_manager(pManager),
      m_updater(pUpdater), m_drawer(pDrawer), m_worker(pWorker), m_uLastRefreshMs(GetTicks()),
      m_version(pVersion)
{
	// Each timer firing ends with the toolkit's idle processing. Only this
	// window handles idle events, and nothing handles update-UI events, so
	// the toolkit need not offer them to every control each time.
	wxIdleEvent::SetMode(wxIDLE_PROCESS_SPECIFIED);
	wxUpdateUIEvent::SetMode(wxUPDATE_UI_PROCESS_SPECIFIED);
	SetExtraStyle(GetExtraStyle() | wxWS_EX_PROCESS_IDLE);
	// (The frame is two event handlers, the window and the timer: bind a
	// function rather than a method.)
	MainFrameBase::Bind(wxEVT_IDLE, [this](wxIdleEvent &event) { OnIdle(event); });
	// A new size of the messages keeps the newest in view: the toolkit may
	// have scrolled before the control had its size.
	m_textErrors->Bind(wxEVT_SIZE,
	                   [this](wxSizeEvent &event)
	                   {
		                   event.Skip();
		                   if (m_bErrorsExpanded)
			                   MainFrameBase::CallAfter(
			                       [this]
			                       {
				                       if (m_bErrorsExpanded) ShowNewestError();
			                       });
	                   });
	// The expanded errors area's least height follows the window's.
	MainFrameBase::Bind(wxEVT_SIZE,
	                    [this](wxSizeEvent &event)
	                    {
		                    event.Skip();
		                    if (m_bErrorsExpanded) SizeErrorsArea();
	                    });

	// The notice area, above the errors area; hidden until there is a notice.
	m_panelNotice = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
	m_panelNotice->SetBackgroundColour(kNoticeColour);
	wxBoxSizer *pNoticeSizer = new wxBoxSizer(wxHORIZONTAL);
	m_staticNotice = NewText(m_panelNotice, wxEmptyString);
	m_staticNotice->SetFont(BoldFont());
	pNoticeSizer->Add(m_staticNotice, 1, wxALL | wxALIGN_CENTER_VERTICAL, 5);
	m_buttonNoticeOk = new wxButton(m_panelNotice, wxID_ANY, MainFrameText::kNoticeOk);
	pNoticeSizer->Add(m_buttonNoticeOk, 0, wxALL, 5);
	m_panelNotice->SetSizer(pNoticeSizer);
	m_sizerRight->Insert(0, m_panelNotice, 0, wxEXPAND | wxTOP | wxLEFT | wxRIGHT, 5);
	m_panelNotice->Hide();
	m_buttonNoticeOk->Bind(wxEVT_BUTTON,
	                       [this](wxCommandEvent &)
	                       {
		                       m_strNotice.clear();
		                       m_panelNotice->Hide();
		                       m_sizerRight->Layout();
	                       });

	m_listDiscs->Bind(EVT_DISC_DEFAULT_CHOSEN,
	                  [this](wxCommandEvent &event) { OnDefaultDiscChanged(event); });

	// Registered before the areas are filled: a change made meanwhile is
	// refreshed as soon as the window is idle.
	RunTickStage([this] { m_worker->SetChangeListener([this] { OnWorkerChange(); }); });

	// Every step reports its failure and the window still comes up. The
	// signatures are taken before the areas are built, so that the first
	// refresh builds again only what changed meanwhile.
	RunTickStage(
	    [this]
	    {
		    m_uShownDrivesSignature = m_manager->GetDrivesChecksum() ^ UpdatingSignature();
		    m_uShownBoardsSignature = m_manager->GetBoardsChecksum();
	    });
	RunTickStage(
	    [this]
	    {
		    const bool bAdvanced = m_config->GetShowAdvanced();
		    m_checkAdvanced->SetValue(bAdvanced);
		    RebuildDiscList(bAdvanced);
	    });
	RunTickStage([this] { RefreshUpdatesArea(); });
	RunTickStage([this] { RefreshErrorsArea(); });
	RunTickStage([this] { RefreshStatus(); });
	RunTickStage([this] { RebuildSidebar(); });
	RunTickStage([this] { RefreshLogArea(); });
	RunTickStage([this] { SetTitle(MakeTitle(m_version->ToString(), m_config->GetUseStableBuilds())); });

	// Disc verification: its own window and thread, so this one never waits.
	const int iVerifyId = wxWindow::NewControlId();
	m_menuFile->Append(iVerifyId, VerifyDiscsText::kMenuItem, VerifyDiscsText::kMenuHelp);
	MainFrameBase::Bind(
	    wxEVT_MENU, [this](wxCommandEvent &) { OnVerifyDiscs(); }, iVerifyId);

	bool bBusy = true;
	RunTickStage([this, &bBusy] { bBusy = !m_drawer->IsIdle(); });
	m_bBusyTimer = bBusy;
	Start(m_bBusyTimer ? kBusyTimerMs : kIdleTimerMs, wxTIMER_CONTINUOUS);
}

MainFrame::~MainFrame()
{
	// First, so that no thread reaches the window while it is taken down.
	try
	{
		m_worker->SetChangeListener(std::function<void()>());
	}
	catch (...)
	{
		// A worker that cannot take the call cannot call the window either.
	}
	Stop();
	DisconnectSidebar();
}

bool MainFrame::Destroy()
{
	m_bClosing = true;
	Stop();
	return MainFrameBase::Destroy();
}

wxString MainFrame::MakeTitle(const std::string &strVersion, bool bUseStableBuilds)
{
	std::string strTitle = std::string(kMainFrameTitle) + " " + strVersion;
	if (!bUseStableBuilds) strTitle += kDevBuildsTitleNote;
	return ToWx(strTitle);
}

wxAboutDialogInfo MainFrame::MakeAboutInfo(const std::string &strVersion)
{
	wxAboutDialogInfo info;
	info.SetName(MainFrameText::kAboutName);
	info.SetVersion(ToWx(strVersion));
	info.SetDescription(wxGetTranslation(MainFrameText::kAboutDescription));
	info.SetCopyright(MainFrameText::kAboutCopyright);
	info.SetWebSite(MainFrameText::kAboutWebSite);
	info.AddDeveloper(MainFrameText::kAboutDeveloper);
	return info;
}

wxString MainFrame::ToWx(const std::string &strText)
{
	if (strText.empty()) return wxString();
	wxString text = wxString::FromUTF8(strText.data(), strText.size());
	if (!text.empty()) return text;
	text = wxString(strText.data(), wxConvLibc, strText.size());
	if (!text.empty()) return text;
	return wxString(strText.data(), wxConvISO8859_1, strText.size());
}

// ---- Failures ----

void MainFrame::ReportTickFailure(const std::string &strMessage)
{
	// A component that keeps failing would fill the list on every tick: a
	// failure is reported when it starts, and again only after it stopped.
	const bool bKnown = m_setTickFailures.count(strMessage) || m_setPreviousTickFailures.count(strMessage);
	m_setTickFailures.insert(strMessage);
	if (bKnown) return;
	try
	{
		m_worker->AddError(strMessage);
	}
	catch (...)
	{
		m_errors.push_back(strMessage);
	}
	// Shown by the next refresh, which a failure in a late stage of the tick
	// would otherwise leave to the slow timer. Failures repeated on every
	// tick are reported once, so this does not keep the window refreshing.
	m_bChangeReported = true;
	wxWakeUpIdle();
}

template <typename TStage> void MainFrame::RunTickStage(TStage stage)
{
	try
	{
		stage();
	}
	catch (const std::exception &e)
	{
		ReportTickFailure(e.what());
	}
	catch (...)
	{
		ReportTickFailure(MainFrameText::kUnknownException);
	}
}

template <typename TWork> void MainFrame::RunHandler(TWork work)
{
	// Whatever the work changed (or the failure it reports) is shown at once.
	RequestRefresh();
	std::string strMessage;
	try
	{
		work();
		return;
	}
	catch (const std::exception &e)
	{
		strMessage = e.what();
	}
	catch (...)
	{
		strMessage = MainFrameText::kUnknownException;
	}
	try
	{
		m_worker->AddError(strMessage);
	}
	catch (...)
	{
		m_errors.push_back(strMessage);
	}
}

// ---- The tick ----

void MainFrame::Notify()
{
	RunTickStage([this] { m_updater->Think(); });
	// The idle timer fires seldom; the busy one far more often than a person
	// can follow.
	if (m_bBusyTimer && GetElapsed(m_uLastRefreshMs) < kRefreshIntervalMs) return;
	m_uLastRefreshMs = GetTicks();
	// Cleared after the updater's step and before the refresh reads
	// anything: what the step changed (an error it reported, a drive it
	// dropped) is shown by this refresh without another tick, and a change
	// reported while the refresh runs is refreshed again.
	m_bRefreshRequested = false;
	m_bChangeReported = false;
	RefreshNow();
	// A close in the refresh only schedules the window's deletion, so the
	// window is still whole here.
	if (m_bTimerShortened)
	{
		m_bTimerShortened = false;
		if (IsRunning()) Start(m_bBusyTimer ? kBusyTimerMs : kIdleTimerMs, wxTIMER_CONTINUOUS);
	}
}

void MainFrame::OnWorkerChange()
{
	// One wake-up per refresh: further reports before it change nothing.
	if (!m_bChangeReported.exchange(true)) wxWakeUpIdle();
}

void MainFrame::RequestRefresh()
{
	m_bRefreshRequested = true;
	wxWakeUpIdle();
}

void MainFrame::OnIdle(wxIdleEvent &event)
{
	event.Skip();
	if (m_bClosing) return;
	if (!m_bRefreshRequested && !m_bChangeReported) return;
	// With update work in progress the busy timer refreshes within 50 ms.
	if (m_bBusyTimer) return;
	const uint32_t uElapsed = GetElapsed(m_uLastRefreshMs);
	if (!m_bRefreshRequested && uElapsed < kRefreshIntervalMs)
	{
		// The worker reports faster than the window refreshes (a board's log
		// arriving in pieces): the timer refreshes once the interval is over.
		// A stopped timer (the window's tests tick it themselves) stays stopped.
		if (m_bTimerShortened || !IsRunning()) return;
		m_bTimerShortened = true;
		Start(static_cast<int>(kRefreshIntervalMs - uElapsed), wxTIMER_CONTINUOUS);
		return;
	}
	Notify();
}

std::shared_ptr<const DriveMap> MainFrame::Drives()
{
	if (m_pRefreshDrives) return m_pRefreshDrives;
	auto pDrives = std::make_shared<const DriveMap>(m_manager->GetDrives());
	if (m_bRefreshing) m_pRefreshDrives = pDrives;
	return pDrives;
}

void MainFrame::RefreshNow()
{
	// One copy of the drive table for the whole refresh (see Drives).
	struct RefreshScope
	{
		explicit RefreshScope(MainFrame &frame) : m_frame(frame) { m_frame.m_bRefreshing = true; }
		~RefreshScope()
		{
			m_frame.m_bRefreshing = false;
			m_frame.m_pRefreshDrives.reset();
		}
		RefreshScope(const RefreshScope &) = delete;
		RefreshScope &operator=(const RefreshScope &) = delete;
		MainFrame &m_frame;
	} scope(*this);

	const bool bHadErrors = !m_errors.empty();
	bool bWorking = false;

	RunTickStage(
	    [this, &bWorking]
	    {
		    const bool bAttention = m_drawer->NeedsAttention();
		    bWorking = m_drawer->IsWorking();
		    const bool bExpanded = m_drawer->IsExpanded();
		    const bool bIdle = m_drawer->IsIdle();
		    const std::string strText = m_drawer->GetText();
		    SetTimerBusy(!bIdle);
		    if (bAttention == m_bShownUpdatesVisible && bExpanded == m_bShownExpanded &&
		        bIdle == m_bShownUpdateAllEnabled && strText == m_strShownUpdatesText)
			    return;
		    m_bShownUpdatesVisible = bAttention;
		    m_bShownExpanded = bExpanded;
		    m_bShownUpdateAllEnabled = bIdle;
		    m_strShownUpdatesText = strText;
		    RefreshUpdatesArea();
	    });

	RunTickStage(
	    [this, bHadErrors]
	    {
		    bool bChanged = false;
		    const std::vector<std::string> lstNew = m_worker->TakeErrors();
		    if (!lstNew.empty())
		    {
			    m_errors.insert(m_errors.end(), lstNew.begin(), lstNew.end());
			    bChanged = true;
		    }
		    if (bHadErrors != m_bShownHasErrors)
		    {
			    m_bShownHasErrors = bHadErrors;
			    bChanged = true;
		    }
		    if (m_bErrorsExpanded != m_bShownErrorsExpanded)
		    {
			    m_bShownErrorsExpanded = m_bErrorsExpanded;
			    bChanged = true;
		    }
		    if (bChanged) RefreshErrorsArea();
	    });

	RunTickStage(
	    [this]
	    {
		    // A board coming or going changes the sidebar, never the disc list.
		    const uint32_t uDrives = m_manager->GetDrivesChecksum() ^ UpdatingSignature();
		    const uint32_t uBoards = m_manager->GetBoardsChecksum();
		    const bool bDrivesChanged = uDrives != m_uShownDrivesSignature;
		    if (bDrivesChanged || uBoards != m_uShownBoardsSignature)
		    {
			    RebuildSidebar();
			    if (bDrivesChanged) RebuildDiscList(m_config->GetShowAdvanced());
			    RefreshLogArea();
			    m_uShownDrivesSignature = uDrives;
			    m_uShownBoardsSignature = uBoards;
		    }
		    if (m_bDiscListDirty) RebuildDiscList(m_config->GetShowAdvanced());
		    if (m_bDiscStatesDirty) RefreshDiscStates();
	    });

	RunTickStage([this] { FollowUnsavedChanges(); });
	if (!m_lstOpeners.empty()) RunTickStage([this] { FollowOpeners(); });

	// The toolkit may lay out new messages only after the scroll asked for:
	// the refreshes of the next moments scroll again.
	if (m_bErrorScrollPending)
	{
		m_bErrorScrollPending = m_bErrorsExpanded && GetElapsed(m_uErrorScrollStartMs) < kErrorScrollRetryMs;
		if (m_bErrorScrollPending) RunTickStage([this] { ShowNewestError(); });
	}

	RunTickStage([this] { RefreshStatus(); });

	if (bWorking)
		RunTickStage(
		    [this]
		    {
			    m_gaugeInstalling->SetValue(GaugeValue(m_drawer->GetProgress()));
			    RefreshWorkLabel();
		    });

	RunTickStage(
	    [this]
	    {
		    if (!m_manager->GetSelectedBoard().empty()) AppendLog();
	    });

	RunTickStage(
	    [this]
	    {
		    const bool bOpenEnabled = !m_manager->GetSelectedDrive().empty();
		    if (bOpenEnabled == m_bShownOpenEnabled) return;
		    m_menubar->Enable(wxID_OPEN, bOpenEnabled);
		    m_bShownOpenEnabled = bOpenEnabled;
	    });

	m_setPreviousTickFailures.swap(m_setTickFailures);
	m_setTickFailures.clear();

	// Last: the close deletes the frame.
	RunTickStage([this] { FollowRestart(); });
}

void MainFrame::FollowRestart()
{
	if (!m_drawer->NeedsRestart()) return;
	// The person sees why the window goes away before it does.
	if (!m_bRestartNoticeShown)
	{
		m_bRestartNoticeShown = true;
		m_uRestartNoticeMs = GetTicks();
		ShowNotice(MainFrameText::kRestartNotice);
		m_buttonNoticeOk->Hide();
		m_panelNotice->Layout();
		return;
	}
	if (GetElapsed(m_uRestartNoticeMs) < kRestartNoticeMs) return;
	Close(true);
}

void MainFrame::ShowNotice(const std::string &strText)
{
	m_strNotice = strText;
	m_staticNotice->SetLabelText(ToWx(strText));
	m_buttonNoticeOk->Show();
	m_panelNotice->Show();
	m_panelNotice->Layout();
	m_sizerRight->Layout();
}

std::string MainFrame::UpdatedNotice(const std::string &strVersion)
{
	return MainFrameText::kUpdatedNoticePrefix + strVersion + MainFrameText::kUpdatedNoticeSuffix;
}

void MainFrame::RefreshWorkLabel()
{
	const char *szLabel =
	    m_updater->GetStatus(UPDATE_KIND_MANAGER) == STATUS_INSTALLING || m_drawer->IsInstalling()
	        ? MainFrameText::kWorkInstalling
	        : MainFrameText::kWorkDownloading;
	if (m_strShownWorkLabel == szLabel) return;
	m_strShownWorkLabel = szLabel;
	m_staticInstalling->SetLabelText(wxString::FromUTF8(szLabel));
	m_panelInstalling->Layout();
}

void MainFrame::SetTimerBusy(bool bBusy)
{
	if (bBusy == m_bBusyTimer) return;
	m_bBusyTimer = bBusy;
	m_bTimerShortened = false;
	// A stopped timer (the window is closing) stays stopped.
	if (IsRunning()) Start(bBusy ? kBusyTimerMs : kIdleTimerMs, wxTIMER_CONTINUOUS);
}

// ---- Areas of Part one: updates, errors, status, log ----

void MainFrame::RefreshUpdatesArea()
{
	m_panelUpdates->Show(m_drawer->NeedsAttention());
	LoadPicture(m_bitmapUpdates,
	            m_drawer->IsExpanded() ? MainFramePics::kExpanded : MainFramePics::kCollapsed);
	m_staticUpdates->SetLabelText(ToWx(m_drawer->GetText()));
	m_buttonUpdateAll->Enable(m_drawer->IsIdle());
	const bool bWorking = m_drawer->IsWorking();
	m_panelInstalling->Show(bWorking);
	if (bWorking)
	{
		m_gaugeInstalling->SetValue(GaugeValue(m_drawer->GetProgress()));
		RefreshWorkLabel();
	}
	m_panelUpdates->Layout();
	m_sizerRight->Layout();
}

std::string MainFrame::ErrorsLabel(size_t uCount)
{
	return std::to_string(uCount) +
	       (uCount == 1 ? MainFrameText::kErrorCountSuffix : MainFrameText::kErrorsCountSuffix);
}

void MainFrame::SizeErrorsArea()
{
	const bool bGrow = m_bErrorsExpanded && !m_errors.empty();
	if (wxSizerItem *pItem = m_sizerRight->GetItem(m_panelErrors)) pItem->SetProportion(bGrow ? 1 : 0);
	if (wxSizerItem *pItem = m_panelErrors->GetSizer()->GetItem(m_textErrors))
		pItem->SetProportion(bGrow ? 1 : 0);
	// Six lines, or a third of the window when it is too short for them, so
	// the disc list keeps its room.
	const int iLine = m_textErrors->GetCharHeight();
	const int iWanted = kErrorLinesShown * iLine + iLine / 2 + 8;
	const int iRoom = GetClientSize().GetHeight() / 3;
	m_textErrors->SetMinSize(wxSize(-1, bGrow ? std::max(2 * iLine, std::min(iWanted, iRoom)) : -1));
}

void MainFrame::ShowNewestError()
{
	m_textErrors->ShowPosition(m_textErrors->GetLastPosition());
	// Some toolkits scroll only once the text is laid out, or not at all when
	// the control was resized meanwhile: move the scroll bar to its end too.
	const int iEnd = m_textErrors->GetScrollRange(wxVERTICAL) - m_textErrors->GetScrollThumb(wxVERTICAL);
	if (iEnd > 0 && m_textErrors->GetScrollPos(wxVERTICAL) != iEnd)
		m_textErrors->SetScrollPos(wxVERTICAL, iEnd);
}

void MainFrame::RefreshErrorsArea()
{
	m_panelErrors->Show(!m_errors.empty());
	LoadPicture(m_bitmapErrors, m_bErrorsExpanded ? MainFramePics::kExpanded : MainFramePics::kCollapsed);
	m_staticErrors->SetLabelText(ToWx(ErrorsLabel(m_errors.size())));
	if (m_bErrorsExpanded)
	{
		std::string strText;
		for (const std::string &strError : m_errors)
			strText += strError + "\n";
		m_textErrors->ChangeValue(ToWx(strText));
	}
	m_textErrors->Show(m_bErrorsExpanded);
	SizeErrorsArea();
	m_panelErrors->Layout();
	m_sizerRight->Layout();
	// The newest message is the one to see (again whenever the control gets
	// a new size, see the constructor).
	if (!m_bErrorsExpanded) return;
	ShowNewestError();
	m_uErrorScrollStartMs = GetTicks();
	m_bErrorScrollPending = true;
}

void MainFrame::RefreshStatus()
{
	const char *szStatus = MainFrameText::kStatusBroken;
	switch (m_updater->GetStatus(1))
	{
	case 0:
		szStatus = MainFrameText::kStatusChecking;
		break;
	case 1:
	case 6:
		if (!m_worker->IsReady())
			szStatus = MainFrameText::kStatusDownloading;
		else if (!Drives()->empty())
			szStatus = MainFrameText::kStatusReady;
		else
			szStatus = MainFrameText::kStatusDiscovering;
		break;
	case 2:
	case 3:
		szStatus = MainFrameText::kStatusWorking;
		break;
	default:
		break;
	}
	// An unchanged status is not set again (no redraw, no text conversion).
	if (m_strShownStatus == szStatus) return;
	m_strShownStatus = szStatus;
	m_staticStatus->SetLabelText(wxString::FromUTF8(szStatus));
	m_panelStatus->Layout();
}

void MainFrame::FollowSelectedBoard(const std::string &strSelectedBoard)
{
	if (strSelectedBoard.empty() || strSelectedBoard == m_strShownBoard) return;
	// The collected log is another board's (the shown board vanished, or the
	// manager chose a board by itself): it must not appear under this one.
	m_strLog.clear();
	m_strLogCarry.clear();
	m_textLog->Clear();
	m_strShownBoard = strSelectedBoard;
}

std::string MainFrame::TakeLogPiece(bool &bTrimmed)
{
	std::string strPiece = m_strLogCarry + m_worker->TakeBoardLog();
	m_strLogCarry = SplitIncompleteUtf8Tail(strPiece);
	m_strLog += strPiece;
	bTrimmed = TrimLogToTail(m_strLog);
	return strPiece;
}

/// Freezes a text control for a change, except on GTK: there freezing a
/// multi-line text control detaches its text and thawing lays all of it out
/// again, which makes every append cost as much as the whole log.
class TextFreeze
{
public:
	explicit TextFreeze(wxTextCtrl *pText) : m_pText(pText)
	{
#ifndef __WXGTK__
		m_pText->Freeze();
#endif
	}
	~TextFreeze()
	{
#ifndef __WXGTK__
		m_pText->Thaw();
#endif
	}
	TextFreeze(const TextFreeze &) = delete;
	TextFreeze &operator=(const TextFreeze &) = delete;

private:
	[[maybe_unused]] wxTextCtrl *m_pText;
};

void MainFrame::ShowWholeLog()
{
	TextFreeze freeze(m_textLog);
	m_textLog->ChangeValue(ToWx(m_strLog));
	m_textLog->ShowPosition(m_textLog->GetLastPosition());
}

void MainFrame::RefreshLogArea()
{
	const std::string strBoard = m_manager->GetSelectedBoard();
	m_panelLog->Show(!strBoard.empty());
	if (!strBoard.empty())
	{
		FollowSelectedBoard(strBoard);
		m_panelLog->Hide();
		bool bTrimmed = false;
		TakeLogPiece(bTrimmed);
		ShowWholeLog();
		m_panelLog->Show();
	}
	m_sizerRight->Layout();
}

void MainFrame::AppendLog()
{
	FollowSelectedBoard(m_manager->GetSelectedBoard());
	bool bTrimmed = false;
	const std::string strPiece = TakeLogPiece(bTrimmed);
	if (bTrimmed)
	{
		ShowWholeLog();
		return;
	}
	if (strPiece.empty()) return;
	const size_t uLines = CountLineFeeds(strPiece);
	TextFreeze freeze(m_textLog);
	m_textLog->AppendText(ToWx(strPiece));
	m_textLog->ScrollLines(static_cast<int>(uLines) + 1);
	m_textLog->ShowPosition(m_textLog->GetLastPosition());
}

// ---- Handlers of Part one ----

void MainFrame::SetCloseQuestion(ICloseQuestion *pQuestion)
{
	m_pCloseQuestion = pQuestion ? pQuestion : &m_dialogCloseQuestion;
}

void MainFrame::OnClose(wxCloseEvent &event)
{
	if (!ResolveUnsavedChanges(event.CanVeto()))
	{
		event.Veto();
		return;
	}
	Destroy();
}

const std::string &MainFrame::PolicyText(const std::shared_ptr<IPolicy> &policy)
{
	PolicyTextMemo &memo = m_mapPolicyTexts[policy.get()];
	if (memo.policy.lock() != policy || memo.uEdits != m_uPolicyEdits)
	{
		memo.policy = policy;
		memo.uEdits = m_uPolicyEdits;
		memo.strText = policy->ToJson();
	}
	return memo.strText;
}

bool MainFrame::HasUnsavedChanges(const DriveInfo &drive)
{
	return drive.policy && PolicyText(drive.policy) != drive.policyText;
}

bool MainFrame::ResolveUnsavedChanges(bool bCanGoBack)
{
	DriveMap drives;
	try
	{
		drives = m_manager->GetDrives();
	}
	catch (const std::exception &)
	{
		// Nothing can be saved without the drive table.
		return true;
	}
	std::vector<std::string> lstNames;
	for (const auto &drive : drives)
		if (HasUnsavedChanges(drive.second)) lstNames.push_back(PathForMessage(drive.first));
	if (lstNames.empty()) return true;

	const CloseAnswer answer = m_pCloseQuestion->Ask(this, lstNames, bCanGoBack);
	if (answer == CloseAnswer::GoBack && bCanGoBack) return false;
	if (answer != CloseAnswer::Save)
	{
		m_mapUnsaved.clear();
		return true;
	}

	bool bSaved = true;
	for (const auto &drive : drives)
	{
		if (!HasUnsavedChanges(drive.second)) continue;
		try
		{
			m_worker->SavePolicy(drive.second.policy, drive.first);
		}
		catch (const std::exception &e)
		{
			bSaved = false;
			const std::string strMessage = NameTarget(e.what(), PathForMessage(drive.first));
			// A close that cannot wait leaves no window to show it in.
			if (!bCanGoBack) std::fprintf(stderr, "%s\n", strMessage.c_str());
			RunHandler([&strMessage] { throw std::runtime_error(strMessage); });
		}
	}
	if (bSaved || !bCanGoBack) return true;
	// The window stays, showing what could not be saved.
	m_bDiscStatesDirty = true;
	return false;
}

std::set<std::wstring> MainFrame::DrivesBeingUpdated()
{
	std::set<std::wstring> setDrives = m_drawer->GetDrivesBeingUpdated();
	const std::shared_ptr<const DriveMap> pDrives = Drives();
	for (const auto &drive : *pDrives)
		if (drive.second.rescanPending) setDrives.insert(drive.first);
	return setDrives;
}

uint32_t MainFrame::UpdatingSignature()
{
	uint32_t uHash = 2166136261u;
	for (const std::wstring &strRoot : DrivesBeingUpdated())
	{
		for (wchar_t c : strRoot)
			uHash = (uHash ^ static_cast<uint32_t>(c)) * 16777619u;
		uHash = (uHash ^ 0xFFu) * 16777619u;
	}
	return uHash;
}

void MainFrame::FollowUnsavedChanges()
{
	const std::shared_ptr<const DriveMap> pDrives = Drives();
	const DriveMap &drives = *pDrives;
	for (const auto &unsaved : m_mapUnsaved)
	{
		const auto it = drives.find(unsaved.first);
		// The same policy object: the record is still the one that was edited.
		if (it != drives.end() && it->second.policy == unsaved.second) continue;
		m_worker->AddError(MainFrameText::kUnsavedLostPrefix + PathForMessage(unsaved.first) +
		                   MainFrameText::kUnsavedLostSuffix);
	}
	m_mapUnsaved.clear();
	for (const auto &drive : drives)
		if (HasUnsavedChanges(drive.second)) m_mapUnsaved[drive.first] = drive.second.policy;
	// The texts of policies no drive holds any more.
	for (auto it = m_mapPolicyTexts.begin(); it != m_mapPolicyTexts.end();)
		it = it->second.policy.expired() ? m_mapPolicyTexts.erase(it) : std::next(it);
}

void MainFrame::OnQuit(wxCommandEvent &)
{
	// As the window's own close button: unsaved changes are asked about.
	Close(false);
}

void MainFrame::OnAbout(wxCommandEvent &)
{
	RunHandler(
	    [this]
	    {
		    const wxAboutDialogInfo info = MakeAboutInfo(m_version->ToString());
#ifdef __WXGTK__
		    // This toolkit's own About box is not modal: show the generic one modally.
		    wxGenericAboutDialog dialog(info, nullptr);
		    dialog.ShowModal();
#else
		    wxAboutBox(info, nullptr);
#endif
	    });
}

void MainFrame::OnOpenDiscFolderMenu(wxCommandEvent &event)
{
	OnOpenDiscFolder(event);
}

void MainFrame::OnVerifyDiscs()
{
	RunHandler(
	    [this]
	    {
		    const std::wstring root = m_manager->GetSelectedDrive();
		    if (root.empty()) throw std::runtime_error(VerifyDiscsText::kNoDrive);
		    (new VerifyDiscsDialog(this, root))->Show();
	    });
}

void MainFrame::OnErrorsBitmapClick(wxMouseEvent &)
{
	m_bErrorsExpanded = !m_bErrorsExpanded;
	RequestRefresh();
}

void MainFrame::OnClearErrors(wxCommandEvent &)
{
	m_errors.clear();
	RequestRefresh();
}

void MainFrame::OnUpdatesBitmapClick(wxMouseEvent &)
{
	RunHandler([this] { m_drawer->ToggleExpanded(); });
}

void MainFrame::OnUpdateAll(wxMouseEvent &)
{
	m_buttonUpdateAll->Disable();
	RunHandler([this] { m_drawer->UpdateAll(); });
	// The next refresh sets the button again even when the drawer's idle
	// flag did not change (a start that failed at once leaves it idle).
	m_bShownUpdateAllEnabled = false;
	// The update's steps run on the busy timer from now on.
	SetTimerBusy(true);
}

void MainFrame::OnCancel(wxMouseEvent &)
{
	RunHandler([this] { m_drawer->Cancel(); });
}

void MainFrame::OnCopyLog(wxCommandEvent &)
{
	if (!wxTheClipboard->Open()) return;
	wxTheClipboard->SetData(new wxTextDataObject(ToWx(m_strLog)));
	wxTheClipboard->Close();
}

// ---- Sidebar ----

void MainFrame::DisconnectSidebar()
{
	for (wxWindow *pPanel : m_sidebarPanels)
	{
		for (wxWindow *pChild : pPanel->GetChildren())
			pChild->Disconnect(wxEVT_LEFT_DOWN, wxMouseEventHandler(MainFrame::Router::OnSidebarClick),
			                   nullptr, &m_router);
		pPanel->Disconnect(wxEVT_LEFT_DOWN, wxMouseEventHandler(MainFrame::Router::OnSidebarClick), nullptr,
		                   &m_router);
	}
	m_sidebarPanels.clear();
}

void MainFrame::RebuildSidebar()
{
	DisconnectSidebar();
	m_sizerSidebar->Clear(true);
	// The layout's placeholders went with the first rebuild.
	m_panelLogo = nullptr;
	m_bitmapLogo = nullptr;
	m_staticGames = nullptr;
	m_lineSidebar = nullptr;
	m_panelSidebarFill = nullptr;

	const std::wstring strSelectedDrive = m_manager->GetSelectedDrive();
	const std::string strSelectedBoard = m_manager->GetSelectedBoard();

	// One entry: a panel with the image and the texts, then a line.
	auto addEntry = [this](bool bSelected, const char *szPicture, const std::vector<wxString> &lstTexts,
	                       const std::wstring &strRootPath, const std::string &strBoard)
	{
		wxPanel *pPanel =
		    new wxPanel(m_scrolledSidebar, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
		if (bSelected) pPanel->SetBackgroundColour(kSelectedEntryColour);
		wxBoxSizer *pSizer = new wxBoxSizer(wxVERTICAL);
		if (wxStaticBitmap *pPicture = NewPicture(pPanel, szPicture))
			pSizer->Add(pPicture, 0, wxALL | wxALIGN_CENTER, 5);
		for (size_t i = 0; i < lstTexts.size(); ++i)
		{
			// A path or disc name wider than the sidebar is shortened with
			// an ellipsis (the tool tip has it whole) instead of being cut.
			const bool bLabel = i + 1 == lstTexts.size();
			wxStaticText *pText = new wxStaticText(
			    pPanel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
			    wxALIGN_CENTRE_HORIZONTAL | (bLabel ? wxST_ELLIPSIZE_END : wxST_ELLIPSIZE_MIDDLE));
			pText->SetLabelText(lstTexts[i]);
			pText->SetToolTip(lstTexts[i]);
			if (bLabel && bSelected) pText->SetFont(BoldFont());
			pText->SetMinSize(wxSize(kSidebarTextMinWidth, -1));
			if (bLabel)
				pSizer->Add(pText, 0, wxALL | wxEXPAND, 5);
			else
				pSizer->Add(pText, 0, wxEXPAND, 0);
		}
		pPanel->SetSizer(pSizer);
		pSizer->Fit(pPanel);
		m_sizerSidebar->Add(pPanel, 0, wxEXPAND | wxALL, 5);
		m_sizerSidebar->Add(
		    new wxStaticLine(m_scrolledSidebar, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL),
		    0, wxEXPAND | wxALL, 5);

		ConnectSidebarClick(pPanel, strRootPath, strBoard, &m_router);
		for (wxWindow *pChild : pPanel->GetChildren())
			ConnectSidebarClick(pChild, strRootPath, strBoard, &m_router);
		m_sidebarPanels.push_back(pPanel);
	};

	const std::shared_ptr<const DriveMap> pDrives = Drives();
	const DriveMap &drives = *pDrives;
	const std::set<std::wstring> setUpdating = DrivesBeingUpdated();
	for (const auto &drive : drives)
	{
		// A drive being updated stays listed and says so.
		const std::string strLabel =
		    setUpdating.count(drive.first) ? MainFrameText::kDriveUpdating : DriveLabel(drive.second);
		addEntry(drive.first == strSelectedDrive, MainFramePics::kUsb,
		         {wxString(drive.first), ToWx(strLabel)}, drive.first, std::string());
	}

	for (const auto &board : m_manager->GetBoards())
		addEntry(board.first == strSelectedBoard, MainFramePics::kKorvelPcb, {ToWx(board.first)},
		         std::wstring(), board.first);

	if (drives.empty())
	{
		wxStaticText *pNote =
		    NewText(m_scrolledSidebar, m_worker->IsReady() ? MainFrameText::kScanningForDrives
		                                                   : MainFrameText::kDownloadingData);
		pNote->Wrap(100);
		m_sizerSidebar->Add(pNote, 0, wxALL | wxALIGN_CENTER, 5);
	}
	m_scrolledSidebar->Layout();
	m_scrolledSidebar->FitInside();
}

void MainFrame::OnSidebarClick(wxMouseEvent &event)
{
	const SidebarEventData *pData = dynamic_cast<const SidebarEventData *>(event.GetEventUserData());
	if (!pData) return;
	RunHandler(
	    [this, pData]
	    {
		    if (!pData->m_strRootPath.empty())
		    {
			    m_manager->SelectDrive(pData->m_strRootPath);
			    return;
		    }
		    const std::string strCurrent = m_manager->GetSelectedBoard();
		    if (strCurrent == pData->m_strBoard) return;
		    m_manager->SelectBoard(pData->m_strBoard);
		    // Another board's log must not show under this one; coming back
		    // to the board whose log is held keeps it.
		    if (pData->m_strBoard != m_strShownBoard)
		    {
			    m_strLog.clear();
			    m_strLogCarry.clear();
			    m_textLog->Clear();
		    }
		    m_strShownBoard = pData->m_strBoard;
	    });
}

// ---- Disc list ----

void MainFrame::RebuildDiscList(bool bAdvanced)
{
	const bool bShow = !m_manager->GetSelectedDrive().empty();
	if (m_panelDiscArea->IsShown() != bShow)
	{
		m_panelDiscArea->Show(bShow);
		m_sizerRight->Layout();
	}
	if (!bShow) return;
	InitListCtrlPart2(bAdvanced);
	m_bDiscListDirty = false;
	m_bDiscStatesDirty = false;
}

void MainFrame::RefreshDiscStates()
{
	m_bDiscStatesDirty = false;
	const std::shared_ptr<const DriveMap> pDrives = Drives();
	const DriveMap &drives = *pDrives;
	const auto it = drives.find(m_manager->GetSelectedDrive());
	if (it == drives.end() || !it->second.policy) return;
	m_listDiscs->SetDefault(it->second.policy->GetDefault());
	m_buttonSave->Enable(HasUnsavedChanges(it->second));
}

void MainFrame::InitListCtrlPart2(bool bAdvanced)
{
	const std::shared_ptr<const DriveMap> pDrives = Drives();
	const DriveMap &drives = *pDrives;
	const std::wstring strSelected = m_manager->GetSelectedDrive();
	const auto it = drives.find(strSelected);
	std::vector<DiscListRow> lstRows;
	std::wstring strDefault;
	if (it != drives.end() && it->second.policy)
	{
		const DriveInfo &drive = it->second;
		strDefault = drive.policy->GetDefault();
		lstRows.reserve(drive.discList.size());
		for (const DiscInfo &disc : drive.discList)
			lstRows.push_back({disc.fileName, wxString(disc.fileName), ToWx(disc.discName)});
#if wxDEBUG_LEVEL
		if (bAdvanced)
		{
			// The disc scan gives every listed image an entry.
			const DiscPolicyMap mapDiscs = drive.policy->GetDiscs();
			for (const DiscInfo &disc : drive.discList)
				wxASSERT_MSG(mapDiscs.count(disc.fileName), "a listed disc has no entry in the policy");
		}
#endif
		m_buttonSave->Enable(HasUnsavedChanges(drive));
	}
	m_stDiscRowsMade += lstRows.size();
	m_listDiscs->SetRows(strSelected, std::move(lstRows), bAdvanced);
	m_listDiscs->SetDefault(strDefault);
}

std::shared_ptr<IPolicy> MainFrame::GetSelectedPolicy()
{
	const DriveMap drives = m_manager->GetDrives();
	const auto it = drives.find(m_manager->GetSelectedDrive());
	if (it == drives.end() || !it->second.policy) throw std::runtime_error(ManagerMessage::kNoDrive);
	return it->second.policy;
}

void MainFrame::OnDefaultDiscChanged(wxCommandEvent &event)
{
	const int iRow = event.GetInt();
	if (iRow < 0 || static_cast<size_t>(iRow) >= m_listDiscs->GetRowCount()) return;
	std::shared_ptr<IPolicy> policy;
	try
	{
		// The list may still show the drive selected before: its rows are
		// not this policy's.
		if (m_listDiscs->GetSource() != m_manager->GetSelectedDrive()) return;
		policy = GetSelectedPolicy();
	}
	catch (const std::exception &)
	{
		// The drive went away meanwhile: nothing to change.
		return;
	}
	policy->SetDefault(m_listDiscs->GetFileName(static_cast<size_t>(iRow)));
	++m_uPolicyEdits;
	m_bDiscStatesDirty = true;
	RequestRefresh();
}

void MainFrame::OnSaveChanges(wxCommandEvent &)
{
	RunHandler(
	    [this]
	    {
		    try
		    {
			    m_manager->SavePolicy();
		    }
		    catch (const std::exception &e)
		    {
			    throw std::runtime_error(NameTarget(e.what(), PathForMessage(m_manager->GetSelectedDrive())));
		    }
		    m_bDiscStatesDirty = true;
	    });
}

void MainFrame::OnOpenDiscFolder(wxCommandEvent &)
{
	RunHandler(
	    [this]
	    {
		    std::wstring strFolder = m_manager->GetSelectedDrive();
		    if (strFolder.empty()) throw std::runtime_error(ManagerMessage::kNoDrive);
		    if (strFolder.back() != L'/' && strFolder.back() != L'\\') strFolder += L'/';
		    strFolder += Utf8ToWStr(kDriveDiscFolder);
		    const std::string strFolderText = WStrToUtf8(strFolder);
		    // Watched until it ends, so that a failure is reported; not waited for.
		    std::shared_ptr<IKivProcess> opener = CreateKivProcess();
		    if (!opener ||
		        !opener->Start(std::vector<std::string>{kFolderOpener, strFolderText}, false, false, false))
			    throw std::runtime_error(NameTarget(MainFrameText::kOpenFolderFailed, strFolderText));
		    m_lstOpeners.emplace_back(opener, strFolderText);
	    });
}

void MainFrame::FollowOpeners()
{
	for (auto it = m_lstOpeners.begin(); it != m_lstOpeners.end();)
	{
		int iExitCode = 0;
		const int iResult = it->first->Wait(&iExitCode, 0);
		if (iResult == KivWaitTimedOut)
		{
			++it;
			continue;
		}
		std::string strProblem;
		if (iResult == KivWaitCannotExecute)
			strProblem = MainFrameText::kOpenerNotFound;
		else if (iResult == KivWaitExited && iExitCode != 0)
			strProblem = MainFrameText::kOpenerFailedStatus + std::to_string(iExitCode);
		if (!strProblem.empty())
			m_worker->AddError(MainFrameText::kOpenerFailedPrefix + it->second +
			                   MainFrameText::kOpenerFailedProgram + kFolderOpener + strProblem);
		it = m_lstOpeners.erase(it);
	}
}

void MainFrame::OnShowAdvanced(wxCommandEvent &event)
{
	RunHandler(
	    [this, &event]
	    {
		    m_config->SetShowAdvanced(event.IsChecked());
		    m_bDiscListDirty = true;
	    });
}
