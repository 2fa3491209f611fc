/*
 * Orders disc file names so that runs of digits compare by value and other characters compare
 * case-folded. DiscNameLess breaks ties with plain code-point order, and SortDiscList stable-sorts
 * a drive's discs with it.
 */
#include "DiscOrder.h"

#include <algorithm>
#include <cwctype>

namespace
{
bool IsDigit(wchar_t c)
{
	return c >= L'0' && c <= L'9';
}

/// Compares the natural order of the two names: -1, 0 or 1.
int CompareNatural(const std::wstring &a, const std::wstring &b)
{
	size_t i = 0;
	size_t j = 0;
	while (i < a.size() && j < b.size())
	{
		if (IsDigit(a[i]) && IsDigit(b[j]))
		{
			// Whole runs of digits: skip leading zeros, then the longer run is
			// the larger number, else the first differing digit decides.
			size_t iEnd = i;
			while (iEnd < a.size() && IsDigit(a[iEnd]))
				++iEnd;
			size_t jEnd = j;
			while (jEnd < b.size() && IsDigit(b[jEnd]))
				++jEnd;
			size_t iStart = i;
			// The last digit of a run is never skipped, so "000" becomes "0". For "disc007"
			// against "disc10", the runs become "7" (length 1) and "10" (length 2), so the first
			// name sorts first.
			while (iStart + 1 < iEnd && a[iStart] == L'0')
				++iStart;
			size_t jStart = j;
			while (jStart + 1 < jEnd && b[jStart] == L'0')
				++jStart;
			const size_t uLengthA = iEnd - iStart;
			const size_t uLengthB = jEnd - jStart;
			if (uLengthA != uLengthB) return uLengthA < uLengthB ? -1 : 1;
			// With equal lengths and no leading zeros, comparing the digits as text gives the
			// numeric order.
			const int iDigits = a.compare(iStart, uLengthA, b, jStart, uLengthB);
			if (iDigits != 0) return iDigits < 0 ? -1 : 1;
			i = iEnd;
			j = jEnd;
			continue;
		}
		const wint_t ca = std::towlower(static_cast<wint_t>(a[i]));
		const wint_t cb = std::towlower(static_cast<wint_t>(b[j]));
		if (ca != cb) return ca < cb ? -1 : 1;
		++i;
		++j;
	}
	// When one name is a prefix of the other, the shorter name comes first.
	if (i < a.size()) return 1;
	if (j < b.size()) return -1;
	return 0;
}
} // namespace

bool DiscNameLess(const std::wstring &a, const std::wstring &b)
{
	const int iOrder = CompareNatural(a, b);
	if (iOrder != 0) return iOrder < 0;
	// "Disc1" and "disc01" compare as 0 above, so raw code points decide between them.
	return a < b;
}

void SortDiscList(std::vector<DiscInfo> &lstDiscs)
{
	std::stable_sort(lstDiscs.begin(), lstDiscs.end(),
	                 [](const DiscInfo &a, const DiscInfo &b)
	                 { return DiscNameLess(a.fileName, b.fileName); });
}
