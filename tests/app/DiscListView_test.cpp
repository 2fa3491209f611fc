// The disc list control on its own, in a shown window: which actions mark a
// row's default, the single mark, the columns' widths, and lists far longer
// than the window.

#include "DiscListView.h"

#include "MainFrameTestSupport.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/sizer.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace window_test;

namespace
{

// Row i carries "disc<i>.ldimg" as its key and file text and "Disc <i>" as its disc text, so row 3
// is "disc3.ldimg". The tests match SetDefault names against these keys.
std::vector<DiscListRow> MakeRows(size_t uCount)
{
	std::vector<DiscListRow> lstRows;
	for (size_t i = 0; i < uCount; ++i)
	{
		const std::wstring strFile = L"disc" + std::to_wstring(i) + L".ldimg";
		lstRows.push_back({strFile, wxString(strFile), wxString::Format("Disc %zu", i)});
	}
	return lstRows;
}

// Each test gets a fresh 1000 by 400 frame holding only the list, shown and laid out so that cell
// rectangles and column widths are real. Every EVT_DISC_DEFAULT_CHOSEN event's row number is
// recorded in m_lstChosen.
class DiscListViewTest : public testing::Test
{
protected:
	void SetUp() override
	{
		m_pFrame = new wxFrame(nullptr, wxID_ANY, "list", wxDefaultPosition, wxSize(1000, 400));
		m_pList = new DiscListView(m_pFrame);
		wxBoxSizer *pSizer = new wxBoxSizer(wxVERTICAL);
		pSizer->Add(m_pList, 1, wxEXPAND);
		m_pFrame->SetSizer(pSizer);
		m_pFrame->Show();
		m_pFrame->Layout();
		m_pList->Bind(EVT_DISC_DEFAULT_CHOSEN,
		              [this](wxCommandEvent &event) { m_lstChosen.push_back(event.GetInt()); });
		Flush();
	}
	void TearDown() override
	{
		// Destroy only schedules a top-level frame's deletion; the Flush lets it happen before the
		// next test builds its own frame.
		m_pFrame->Destroy();
		Flush();
	}

	/// Shows the rows and lets the window lay them out.
	void Load(const std::wstring &strSource, std::vector<DiscListRow> lstRows, bool bAdvanced = false)
	{
		m_pList->SetRows(strSource, std::move(lstRows), bAdvanced);
		Flush();
	}

	// Checks every row, so a test can tell a single mark from several marks or none.
	std::vector<size_t> MarkedRows() const
	{
		std::vector<size_t> lstMarked;
		for (size_t uRow = 0; uRow < m_pList->GetRowCount(); ++uRow)
			if (m_pList->IsMarked(uRow)) lstMarked.push_back(uRow);
		return lstMarked;
	}

	wxFrame *m_pFrame = nullptr;
	DiscListView *m_pList = nullptr;
	std::vector<int> m_lstChosen;
};

// Each action is paired with the rows it should report. Only a click in the mark column and Space
// on a current row report one.
TEST_F(DiscListViewTest, OnlyAClickInTheMarkColumnOrSpaceOnTheCurrentRowChoosesADefault)
{
	using Kind = DiscListView::ColumnKind;
	const struct
	{
		const char *szAction;
		std::function<void(DiscListView &)> act;
		std::vector<int> lstChosen;
	} cases[] = {
	    {"click on the mark of row 2",
	     [](DiscListView &l) { ClickCell(l, 2, ColumnOf(l, Kind::Default)); },
	     {2}},
	    {"click on the file name", [](DiscListView &l) { ClickCell(l, 2, ColumnOf(l, Kind::FileName)); }, {}},
	    {"click on the disc name", [](DiscListView &l) { ClickCell(l, 2, ColumnOf(l, Kind::DiscName)); }, {}},
	    {"click on the instant-seeking box",
	     [](DiscListView &l) { ClickCell(l, 2, ColumnOf(l, Kind::InstantSeeking)); },
	     {}},
	    {"click below the last row, in the mark column",
	     [](DiscListView &l)
	     {
		     // Row 3 is the last of four rows. The point lies one row height below its bottom
		     // edge, in the empty space under the rows.
		     const wxRect last = l.GetCellRect(3, ColumnOf(l, Kind::Default));
		     SendRowsMouse(l, wxEVT_LEFT_DOWN, wxPoint(last.x + 5, last.GetBottom() + last.height));
	     },
	     {}},
	    {"Space on the current row",
	     [](DiscListView &l)
	     {
		     l.SetCurrentRow(1);
		     PressKey(l, WXK_SPACE);
	     },
	     {1}},
	    {"Space with no current row", [](DiscListView &l) { PressKey(l, WXK_SPACE); }, {}},
	    {"Return on the current row",
	     [](DiscListView &l)
	     {
		     l.SetCurrentRow(1);
		     PressKey(l, WXK_RETURN);
	     },
	     {}},
	};
	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.szAction);
		// Each case on a list of its own, so no current row is left over.
		Load(L"/media/" + wxString(c.szAction).ToStdWstring(), MakeRows(4), true);
		m_lstChosen.clear();
		c.act(*m_pList);
		EXPECT_EQ(m_lstChosen, c.lstChosen);
		// The list only reports a choice; it never marks a row by itself.
		EXPECT_TRUE(MarkedRows().empty()) << "the mark waits for the owner's SetDefault";
	}
}

