/*
 * Builds the main window's fixed layout: a File menu, a scrolled sidebar on the left, a right
 * column stacking the errors, updates, install-progress, disc-list and log panels, and a status
 * strip along the bottom. Each area starts with placeholder text, empty bitmaps and default
 * states; the derived MainFrame fills them and rebuilds the sidebar. The constructor wires menu
 * items, clicks and buttons to virtual handlers, and the destructor removes exactly those
 * connections. Each base handler only skips its event, so the toolkit's default processing
 * continues unless a derived class overrides it.
 */
#include "MainFrameBase.h"

#include "DiscListView.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/gauge.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace
{
/// Background of every grey area of the window.
wxColour LightBackground()
{
	// Follows the system theme rather than a fixed colour, so the grey areas match the platform;
	// the logo panel and the status strip use fixed colours instead.
	return wxSystemSettings::GetColour(wxSYS_COLOUR_3DLIGHT);
}

/// A static text with no wrapping width.
wxStaticText *NewStaticText(wxWindow *parent, const wxString &label)
{
	wxStaticText *text = new wxStaticText(parent, wxID_ANY, label, wxDefaultPosition, wxDefaultSize, 0);
	// A wrap width of -1 turns wrapping off, so the label stays on one line and its best size is
	// its full width.
	text->Wrap(-1);
	return text;
}

/// A panel with the tab-traversal style.
wxPanel *NewPanel(wxWindow *parent)
{
	// The tab-traversal style lets keyboard focus move between the controls placed on the panel.
	return new wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
}

/// Gives a window its sizer, lays it out and fits it to the sizer.
void AttachSizer(wxWindow *window, wxSizer *sizer)
{
	// SetSizer gives the sizer to the window, which deletes it along with itself. Fit then sizes
	// the window to the sizer's minimum, so the parent's sizer sees a correct best size when the
	// panel is added to it.
	window->SetSizer(sizer);
	window->Layout();
	sizer->Fit(window);
}
} // namespace

