/*
 * Checks the manifest factory in both directions. CreateFromText must refuse each malformed text
 * with one exact runtime_error message, and must accept any int32 version numbers while ignoring
 * unrelated members. ToText must write a fixed tab-indented layout that CreateFromText reads back
 * to the same numbers. ParseError turns each parse into a string so every bad case is a plain
 * comparison.
 */
#include "Manifest.h"
#include "Version.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace
{
// The message of the exception CreateFromText throws, or "" when it succeeds.
std::string ParseError(const std::string &text)
{
	std::shared_ptr<ManifestFactory> pFactory = CreateManifestFactory();
	try
	{
		pFactory->CreateFromText(text);
	}
	catch (const std::runtime_error &e)
	{
		// Only runtime_error is caught; any other exception leaves ParseError and fails the test
		// as an error rather than as a message mismatch.
		return e.what();
	}
	// An empty result means success, so a bad text that parses without throwing shows up as a
	// mismatch against its expected message.
	return "";
}
} // namespace

TEST(Manifest, BadTextsFailWithTheirMessages)
{
	struct Case
	{
		const char *text;
		const char *message;
	};
	// The messages fall into three stages. Text that is not complete JSON gives the parse failure.
	// JSON of the wrong kind gives 'Invalid JSON cast', whether it is a non-object root, a
	// non-object version, or a number member that is a string, fraction, null or boolean. Members
	// that are missing or outside int32 get their own messages.
	const Case cases[] = {
	    {"", "JSON parse failed"},
	    {"not json", "JSON parse failed"},
	    {"{\"version\": {\"major\": 1, \"minor\": 2, \"build\": 3}", "JSON parse failed"},
	    {"[1, 2, 3]", "Invalid JSON cast"},
	    {"{}", "'version' object is missing from manifest and is required"},
	    {"{\"name\": \"x\"}", "'version' object is missing from manifest and is required"},
	    {"{\"version\": 3}", "Invalid JSON cast"},
	    {"{\"version\": [1, 0, 20]}", "Invalid JSON cast"},
	    {"{\"version\": {}}", "'major' object is missing from 'version' object and is required"},
	    {"{\"version\": {\"major\": 1}}", "'minor' object is missing from 'version' object and is required"},
	    {"{\"version\": {\"major\": 1, \"minor\": 2}}",
	     "'build' object is missing from 'version' object and is required"},
	    // Presence is checked for all three before any type.
	    {"{\"version\": {\"major\": \"1\", \"build\": 3}}",
	     "'minor' object is missing from 'version' object and is required"},
	    {"{\"version\": {\"major\": \"1\", \"minor\": 2, \"build\": 3}}", "Invalid JSON cast"},
	    {"{\"version\": {\"major\": 1, \"minor\": 2.0, \"build\": 3}}", "Invalid JSON cast"},
	    {"{\"version\": {\"major\": 1, \"minor\": 2, \"build\": null}}", "Invalid JSON cast"},
	    {"{\"version\": {\"major\": 1, \"minor\": 2, \"build\": true}}", "Invalid JSON cast"},
	    // Beyond 32 bits: refused instead of keeping the low bits (4294967297 would read as 1).
	    {"{\"version\": {\"major\": 4294967297, \"minor\": 0, \"build\": 20}}",
	     "'major' value is out of range"},
	    {"{\"version\": {\"major\": 1, \"minor\": 0, \"build\": -2147483649}}",
	     "'build' value is out of range"},
	};
	// EXPECT_EQ compares a const char* with a std::string here, which compares by content, not by
	// pointer.
	for (const Case &c : cases)
		EXPECT_EQ(c.message, ParseError(c.text)) << "text: " << c.text;
}

TEST(Manifest, ReadsNumbersAndIgnoresOtherMembers)
{
	std::shared_ptr<ManifestFactory> pFactory = CreateManifestFactory();
	// The version members appear out of order with an extra array member, and the outer object
	// carries name and files members; none of these may make the parse fail.
	std::shared_ptr<IManifest> pManifest = pFactory->CreateFromText(
	    "{\"name\": \"korvel\", \"version\": {\"build\": -7, \"extra\": [1], \"minor\": 2147483647, "
	    "\"major\": -2147483648}, \"files\": {}}");
	IVersion *pVersion = pManifest->GetVersion();
	ASSERT_NE(nullptr, pVersion);
	// INT32_MIN and INT32_MAX, alongside -7, show that negative numbers and both ends of the int32
	// range are kept exactly.
	EXPECT_EQ(INT32_MIN, pVersion->GetMajor());
	EXPECT_EQ(INT32_MAX, pVersion->GetMinor());
	EXPECT_EQ(-7, pVersion->GetBuild());
}

TEST(Manifest, ToTextWritesTheVersionObjectInMemberOrder)
{
	std::shared_ptr<ManifestFactory> pFactory = CreateManifestFactory();
	std::shared_ptr<IManifest> pManifest = pFactory->CreateFromVersion(*CreateVersion(2, 1, 7));
	// Members come out as major, minor, build, with one tab per nesting level and no trailing
	// newline.
	EXPECT_EQ("{\n"
	          "\t\"version\": {\n"
	          "\t\t\"major\": 2,\n"
	          "\t\t\"minor\": 1,\n"
	          "\t\t\"build\": 7\n"
	          "\t}\n"
	          "}",
	          pManifest->ToText());
}

TEST(Manifest, ToTextRoundTripsThroughCreateFromText)
{
	std::shared_ptr<ManifestFactory> pFactory = CreateManifestFactory();
	// The third triple puts a negative number and both int32 limits through the written text and
	// back.
	const int32_t numbers[][3] = {{1, 0, 20}, {0, 0, 0}, {-1, INT32_MAX, INT32_MIN}};
	for (const auto &n : numbers)
	{
		// Declared outside the inner block so the manifest outlives pSource; ToText and GetVersion
		// below run after the source version is destroyed.
		std::shared_ptr<IManifest> pManifest;
		{
			// The manifest keeps its own copy of the version it was made from.
			std::shared_ptr<Version> pSource = CreateVersion(n[0], n[1], n[2]);
			pManifest = pFactory->CreateFromVersion(*pSource);
			// A different address shows the manifest holds its own version object, which is why
			// the calls after the block stay valid.
			EXPECT_NE(static_cast<IVersion *>(pSource.get()), pManifest->GetVersion());
		}
		std::shared_ptr<IManifest> pParsed = pFactory->CreateFromText(pManifest->ToText());
		// The written text is streamed on failure so a mismatch shows exactly what ToText
		// produced.
		EXPECT_TRUE(SameVersion(*pManifest->GetVersion(), *pParsed->GetVersion())) << pManifest->ToText();
		EXPECT_EQ(n[0], pParsed->GetVersion()->GetMajor());
		EXPECT_EQ(n[1], pParsed->GetVersion()->GetMinor());
		EXPECT_EQ(n[2], pParsed->GetVersion()->GetBuild());
	}
}
