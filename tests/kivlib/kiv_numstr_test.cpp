/*
 * Tests for the text and number helpers: UTF-8 to and from wide strings, locale-based conversion,
 * hex, blank trimming, upper-casing, path normalisation, the per-user documents folder, the
 * KivBuffer byte owner, and integer and floating-point parsing and formatting. Most tests are
 * tables of input and expected output run through the function under test, with the case text
 * streamed into the failure message so that a failing row names itself. The UTF-8 tests pair each
 * converter's Try form, which returns false and keeps partial output, with its throwing form, and
 * check that decoding and then encoding gives back the original bytes. The locale test puts
 * LC_CTYPE back before it returns, and the folder tests set HOME through ScopedEnv objects.
 */
#include "kiv_numstr.h"

#include "test_util.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

namespace
{
// Builds a byte string from integer values, narrowing each to char so that 128 to 255 land as raw
// high bytes; Bytes({0xC3, 0xA9}) is a two-character string.
std::string Bytes(std::initializer_list<int> bytes)
{
	std::string s;
	for (int b : bytes)
		s.push_back(static_cast<char>(b));
	return s;
}

} // namespace

// ---- UTF-8 ----

TEST(Utf8Test, EncodesEveryLength)
{
	// Each case pairs a wide string with its expected UTF-8 bytes, including the largest value of
	// the two-, three- and four-byte forms and the empty string.
	struct Case
	{
		std::wstring in;
		std::string out;
	} cases[] = {
	    {L"A", "A"},
	    {std::wstring(1, 0xE9), Bytes({0xC3, 0xA9})},
	    {std::wstring(1, 0x7FF), Bytes({0xDF, 0xBF})},
	    {std::wstring(1, 0x20AC), Bytes({0xE2, 0x82, 0xAC})},
	    {std::wstring(1, 0xFFFF), Bytes({0xEF, 0xBF, 0xBF})},
	    {std::wstring(1, 0x1F600), Bytes({0xF0, 0x9F, 0x98, 0x80})},
	    {std::wstring(1, 0x10FFFF), Bytes({0xF4, 0x8F, 0xBF, 0xBF})},
	    {L"", ""},
	};
	for (const Case &c : cases)
	{
		// Output starts as junk, so the check proves that TryWStrToUtf8 replaces the string rather
		// than appending to it.
		std::string out = "junk";
		EXPECT_TRUE(TryWStrToUtf8(c.in, out));
		EXPECT_EQ(c.out, out);
		EXPECT_EQ(c.out, WStrToUtf8(c.in));
	}
}

TEST(Utf8Test, SkipsSurrogatesAndOutOfRangeCodePoints)
{
	// Surrogates 0xD800 to 0xDFFF and anything above U+10FFFF have no UTF-8 form; -1 cast to
	// wchar_t is negative or all ones, depending on whether wchar_t is signed.
	const wchar_t bad[] = {0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0x110000, static_cast<wchar_t>(-1)};
	for (wchar_t c : bad)
	{
		std::wstring in = L"a";
		in.push_back(c);
		in += L"b";
		std::string out;
		// The Try form reports the bad value through its result, while the throwing form tried
		// below must fail with the fixed message.
		EXPECT_FALSE(TryWStrToUtf8(in, out)) << std::hex << static_cast<uint32_t>(c);
		// The rest is still converted.
		EXPECT_EQ("ab", out);
		try
		{
			WStrToUtf8(in);
			ADD_FAILURE() << "no exception for " << std::hex << static_cast<uint32_t>(c);
		}
		catch (const std::runtime_error &e)
		{
			EXPECT_STREQ("Unable to convert to UTF8", e.what());
		}
	}
	// Code points on either side of the surrogate range are fine.
	std::string out;
	EXPECT_TRUE(TryWStrToUtf8(std::wstring{0xD7FF, 0xE000}, out));
	EXPECT_EQ(Bytes({0xED, 0x9F, 0xBF, 0xEE, 0x80, 0x80}), out);
}

