#include "DiscListView.h"

#include "MainFrame.h"

#include <wx/control.h>
#include <wx/dc.h>
#include <wx/dcmemory.h>
#include <wx/headerctrl.h>
#include <wx/renderer.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/vlbox.h>

#include <algorithm>
#include <numeric>

#ifdef __WXGTK3__
#include <dlfcn.h>
#endif

wxDEFINE_EVENT(EVT_DISC_DEFAULT_CHOSEN, wxCommandEvent);

namespace
{
/// Room around a cell's content, as the cells of a grid of controls have.
constexpr int kCellPadding = 5;
/// Room between the instant-seeking box and its label.
constexpr int kLabelGap = 4;
/// Room the header needs beside a title (its borders and sort mark).
constexpr int kHeaderExtra = 24;
/// How many of the longest texts of a column are measured for its width:
/// a text's width follows its length closely, and measuring every text of
/// a large drive would cost more than the whole list otherwise does.
constexpr size_t kMeasuredTexts = 32;
/// Narrowest a person can make a column.
constexpr int kMinColumnWidth = 24;
/// Rows the list asks room for at least.
constexpr int kMinRowsShown = 3;

const wxColour kRowColour(255, 255, 255);

/// The widest of the longest few texts, measured with the window's font.
int WidestText(const wxWindow *pWindow, std::vector<const wxString *> lstTexts)
{
	if (lstTexts.size() > kMeasuredTexts)
	{
		std::nth_element(lstTexts.begin(), lstTexts.begin() + kMeasuredTexts - 1, lstTexts.end(),
		                 [](const wxString *a, const wxString *b) { return a->length() > b->length(); });
		lstTexts.resize(kMeasuredTexts);
	}
	int iWidest = 0;
	for (const wxString *pText : lstTexts)
		iWidest = std::max(iWidest, pWindow->GetTextExtent(*pText).GetWidth());
	return iWidest;
}
/// Gives a scrolled window an ordinary scroll bar, always shown, in place of
/// the bar this toolkit lays over the content and fades in and out whenever
/// the content scrolls or the pointer moves over it: every frame of that
/// fade repaints every row on screen (a jump to the last row cost the main
/// thread 100 ms instead of 7), and a bar always shown tells at once how
/// long the list is. The toolkit has no call for it, so the function is
/// looked up in the toolkit library already loaded; where it is missing
/// nothing changes.
void UseClassicScrollBar(wxWindow *pWindow)
{
#ifdef __WXGTK3__
	using SetOverlayScrolling = void (*)(void *, int);
	using GetType = unsigned long (*)();
	using IsInstanceOf = int (*)(void *, unsigned long);
	const auto setOverlay = reinterpret_cast<SetOverlayScrolling>(
	    dlsym(RTLD_DEFAULT, "gtk_scrolled_window_set_overlay_scrolling"));
	const auto scrolledType = reinterpret_cast<GetType>(dlsym(RTLD_DEFAULT, "gtk_scrolled_window_get_type"));
	const auto isInstanceOf =
	    reinterpret_cast<IsInstanceOf>(dlsym(RTLD_DEFAULT, "g_type_check_instance_is_a"));
	void *pWidget = pWindow->GetHandle();
	if (!setOverlay || !scrolledType || !isInstanceOf || !pWidget || !isInstanceOf(pWidget, scrolledType()))
		return;
	setOverlay(pWidget, 0);
#else
	(void)pWindow;
#endif
}
} // namespace

// ---- The rows ----