// Each area is built the same way: create the panel with its parent, add its children to a sizer,
// attach that sizer, then add the panel to the column's sizer. Only after everything exists does
// the frame take the main sizer and lay itself out, so the first layout already knows every
// minimum size.
MainFrameBase::MainFrameBase(wxWindow *parent, wxWindowID id, const wxString &title, const wxPoint &pos,
                             const wxSize &size, long style)
    : wxFrame(parent, id, title, pos, size, style)
{
	// 1. Minimum size, no maximum.
	SetSizeHints(wxSize(900, 450), wxDefaultSize);

	// 2. Menu bar with the "File" menu.
	m_menubar = new wxMenuBar(0);
	// The items use the stock ids wxID_ABOUT, wxID_OPEN and wxID_EXIT, which the frame-level
	// connections below match. The text after the tab is the keyboard accelerator.
	m_menuFile = new wxMenu();
	m_menuFile->Append(new wxMenuItem(m_menuFile, wxID_ABOUT,
	                                  wxString(wxT("&About Korvel Manager")) + wxT('\t') + wxT("Ctrl-A"),
	                                  wxEmptyString, wxITEM_NORMAL));
	m_menuFile->Append(new wxMenuItem(m_menuFile, wxID_OPEN,
	                                  wxString(wxT("&Open disc folder")) + wxT('\t') + wxT("Ctrl-O"),
	                                  wxEmptyString, wxITEM_NORMAL));
	m_menuFile->AppendSeparator();
	m_menuFile->Append(new wxMenuItem(m_menuFile, wxID_EXIT,
	                                  wxString(wxT("&Quit")) + wxT('\t') + wxT("Ctrl-Q"), wxEmptyString,
	                                  wxITEM_NORMAL));
	m_menubar->Append(m_menuFile, wxT("File"));
	// The frame takes ownership of the menu bar and its menu.
	SetMenuBar(m_menubar);

	// 3. Main sizer and the split into sidebar and right column.
	m_sizerMain = new wxBoxSizer(wxVERTICAL);
	wxBoxSizer *sizerColumns = new wxBoxSizer(wxHORIZONTAL);

	// 4. Sidebar with its placeholders (MainFrame rebuilds it at once).
	m_scrolledSidebar = new wxScrolledWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL);
	m_scrolledSidebar->SetScrollRate(5, 5);
	m_scrolledSidebar->SetBackgroundColour(LightBackground());
	// Both the window and its sizer get a 200-pixel minimum width, so the sidebar keeps its width
	// when the frame shrinks to its 900-pixel minimum.
	m_scrolledSidebar->SetMinSize(wxSize(200, -1));

	m_sizerSidebar = new wxBoxSizer(wxVERTICAL);
	m_sizerSidebar->SetMinSize(wxSize(200, -1));

	m_panelLogo = NewPanel(m_scrolledSidebar);
	m_panelLogo->SetBackgroundColour(wxColour(41, 184, 214));
	wxBoxSizer *sizerLogo = new wxBoxSizer(wxVERTICAL);
	m_bitmapLogo =
	    new wxStaticBitmap(m_panelLogo, wxID_ANY, wxNullBitmap, wxDefaultPosition, wxDefaultSize, 0);
	sizerLogo->Add(m_bitmapLogo, 0, wxALL | wxALIGN_CENTER, 5);
	// Placeholder game names; the bitmap above starts empty.
	m_staticGames = NewStaticText(m_panelLogo, wxT("Dragon's Lair, Space Ace"));
	sizerLogo->Add(m_staticGames, 0, wxALL | wxALIGN_CENTER, 5);
	AttachSizer(m_panelLogo, sizerLogo);
	m_sizerSidebar->Add(m_panelLogo, 0, wxEXPAND | wxALL, 5);

	m_lineSidebar =
	    new wxStaticLine(m_scrolledSidebar, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL);
	m_sizerSidebar->Add(m_lineSidebar, 0, wxEXPAND | wxALL, 5);

	m_panelSidebarFill = NewPanel(m_scrolledSidebar);
	// The fill panel has proportion 1, so it takes all spare height and keeps the logo and the
	// line pinned to the top.
	m_sizerSidebar->Add(m_panelSidebarFill, 1, wxEXPAND | wxALL, 5);

	AttachSizer(m_scrolledSidebar, m_sizerSidebar);
	// Proportion 0 in the horizontal sizer keeps the sidebar at its own width; the right column,
	// added with proportion 1, takes the remaining width.
	sizerColumns->Add(m_scrolledSidebar, 0, wxEXPAND | wxALL, 1);

	// 5. Right column.
	m_sizerRight = new wxBoxSizer(wxVERTICAL);

	// 5.1 Errors area.
	m_panelErrors = NewPanel(this);
	m_panelErrors->SetBackgroundColour(LightBackground());
	wxBoxSizer *sizerErrors = new wxBoxSizer(wxVERTICAL);
	wxBoxSizer *sizerErrorsRow = new wxBoxSizer(wxHORIZONTAL);
	m_bitmapErrors =
	    new wxStaticBitmap(m_panelErrors, wxID_ANY, wxNullBitmap, wxDefaultPosition, wxDefaultSize, 0);
	sizerErrorsRow->Add(m_bitmapErrors, 0, wxALL, 5);
	m_staticErrors = NewStaticText(m_panelErrors, wxT("Errors"));
	sizerErrorsRow->Add(m_staticErrors, 1, wxEXPAND | wxALL, 5);
	m_buttonClear = new wxButton(m_panelErrors, wxID_ANY, wxT("Clear"), wxDefaultPosition, wxDefaultSize, 0);
	sizerErrorsRow->Add(m_buttonClear, 0, wxALL, 5);
	sizerErrors->Add(sizerErrorsRow, 0, wxEXPAND, 5);
	// The initial text "errors" is a placeholder; the control is read-only, multi-line and wraps
	// at word boundaries.
	m_textErrors = new wxTextCtrl(m_panelErrors, wxID_ANY, wxT("errors"), wxDefaultPosition, wxDefaultSize,
	                              wxTE_MULTILINE | wxTE_READONLY | wxTE_WORDWRAP);
	// Proportion 0 means the errors text never takes spare height from the column by itself; the
	// derived frame sizes it.
	sizerErrors->Add(m_textErrors, 0, wxEXPAND | wxALL, 5);
	AttachSizer(m_panelErrors, sizerErrors);
	// The stacked panels get only top, left and right borders, so neighbouring panels are
	// separated by one 5-pixel gap instead of two.
	m_sizerRight->Add(m_panelErrors, 0, wxEXPAND | wxTOP | wxLEFT | wxRIGHT, 5);

	// 5.2 Updates area.
	m_panelUpdates = NewPanel(this);
	m_panelUpdates->SetBackgroundColour(LightBackground());
	m_sizerUpdates = new wxBoxSizer(wxHORIZONTAL);
	m_bitmapUpdates =
	    new wxStaticBitmap(m_panelUpdates, wxID_ANY, wxNullBitmap, wxDefaultPosition, wxDefaultSize, 0);
	m_sizerUpdates->Add(m_bitmapUpdates, 0, wxALL, 5);
	// Placeholder count; the derived frame writes the real text.
	m_staticUpdates = NewStaticText(m_panelUpdates, wxT("2 update(s) are available"));
	m_sizerUpdates->Add(m_staticUpdates, 1, wxEXPAND | wxALL, 5);
	m_buttonUpdateAll =
	    new wxButton(m_panelUpdates, wxID_ANY, wxT("Update all"), wxDefaultPosition, wxDefaultSize, 0);
	m_sizerUpdates->Add(m_buttonUpdateAll, 0, wxALL, 5);
	AttachSizer(m_panelUpdates, m_sizerUpdates);
	m_sizerRight->Add(m_panelUpdates, 0, wxEXPAND | wxTOP | wxLEFT | wxRIGHT, 5);

	// 5.3 Installation progress.
	m_panelInstalling = NewPanel(this);
	m_panelInstalling->SetBackgroundColour(LightBackground());
	wxBoxSizer *sizerInstalling = new wxBoxSizer(wxHORIZONTAL);
	m_staticInstalling = NewStaticText(m_panelInstalling, wxT("Installing"));
	// An explicit normal-weight font at the default point size keeps the label plain regardless of
	// the panel's inherited font.
	m_staticInstalling->SetFont(wxFont(wxNORMAL_FONT->GetPointSize(), wxFONTFAMILY_DEFAULT,
	                                   wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false, wxEmptyString));
	sizerInstalling->Add(m_staticInstalling, 0, wxALL, 5);
	m_gaugeInstalling =
	    new wxGauge(m_panelInstalling, wxID_ANY, 100, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL);
	// The gauge's range is 0 to 100 and it starts empty.
	m_gaugeInstalling->SetValue(0);
	sizerInstalling->Add(m_gaugeInstalling, 1, wxALL | wxALIGN_CENTER, 0);
	m_buttonCancel =
	    new wxButton(m_panelInstalling, wxID_ANY, wxT("Cancel"), wxDefaultPosition, wxDefaultSize, 0);
	sizerInstalling->Add(m_buttonCancel, 0, wxALL, 5);
	AttachSizer(m_panelInstalling, sizerInstalling);
	m_sizerRight->Add(m_panelInstalling, 0, wxEXPAND | wxTOP | wxLEFT | wxRIGHT, 5);

	// 5.4 Disc list with its buttons.
	m_panelDiscArea = NewPanel(this);
	m_panelDiscArea->SetBackgroundColour(LightBackground());
	wxBoxSizer *sizerDiscsArea = new wxBoxSizer(wxVERTICAL);

	m_listDiscs = new DiscListView(m_panelDiscArea);
	// Proportion 1 gives the list all of the disc area's spare height above the button row.
	sizerDiscsArea->Add(m_listDiscs, 1, wxEXPAND, 0);

	wxBoxSizer *sizerDiscButtons = new wxBoxSizer(wxHORIZONTAL);
	m_buttonSave =
	    new wxButton(m_panelDiscArea, wxID_ANY, wxT("Save changes"), wxDefaultPosition, wxDefaultSize, 0);
	// Starts disabled; nothing can be saved before the derived frame has loaded a drive's discs.
	m_buttonSave->Enable(false);
	m_buttonSave->SetToolTip(wxT("This will save any changes that you've made."));
	sizerDiscButtons->Add(m_buttonSave, 0, wxALL, 5);
	m_buttonOpenFolder =
	    new wxButton(m_panelDiscArea, wxID_ANY, wxT("Open disc folder"), wxDefaultPosition, wxDefaultSize, 0);
	m_buttonOpenFolder->SetToolTip(wxT("This will open the folder where the disc image files are stored."));
	sizerDiscButtons->Add(m_buttonOpenFolder, 0, wxALL, 5);
	// This stretching panel pushes the vertical line and the checkbox to the right end of the
	// button row.
	m_panelDiscsFill = NewPanel(m_panelDiscArea);
	sizerDiscButtons->Add(m_panelDiscsFill, 1, wxEXPAND | wxALL, 5);
	m_lineDiscs =
	    new wxStaticLine(m_panelDiscArea, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_VERTICAL);
	sizerDiscButtons->Add(m_lineDiscs, 0, wxEXPAND | wxALL, 5);
	m_checkAdvanced = new wxCheckBox(m_panelDiscArea, wxID_ANY, wxT("Show advanced options"),
	                                 wxDefaultPosition, wxDefaultSize, 0);
	sizerDiscButtons->Add(m_checkAdvanced, 0, wxEXPAND | wxALL, 5);
	sizerDiscsArea->Add(sizerDiscButtons, 0, wxEXPAND, 5);

	AttachSizer(m_panelDiscArea, sizerDiscsArea);
	// The disc area and the log area, added below, both have proportion 1, so they split the
	// column's spare height equally.
	m_sizerRight->Add(m_panelDiscArea, 1, wxEXPAND | wxALL, 5);

	// 5.5 Log area.
	m_panelLog = NewPanel(this);
	m_panelLog->SetBackgroundColour(LightBackground());
	wxBoxSizer *sizerLog = new wxBoxSizer(wxVERTICAL);
	m_textLog = new wxTextCtrl(m_panelLog, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
	                           wxTE_MULTILINE | wxTE_READONLY);
	sizerLog->Add(m_textLog, 1, wxEXPAND | wxALL, 5);
	wxBoxSizer *sizerLogRow = new wxBoxSizer(wxHORIZONTAL);
	m_buttonCopyLog =
	    new wxButton(m_panelLog, wxID_ANY, wxT("Copy log"), wxDefaultPosition, wxDefaultSize, 0);
	sizerLogRow->Add(m_buttonCopyLog, 0, wxALL, 5);
	// The note sits beside the copy button at its natural width.
	m_staticLogNote =
	    NewStaticText(m_panelLog, wxT("NOTE: Viewing this log may affect Korvel's performance."));
	sizerLogRow->Add(m_staticLogNote, 0, wxALL, 5);
	sizerLog->Add(sizerLogRow, 0, wxEXPAND, 5);
	AttachSizer(m_panelLog, sizerLog);
	m_sizerRight->Add(m_panelLog, 1, wxEXPAND | wxALL, 5);

	sizerColumns->Add(m_sizerRight, 1, wxEXPAND, 5);
	m_sizerMain->Add(sizerColumns, 1, wxEXPAND, 5);

	// 6. Status strip.
	m_panelStatus = NewPanel(this);
	// A fixed grey, slightly darker than the themed areas, marks the status strip.
	m_panelStatus->SetBackgroundColour(wxColour(200, 200, 200));
	wxBoxSizer *sizerStatus = new wxBoxSizer(wxHORIZONTAL);
	// Placeholder; the derived frame replaces it with the status text.
	m_staticStatus = NewStaticText(m_panelStatus, wxT("Put some schlop here"));
	sizerStatus->Add(m_staticStatus, 0, wxALL, 5);
	AttachSizer(m_panelStatus, sizerStatus);
	m_sizerMain->Add(m_panelStatus, 0, wxEXPAND | wxALL, 0);

	// 7. The frame takes the main sizer.
	SetSizer(m_sizerMain);
	Layout();
	Centre(wxBOTH);

	// 8. The twelve connections; the destructor removes them in the same order.
	Connect(wxEVT_CLOSE_WINDOW, wxCloseEventHandler(MainFrameBase::OnClose));
	// Menu commands are connected on the frame by id. The child controls are connected with the
	// frame as the event sink, so their handlers run as the frame's members.
	Connect(wxID_ABOUT, wxEVT_COMMAND_MENU_SELECTED, wxCommandEventHandler(MainFrameBase::OnAbout));
	Connect(wxID_OPEN, wxEVT_COMMAND_MENU_SELECTED,
	        wxCommandEventHandler(MainFrameBase::OnOpenDiscFolderMenu));
	m_bitmapErrors->Connect(wxEVT_LEFT_DOWN, wxMouseEventHandler(MainFrameBase::OnErrorsBitmapClick), nullptr,
	                        this);
	m_buttonClear->Connect(wxEVT_COMMAND_BUTTON_CLICKED, wxCommandEventHandler(MainFrameBase::OnClearErrors),
	                       nullptr, this);
	m_bitmapUpdates->Connect(wxEVT_LEFT_DOWN, wxMouseEventHandler(MainFrameBase::OnUpdatesBitmapClick),
	                         nullptr, this);
	// Update all and Cancel react to the mouse press on the button rather than to the button's
	// click event.
	m_buttonUpdateAll->Connect(wxEVT_LEFT_DOWN, wxMouseEventHandler(MainFrameBase::OnUpdateAll), nullptr,
	                           this);
	m_buttonCancel->Connect(wxEVT_LEFT_DOWN, wxMouseEventHandler(MainFrameBase::OnCancel), nullptr, this);
	m_buttonSave->Connect(wxEVT_COMMAND_BUTTON_CLICKED, wxCommandEventHandler(MainFrameBase::OnSaveChanges),
	                      nullptr, this);
	m_buttonOpenFolder->Connect(wxEVT_COMMAND_BUTTON_CLICKED,
	                            wxCommandEventHandler(MainFrameBase::OnOpenDiscFolder), nullptr, this);
	m_checkAdvanced->Connect(wxEVT_COMMAND_CHECKBOX_CLICKED,
	                         wxCommandEventHandler(MainFrameBase::OnShowAdvanced), nullptr, this);
	m_buttonCopyLog->Connect(wxEVT_COMMAND_BUTTON_CLICKED, wxCommandEventHandler(MainFrameBase::OnCopyLog),
	                         nullptr, this);
	Connect(wxID_EXIT, wxEVT_COMMAND_MENU_SELECTED, wxCommandEventHandler(MainFrameBase::OnQuit));
}

