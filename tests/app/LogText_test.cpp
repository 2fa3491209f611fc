// The board log's text rules: no UTF-8 character is split between pieces,
// and the kept log is a bounded tail that starts with a whole line.

#include "LogText.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
TEST(LogTextUtf8Tail, HoldsBackOnlyTheStartOfAnUnfinishedCharacter)
{
	const struct
	{
		const char *szIn;
		const char *szKept;
		const char *szHeld;
	} cases[] = {
	    {"", "", ""},
	    {"plain\n", "plain\n", ""},
	    {"caf\xc3\xa9", "caf\xc3\xa9", ""},     // complete two-byte character
	    {"caf\xc3", "caf", "\xc3"},             // first of two bytes
	    {"\xe2\x82", "", "\xe2\x82"},           // two of three bytes
	    {"x\xe2\x82\xac", "x\xe2\x82\xac", ""}, // complete euro sign
	    {"x\xf0\x9f\x98", "x", "\xf0\x9f\x98"}, // three of four bytes
	    {"x\xf0\x9f\x98\x80", "x\xf0\x9f\x98\x80", ""},
	    {"bad\xff", "bad\xff", ""},             // no UTF-8 at all: shown as it is
	    {"stray\x80\x80", "stray\x80\x80", ""}, // continuation bytes without a lead
	    {"\x80\x80\x80\x80", "\x80\x80\x80\x80", ""},
	};
	for (const auto &c : cases)
	{
		std::string strText = c.szIn;
		const std::string strHeld = SplitIncompleteUtf8Tail(strText);
		EXPECT_EQ(strText, c.szKept) << c.szIn;
		EXPECT_EQ(strHeld, c.szHeld) << c.szIn;
	}
}

TEST(LogTextTail, KeepsTheNewestWholeLinesBelowTheLimit)
{
	std::string strLog;
	for (int i = 0; i < 2000; ++i)
		strLog += "line " + std::to_string(i) + "\n";
	const std::string strOriginal = strLog;

	EXPECT_FALSE(TrimLogToTail(strLog, strLog.size(), 100)) << "a log at the limit stays whole";
	EXPECT_EQ(strLog, strOriginal);

	ASSERT_TRUE(TrimLogToTail(strLog, 1000, 500));
	EXPECT_LE(strLog.size(), 500u);
	EXPECT_GT(strLog.size(), 400u);
	EXPECT_EQ(strLog.compare(0, 5, "line "), 0) << "starts with a whole line: " << strLog.substr(0, 20);
	EXPECT_EQ(strOriginal.compare(strOriginal.size() - strLog.size(), strLog.size(), strLog), 0)
	    << "the kept text is the end of the log";
}

TEST(LogTextTail, CutsALogWithoutLineFeedsAtACharacterBoundary)
{
	std::string strLog;
	for (int i = 0; i < 100; ++i)
		strLog += "\xe2\x82\xac"; // 300 bytes of euro signs, no line feed
	ASSERT_TRUE(TrimLogToTail(strLog, 200, 100));
	EXPECT_LE(strLog.size(), 100u);
	EXPECT_EQ(strLog.size() % 3, 0u) << "no character was cut in half";
	EXPECT_EQ(strLog.compare(0, 3, "\xe2\x82\xac"), 0);
}

TEST(LogTextTail, ALineFeedAtTheVeryEndDoesNotEmptyTheLog)
{
	std::string strLog = std::string(300, 'a') + "\n";
	ASSERT_TRUE(TrimLogToTail(strLog, 200, 100));
	EXPECT_EQ(strLog, std::string(99, 'a') + "\n");
}

TEST(LogTextLines, CountsLineFeeds)
{
	EXPECT_EQ(CountLineFeeds(""), 0u);
	EXPECT_EQ(CountLineFeeds("no feed"), 0u);
	EXPECT_EQ(CountLineFeeds("a\nb\r\nc\n"), 3u);
}
} // namespace