/// Draws the rows on screen and turns clicks, Space and the pointer's place
/// into the list's actions. The list box's own handling keeps the current
/// row (keyboard and mouse) and the scrolling.
class DiscListView::Rows : public wxVListBox
{
public:
	explicit Rows(DiscListView *pView)
	    : wxVListBox(pView, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE), m_pView(pView)
	{
		SetBackgroundColour(kRowColour);
		UseClassicScrollBar(this);
		// Set once: asked for while painting, the toolkit's defaults cost a
		// style lookup each time.
		SetFont(GetFont());
		SetForegroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_LISTBOXTEXT));
		m_markSize = wxRendererNative::Get().GetCheckBoxSize(this);
		m_iCharHeight = GetCharHeight();
		m_iRowHeight = std::max(m_iCharHeight, m_markSize.GetHeight()) + 2 * kCellPadding;
		// The marks look as the platform draws them, drawn once.
		m_markOn = DrawMark([this](wxDC &dc, const wxRect &rect)
		                    { wxRendererNative::Get().DrawRadioBitmap(this, dc, rect, wxCONTROL_CHECKED); });
		m_markOff = DrawMark([this](wxDC &dc, const wxRect &rect)
		                     { wxRendererNative::Get().DrawRadioBitmap(this, dc, rect, 0); });
		m_checkDisabled =
		    DrawMark([this](wxDC &dc, const wxRect &rect)
		             { wxRendererNative::Get().DrawCheckBox(this, dc, rect, wxCONTROL_DISABLED); });
		// Bound handlers run before the list box's own: a click still moves
		// the current row and takes the focus (they skip).
		Bind(wxEVT_LEFT_DOWN, &Rows::OnLeftDown, this);
		Bind(wxEVT_KEY_DOWN, &Rows::OnKeyDown, this);
		Bind(wxEVT_MOTION, &Rows::OnMotion, this);
		Bind(wxEVT_SIZE, &Rows::OnSize, this);
	}

	wxSize MarkSize() const { return m_markSize; }

	/// A mark drawn on the rows' background.
	template <typename TDraw> wxBitmap DrawMark(TDraw draw)
	{
		wxBitmap bitmap(m_markSize);
		wxMemoryDC dc(bitmap);
		dc.SetBackground(wxBrush(kRowColour));
		dc.Clear();
		draw(dc, wxRect(m_markSize));
		dc.SelectObject(wxNullBitmap);
		return bitmap;
	}

	/// Where the mark of a cell starts, from the cell's left edge.
	wxRect MarkRect(const wxRect &cell) const
	{
		return wxRect(cell.x + kCellPadding, cell.y + (cell.height - m_markSize.GetHeight()) / 2,
		              m_markSize.GetWidth(), m_markSize.GetHeight());
	}

protected:
	wxCoord OnMeasureItem(size_t) const override { return m_iRowHeight; }

	void OnDrawBackground(wxDC &dc, const wxRect &rect, size_t uRow) const override
	{
		dc.SetBrush(wxBrush(kRowColour));
		dc.SetPen(*wxTRANSPARENT_PEN);
		dc.DrawRectangle(rect);
		// The row the keyboard acts on, while the list has the focus; rows
		// are not highlighted otherwise, as no row is "selected".
		if (IsCurrent(uRow) && HasFocus())
			wxRendererNative::Get().DrawFocusRect(const_cast<Rows *>(this), dc, wxRect(rect).Deflate(1));
	}

	void OnDrawItem(wxDC &dc, const wxRect &rect, size_t uRow) const override
	{
		dc.SetFont(GetFont());
		const int iTextY = rect.y + (rect.height - m_iCharHeight) / 2;
		int iX = rect.x;
		for (size_t uColumn = 0; uColumn < m_pView->m_lstKinds.size(); ++uColumn)
		{
			const wxRect cell(iX, rect.y, m_pView->m_lstWidths[uColumn], rect.height);
			iX += cell.width;
			wxDCClipper clip(dc, cell);
			const wxRect mark = MarkRect(cell);
			switch (m_pView->m_lstKinds[uColumn])
			{
			case ColumnKind::Default:
				dc.DrawBitmap(m_pView->IsMarked(uRow) ? m_markOn : m_markOff, mark.GetPosition());
				break;
			case ColumnKind::InstantSeeking:
				dc.DrawBitmap(m_checkDisabled, mark.GetPosition());
				dc.SetTextForeground(wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT));
				dc.DrawText(MainFrameText::kNotSupportedYet, mark.GetRight() + 1 + kLabelGap, iTextY);
				break;
			default:
			{
				// A name wider than its column ends in an ellipsis. The
				// width of a row's text is measured once: the rows on
				// screen are drawn again whenever the toolkit repaints.
				const wxString &text = m_pView->GetCellTextRef(uRow, uColumn);
				const int iRoom = cell.width - 2 * kCellPadding;
				dc.SetTextForeground(GetForegroundColour());
				if (m_pView->TextWidth(uRow, uColumn, dc) <= iRoom)
					dc.DrawText(text, cell.x + kCellPadding, iTextY);
				else
					dc.DrawText(wxControl::Ellipsize(text, dc, wxELLIPSIZE_END, iRoom), cell.x + kCellPadding,
					            iTextY);
				break;
			}
			}
		}
	}

	wxSize DoGetBestClientSize() const override
	{
		// Never measured from the rows: the list takes the room it is given.
		int iWidth = 0;
		for (int iColumnWidth : m_pView->m_lstChosenWidths)
			iWidth += iColumnWidth;
		return wxSize(iWidth, kMinRowsShown * m_iRowHeight);
	}