// Disconnect finds a handler only when the event type, the function, the user data and the sink
// match the Connect call exactly. Each call here therefore repeats its constructor counterpart
// argument for argument, in the same order.
MainFrameBase::~MainFrameBase()
{
	Disconnect(wxEVT_CLOSE_WINDOW, wxCloseEventHandler(MainFrameBase::OnClose));
	Disconnect(wxID_ABOUT, wxEVT_COMMAND_MENU_SELECTED, wxCommandEventHandler(MainFrameBase::OnAbout));
	Disconnect(wxID_OPEN, wxEVT_COMMAND_MENU_SELECTED,
	           wxCommandEventHandler(MainFrameBase::OnOpenDiscFolderMenu));
	m_bitmapErrors->Disconnect(wxEVT_LEFT_DOWN, wxMouseEventHandler(MainFrameBase::OnErrorsBitmapClick),
	                           nullptr, this);
	m_buttonClear->Disconnect(wxEVT_COMMAND_BUTTON_CLICKED,
	                          wxCommandEventHandler(MainFrameBase::OnClearErrors), nullptr, this);
	m_bitmapUpdates->Disconnect(wxEVT_LEFT_DOWN, wxMouseEventHandler(MainFrameBase::OnUpdatesBitmapClick),
	                            nullptr, this);
	m_buttonUpdateAll->Disconnect(wxEVT_LEFT_DOWN, wxMouseEventHandler(MainFrameBase::OnUpdateAll), nullptr,
	                              this);
	m_buttonCancel->Disconnect(wxEVT_LEFT_DOWN, wxMouseEventHandler(MainFrameBase::OnCancel), nullptr, this);
	m_buttonSave->Disconnect(wxEVT_COMMAND_BUTTON_CLICKED,
	                         wxCommandEventHandler(MainFrameBase::OnSaveChanges), nullptr, this);
	m_buttonOpenFolder->Disconnect(wxEVT_COMMAND_BUTTON_CLICKED,
	                               wxCommandEventHandler(MainFrameBase::OnOpenDiscFolder), nullptr, this);
	m_checkAdvanced->Disconnect(wxEVT_COMMAND_CHECKBOX_CLICKED,
	                            wxCommandEventHandler(MainFrameBase::OnShowAdvanced), nullptr, this);
	m_buttonCopyLog->Disconnect(wxEVT_COMMAND_BUTTON_CLICKED, wxCommandEventHandler(MainFrameBase::OnCopyLog),
	                            nullptr, this);
	Disconnect(wxID_EXIT, wxEVT_COMMAND_MENU_SELECTED, wxCommandEventHandler(MainFrameBase::OnQuit));
}

