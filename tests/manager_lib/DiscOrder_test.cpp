// The disc list's order: natural, case-insensitive, total.

#include "DiscOrder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

TEST(DiscOrder, NamesSortNaturallyAndWithoutRegardToCase)
{
	// The expected order: numbers compare by value ("2" before "10", "disc 9" before "disc 10"),
	// letters ignore case, and "01b" falls between 1 and 2. The non-ASCII name sorts after "z".
	const std::vector<std::wstring> lstSorted = {
	    L"",
	    L"1.ldimg",
	    L"01b.ldimg",
	    L"2.ldimg",
	    L"10.ldimg",
	    L"Ace.ldimg",
	    L"ace2.ldimg",
	    L"ACE10.ldimg",
	    L"disc 9.ldimg",
	    L"disc 10.ldimg",
	    L"dragon's lair.ldimg",
	    L"Dragons Lair.ldimg",
	    L"z.ldimg",
	    L"\u00e9t\u00e9.ldimg",
	};
	// Every order of the input gives the same list.
	std::vector<std::wstring> lstNames = lstSorted;
	std::reverse(lstNames.begin(), lstNames.end());
	// Each round rotates the reversed list by five more places, so std::sort sees three different
	// starting orders.
	for (int iRound = 0; iRound < 3; ++iRound)
	{
		std::rotate(lstNames.begin(), lstNames.begin() + 5, lstNames.end());
		std::vector<std::wstring> lstOrdered = lstNames;
		std::sort(lstOrdered.begin(), lstOrdered.end(), DiscNameLess);
		EXPECT_EQ(lstOrdered, lstSorted);
	}
}

TEST(DiscOrder, NamesEqualButForCaseOrZerosStillHaveOneOrder)
{
	const struct
	{
		const wchar_t *szA;
		const wchar_t *szB;
	} cases[] = {{L"ACE.ldimg", L"ace.ldimg"}, {L"disc01.ldimg", L"disc1.ldimg"}, {L"a", L"A"}};
	for (const auto &c : cases)
	{
		// Names equal apart from case or leading zeros are still ordered: exactly one direction
		// compares less.
		EXPECT_NE(DiscNameLess(c.szA, c.szB), DiscNameLess(c.szB, c.szA));
		// A name is never less than itself, as std::sort requires.
		EXPECT_FALSE(DiscNameLess(c.szA, c.szA));
	}
}
