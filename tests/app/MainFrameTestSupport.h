#pragma once

// Test doubles of the components the main window talks to, a probe that
// shows the window's controls to the tests, and readers that describe what a
// person sees in the sidebar and the disc list.

#include "DiscListView.h"
#include "MainFrame.h"

#include "IConfig.h"
#include "IManager.h"
#include "IPolicy.h"
#include "IUpdateDrawer.h"
#include "IUpdater.h"
#include "IVersion.h"
#include "IWorker.h"
#include "Manager.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/checkbox.h>
#include <wx/image.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace window_test
{

/// The worker's tables, error list and board log, set by the test.
class FakeWorker : public IWorker
{
public:
	ICtrlFile *GetCtrlFile() override { return nullptr; }
	std::set<std::wstring> GetDriveRoots() override
	{
		std::set<std::wstring> setRoots;
		for (const auto &drive : m_drives)
			setRoots.insert(drive.first);
		return setRoots;
	}
	void RefreshDrive(const std::wstring &) override {}
	DriveMap GetDrives() override { return m_drives; }
	BoardMap GetBoards() override { return m_boards; }
	uint32_t GetBoardsVersion() override { return m_uBoardsVersion; }
	void SetRequestedBoard(const std::string &strIp) override { m_strRequestedBoard = strIp; }
	std::string TakeBoardLog() override
	{
		std::string strLog;
		strLog.swap(m_strBoardLog);
		return strLog;
	}
	void SavePolicy(std::shared_ptr<IPolicy>, const std::wstring &rootPath) override
	{
		auto it = m_drives.find(rootPath);
		if (it == m_drives.end()) throw std::runtime_error("SavePolicy cannot find drive root");
		if (!m_strSaveFailure.empty()) throw std::runtime_error(m_strSaveFailure);
		it->second.policyText = it->second.policy->ToJson();
		++m_iSaves;
	}
	bool IsReady() override { return m_bReady; }
	void AddError(const std::string &strMessage) override
	{
		m_lstErrors.push_back(strMessage);
		m_lstAllAdded.push_back(strMessage);
		if (m_bReportErrors) ReportChange();
	}
	std::vector<std::string> TakeErrors() override
	{
		++m_iTakeErrors;
		std::vector<std::string> lstErrors;
		lstErrors.swap(m_lstErrors);
		return lstErrors;
	}

	void SetChangeListener(std::function<void()> listener) override
	{
		std::lock_guard<std::mutex> lock(m_listenerMutex);
		m_listener.swap(listener);
	}
	/// Calls the change listener as the worker does after a change; any thread.
	void ReportChange()
	{
		std::lock_guard<std::mutex> lock(m_listenerMutex);
		if (m_listener) m_listener();
	}
	bool HasListener()
	{
		std::lock_guard<std::mutex> lock(m_listenerMutex);
		return static_cast<bool>(m_listener);
	}

	/// Adds or replaces a board and counts the change as the worker does.
	void AddBoard(const std::string &strIp)
	{
		m_boards[strIp] = 1;
		++m_uBoardsVersion;
	}
	void RemoveBoard(const std::string &strIp)
	{
		m_boards.erase(strIp);
		++m_uBoardsVersion;
	}

	DriveMap m_drives;
	BoardMap m_boards;
	uint32_t m_uBoardsVersion = 0;
	std::string m_strRequestedBoard;
	std::string m_strBoardLog;
	std::string m_strSaveFailure;
	int m_iSaves = 0;
	bool m_bReady = true;
	std::vector<std::string> m_lstErrors;
	/// Every message ever added, also those the window has taken.
	std::vector<std::string> m_lstAllAdded;
	int m_iTakeErrors = 0;
	/// Whether AddError reports the change, as the real worker does.
	bool m_bReportErrors = false;

private:
	std::mutex m_listenerMutex;
	std::function<void()> m_listener;
};

/// The manager facade over the fake worker, with the real facade's rules for
/// the selection and checksums that change with what the window shows.
class FakeManager : public IManager
{
public:
	explicit FakeManager(FakeWorker &worker) : m_worker(worker) {}

	DriveMap GetDrives() override { return m_worker.GetDrives(); }
	void SavePolicy() override
	{
		++m_iSaveCalls;
		if (m_strSelectedDrive.empty()) throw std::runtime_error(ManagerMessage::kNoDrive);
		m_worker.SavePolicy(nullptr, m_strSelectedDrive);
	}
	uint32_t GetDrivesChecksum() override
	{
		Validate();
		std::string strState = m_worker.m_bReady ? "ready|" : "busy|";
		for (const auto &drive : m_worker.m_drives)
		{
			strState += WideToUtf8(drive.first) + "|";
			for (const DiscInfo &disc : drive.second.discList)
				strState += disc.discName + "|";
		}
		strState += "sel:" + WideToUtf8(m_strSelectedDrive);
		return Hash(strState);
	}
	std::wstring GetSelectedDrive() override
	{
		Validate();
		return m_strSelectedDrive;
	}
	void SelectDrive(const std::wstring &strRootPath) override
	{
		if (!m_worker.m_drives.count(strRootPath)) throw std::runtime_error(ManagerMessage::kDriveNotFound);
		m_strSelectedDrive = strRootPath;
		m_strSelectedBoard.clear();
	}
	BoardMap GetBoards() override { return m_worker.GetBoards(); }
	std::string GetSelectedBoard() override
	{
		Validate();
		return m_strSelectedBoard;
	}
	void SelectBoard(const std::string &strIp) override
	{
		if (!m_worker.m_boards.count(strIp)) throw std::runtime_error(ManagerMessage::kBoardNotFound);
		m_strSelectedBoard = strIp;
		m_strSelectedDrive.clear();
		m_worker.SetRequestedBoard(strIp);
	}
	uint32_t GetBoardsChecksum() override
	{
		Validate();
		return Hash(std::to_string(m_worker.m_uBoardsVersion) + "|" + m_strSelectedBoard);
	}

	std::wstring m_strSelectedDrive;
	std::string m_strSelectedBoard;
	int m_iSaveCalls = 0;

private:
	static std::string WideToUtf8(const std::wstring &str) { return std::string(wxString(str).utf8_str()); }
	static uint32_t Hash(const std::string &str)
	{
		uint32_t uHash = 2166136261u;
		for (unsigned char c : str)
			uHash = (uHash ^ c) * 16777619u;
		return uHash;
	}
	void Validate()
	{
		if (!m_strSelectedDrive.empty() && !m_worker.m_drives.count(m_strSelectedDrive))
			m_strSelectedDrive.clear();
		if (!m_strSelectedBoard.empty() && !m_worker.m_boards.count(m_strSelectedBoard))
			m_strSelectedBoard.clear();
		if (!m_strSelectedDrive.empty() || !m_strSelectedBoard.empty()) return;
		if (!m_worker.m_drives.empty())
			m_strSelectedDrive = m_worker.m_drives.begin()->first;
		else if (!m_worker.m_boards.empty())
			SelectBoard(m_worker.m_boards.begin()->first);
	}

	FakeWorker &m_worker;
};

/// The updater: a status for the drive software and a count of steps.
class FakeUpdater : public IUpdater
{
public:
	void Think() override
	{
		++m_iThinks;
		if (m_onThink) m_onThink();
	}
	int GetStatus(int kind) override
	{
		if (!m_strStatusFailure.empty()) throw std::runtime_error(m_strStatusFailure);
		return kind == 1 ? m_iStatus : m_iManagerStatus;
	}
	std::vector<std::string> GetUpdateLines() override { return {}; }
	void StartUpdate() override {}
	double GetDownloadProgress() override { return 0.0; }
	bool AnyDriveNeedsUpdate() override { return false; }
	void SetRelaunchArgs(const std::vector<std::wstring> &) override {}
	void RunPendingSelfUpdate() override {}
	void CancelUpdate() override {}

	int m_iStatus = 1;
	/// Status of the manager (kind 0).
	int m_iManagerStatus = 1;
	int m_iThinks = 0;
	std::string m_strStatusFailure;
	/// Called on every step.
	std::function<void()> m_onThink;
};

/// The updates panel's flags and text, set by the test.
class FakeDrawer : public IUpdateDrawer
{
public:
	bool NeedsAttention() override { return m_bAttention; }
	std::string GetText() override
	{
		if (!m_strTextFailure.empty()) throw std::runtime_error(m_strTextFailure);
		return m_strText;
	}
	bool IsWorking() override { return m_bWorking; }
	double GetProgress() override { return m_dProgress; }
	bool IsExpanded() override { return m_bExpanded; }
	void ToggleExpanded() override { m_bExpanded = !m_bExpanded; }
	bool IsIdle() override { return m_bIdle; }
	void UpdateAll() override
	{
		++m_iUpdateAll;
		if (!m_strUpdateAllFailure.empty()) throw std::runtime_error(m_strUpdateAllFailure);
		m_bIdle = false;
	}
	void Cancel() override { ++m_iCancel; }
	bool NeedsRestart() override { return m_bRestart; }
	std::set<std::wstring> GetDrivesBeingUpdated() override { return m_setUpdating; }

	bool m_bAttention = false;
	std::string m_strText;
	std::string m_strTextFailure;
	bool m_bWorking = false;
	double m_dProgress = 0.0;
	bool m_bExpanded = false;
	bool m_bIdle = true;
	bool m_bRestart = false;
	int m_iUpdateAll = 0;
	std::string m_strUpdateAllFailure;
	int m_iCancel = 0;
	std::set<std::wstring> m_setUpdating;
};

/// Answers the close question as the test says, and records the questions.
class FakeCloseQuestion : public ICloseQuestion
{
public:
	CloseAnswer Ask(wxWindow *, const std::vector<std::string> &lstDrives, bool bCanGoBack) override
	{
		m_lstAsked.push_back(lstDrives);
		m_lstCanGoBack.push_back(bCanGoBack);
		return m_answer;
	}

	CloseAnswer m_answer = CloseAnswer::GoBack;
	/// The drives named by each question asked.
	std::vector<std::vector<std::string>> m_lstAsked;
	std::vector<bool> m_lstCanGoBack;
};

/// The window with its controls and members open to the tests.
class FrameProbe : public MainFrame
{
public:
	using MainFrame::MainFrame;
	~FrameProbe() override
	{
		if (m_pDeleted) *m_pDeleted = true;
	}

	/// Set to true when the window is deleted.
	bool *m_pDeleted = nullptr;

	using MainFrame::m_bitmapErrors;
	using MainFrame::m_bitmapUpdates;
	using MainFrame::m_buttonCancel;
	using MainFrame::m_buttonClear;
	using MainFrame::m_buttonCopyLog;
	using MainFrame::m_buttonNoticeOk;
	using MainFrame::m_buttonOpenFolder;
	using MainFrame::m_buttonSave;
	using MainFrame::m_buttonUpdateAll;
	using MainFrame::m_checkAdvanced;
	using MainFrame::m_errors;
	using MainFrame::m_gaugeInstalling;
	using MainFrame::m_listDiscs;
	using MainFrame::m_lstOpeners;
	using MainFrame::m_panelDiscArea;
	using MainFrame::m_panelErrors;
	using MainFrame::m_panelInstalling;
	using MainFrame::m_panelLog;
	using MainFrame::m_panelNotice;
	using MainFrame::m_panelUpdates;
	using MainFrame::m_scrolledSidebar;
	using MainFrame::m_sidebarPanels;
	using MainFrame::m_sizerSidebar;
	using MainFrame::m_staticErrors;
	using MainFrame::m_staticInstalling;
	using MainFrame::m_staticNotice;
	using MainFrame::m_staticStatus;
	using MainFrame::m_staticUpdates;
	using MainFrame::m_stDiscRowsMade;
	using MainFrame::m_strLog;
	using MainFrame::m_textErrors;
	using MainFrame::m_textLog;
};

/// Text of a window as a person reads it (UTF-8).
inline std::string Text(const wxWindow *pWindow)
{
	if (const wxControl *pControl = dynamic_cast<const wxControl *>(pWindow))
		return std::string(pControl->GetLabelText().utf8_str());
	return std::string(pWindow->GetLabel().utf8_str());
}

/// Whether the window was closed (its deletion is scheduled).
inline bool IsClosed(MainFrame *pFrame)
{
	return wxTheApp->IsScheduledForDestruction(static_cast<wxWindow *>(pFrame));
}

/// One entry of the sidebar as a person sees it.
struct SidebarEntry
{
	wxPanel *pPanel = nullptr;
	/// The texts top to bottom (for a drive: path, then label).
	std::vector<std::string> lstTexts;
	bool bHasPicture = false;
	bool bHighlighted = false;
	bool bBoldLabel = false;
};

/// The sidebar's entries and its loose notes (texts outside any entry).
struct Sidebar
{
	std::vector<SidebarEntry> lstEntries;
	std::vector<std::string> lstNotes;
};

inline Sidebar ReadSidebar(FrameProbe &frame)
{
	Sidebar sidebar;
	for (wxSizerItem *pItem : frame.m_sizerSidebar->GetChildren())
	{
		wxWindow *pWindow = pItem->GetWindow();
		if (!pWindow) continue;
		if (wxStaticText *pNote = dynamic_cast<wxStaticText *>(pWindow))
		{
			// The note is wrapped to the sidebar's width: read it as one line.
			std::string strNote = Text(pNote);
			for (char &c : strNote)
				if (c == '\n') c = ' ';
			sidebar.lstNotes.push_back(strNote);
			continue;
		}
		wxPanel *pPanel = dynamic_cast<wxPanel *>(pWindow);
		if (!pPanel) continue;
		SidebarEntry entry;
		entry.pPanel = pPanel;
		entry.bHighlighted = pPanel->GetBackgroundColour() == wxColour(128, 255, 255);
		for (wxWindow *pChild : pPanel->GetChildren())
		{
			if (dynamic_cast<wxStaticBitmap *>(pChild)) entry.bHasPicture = true;
			if (wxStaticText *pText = dynamic_cast<wxStaticText *>(pChild))
			{
				entry.lstTexts.push_back(Text(pText));
				entry.bBoldLabel = pText->GetFont().GetWeight() == wxFONTWEIGHT_BOLD;
			}
		}
		sidebar.lstEntries.push_back(entry);
	}
	return sidebar;
}

/// The disc list row by row as a person reads it, cells joined with " | ":
/// first the column titles in brackets, then per row the names, "(*)" /
/// "( )" for a marked / unmarked default, and in the advanced view the
/// disabled, unchecked box with its label.
inline std::vector<std::string> ReadDiscRows(const DiscListView &list)
{
	std::vector<std::string> lstRows;
	std::string strHeader;
	for (size_t uColumn = 0; uColumn < list.GetColumnCount(); ++uColumn)
		strHeader += (uColumn ? " | [" : "[") + std::string(list.GetColumnTitle(uColumn).utf8_str()) + "]";
	lstRows.push_back(strHeader);
	for (size_t uRow = 0; uRow < list.GetRowCount(); ++uRow)
	{
		std::string strRow;
		for (size_t uColumn = 0; uColumn < list.GetColumnCount(); ++uColumn)
		{
			if (uColumn) strRow += " | ";
			const std::string strText(list.GetCellText(uRow, uColumn).utf8_str());
			switch (list.GetColumnKind(uColumn))
			{
			case DiscListView::ColumnKind::Default:
				strRow += list.IsMarked(uRow) ? "(*)" : "( )";
				break;
			case DiscListView::ColumnKind::InstantSeeking:
				strRow += "[ ] " + strText + " disabled";
				break;
			default:
				strRow += strText;
			}
		}
		lstRows.push_back(strRow);
	}
	return lstRows;
}

inline std::vector<std::string> ReadDiscRows(FrameProbe &frame)
{
	return ReadDiscRows(*frame.m_listDiscs);
}

/// The column of the given kind, or the column count when there is none.
inline size_t ColumnOf(const DiscListView &list, DiscListView::ColumnKind kind)
{
	for (size_t uColumn = 0; uColumn < list.GetColumnCount(); ++uColumn)
		if (list.GetColumnKind(uColumn) == kind) return uColumn;
	return list.GetColumnCount();
}

/// Sends a mouse event to the list's rows at a point of their window.
inline void SendRowsMouse(DiscListView &list, wxEventType type, const wxPoint &point)
{
	wxWindow *pRows = list.GetRowsWindow();
	wxMouseEvent event(type);
	event.SetEventObject(pRows);
	event.SetPosition(point);
	if (type == wxEVT_LEFT_DOWN) event.SetLeftDown(true);
	pRows->GetEventHandler()->ProcessEvent(event);
	wxYield();
}

/// The tool tip the list shows with the pointer over the middle of a cell.
inline std::string ToolTipAt(DiscListView &list, size_t uRow, size_t uColumn)
{
	list.ShowRow(uRow);
	const wxRect cell = list.GetCellRect(uRow, uColumn);
	if (cell.IsEmpty()) return "(cell not on screen)";
	SendRowsMouse(list, wxEVT_MOTION, cell.GetPosition() + wxPoint(cell.width / 2, cell.height / 2));
	return std::string(list.GetRowsWindow()->GetToolTipText().utf8_str());
}

/// A left click in a cell of the list, as a person makes it: scrolled into
/// view, at the cell's middle, through the list's own mouse handling.
inline void ClickCell(DiscListView &list, size_t uRow, size_t uColumn)
{
	list.ShowRow(uRow);
	const wxRect cell = list.GetCellRect(uRow, uColumn);
	ASSERT_FALSE(cell.IsEmpty()) << "row " << uRow << " is not on screen";
	SendRowsMouse(list, wxEVT_LEFT_DOWN, cell.GetPosition() + wxPoint(cell.width / 2, cell.height / 2));
}

/// A click on the row's "Load when Korvel starts" mark.
inline void ClickMark(FrameProbe &frame, size_t uRow)
{
	ClickCell(*frame.m_listDiscs, uRow, ColumnOf(*frame.m_listDiscs, DiscListView::ColumnKind::Default));
}

/// A key pressed while the list's rows have the focus.
inline void PressKey(DiscListView &list, int iKeyCode)
{
	wxWindow *pRows = list.GetRowsWindow();
	wxKeyEvent event(wxEVT_KEY_DOWN);
	event.SetEventObject(pRows);
	event.m_keyCode = iKeyCode;
	pRows->GetEventHandler()->ProcessEvent(event);
	wxYield();
}

/// Lets the toolkit handle what is pending, including windows whose
/// deletion was scheduled.
inline void Flush()
{
	for (int i = 0; i < 3; ++i)
	{
		wxYield();
		wxTheApp->ProcessIdle();
	}
}

/// Sends a command event of the given type from the window, as a click does.
inline void SendCommand(wxWindow *pWindow, wxEventType type, int iValue = 0)
{
	wxCommandEvent event(type, pWindow->GetId());
	event.SetEventObject(pWindow);
	event.SetInt(iValue);
	pWindow->GetEventHandler()->ProcessEvent(event);
	wxYield();
}

/// Sends a left-button press to the window.
inline void SendLeftDown(wxWindow *pWindow)
{
	wxMouseEvent event(wxEVT_LEFT_DOWN);
	event.SetEventObject(pWindow);
	pWindow->GetEventHandler()->ProcessEvent(event);
	wxYield();
}

/// Makes the source folder the working folder (where manager_pics/ is) for
/// the life of the object and registers the PNG handler.
class ScopedPicsFolder
{
public:
	ScopedPicsFolder() : m_previous(wxGetCwd())
	{
		wxSetWorkingDirectory(KORVEL_SOURCE_DIR);
		if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
	}
	~ScopedPicsFolder() { wxSetWorkingDirectory(m_previous); }
	ScopedPicsFolder(const ScopedPicsFolder &) = delete;
	ScopedPicsFolder &operator=(const ScopedPicsFolder &) = delete;

private:
	wxString m_previous;
};

} // namespace window_test