private:
	void OnLeftDown(wxMouseEvent &event)
	{
		event.Skip();
		const int iRow = VirtualHitTest(event.GetY());
		const int iColumn = m_pView->ColumnAt(event.GetX());
		if (iRow == wxNOT_FOUND || iColumn < 0) return;
		if (m_pView->m_lstKinds[static_cast<size_t>(iColumn)] != ColumnKind::Default) return;
		m_pView->ChooseDefault(static_cast<size_t>(iRow));
	}

	void OnKeyDown(wxKeyEvent &event)
	{
		if (event.GetKeyCode() != WXK_SPACE || event.HasAnyModifiers())
		{
			event.Skip();
			return;
		}
		const int iRow = GetSelection();
		if (iRow != wxNOT_FOUND) m_pView->ChooseDefault(static_cast<size_t>(iRow));
	}

	void OnMotion(wxMouseEvent &event)
	{
		event.Skip();
		wxString tip;
		const int iRow = VirtualHitTest(event.GetY());
		const int iColumn = m_pView->ColumnAt(event.GetX());
		if (iRow != wxNOT_FOUND && iColumn >= 0)
			tip = m_pView->GetColumnToolTip(static_cast<size_t>(iColumn));
		if (tip == m_shownTip) return;
		m_shownTip = tip;
		if (tip.empty())
			UnsetToolTip();
		else
			SetToolTip(tip);
	}

	void OnSize(wxSizeEvent &event)
	{
		event.Skip();
		m_pView->FitLastColumn();
	}

	DiscListView *m_pView;
	wxSize m_markSize;
	int m_iCharHeight = 0;
	int m_iRowHeight = 0;
	wxBitmap m_markOn;
	wxBitmap m_markOff;
	wxBitmap m_checkDisabled;
	wxString m_shownTip;
};

// ---- The header ----

/// The column titles; the list keeps the columns.
class DiscListView::Header : public wxHeaderCtrl
{
public:
	explicit Header(DiscListView *pView) : wxHeaderCtrl(pView, wxID_ANY), m_pView(pView) {}

protected:
	const wxHeaderColumn &GetColumn(unsigned int uIndex) const override
	{
		return m_pView->m_lstColumns.at(uIndex);
	}

private:
	DiscListView *m_pView;
};

// ---- The list ----

DiscListView::DiscListView(wxWindow *parent) : wxPanel(parent, wxID_ANY)
{
	SetBackgroundColour(kRowColour);
	m_pHeader = new Header(this);
	m_pRows = new Rows(this);
	wxBoxSizer *pSizer = new wxBoxSizer(wxVERTICAL);
	pSizer->Add(m_pHeader, 0, wxEXPAND, 0);
	pSizer->Add(m_pRows, 1, wxEXPAND, 0);
	SetSizer(pSizer);
	m_pHeader->Bind(wxEVT_HEADER_RESIZING, &DiscListView::OnHeaderResizing, this);
	m_pHeader->Bind(wxEVT_HEADER_END_RESIZE, &DiscListView::OnHeaderResizing, this);
	m_pHeader->Bind(wxEVT_HEADER_SEPARATOR_DCLICK, &DiscListView::OnHeaderSeparatorDClick, this);
	SetRows(std::wstring(), {}, false);
}

DiscListView::~DiscListView() = default;

wxWindow *DiscListView::GetRowsWindow() const
{
	return m_pRows;
}

void DiscListView::SetRows(const std::wstring &strSource, std::vector<DiscListRow> lstRows, bool bAdvanced)
{
	const bool bNewSource = strSource != m_strSource;
	m_strSource = strSource;
	m_lstRows = std::move(lstRows);
	m_lstTextWidths.clear();
	m_iMarked = -1;

	if (bAdvanced != m_bAdvanced || m_lstKinds.empty())
	{
		m_bAdvanced = bAdvanced;
		m_lstKinds = {ColumnKind::FileName, ColumnKind::DiscName, ColumnKind::Default};
		if (bAdvanced) m_lstKinds.push_back(ColumnKind::InstantSeeking);
		m_lstColumns.clear();
		for (size_t uColumn = 0; uColumn < m_lstKinds.size(); ++uColumn)
			m_lstColumns.emplace_back(GetColumnTitle(uColumn));
	}
	MeasureColumns();

	const int iCurrent = m_pRows->GetSelection();
	if (bNewSource || (iCurrent != wxNOT_FOUND && static_cast<size_t>(iCurrent) >= m_lstRows.size()))
		m_pRows->SetSelection(wxNOT_FOUND);
	// Only the count: the rows are drawn when they come on screen.
	m_pRows->SetItemCount(m_lstRows.size());
	if (bNewSource && !m_lstRows.empty()) m_pRows->ScrollToRow(0);
	m_pHeader->SetColumnCount(static_cast<unsigned int>(m_lstColumns.size()));
	FitLastColumn();
	m_pRows->Refresh();
}

