#include "LogText.h"

#include <algorithm>

namespace
{
bool IsContinuationByte(unsigned char c)
{
	return (c & 0xC0) == 0x80;
}

/// Length of the character a lead byte starts; 0 for a byte that starts none.
size_t Utf8SequenceLength(unsigned char c)
{
	if (c < 0x80) return 1;
	if ((c & 0xE0) == 0xC0) return 2;
	if ((c & 0xF0) == 0xE0) return 3;
	if ((c & 0xF8) == 0xF0) return 4;
	return 0;
}
} // namespace

std::string SplitIncompleteUtf8Tail(std::string &strText)
{
	// Walk back over at most three continuation bytes to the lead byte.
	const size_t uSize = strText.size();
	size_t uBack = 0;
	while (uBack < 3 && uBack < uSize &&
	       IsContinuationByte(static_cast<unsigned char>(strText[uSize - 1 - uBack])))
		++uBack;
	if (uBack == uSize) return std::string();
	const size_t uLead = uSize - 1 - uBack;
	const size_t uLength = Utf8SequenceLength(static_cast<unsigned char>(strText[uLead]));
	// Complete, a plain byte, or not UTF-8 at all: nothing to hold back.
	if (uLength <= 1 || uLength <= uBack + 1) return std::string();
	std::string strTail = strText.substr(uLead);
	strText.erase(uLead);
	return strTail;
}

bool TrimLogToTail(std::string &strLog, size_t uMaxBytes, size_t uKeepBytes)
{
	if (strLog.size() <= uMaxBytes) return false;
	uKeepBytes = std::min(uKeepBytes, uMaxBytes);
	size_t uCut = strLog.size() - uKeepBytes;
	const size_t uLineFeed = strLog.find('\n', uCut);
	if (uLineFeed != std::string::npos && uLineFeed + 1 < strLog.size())
	{
		uCut = uLineFeed + 1;
	}
	else
	{
		while (uCut < strLog.size() && IsContinuationByte(static_cast<unsigned char>(strLog[uCut])))
			++uCut;
	}
	strLog.erase(0, uCut);
	return true;
}

size_t CountLineFeeds(const std::string &strText)
{
	return static_cast<size_t>(std::count(strText.begin(), strText.end(), '\n'));
}