TEST_F(DiscListViewTest, ExactlyTheRowNamedByTheDefaultIsMarked)
{
	Load(L"/media/a/", MakeRows(5));
	EXPECT_TRUE(MarkedRows().empty()) << "a new list has no mark";
	const struct
	{
		const wchar_t *szDefault;
		std::vector<size_t> lstMarked;
	} cases[] = {
	    {L"disc3.ldimg", {3}}, {L"disc0.ldimg", {0}}, {L"DISC0.ldimg", {}}, {L"disc0.ldimg", {0}}, {L"", {}},
	    {L"disc4.ldimg", {4}},
	};
	for (const auto &c : cases)
	{
		SCOPED_TRACE(wxString(c.szDefault).ToStdString());
		m_pList->SetDefault(c.szDefault);
		EXPECT_EQ(MarkedRows(), c.lstMarked);
	}
	// New rows from the same drive: marked again only by the owner.
	Load(L"/media/a/", MakeRows(2));
	EXPECT_TRUE(MarkedRows().empty());
}

TEST_F(DiscListViewTest, ColumnsFitTheLongestTextsAndTheLastTakesTheRest)
{
	// With 10000 rows and the longest texts at rows 7777 and 8888, the widths must come from every
	// row, not only from the rows drawn.
	std::vector<DiscListRow> lstRows = MakeRows(10000);
	// The longest names far down the list, where nothing is drawn yet.
	lstRows[7777].fileText = "a much longer file name than any other one.ldimg";
	lstRows[8888].discText = "A Disc Name Longer Than Every Other Disc Name";
	Load(L"/media/a/", std::move(lstRows));
	wxWindow *pRows = m_pList->GetRowsWindow();
	EXPECT_GT(m_pList->GetColumnWidth(0), pRows->GetTextExtent(m_pList->GetCellText(7777, 0)).GetWidth());
	EXPECT_GT(m_pList->GetColumnWidth(1), pRows->GetTextExtent(m_pList->GetCellText(8888, 1)).GetWidth());
	EXPECT_GT(m_pList->GetColumnWidth(2), pRows->GetTextExtent(m_pList->GetColumnTitle(2)).GetWidth());
	int iTotal = 0;
	for (size_t uColumn = 0; uColumn < m_pList->GetColumnCount(); ++uColumn)
		iTotal += m_pList->GetColumnWidth(uColumn);
	// The widths of all columns add up to the rows window's client width.
	EXPECT_EQ(iTotal, pRows->GetClientSize().GetWidth()) << "the last column reaches the right edge";

	// A wider window: the last column grows with it.
	m_pFrame->SetSize(wxSize(1300, 400));
	Flush();
	iTotal = 0;
	for (size_t uColumn = 0; uColumn < m_pList->GetColumnCount(); ++uColumn)
		iTotal += m_pList->GetColumnWidth(uColumn);
	EXPECT_EQ(iTotal, pRows->GetClientSize().GetWidth());
}

TEST_F(DiscListViewTest, ALongListIsReachedByScrollingAndANewDriveStartsAtTheTop)
{
	Load(L"/media/a/", MakeRows(10000));
	const size_t uMark = ColumnOf(*m_pList, DiscListView::ColumnKind::Default);
	EXPECT_FALSE(m_pList->GetCellRect(0, uMark).IsEmpty());
	// An empty cell rectangle means that row is not on screen. With 10000 rows, the last one is.
	EXPECT_TRUE(m_pList->GetCellRect(9999, uMark).IsEmpty()) << "the last row is off screen";

	ClickCell(*m_pList, 9999, uMark);
	EXPECT_EQ(m_lstChosen, std::vector<int>{9999});
	EXPECT_EQ(m_pList->GetCurrentRow(), 9999) << "the click made the row the current one";
	// Row 0 now being off screen shows the list scrolled to reach row 9999.
	EXPECT_TRUE(m_pList->GetCellRect(0, uMark).IsEmpty()) << "scrolled";

	// The same drive read again keeps the place; another drive starts at the top.
	Load(L"/media/a/", MakeRows(10000));
	EXPECT_EQ(m_pList->GetCurrentRow(), 9999);
	Load(L"/media/b/", MakeRows(10000));
	EXPECT_EQ(m_pList->GetCurrentRow(), -1);
	EXPECT_FALSE(m_pList->GetCellRect(0, uMark).IsEmpty());

	// A shorter list of the same drive drops a current row it no longer has.
	Load(L"/media/b/", MakeRows(10000));
	m_pList->SetCurrentRow(5000);
	// Row 5000 does not exist among 10 rows, so the current row becomes -1 and the Space below
	// chooses nothing.
	Load(L"/media/b/", MakeRows(10));
	EXPECT_EQ(m_pList->GetCurrentRow(), -1);
	m_lstChosen.clear();
	PressKey(*m_pList, WXK_SPACE);
	EXPECT_TRUE(m_lstChosen.empty());
}

} // namespace