void DiscListView::SetDefault(const std::wstring &strFileName)
{
	long iMarked = -1;
	if (m_iMarked >= 0 && static_cast<size_t>(m_iMarked) < m_lstRows.size() &&
	    m_lstRows[static_cast<size_t>(m_iMarked)].strFileName == strFileName)
		iMarked = m_iMarked;
	for (size_t uRow = 0; iMarked < 0 && uRow < m_lstRows.size(); ++uRow)
		if (m_lstRows[uRow].strFileName == strFileName) iMarked = static_cast<long>(uRow);
	if (iMarked == m_iMarked) return;
	const long iOld = m_iMarked;
	m_iMarked = iMarked;
	if (iOld >= 0) m_pRows->RefreshRow(static_cast<size_t>(iOld));
	if (iMarked >= 0) m_pRows->RefreshRow(static_cast<size_t>(iMarked));
}

wxString DiscListView::GetColumnTitle(size_t uColumn) const
{
	switch (GetColumnKind(uColumn))
	{
	case ColumnKind::FileName:
		return MainFrameText::kHeaderFileName;
	case ColumnKind::DiscName:
		return MainFrameText::kHeaderDiscName;
	case ColumnKind::Default:
		return MainFrameText::kHeaderDefault;
	case ColumnKind::InstantSeeking:
		return MainFrameText::kHeaderInstantSeeking;
	}
	return wxString();
}

wxString DiscListView::GetColumnToolTip(size_t uColumn) const
{
	switch (GetColumnKind(uColumn))
	{
	case ColumnKind::FileName:
		return MainFrameText::kTipFileName;
	case ColumnKind::DiscName:
		return MainFrameText::kTipDiscName;
	case ColumnKind::Default:
		return MainFrameText::kTipDefault;
	case ColumnKind::InstantSeeking:
		break;
	}
	return wxString();
}

const wxString &DiscListView::GetCellTextRef(size_t uRow, size_t uColumn) const
{
	const DiscListRow &row = m_lstRows.at(uRow);
	return GetColumnKind(uColumn) == ColumnKind::FileName ? row.fileText : row.discText;
}

int DiscListView::TextWidth(size_t uRow, size_t uColumn, const wxDC &dc) const
{
	const size_t uIndex = 2 * uRow + (GetColumnKind(uColumn) == ColumnKind::FileName ? 0 : 1);
	if (m_lstTextWidths.size() != 2 * m_lstRows.size()) m_lstTextWidths.assign(2 * m_lstRows.size(), -1);
	int &iWidth = m_lstTextWidths[uIndex];
	if (iWidth < 0) iWidth = dc.GetTextExtent(GetCellTextRef(uRow, uColumn)).GetWidth();
	return iWidth;
}

wxString DiscListView::GetCellText(size_t uRow, size_t uColumn) const
{
	const DiscListRow &row = m_lstRows.at(uRow);
	switch (GetColumnKind(uColumn))
	{
	case ColumnKind::FileName:
		return row.fileText;
	case ColumnKind::DiscName:
		return row.discText;
	case ColumnKind::Default:
		break;
	case ColumnKind::InstantSeeking:
		return MainFrameText::kNotSupportedYet;
	}
	return wxString();
}

int DiscListView::GetCurrentRow() const
{
	return m_pRows->GetSelection();
}

void DiscListView::SetCurrentRow(size_t uRow)
{
	m_pRows->SetSelection(static_cast<int>(uRow));
	ShowRow(uRow);
}

void DiscListView::ShowRow(size_t uRow)
{
	if (uRow >= m_lstRows.size()) return;
	if (!m_pRows->IsRowVisible(uRow)) m_pRows->ScrollToRow(uRow);
}