TEST(Utf8Test, DecodesValidInput)
{
	struct Case
	{
		std::string in;
		std::wstring out;
	} cases[] = {
	    {"plain", L"plain"},
	    {Bytes({0xC3, 0xA9}), std::wstring(1, 0xE9)},
	    {Bytes({0xE2, 0x82, 0xAC}), std::wstring(1, 0x20AC)},
	    {Bytes({0xF0, 0x9F, 0x98, 0x80}), std::wstring(1, 0x1F600)},
	    // The edges of each length and of the surrogate range.
	    {Bytes({0x7F, 0xC2, 0x80}), std::wstring{0x7F, 0x80}},
	    {Bytes({0xE0, 0xA0, 0x80}), std::wstring(1, 0x800)},
	    {Bytes({0xED, 0x9F, 0xBF, 0xEE, 0x80, 0x80}), std::wstring{0xD7FF, 0xE000}},
	    {Bytes({0xF0, 0x90, 0x80, 0x80}), std::wstring(1, 0x10000)},
	    {Bytes({0xF4, 0x8F, 0xBF, 0xBF}), std::wstring(1, 0x10FFFF)},
	    {"", L""},
	};
	for (const Case &c : cases)
	{
		std::wstring out = L"junk";
		EXPECT_TRUE(TryUtf8ToWStr(c.in, out));
		EXPECT_EQ(c.out, out);
		EXPECT_EQ(c.out, Utf8ToWStr(c.in));
	}
}

TEST(Utf8Test, RejectsMalformedInput)
{
	const std::string bad[] = {
	    Bytes({0xC0, 0x80}),             // over-long NUL
	    Bytes({0xC1, 0xBF}),             // over-long 0x7F
	    Bytes({0xE0, 0x9F, 0xBF}),       // over-long 0x7FF
	    Bytes({0xF0, 0x8F, 0xBF, 0xBF}), // over-long 0xFFFF
	    Bytes({'a', 0xC3}),              // cut short
	    Bytes({0xE2, 0x82}),             // cut short
	    Bytes({0xF0, 0x9F, 0x98}),       // cut short
	    Bytes({0x80}),                   // stray continuation byte
	    Bytes({0xBF}),                   //
	    Bytes({0xF8, 0x80, 0x80, 0x80}), // five-byte lead
	    Bytes({0xFF}),                   //
	    // A missing continuation byte: its place holds the next character,
	    // which must not be swallowed (C3 27 would otherwise read as U+00E7).
	    Bytes({0xC3, 0x27}),
	    Bytes({0xC3, 0xC3, 0xA9}),
	    Bytes({0xE2, 0x42, 0xAC}),
	    Bytes({0xE2, 0x82, 0xEC}),
	    Bytes({0xF0, 0x9F, 0x18, 0x80}),
	    Bytes({0xF0, 0x9F, 0x98, 0x00}),
	    // Surrogates, alone or as a pair (CESU-8), cannot be encoded back.
	    Bytes({0xED, 0xA0, 0x80}),
	    Bytes({0xED, 0xBF, 0xBF}),
	    Bytes({0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}),
	    // Beyond U+10FFFF.
	    Bytes({0xF4, 0x90, 0x80, 0x80}),
	    Bytes({0xF7, 0xBF, 0xBF, 0xBF}),
	};
	for (const std::string &in : bad)
	{
		std::wstring out;
		EXPECT_FALSE(TryUtf8ToWStr(in, out)) << BytesToHex(in.data(), in.size());
		// EXPECT_THROW alone would accept any runtime_error; the inner catch checks the message
		// and then rethrows, so that EXPECT_THROW still sees the exception.
		EXPECT_THROW(
		    {
			    try
			    {
				    Utf8ToWStr(in);
			    }
			    catch (const std::runtime_error &e)
			    {
				    EXPECT_STREQ("Unable to convert from UTF8", e.what());
				    throw;
			    }
		    },
		    std::runtime_error);
	}
	// Decoding stops at the fault: what came before it is kept.
	std::wstring out;
	// The valid "cd" after the fault is dropped as well, so out holds only "ab".
	EXPECT_FALSE(TryUtf8ToWStr("ab" + Bytes({0xC0, 0x80}) + "cd", out));
	EXPECT_EQ(L"ab", out);
}

TEST(Utf8Test, RoundTripsEveryPlane)
{
	std::wstring all;
	// Steps by 0x3F from 1, which puts about 17,700 code points from every plane into one string.
	// The mask clears the low 11 bits, so it equals 0xD800 exactly for 0xD800 to 0xDFFF; for
	// example, 0xDABC & 0xFFFFF800 gives 0xD800, and that value is left out.
	for (uint32_t c = 1; c <= 0x10FFFF; c += 0x3F)
		if ((c & 0xFFFFF800) != 0xD800) all.push_back(static_cast<wchar_t>(c));
	EXPECT_EQ(all, Utf8ToWStr(WStrToUtf8(all)));
}

