// The bare main window as a person sees it before MainFrame fills it: fixed
// texts, enabled states, the menu, the minimum size, and every event reaching
// its handler (the two mouse-down buttons by a real pointer press).

#include "MainFrameBase.h"

#include "DiscListView.h"

#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/gauge.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tooltip.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include <map>
#include <string>

namespace
{
/// The layout with every handler counting its calls.
class LayoutProbe : public MainFrameBase
{
public:
	// Starts at 1000 by 450, which is at least the 900 by 450 minimum checked in
	// CannotBeMadeSmallerThan900By450, so the frame opens at a size the layout accepts.
	LayoutProbe()
	    : MainFrameBase(nullptr, wxID_ANY, "Korvel Manager", wxDefaultPosition, wxSize(1000, 450),
	                    wxDEFAULT_FRAME_STYLE | wxTAB_TRAVERSAL)
	{
	}

	using MainFrameBase::m_bitmapErrors;
	using MainFrameBase::m_bitmapLogo;
	using MainFrameBase::m_bitmapUpdates;
	using MainFrameBase::m_buttonCancel;
	using MainFrameBase::m_buttonClear;
	using MainFrameBase::m_buttonCopyLog;
	using MainFrameBase::m_buttonOpenFolder;
	using MainFrameBase::m_buttonSave;
	using MainFrameBase::m_buttonUpdateAll;
	using MainFrameBase::m_checkAdvanced;
	using MainFrameBase::m_gaugeInstalling;
	using MainFrameBase::m_listDiscs;
	using MainFrameBase::m_menubar;
	using MainFrameBase::m_panelLogo;
	using MainFrameBase::m_panelStatus;
	using MainFrameBase::m_scrolledSidebar;
	using MainFrameBase::m_staticErrors;
	using MainFrameBase::m_staticGames;
	using MainFrameBase::m_staticInstalling;
	using MainFrameBase::m_staticLogNote;
	using MainFrameBase::m_staticStatus;
	using MainFrameBase::m_staticUpdates;
	using MainFrameBase::m_textErrors;
	using MainFrameBase::m_textLog;

	// Each handler adds to the entry under its own name, and operator[] creates a missing entry at
	// zero, so the first call leaves 1.
	std::map<std::string, int> m_mapCalls;

	// Uses find rather than operator[], so a handler that never ran reads 0 without adding an
	// entry, and the method can stay const.
	int Calls(const std::string &strHandler) const
	{
		auto it = m_mapCalls.find(strHandler);
		return it == m_mapCalls.end() ? 0 : it->second;
	}

protected:
	// The close handler vetoes, so that the fixture decides when the frame goes.
	void OnClose(wxCloseEvent &event) override
	{
		// The call is counted before the veto. The veto makes Close() return false in
		// EveryEventReachesItsHandlerOnce and keeps the frame alive until TearDown destroys it.
		++m_mapCalls["OnClose"];
		event.Veto();
	}
	// The command handlers only count and do not Skip, so the event ends at the handler.
	void OnAbout(wxCommandEvent &) override { ++m_mapCalls["OnAbout"]; }
	void OnOpenDiscFolderMenu(wxCommandEvent &) override { ++m_mapCalls["OnOpenDiscFolderMenu"]; }
	void OnErrorsBitmapClick(wxMouseEvent &event) override { Count("OnErrorsBitmapClick", event); }
	void OnClearErrors(wxCommandEvent &) override { ++m_mapCalls["OnClearErrors"]; }
	void OnUpdatesBitmapClick(wxMouseEvent &event) override { Count("OnUpdatesBitmapClick", event); }
	void OnUpdateAll(wxMouseEvent &event) override { Count("OnUpdateAll", event); }
	void OnCancel(wxMouseEvent &event) override { Count("OnCancel", event); }
	void OnSaveChanges(wxCommandEvent &) override { ++m_mapCalls["OnSaveChanges"]; }
	void OnOpenDiscFolder(wxCommandEvent &) override { ++m_mapCalls["OnOpenDiscFolder"]; }
	void OnShowAdvanced(wxCommandEvent &) override { ++m_mapCalls["OnShowAdvanced"]; }
	void OnCopyLog(wxCommandEvent &) override { ++m_mapCalls["OnCopyLog"]; }
	void OnQuit(wxCommandEvent &) override { ++m_mapCalls["OnQuit"]; }

private:
	// Shared by the four mouse-down handlers.
	void Count(const std::string &strHandler, wxMouseEvent &event)
	{
		++m_mapCalls[strHandler];
		// Let the button see the press too, as the default handler does.
		event.Skip();
	}
};

// Each test gets a new, shown frame, so every call count starts empty.
class MainFrameBaseTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		m_pFrame = new LayoutProbe();
		m_pFrame->Show();
		// Lets the pending show and layout events run before a test reads sizes, colours or screen
		// positions.
		wxYield();
	}

	void TearDown() override
	{
		// Destroy skips the close event, which OnClose would veto. The yield gives the toolkit a
		// chance to act on the deletion before the next test makes its frame.
		m_pFrame->Destroy();
		wxYield();
	}

	/// Sends a command event of the given type from the window to its handlers.
	static void SendCommand(wxWindow *pWindow, wxEventType type)
	{
		// The control's id and event object make the event look as if the control sent it. Command
		// events travel up to the parent windows, so the frame's handler can receive it.
		wxCommandEvent event(type, pWindow->GetId());
		event.SetEventObject(pWindow);
		pWindow->GetEventHandler()->ProcessEvent(event);
		wxYield();
	}

	/// Sends a left-button press to the window.
	static void SendLeftDown(wxWindow *pWindow)
	{
		// Mouse events do not travel up to parent windows, so the press goes to the control's own
		// handler, where the base class catches it.
		wxMouseEvent event(wxEVT_LEFT_DOWN);
		event.SetEventObject(pWindow);
		pWindow->GetEventHandler()->ProcessEvent(event);
		wxYield();
	}

	LayoutProbe *m_pFrame = nullptr;
};

