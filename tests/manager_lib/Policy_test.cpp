/*
 * Checks the disc policy factory. CreatePolicy reads JSON with a required default string, an
 * optional required array and an optional discs object of per-disc flags, and ToJson writes the
 * policy back in one canonical form. Bad texts must fail with 'Parsing JSON failed: ' followed by
 * a reason, collected through CreateError. ToJson never writes the required array, so reading its
 * output gives the same policy again. Getters and setters exchange copies of the policy's data.
 */
#include "Policy.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace
{
// Builds an expected DiscPolicy from its two flags, since whole DiscPolicy values are compared
// inside DiscPolicyMap.
DiscPolicy Flags(bool bRequired, bool bInstant)
{
	DiscPolicy policy;
	policy.isRequired = bRequired;
	policy.instantSeeking = bInstant;
	return policy;
}

// The message of the exception CreatePolicy throws, or "" when it succeeds.
std::string CreateError(const std::string &text)
{
	std::shared_ptr<PolicyFactory> pFactory = CreatePolicyFactory();
	try
	{
		pFactory->CreatePolicy(text);
	}
	catch (const std::runtime_error &e)
	{
		// Only runtime_error is turned into text; any other exception escapes and fails the test
		// as an error.
		return e.what();
	}
	return "";
}

// The text ToJson gives for a policy with an empty default and no discs; the empty discs object
// still spans a blank line.
const char kEmptyPolicyJson[] = "{\n"
                                "\t\"default\": \"\",\n"
                                "\t\"discs\": {\n"
                                "\n"
                                "\t}\n"
                                "}";
} // namespace

TEST(Policy, ReadsDefaultRequiredAndDiscs)
{
	struct Case
	{
		const char *text;
		const wchar_t *expectedDefault;
		DiscPolicyMap expectedDiscs;
	};
	// Worked traces: in the third case, required sets isRequired for a.ldimg and the discs entry
	// names only instantSeeking, so both flags end true. In the fifth case, the discs entry sets
	// a.ldimg's isRequired back to false, while c.ldimg, named only in required, stays true with
	// instantSeeking false.
	const Case cases[] = {
	    {"{\"default\": \"\"}", L"", {}},
	    {"{\"default\": \"dl.ldimg\", \"discs\": {}}", L"dl.ldimg", {}},
	    // "required" first, then "discs" changes only the flags it names.
	    {"{\"default\": \"a.ldimg\", \"required\": [\"a.ldimg\"], \"discs\": {\"a.ldimg\": "
	     "{\"instantSeeking\": true}}}",
	     L"a.ldimg",
	     {{L"a.ldimg", Flags(true, true)}}},
	    {"{\"discs\": {\"b.ldimg\": {\"isRequired\": true}}, \"default\": \"x\"}",
	     L"x",
	     {{L"b.ldimg", Flags(true, false)}}},
	    // The order of the members in the file does not matter: required still applies first.
	    {"{\"discs\": {\"a.ldimg\": {\"isRequired\": false}}, \"required\": [\"a.ldimg\", \"c.ldimg\"], "
	     "\"default\": \"\"}",
	     L"",
	     {{L"a.ldimg", Flags(false, false)}, {L"c.ldimg", Flags(true, false)}}},
	    // Case-sensitive names; unknown keys ignored at every level.
	    {"{\"default\": \"A.ldimg\", \"version\": 3, \"discs\": {\"a.ldimg\": {\"instantSeeking\": true, "
	     "\"x\": 1}, "
	     "\"A.ldimg\": {\"isRequired\": true, \"instantSeeking\": false}}}",
	     L"A.ldimg",
	     {{L"A.ldimg", Flags(true, false)}, {L"a.ldimg", Flags(false, true)}}},
	    {"{\"default\": \"caf\xC3\xA9.ldimg\", \"discs\": {\"caf\xC3\xA9.ldimg\": {}}}",
	     L"caf\u00e9.ldimg",
	     {{L"caf\u00e9.ldimg", Flags(false, false)}}},
	};
	std::shared_ptr<PolicyFactory> pFactory = CreatePolicyFactory();
	for (const Case &c : cases)
	{
		std::shared_ptr<IPolicy> pPolicy = pFactory->CreatePolicy(c.text);
		// GetDefault returns a wide string, so the UTF-8 name of the last case is expected as the
		// matching wide-character name.
		EXPECT_EQ(c.expectedDefault, pPolicy->GetDefault()) << c.text;
		EXPECT_EQ(c.expectedDiscs, pPolicy->GetDiscs()) << c.text;
	}
}