wxRect DiscListView::GetCellRect(size_t uRow, size_t uColumn) const
{
	if (uRow >= m_lstRows.size() || uColumn >= m_lstKinds.size() || !m_pRows->IsRowVisible(uRow))
		return wxRect();
	const wxRect row = m_pRows->GetItemRect(uRow);
	const int iX = std::accumulate(m_lstWidths.begin(), m_lstWidths.begin() + static_cast<long>(uColumn), 0);
	return wxRect(iX, row.y, m_lstWidths[uColumn], row.height);
}

void DiscListView::MeasureColumns()
{
	m_lstChosenWidths.assign(m_lstKinds.size(), 0);
	const int iMark = m_pRows->MarkSize().GetWidth() + 2 * kCellPadding;
	for (size_t uColumn = 0; uColumn < m_lstKinds.size(); ++uColumn)
	{
		int iWidth = m_pHeader->GetTextExtent(GetColumnTitle(uColumn)).GetWidth() + kHeaderExtra;
		std::vector<const wxString *> lstTexts;
		switch (m_lstKinds[uColumn])
		{
		case ColumnKind::FileName:
		case ColumnKind::DiscName:
			lstTexts.reserve(m_lstRows.size());
			for (const DiscListRow &row : m_lstRows)
				lstTexts.push_back(m_lstKinds[uColumn] == ColumnKind::FileName ? &row.fileText
				                                                               : &row.discText);
			iWidth = std::max(iWidth, WidestText(m_pRows, std::move(lstTexts)) + 2 * kCellPadding);
			break;
		case ColumnKind::Default:
			iWidth = std::max(iWidth, iMark);
			break;
		case ColumnKind::InstantSeeking:
			iWidth = std::max(iWidth, iMark + kLabelGap +
			                              m_pRows->GetTextExtent(MainFrameText::kNotSupportedYet).GetWidth());
			break;
		}
		m_lstChosenWidths[uColumn] = iWidth;
	}
}

void DiscListView::FitLastColumn()
{
	if (m_lstChosenWidths.empty()) return;
	m_lstWidths = m_lstChosenWidths;
	const int iOthers = std::accumulate(m_lstWidths.begin(), m_lstWidths.end() - 1, 0);
	m_lstWidths.back() = std::max(m_lstWidths.back(), m_pRows->GetClientSize().GetWidth() - iOthers);
	bool bChanged = false;
	for (size_t uColumn = 0; uColumn < m_lstColumns.size(); ++uColumn)
	{
		if (m_lstColumns[uColumn].GetWidth() == m_lstWidths[uColumn]) continue;
		m_lstColumns[uColumn].SetWidth(m_lstWidths[uColumn]);
		m_pHeader->UpdateColumn(static_cast<unsigned int>(uColumn));
		bChanged = true;
	}
	if (bChanged) m_pRows->Refresh();
}

int DiscListView::ColumnAt(int iX) const
{
	if (iX < 0) return -1;
	int iRight = 0;
	for (size_t uColumn = 0; uColumn < m_lstWidths.size(); ++uColumn)
	{
		iRight += m_lstWidths[uColumn];
		if (iX < iRight) return static_cast<int>(uColumn);
	}
	return -1;
}

void DiscListView::ChooseDefault(size_t uRow)
{
	if (uRow >= m_lstRows.size()) return;
	wxCommandEvent event(EVT_DISC_DEFAULT_CHOSEN, GetId());
	event.SetEventObject(this);
	event.SetInt(static_cast<int>(uRow));
	ProcessWindowEvent(event);
}

void DiscListView::OnHeaderResizing(wxHeaderCtrlEvent &event)
{
	const size_t uColumn = static_cast<size_t>(event.GetColumn());
	if (uColumn >= m_lstChosenWidths.size()) return;
	m_lstChosenWidths[uColumn] = std::max(kMinColumnWidth, event.GetWidth());
	FitLastColumn();
}

void DiscListView::OnHeaderSeparatorDClick(wxHeaderCtrlEvent &event)
{
	// Back to the width the column's texts need.
	const size_t uColumn = static_cast<size_t>(event.GetColumn());
	if (uColumn >= m_lstChosenWidths.size()) return;
	const std::vector<int> lstChosen = m_lstChosenWidths;
	MeasureColumns();
	const int iMeasured = m_lstChosenWidths[uColumn];
	m_lstChosenWidths = lstChosen;
	m_lstChosenWidths[uColumn] = iMeasured;
	FitLastColumn();
}