TEST_F(MainFrameBaseTest, ShowsTheFixedTexts)
{
	// Pairs each control with its expected label. Comparing UTF-8 std::strings makes a mismatch
	// print readable text.
	const struct
	{
		wxWindow *pWindow;
		const char *szText;
	} cases[] = {
	    {m_pFrame->m_staticGames, "Dragon's Lair, Space Ace"},
	    {m_pFrame->m_staticErrors, "Errors"},
	    {m_pFrame->m_buttonClear, "Clear"},
	    {m_pFrame->m_staticUpdates, "2 update(s) are available"},
	    {m_pFrame->m_buttonUpdateAll, "Update all"},
	    {m_pFrame->m_staticInstalling, "Installing"},
	    {m_pFrame->m_buttonCancel, "Cancel"},
	    {m_pFrame->m_buttonSave, "Save changes"},
	    {m_pFrame->m_buttonOpenFolder, "Open disc folder"},
	    {m_pFrame->m_checkAdvanced, "Show advanced options"},
	    {m_pFrame->m_buttonCopyLog, "Copy log"},
	    {m_pFrame->m_staticLogNote, "NOTE: Viewing this log may affect Korvel's performance."},
	    {m_pFrame->m_staticStatus, "Put some schlop here"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(std::string(c.pWindow->GetLabel().utf8_str()), c.szText);

	// The errors box starts with a placeholder text and the log starts empty. Both are multi-line
	// and read-only.
	EXPECT_EQ(m_pFrame->m_textErrors->GetValue(), "errors");
	EXPECT_TRUE(m_pFrame->m_textErrors->IsMultiLine());
	EXPECT_FALSE(m_pFrame->m_textErrors->IsEditable());
	EXPECT_TRUE(m_pFrame->m_textLog->IsEmpty());
	EXPECT_TRUE(m_pFrame->m_textLog->IsMultiLine());
	EXPECT_FALSE(m_pFrame->m_textLog->IsEditable());

	// ASSERT_NE separates "no tool tip at all" from "a tool tip with other text", since the text
	// read below would be empty in the first case.
	ASSERT_NE(m_pFrame->m_buttonSave->GetToolTip(), nullptr);
	EXPECT_EQ(m_pFrame->m_buttonSave->GetToolTipText(), "This will save any changes that you've made.");
	ASSERT_NE(m_pFrame->m_buttonOpenFolder->GetToolTip(), nullptr);
	EXPECT_EQ(m_pFrame->m_buttonOpenFolder->GetToolTipText(),
	          "This will open the folder where the disc image files are stored.");
}

TEST_F(MainFrameBaseTest, StartsWithSaveDisabledAndAdvancedUnchecked)
{
	EXPECT_FALSE(m_pFrame->m_buttonSave->IsEnabled());
	EXPECT_TRUE(m_pFrame->m_buttonOpenFolder->IsEnabled());
	EXPECT_TRUE(m_pFrame->m_buttonUpdateAll->IsEnabled());
	EXPECT_FALSE(m_pFrame->m_checkAdvanced->GetValue());
	// A range of 100 with value 0 means the gauge starts empty.
	EXPECT_EQ(m_pFrame->m_gaugeInstalling->GetRange(), 100);
	EXPECT_EQ(m_pFrame->m_gaugeInstalling->GetValue(), 0);
	EXPECT_EQ(m_pFrame->m_listDiscs->GetRowCount(), 0u);
	// IsOk is false for all three, so the base class loads no picture into them.
	EXPECT_FALSE(m_pFrame->m_bitmapErrors->GetBitmap().IsOk());
	EXPECT_FALSE(m_pFrame->m_bitmapUpdates->GetBitmap().IsOk());
	EXPECT_FALSE(m_pFrame->m_bitmapLogo->GetBitmap().IsOk());
}

TEST_F(MainFrameBaseTest, FileMenuHoldsItsItemsWithTheirAccelerators)
{
	wxMenuBar *pMenuBar = m_pFrame->GetMenuBar();
	// The member and the bar installed on the frame are the same object.
	ASSERT_EQ(pMenuBar, m_pFrame->m_menubar);
	ASSERT_EQ(pMenuBar->GetMenuCount(), 1u);
	EXPECT_EQ(pMenuBar->GetMenuLabelText(0), "File");
	wxMenu *pMenu = pMenuBar->GetMenu(0);
	// About, Open disc folder, a separator, Quit.
	ASSERT_EQ(pMenu->GetMenuItemCount(), 4u);
	// Index 2 is the separator, which is why the cases below skip it.
	EXPECT_TRUE(pMenu->FindItemByPosition(2)->IsSeparator());

	const struct
	{
		size_t index;
		int id;
		const char *szLabel;
		const char *szText;
		int keyCode;
	} cases[] = {
	    {0, wxID_ABOUT, "&About Korvel Manager", "About Korvel Manager", 'A'},
	    {1, wxID_OPEN, "&Open disc folder", "Open disc folder", 'O'},
	    {3, wxID_EXIT, "&Quit", "Quit", 'Q'},
	};
	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.szText);
		wxMenuItem *pItem = pMenu->FindItemByPosition(c.index);
		EXPECT_EQ(pItem->GetId(), c.id);
		// GetItemLabel keeps the '&' mnemonic and any accelerator text after a tab.
		// BeforeFirst('\t') drops the accelerator text, so only, for example, "&Quit" is compared.
		EXPECT_EQ(pItem->GetItemLabel().BeforeFirst('\t'), c.szLabel);
		// GetItemLabelText strips both the mnemonic and the accelerator.
		EXPECT_EQ(pItem->GetItemLabelText(), c.szText);
		EXPECT_EQ(pItem->GetKind(), wxITEM_NORMAL);
		EXPECT_TRUE(pItem->IsEnabled());
		wxAcceleratorEntry *pAccel = pItem->GetAccel();
		ASSERT_NE(pAccel, nullptr);
		EXPECT_EQ(pAccel->GetFlags(), wxACCEL_CTRL);
		EXPECT_EQ(pAccel->GetKeyCode(), c.keyCode);
		delete pAccel; // GetAccel hands over a new entry
	}
}