TEST(Utf8Test, WhatDecodesEncodesBackToTheSameBytes)
{
	// Every one- and two-byte input, and every three- and four-byte input
	// over a spread of lead bytes and continuation values: whatever the
	// decoder accepts must encode back to exactly the bytes it came from.
	std::vector<std::string> inputs;
	// Every single byte and every two-byte pair, 256 + 65,536 inputs, so each possible lead meets
	// every possible second byte.
	for (int a = 0; a < 256; ++a)
	{
		inputs.push_back(Bytes({a}));
		for (int b = 0; b < 256; ++b)
			inputs.push_back(Bytes({a, b}));
	}
	// For each lead from 0xE0 to 0xFF this adds 11 × 11 three-byte and 11 × 11 × 11 four-byte
	// inputs, 3,872 and 42,592 in all.
	const int spread[] = {0x00, 0x27, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
	for (int lead = 0xE0; lead <= 0xFF; ++lead)
		for (int b : spread)
			for (int c : spread)
			{
				inputs.push_back(Bytes({lead, b, c}));
				for (int d : spread)
					inputs.push_back(Bytes({lead, b, c, d}));
			}
	for (const std::string &in : inputs)
	{
		std::wstring decoded;
		// Rejected inputs are skipped. For an accepted input, re-encoding to different bytes would
		// show that the decoder took a non-shortest form or a value the encoder cannot write.
		if (!TryUtf8ToWStr(in, decoded)) continue;
		std::string back;
		EXPECT_TRUE(TryWStrToUtf8(decoded, back)) << BytesToHex(in.data(), in.size());
		EXPECT_EQ(in, back) << BytesToHex(in.data(), in.size());
	}
}

// ---- Locale conversions ----

TEST(LocaleTest, ConvertsInUtf8LocaleAndDegradesOtherwise)
{
	// setlocale with a null locale only queries. The name is copied into saved because a later
	// setlocale call may overwrite the buffer it points to.
	const char *old = setlocale(LC_CTYPE, nullptr);
	std::string saved = old ? old : "C";
	// If C.UTF-8 is missing, setlocale fails and leaves LC_CTYPE unchanged, so the skip needs no
	// restore.
	if (!setlocale(LC_CTYPE, "C.UTF-8")) GTEST_SKIP() << "C.UTF-8 locale not available";
	EXPECT_EQ(std::wstring(L"caf") + wchar_t(0xE9), StrToWStr(Bytes({'c', 'a', 'f', 0xC3, 0xA9})));
	EXPECT_EQ(Bytes({'c', 'a', 'f', 0xC3, 0xA9}), WStrToStr(std::wstring(L"caf") + wchar_t(0xE9)));
	// Bytes that are not UTF-8 give the empty string.
	EXPECT_EQ(L"", StrToWStr(Bytes({'a', 0xFF})));
	// A lone surrogate cannot be encoded: the fallback keeps characters 0..255.
	EXPECT_EQ(Bytes({'a', 0xE9}), WStrToStr(std::wstring{L'a', 0xD800, 0xE9}));
	// EXPECT failures do not return early, so this restore is reached whenever the test gets past
	// the skip.
	setlocale(LC_CTYPE, saved.c_str());
}

// ---- Text helpers ----

TEST(TextHelpersTest, Hex)
{
	// Output is lower case, two digits per byte; a null pointer with length zero gives the empty
	// string.
	EXPECT_EQ("ab01", BytesToHex(Bytes({0xAB, 0x01}).data(), 2));
	EXPECT_EQ("", BytesToHex(nullptr, 0));

	std::vector<unsigned char> out;
	EXPECT_TRUE(HexToBytes("0a0B0c0d", out));
	EXPECT_EQ((std::vector<unsigned char>{0x0A, 0x0B, 0x0C, 0x0D}), out);
	EXPECT_TRUE(HexToBytes("DEADBEEF00000001", out));
	EXPECT_EQ((std::vector<unsigned char>{0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0, 1}), out);
	// An odd digit count fails and leaves the vector empty, rather than holding the bytes decoded
	// so far.
	EXPECT_FALSE(HexToBytes("0a0b0c0", out));
	EXPECT_TRUE(out.empty());
	EXPECT_TRUE(HexToBytes("", out));
	EXPECT_TRUE(out.empty());

	// The KivBuffer overload also clears on failure: the old contents go and Data becomes null,
	// the same state as a default buffer.
	KivBuffer buffer;
	buffer = "old";
	EXPECT_FALSE(HexToBytes("abc", buffer));
	EXPECT_EQ(0u, buffer.Length());
	EXPECT_EQ(nullptr, buffer.Data());
	EXPECT_TRUE(HexToBytes("01020304", buffer));
	ASSERT_EQ(4u, buffer.Length());
	EXPECT_EQ(0x01020304u, ReadBE32(buffer.Data()));
}

TEST(TextHelpersTest, TrimBlanks)
{
	struct Case
	{
		std::string in, out;
	} cases[] = {
	    {" a b\t", "a b"}, {"a ", "a"}, {" \t \t", ""}, {"", ""}, {"\r\na\n", "\r\na\n"}, {"\t x", "x"},
	};
	// TrimBlanks removes only spaces and tabs at the ends: the carriage-return and newline case
	// comes back unchanged, and a blank-only string becomes empty.
	for (const Case &c : cases)
	{
		std::string s = c.in;
		TrimBlanks(s);
		EXPECT_EQ(c.out, s) << '"' << c.in << '"';
	}
	std::wstring w = L" \tw\t ";
	TrimBlanks(w);
	EXPECT_EQ(L"w", w);
}

TEST(TextHelpersTest, StrToUpperTouchesOnlyAsciiLetters)
{
	// Only ASCII a to z change; the high byte 0xE9 passes through untouched.
	EXPECT_EQ("CONTENT-LENGTH: 12", StrToUpper("Content-Length: 12"));
	EXPECT_EQ(Bytes({0xE9, 'A'}), StrToUpper(Bytes({0xE9, 'a'})));
}

TEST(PathTest, NormalizeAndSplit)
{
	struct Case
	{
		std::wstring in, out;
	} cases[] = {
	    {L"a//b\\./c/.", L"a/b/c"},      {L"file./x", L"file./x"},
	    {L"a/../b", L"a/../b"},          {L"./a", L"a"},
	    {L"/abs//path/", L"/abs/path/"}, {L"a/./././b", L"a/b"},
	    {L".hidden/.x", L".hidden/.x"},  {L"", L""},
	};
	// Per the table, NormalizePath turns backslashes into slashes, collapses repeated separators
	// and drops lone "." segments. It keeps "..", names that merely begin or end with a dot, and a
	// leading or trailing slash.
	for (const Case &c : cases)
		EXPECT_EQ(c.out, NormalizePath(c.in)) << WStrToUtf8(c.in);
	EXPECT_EQ("a/b/c", NormalizePath(std::string("a//b\\./c/.")));

	// GetFileName and StripDirectory return what follows the last slash or backslash, so a path
	// ending in a separator yields the empty string.
	EXPECT_EQ(L"x.ldimg", GetFileName(L"C:\\dir\\\\x.ldimg"));
	EXPECT_EQ(L"x.ldimg", GetFileName(L"x.ldimg"));
	EXPECT_EQ(L"", GetFileName(L"dir/"));
	EXPECT_EQ("c", StripDirectory("a/b\\c"));
	EXPECT_EQ("name", StripDirectory("name"));
	EXPECT_EQ("", StripDirectory("dir/"));
}

TEST(DocumentsFolderTest, CreatesMissingParentsPrivately)
{
	TempDir home;
	ScopedEnv env("HOME", home.path().c_str());
	std::string path;
	// The folder is HOME/Documents/name, made along with its missing parent; the stat checks below
	// require it to be a directory with owner-only permissions 0700.
	ASSERT_TRUE(GetDocumentsFolder("KorvelCache", path));
	EXPECT_EQ(home.path() + "/Documents/KorvelCache", path);
	struct stat st;
	ASSERT_EQ(0, stat(path.c_str(), &st));
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	EXPECT_EQ(0700u, st.st_mode & 0777);
	// A second call finds it.
	ASSERT_TRUE(GetDocumentsFolder("KorvelCache", path));

	std::wstring wpath;
	EXPECT_TRUE(GetDocumentsFolder(L"Other", wpath));
	EXPECT_EQ(home.wpath() + L"/Documents/Other", wpath);
}

TEST(DocumentsFolderTest, FailsClearlyWithoutHome)
{
	std::string path = "unchanged";
	{
		ScopedEnv env("HOME", nullptr);
		// With HOME unset the call fails and empties path; the empty-HOME block checks only the
		// result.
		EXPECT_FALSE(GetDocumentsFolder("KorvelCache", path));
		EXPECT_EQ("", path);
	}
	{
		ScopedEnv env("HOME", "");
		EXPECT_FALSE(GetDocumentsFolder("KorvelCache", path));
	}
}

TEST(DocumentsFolderTest, FailsWhenTheFolderCannotBeMade)
{
	TempDir home;
	// A file where the Documents folder should be.
	WriteTextFile(home.file("Documents"), "x");
	ScopedEnv env("HOME", home.path().c_str());
	std::string path;
	// mkdir cannot succeed under a regular file, yet path is still set to the intended location,
	// as the next check requires.
	EXPECT_FALSE(GetDocumentsFolder("KorvelCache", path));
	EXPECT_EQ(home.path() + "/Documents/KorvelCache", path);
}

// ---- KivBuffer ----

TEST(KivBufferTest, OwnsAndComparesBytes)
{
	KivBuffer empty;
	EXPECT_EQ(nullptr, empty.Data());
	EXPECT_EQ(0u, empty.Length());

	KivBuffer a;
	a = "abc";
	EXPECT_EQ(3u, a.Length());
	EXPECT_EQ(0, memcmp(a.Data(), "abc", 3));

	// Copy construction gives b its own block, with a different Data pointer, so writing through b
	// leaves a unchanged and the two compare unequal.
	KivBuffer b(a);
	EXPECT_TRUE(a == b);
	EXPECT_NE(a.Data(), b.Data());
	b.Data()[2] = 'x';
	EXPECT_TRUE(a != b);
	// Equality needs matching length as well as matching bytes: "ab" differs from "abc" although
	// the first two bytes agree.
	b.Assign("ab", 2);
	EXPECT_TRUE(a != b);

	// Allocate sets the length. Allocate(0) leaves a null Data that compares equal to a default
	// buffer.
	ASSERT_TRUE(b.Allocate(16));
	EXPECT_EQ(16u, b.Length());
	ASSERT_TRUE(b.Allocate(0));
	EXPECT_EQ(nullptr, b.Data());
	EXPECT_TRUE(b == empty);

	// The source lies inside a's current block, so the old block must not be released before the
	// copy is made; a result of "bc" shows that the bytes survived.
	a.Assign(a.Data() + 1, 2); // from its own block
	EXPECT_EQ(0, memcmp(a.Data(), "bc", 2));
	b = a;
	EXPECT_TRUE(a == b);
	// Moving empties the source: a's length is zero afterwards.
	KivBuffer moved(std::move(a));
	EXPECT_TRUE(moved == b);
	EXPECT_EQ(0u, a.Length()); // NOLINT(bugprone-use-after-move)
}

// ---- Numbers ----

TEST(NumberParseTest, StrToU)
{
	struct Case
	{
		std::string text;
		int base;
		uint32_t value;
	} cases[] = {
	    {"123abc456", 10, 123},
	    {"ab-12", 10, 12},
	    {"", 10, 0},
	    {"none", 10, 0},
	    {"4294967295", 10, 4294967295u},
	    {"4294967296", 10, 0}, // wraps
	    {":8080", 10, 8080},
	    {"zzff", 16, 0xFF},
	    {"1 2", 16, 0x12},
	    {"0x1F", 16, 0x1F},
	    {"DEADbeef", 16, 0xDEADBEEF},
	    {"123", 8, 0},
	    {"123", 0, 0},
	    {"123", 2, 0},
	};
	// Per the table, StrToU skips characters before the first digit and stops at the first later
	// non-digit ("123abc456" gives 123). Yet "1 2" in base 16 gives 0x12, and "0x1F" gives 0x1F.
	// 4294967296 wraps to 0, and bases 8, 2 and 0 give 0 here.
	for (const Case &c : cases)
		EXPECT_EQ(c.value, StrToU(c.text, c.base)) << '"' << c.text << "\" base " << c.base;
	EXPECT_EQ(42u, StrToU(std::wstring(L"id 42"), 10));
}

TEST(NumberParseTest, StrToI)
{
	// A minus counts only when a digit follows it. In "-a-7" the first minus is skipped and the
	// second applies, giving -7; in "17-3" parsing stops at the minus after 17.
	EXPECT_EQ(-42, StrToI("x-42y"));
	EXPECT_EQ(0, StrToI(""));
	EXPECT_EQ(17, StrToI("17-3"));
	EXPECT_EQ(-7, StrToI("-a-7"));
	// INT32_MIN has no positive counterpart in int32_t, so its magnitude must be handled without
	// overflow.
	EXPECT_EQ(std::numeric_limits<int32_t>::min(), StrToI("-2147483648"));
	EXPECT_EQ(-5, StrToI(std::wstring(L"-5")));
}

TEST(NumberFormatTest, IntegersAndPadding)
{
	// The padding width counts digits only, so -5 with width 3 becomes "-005", with the sign added
	// on top.
	EXPECT_EQ("-005", IToStr(-5, 10, 3));
	EXPECT_EQ("00FF", IToStr(255, 16, 4));
	EXPECT_EQ("0", IToStr(0));
	EXPECT_EQ("-2147483648", IToStr(std::numeric_limits<int32_t>::min()));
	EXPECT_EQ("-9223372036854775808", IToStr(std::numeric_limits<int64_t>::min()));
	EXPECT_EQ("0", UToStr(0u));
	EXPECT_EQ("18446744073709551615", UToStr(std::numeric_limits<uint64_t>::max()));
	EXPECT_EQ("FF", UToStr(static_cast<uint8_t>(255), 16));
	EXPECT_EQ("0000000000000000042", UToStr(42u, 10, 19));
	// Every digit is kept, however many the base needs.
	EXPECT_EQ(std::string(64, '1'), UToStr(std::numeric_limits<uint64_t>::max(), 2));
	EXPECT_EQ("-" + std::string(32, '1'), IToStr(int64_t(-4294967295LL), 2));
}

TEST(NumberFormatDeathTest, BadBaseOrWidthStopsTheProgram)
{
	// A base above 16 or below 2, or a width the output buffer cannot hold, must abort with an
	// assertion that names the function and the failed condition; the regexes escape its
	// parentheses.
	EXPECT_DEATH(IToStr(1, 17), "IToStr.*base <= 16");
	EXPECT_DEATH(IToStr(1, 10, 20), "kiv_numstr.*IToStr.*min_digits <= \\(sizeof\\(res\\)-2\\)");
	EXPECT_DEATH(UToStr(1u, 17), "UToStr.*base <= 16");
	EXPECT_DEATH(UToStr(1u, 10, 20), "kiv_numstr.*UToStr.*min_digits <= \\(sizeof\\(res\\)-1\\)");
	EXPECT_DEATH(UToStr(1u, 1), "base >= 2");
	EXPECT_DEATH(DToStr(1.0, 20, 0, 2), "min_digits <= \\(sizeof\\(res\\)-2\\)");
}

TEST(NumberFormatTest, DToStr)
{
	struct Case
	{
		double value;
		int minInt, minFrac, maxFrac;
		const char *text;
	} cases[] = {
	    {1.5, 0, 0, 2, "1.50"},
	    {-0.5, 0, 0, 2, "-0.50"},
	    {2.0, 0, 0, 2, "2.00"},
	    {0.995, 0, 0, 2, "1.0"},
	    {0.5, 0, 0, 2, "0.50"},
	    {1e19, 0, 0, 2, "(overflow)"},
	    {-1e19, 0, 0, 2, "(overflow)"},
	    {4611686018427387904.0 * 2, 0, 0, 2, "(overflow)"},
	    {3.14159, 3, 0, 3, "003.142"},
	    {-1.25, 0, 0, 2, "-1.25"},
	    {0.0, 0, 3, 1, "0.000"}, // one digit, then zero fill
	    {7.0, 2, 0, 2, "07.00"},
	    {-0.001, 0, 0, 2, "-0.00"}, // the sign of the value, not of the integer part
	    {std::numeric_limits<double>::infinity(), 0, 0, 2, "(overflow)"},
	    {std::numeric_limits<double>::quiet_NaN(), 0, 0, 2, "(overflow)"},
	};
	// DToStr rounds to maxFrac digits and pads the integer part to minInt digits, so 3.14159 with
	// 3 and 3 gives "003.142". The tested large magnitudes, infinity and NaN all print
	// "(overflow)"; 4611686018427387904.0 * 2 is 2^63.
	for (const Case &c : cases)
		EXPECT_EQ(c.text, DToStr(c.value, c.minInt, c.minFrac, c.maxFrac))
		    << c.value << " " << c.minInt << " " << c.minFrac << " " << c.maxFrac;
}

TEST(NumberFormatTest, ReadBE32)
{
	// Bytes are taken most significant first: 12 34 56 78 reads as 0x12345678.
	const unsigned char bytes[] = {0x12, 0x34, 0x56, 0x78};
	EXPECT_EQ(0x12345678u, ReadBE32(bytes));
}
