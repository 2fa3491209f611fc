#pragma once

// The disc list of the main window: one row per disc image of the selected
// drive with its file name, its disc name, the mark of the disc the device
// loads when it starts and, in the advanced view, the instant-seeking box.
// One control draws only the rows on screen, so a drive of thousands of
// images costs no more to show, scroll or click than a drive of ten; a new
// list only changes the row count.

#include <wx/dc.h>
#include <wx/event.h>
#include <wx/headercol.h>
#include <wx/panel.h>

#include <string>
#include <vector>

/// One disc image as the list shows it.
struct DiscListRow
{
	/// The image's file name, as the drive's policy names it.
	std::wstring strFileName;
	/// The file name and the disc name as shown (the disc name may be empty).
	wxString fileText;
	wxString discText;
};

/// Sent (a command event, so it reaches the list's parents) when the person
/// marks a row's "Load when Korvel starts": a left click in that column or
/// Space on the current row. GetInt() is the row. The mark does not move by
/// itself: the owner changes the policy and calls SetDefault.
wxDECLARE_EVENT(EVT_DISC_DEFAULT_CHOSEN, wxCommandEvent);

/// The list control. Main thread only; the windows it creates are owned by
/// it as their parent.
class DiscListView : public wxPanel
{
public:
	enum class ColumnKind
	{
		FileName,
		DiscName,
		Default,
		InstantSeeking
	};

	explicit DiscListView(wxWindow *parent);
	~DiscListView() override;

	DiscListView(const DiscListView &) = delete;
	DiscListView &operator=(const DiscListView &) = delete;

	/// Shows these rows in place of the old ones, with or without the
	/// advanced column; no row is marked until SetDefault. `strSource` names
	/// the list (the drive's root): a list from another source starts at the
	/// top with no current row, the same source keeps its place. Costs the
	/// copy of the rows and the measure of a few of the longest texts.
	void SetRows(const std::wstring &strSource, std::vector<DiscListRow> lstRows, bool bAdvanced);
	/// Marks the row whose file name equals `strFileName` exactly; no row
	/// when none has it. Redraws only the rows whose mark changed.
	void SetDefault(const std::wstring &strFileName);

	const std::wstring &GetSource() const { return m_strSource; }
	size_t GetRowCount() const { return m_lstRows.size(); }
	bool IsAdvanced() const { return m_bAdvanced; }
	size_t GetColumnCount() const { return m_lstKinds.size(); }
	ColumnKind GetColumnKind(size_t uColumn) const { return m_lstKinds.at(uColumn); }
	wxString GetColumnTitle(size_t uColumn) const;
	/// The tool tip the cells of the column show; empty for none.
	wxString GetColumnToolTip(size_t uColumn) const;
	/// The text a cell shows: the file or disc name (whole, also when the
	/// column is too narrow for it), nothing for the mark, the label of the
	/// instant-seeking box.
	wxString GetCellText(size_t uRow, size_t uColumn) const;
	/// Whether the row carries the mark of the disc loaded at start.
	bool IsMarked(size_t uRow) const { return static_cast<long>(uRow) == m_iMarked; }
	const std::wstring &GetFileName(size_t uRow) const { return m_lstRows.at(uRow).strFileName; }
	int GetColumnWidth(size_t uColumn) const { return m_lstWidths.at(uColumn); }

	/// The window that draws the rows and takes their mouse and keyboard
	/// events (the column header is a window of its own above it).
	wxWindow *GetRowsWindow() const;
	/// The row the keyboard acts on, or -1.
	int GetCurrentRow() const;
	/// Makes the row the current one and scrolls it into view.
	void SetCurrentRow(size_t uRow);
	/// Scrolls so that the row is on screen.
	void ShowRow(size_t uRow);
	/// A cell's rectangle in the rows window's client coordinates; empty
	/// while the row is not on screen.
	wxRect GetCellRect(size_t uRow, size_t uColumn) const;

private:
	class Rows;
	class Header;
	friend class Rows;

	/// Widths of the columns from their titles and the longest texts.
	void MeasureColumns();
	/// The last column takes the room the others leave.
	void FitLastColumn();
	/// The column at x in the rows window, or -1.
	int ColumnAt(int iX) const;
	/// The name a file or disc name cell shows.
	const wxString &GetCellTextRef(size_t uRow, size_t uColumn) const;
	/// The width of that name, measured on first use.
	int TextWidth(size_t uRow, size_t uColumn, const wxDC &dc) const;
	/// Sends EVT_DISC_DEFAULT_CHOSEN for the row.
	void ChooseDefault(size_t uRow);
	void OnHeaderResizing(class wxHeaderCtrlEvent &event);
	void OnHeaderSeparatorDClick(class wxHeaderCtrlEvent &event);

	Rows *m_pRows = nullptr;
	Header *m_pHeader = nullptr;
	std::wstring m_strSource;
	std::vector<DiscListRow> m_lstRows;
	/// Per row, the widths of its file name and disc name; -1 until drawn.
	mutable std::vector<int> m_lstTextWidths;
	bool m_bAdvanced = false;
	long m_iMarked = -1;
	std::vector<ColumnKind> m_lstKinds;
	/// The header's columns, their widths as shown, and the widths they
	/// were given (measured, or set by the person dragging a separator).
	std::vector<wxHeaderColumnSimple> m_lstColumns;
	std::vector<int> m_lstWidths;
	std::vector<int> m_lstChosenWidths;
};