TEST_F(MainFrameBaseTest, CannotBeMadeSmallerThan900By450)
{
	EXPECT_EQ(m_pFrame->GetMinSize(), wxSize(900, 450));
	EXPECT_EQ(m_pFrame->GetMaxSize(), wxDefaultSize);
	// Asks for less than the minimum. After the yield, the frame must still be at least 900 by
	// 450.
	m_pFrame->SetSize(wxSize(300, 200));
	wxYield();
	EXPECT_GE(m_pFrame->GetSize().GetWidth(), 900);
	EXPECT_GE(m_pFrame->GetSize().GetHeight(), 450);
	EXPECT_GE(m_pFrame->m_scrolledSidebar->GetMinSize().GetWidth(), 200);
}

TEST_F(MainFrameBaseTest, PaintsTheFixedColours)
{
	EXPECT_EQ(m_pFrame->m_panelLogo->GetBackgroundColour(), wxColour(41, 184, 214));
	EXPECT_EQ(m_pFrame->m_panelStatus->GetBackgroundColour(), wxColour(200, 200, 200));
	// The background is read from the rows window, which is where the rows are drawn.
	EXPECT_EQ(m_pFrame->m_listDiscs->GetRowsWindow()->GetBackgroundColour(), wxColour(255, 255, 255));
}

