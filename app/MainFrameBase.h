#pragma once

// Layout of the main window: the menu bar, every panel, sizer and control,
// their fixed texts, tool tips, colours and sizes, and the twelve event
// connections. It has no behaviour: each handler only skips its event.
// MainFrame derives from it, overrides the handlers and fills the window.

#include <wx/frame.h>

class DiscListView;
class wxBoxSizer;
class wxButton;
class wxCheckBox;
class wxCommandEvent;
class wxGauge;
class wxMenu;
class wxMenuBar;
class wxMouseEvent;
class wxPanel;
class wxScrolledWindow;
class wxStaticBitmap;
class wxStaticLine;
class wxStaticText;
class wxTextCtrl;

/// The main window's layout. Built on the main thread; every window it
/// creates is owned by its parent window, every sizer by its holder.
class MainFrameBase : public wxFrame
{
public:
	/// Builds the whole layout (hidden, as the toolkit creates frames) and
	/// connects the twelve handlers. The arguments go to wxFrame unchanged.
	MainFrameBase(wxWindow *parent, wxWindowID id, const wxString &title, const wxPoint &pos,
	              const wxSize &size, long style);
	/// Disconnects the twelve handlers, in the order they were connected.
	~MainFrameBase() override;

	MainFrameBase(const MainFrameBase &) = delete;
	MainFrameBase &operator=(const MainFrameBase &) = delete;

protected:
	wxMenuBar *m_menubar = nullptr;
	wxMenu *m_menuFile = nullptr;
	wxBoxSizer *m_sizerMain = nullptr;
	wxScrolledWindow *m_scrolledSidebar = nullptr;
	wxBoxSizer *m_sizerSidebar = nullptr;
	wxPanel *m_panelLogo = nullptr;
	wxStaticBitmap *m_bitmapLogo = nullptr;
	wxStaticText *m_staticGames = nullptr;
	wxStaticLine *m_lineSidebar = nullptr;
	wxPanel *m_panelSidebarFill = nullptr;
	wxBoxSizer *m_sizerRight = nullptr;
	wxPanel *m_panelErrors = nullptr;
	wxStaticBitmap *m_bitmapErrors = nullptr;
	wxStaticText *m_staticErrors = nullptr;
	wxButton *m_buttonClear = nullptr;
	wxTextCtrl *m_textErrors = nullptr;
	wxPanel *m_panelUpdates = nullptr;
	wxBoxSizer *m_sizerUpdates = nullptr;
	wxStaticBitmap *m_bitmapUpdates = nullptr;
	wxStaticText *m_staticUpdates = nullptr;
	wxButton *m_buttonUpdateAll = nullptr;
	wxPanel *m_panelInstalling = nullptr;
	wxStaticText *m_staticInstalling = nullptr;
	wxGauge *m_gaugeInstalling = nullptr;
	wxButton *m_buttonCancel = nullptr;
	/// The disc list area: the list above its buttons.
	wxPanel *m_panelDiscArea = nullptr;
	/// The disc list: one control that draws only the rows on screen.
	DiscListView *m_listDiscs = nullptr;
	wxButton *m_buttonSave = nullptr;
	wxButton *m_buttonOpenFolder = nullptr;
	wxPanel *m_panelDiscsFill = nullptr;
	wxStaticLine *m_lineDiscs = nullptr;
	wxCheckBox *m_checkAdvanced = nullptr;
	wxPanel *m_panelLog = nullptr;
	wxTextCtrl *m_textLog = nullptr;
	wxButton *m_buttonCopyLog = nullptr;
	wxStaticText *m_staticLogNote = nullptr;
	wxPanel *m_panelStatus = nullptr;
	wxStaticText *m_staticStatus = nullptr;

	/// Close request of the frame. Default: skip.
	virtual void OnClose(wxCloseEvent &event);
	/// Menu item "&About Korvel Manager" (wxID_ABOUT). Default: skip.
	virtual void OnAbout(wxCommandEvent &event);
	/// Menu item "&Open disc folder" (wxID_OPEN). Default: skip.
	virtual void OnOpenDiscFolderMenu(wxCommandEvent &event);
	/// Left mouse button down on the errors image. Default: skip.
	virtual void OnErrorsBitmapClick(wxMouseEvent &event);
	/// Click of "Clear". Default: skip.
	virtual void OnClearErrors(wxCommandEvent &event);
	/// Left mouse button down on the updates image. Default: skip.
	virtual void OnUpdatesBitmapClick(wxMouseEvent &event);
	/// Left mouse button down on "Update all" (the press, not the click). Default: skip.
	virtual void OnUpdateAll(wxMouseEvent &event);
	/// Left mouse button down on "Cancel" (the press, not the click). Default: skip.
	virtual void OnCancel(wxMouseEvent &event);
	/// Click of "Save changes". Default: skip.
	virtual void OnSaveChanges(wxCommandEvent &event);
	/// Click of "Open disc folder". Default: skip.
	virtual void OnOpenDiscFolder(wxCommandEvent &event);
	/// Click of the "Show advanced options" check box. Default: skip.
	virtual void OnShowAdvanced(wxCommandEvent &event);
	/// Click of "Copy log". Default: skip.
	virtual void OnCopyLog(wxCommandEvent &event);
	/// Menu item "&Quit" (wxID_EXIT, Ctrl-Q), connected after the twelve. Default: skip.
	virtual void OnQuit(wxCommandEvent &event);
};