// Skipping lets the close go on to the toolkit's default handling, which destroys the frame;
// MainFrame overrides this to handle the close itself.
void MainFrameBase::OnClose(wxCloseEvent &event)
{
	event.Skip();
}

// The remaining base handlers are also no-ops that skip their event, leaving the real behaviour to
// the overrides in MainFrame.
void MainFrameBase::OnAbout(wxCommandEvent &event)
{
	event.Skip();
}

void MainFrameBase::OnOpenDiscFolderMenu(wxCommandEvent &event)
{
	event.Skip();
}

void MainFrameBase::OnErrorsBitmapClick(wxMouseEvent &event)
{
	event.Skip();
}

void MainFrameBase::OnClearErrors(wxCommandEvent &event)
{
	event.Skip();
}

void MainFrameBase::OnUpdatesBitmapClick(wxMouseEvent &event)
{
	event.Skip();
}

void MainFrameBase::OnUpdateAll(wxMouseEvent &event)
{
	event.Skip();
}

void MainFrameBase::OnCancel(wxMouseEvent &event)
{
	event.Skip();
}

void MainFrameBase::OnSaveChanges(wxCommandEvent &event)
{
	event.Skip();
}

void MainFrameBase::OnOpenDiscFolder(wxCommandEvent &event)
{
	event.Skip();
}

void MainFrameBase::OnShowAdvanced(wxCommandEvent &event)
{
	event.Skip();
}

void MainFrameBase::OnCopyLog(wxCommandEvent &event)
{
	event.Skip();
}

void MainFrameBase::OnQuit(wxCommandEvent &event)
{
	event.Skip();
}