TEST_F(MainFrameBaseTest, EveryEventReachesItsHandlerOnce)
{
	// Save starts disabled, so it is enabled first to match a state in which a person could press
	// it.
	m_pFrame->m_buttonSave->Enable();
	SendCommand(m_pFrame->m_buttonClear, wxEVT_BUTTON);
	SendCommand(m_pFrame->m_buttonSave, wxEVT_BUTTON);
	SendCommand(m_pFrame->m_buttonOpenFolder, wxEVT_BUTTON);
	SendCommand(m_pFrame->m_buttonCopyLog, wxEVT_BUTTON);
	SendCommand(m_pFrame->m_checkAdvanced, wxEVT_CHECKBOX);
	SendLeftDown(m_pFrame->m_bitmapErrors);
	SendLeftDown(m_pFrame->m_bitmapUpdates);
	SendLeftDown(m_pFrame->m_buttonUpdateAll);
	SendLeftDown(m_pFrame->m_buttonCancel);
	// ProcessCommand dispatches the id as a menu choice does, and returns true when a handler took
	// it.
	EXPECT_TRUE(m_pFrame->ProcessCommand(wxID_ABOUT));
	EXPECT_TRUE(m_pFrame->ProcessCommand(wxID_OPEN));
	EXPECT_TRUE(m_pFrame->ProcessCommand(wxID_EXIT));
	EXPECT_FALSE(m_pFrame->Close());
	wxYield();

	// These thirteen names are all the overridden handlers. A count of exactly 1 shows that each
	// event reached its own handler and none was called twice.
	for (const char *szHandler :
	     {"OnClose", "OnAbout", "OnOpenDiscFolderMenu", "OnErrorsBitmapClick", "OnClearErrors",
	      "OnUpdatesBitmapClick", "OnUpdateAll", "OnCancel", "OnSaveChanges", "OnOpenDiscFolder",
	      "OnShowAdvanced", "OnCopyLog", "OnQuit"})
		EXPECT_EQ(m_pFrame->Calls(szHandler), 1) << szHandler;
}

TEST_F(MainFrameBaseTest, ClickEventsOfUpdateAllAndCancelReachNoHandler)
{
	// These two act on the press of the button, not on its click.
	SendCommand(m_pFrame->m_buttonUpdateAll, wxEVT_BUTTON);
	SendCommand(m_pFrame->m_buttonCancel, wxEVT_BUTTON);
	// These two handlers are bound to the left-button press, so a plain button event leaves them
	// at 0.
	EXPECT_EQ(m_pFrame->Calls("OnUpdateAll"), 0);
	EXPECT_EQ(m_pFrame->Calls("OnCancel"), 0);
}

TEST_F(MainFrameBaseTest, UpdateAllAndCancelActWhenThePointerButtonGoesDown)
{
	// Puts the frame on top, so that the simulated pointer lands on its button rather than on
	// another window.
	m_pFrame->Raise();
	wxYield();
	for (wxButton *pButton : {m_pFrame->m_buttonUpdateAll, m_pFrame->m_buttonCancel})
	{
		const std::string strHandler = pButton == m_pFrame->m_buttonUpdateAll ? "OnUpdateAll" : "OnCancel";
		SCOPED_TRACE(strHandler);
		// Without this check, a pointer press at a hidden button's rectangle would go to whatever
		// lies there.
		ASSERT_TRUE(pButton->IsShownOnScreen());

		// Unlike SendLeftDown, the simulator produces real pointer input, which reaches the button
		// the way a person's press does.
		wxUIActionSimulator sim;
		const wxRect rect = pButton->GetScreenRect();
		// Aims at the middle of the button in screen coordinates. For example, a rectangle at
		// (100, 200) of size 80 by 30 gives the point (140, 215).
		sim.MouseMove(rect.GetLeft() + rect.GetWidth() / 2, rect.GetTop() + rect.GetHeight() / 2);
		wxYield();
		sim.MouseDown();
		// Pointer events travel through the X server: give them time to arrive.
		for (int i = 0; i < 50 && m_pFrame->Calls(strHandler) == 0; ++i)
		{
			// Waits at most 50 × 10 ms, about half a second, and stops as soon as the handler has
			// run.
			wxMilliSleep(10);
			wxYield();
		}
		EXPECT_EQ(m_pFrame->Calls(strHandler), 1) << "the handler runs while the button is still held";
		sim.MouseUp();
		// A fixed wait of about 100 ms, since no expected event would end it sooner.
		for (int i = 0; i < 10; ++i)
		{
			wxMilliSleep(10);
			wxYield();
		}
		EXPECT_EQ(m_pFrame->Calls(strHandler), 1) << "releasing the button calls nothing more";
	}
}
} // namespace