TEST(Policy, BadTextsFailWithTheirMessages)
{
	struct Case
	{
		const char *text;
		const char *reason;
	};
	// Truncated text and a bare JSON string are parse failures. Valid JSON of the wrong shape,
	// including a null or number default, a non-array required or non-boolean flags, gives
	// 'Invalid JSON cast'. A missing default is reported even when discs is well formed.
	const Case cases[] = {
	    {"", "JSON parse fail"},
	    {"{\"default\": \"a\"", "JSON parse fail"},
	    {"\"default\"", "JSON parse fail"},
	    {"{}", "Missing 'default' string"},
	    {"{\"discs\": {\"a.ldimg\": {\"isRequired\": true}}}", "Missing 'default' string"},
	    {"[{\"default\": \"\"}]", "Invalid JSON cast"},
	    {"{\"default\": null}", "Invalid JSON cast"},
	    {"{\"default\": 1}", "Invalid JSON cast"},
	    {"{\"default\": \"\", \"required\": \"a.ldimg\"}", "Invalid JSON cast"},
	    {"{\"default\": \"\", \"required\": [\"a.ldimg\", 2]}", "Invalid JSON cast"},
	    {"{\"default\": \"\", \"discs\": []}", "Invalid JSON cast"},
	    {"{\"default\": \"\", \"discs\": {\"a.ldimg\": true}}", "Invalid JSON cast"},
	    {"{\"default\": \"\", \"discs\": {\"a.ldimg\": {\"isRequired\": 1}}}", "Invalid JSON cast"},
	    {"{\"default\": \"\", \"discs\": {\"a.ldimg\": {\"instantSeeking\": \"true\"}}}",
	     "Invalid JSON cast"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(std::string("Parsing JSON failed: ") + c.reason, CreateError(c.text)) << c.text;
}

TEST(Policy, ToJsonWritesDefaultThenDiscsInKeyOrder)
{
	std::shared_ptr<PolicyFactory> pFactory = CreatePolicyFactory();
	// A default policy and one parsed from nothing but an empty default must write identically.
	EXPECT_EQ(kEmptyPolicyJson, pFactory->CreateDefaultPolicy()->ToJson());
	EXPECT_EQ(kEmptyPolicyJson, pFactory->CreatePolicy("{\"default\": \"\"}")->ToJson());

	std::shared_ptr<IPolicy> pPolicy = pFactory->CreateDefaultPolicy();
	pPolicy->SetDefault(L"b \"1\".ldimg");
	// Discs are written in key byte order, so A.ldimg comes before the lowercase b name. The
	// quotes inside the name are escaped both in the default and in the key.
	pPolicy->SetDiscs({{L"b \"1\".ldimg", Flags(true, false)}, {L"A.ldimg", Flags(false, true)}});
	EXPECT_EQ("{\n"
	          "\t\"default\": \"b \\\"1\\\".ldimg\",\n"
	          "\t\"discs\": {\n"
	          "\t\t\"A.ldimg\": {\n"
	          "\t\t\t\"isRequired\": false,\n"
	          "\t\t\t\"instantSeeking\": true\n"
	          "\t\t},\n"
	          "\t\t\"b \\\"1\\\".ldimg\": {\n"
	          "\t\t\t\"isRequired\": true,\n"
	          "\t\t\t\"instantSeeking\": false\n"
	          "\t\t}\n"
	          "\t}\n"
	          "}",
	          pPolicy->ToJson());
}

TEST(Policy, RequiredFormIsRewrittenAsDiscsAndRoundTrips)
{
	std::shared_ptr<PolicyFactory> pFactory = CreatePolicyFactory();
	std::shared_ptr<IPolicy> pPolicy = pFactory->CreatePolicy(
	    "{\"default\": \"a.ldimg\", \"required\": [\"a.ldimg\", \"caf\xC3\xA9.ldimg\"]}");
	const std::string json = pPolicy->ToJson();
	// The required array is not kept as such: its discs reappear only as discs entries with
	// isRequired true and instantSeeking false.
	EXPECT_EQ(std::string::npos, json.find("required"));
	EXPECT_EQ("{\n"
	          "\t\"default\": \"a.ldimg\",\n"
	          "\t\"discs\": {\n"
	          "\t\t\"a.ldimg\": {\n"
	          "\t\t\t\"isRequired\": true,\n"
	          "\t\t\t\"instantSeeking\": false\n"
	          "\t\t},\n"
	          "\t\t\"caf\xC3\xA9.ldimg\": {\n"
	          "\t\t\t\"isRequired\": true,\n"
	          "\t\t\t\"instantSeeking\": false\n"
	          "\t\t}\n"
	          "\t}\n"
	          "}",
	          json);

	std::shared_ptr<IPolicy> pReread = pFactory->CreatePolicy(json);
	EXPECT_EQ(pPolicy->GetDefault(), pReread->GetDefault());
	EXPECT_EQ(pPolicy->GetDiscs(), pReread->GetDiscs());
	// Writing the reread policy must give the same bytes, so the canonical form is stable after
	// one round.
	EXPECT_EQ(json, pReread->ToJson());
}

TEST(Policy, GettersAndSettersWorkOnCopies)
{
	std::shared_ptr<IPolicy> pPolicy = CreatePolicyFactory()->CreateDefaultPolicy();
	EXPECT_EQ(L"", pPolicy->GetDefault());
	EXPECT_TRUE(pPolicy->GetDiscs().empty());

	DiscPolicyMap discs = {{L"a.ldimg", Flags(true, false)}};
	pPolicy->SetDiscs(discs);
	// Changing the caller's map after SetDiscs must not reach the policy.
	discs[L"a.ldimg"].instantSeeking = true; // the policy keeps its own copy
	EXPECT_FALSE(pPolicy->GetDiscs()[L"a.ldimg"].instantSeeking);

	// GetDiscs hands out a copy, so clearing it leaves the policy's single entry in place.
	DiscPolicyMap copy = pPolicy->GetDiscs();
	copy.clear();
	EXPECT_EQ(1u, pPolicy->GetDiscs().size());

	// SetDefault accepts any name, even one that appears nowhere in discs.
	pPolicy->SetDefault(L"not-on-the-drive.ldimg"); // not validated
	EXPECT_EQ(L"not-on-the-drive.ldimg", pPolicy->GetDefault());
}
