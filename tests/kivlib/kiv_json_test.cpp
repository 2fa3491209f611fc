/*
 * Tests for the kiv_json library. Trees are built with the Create factories plus GetMembers and
 * GetItems, written out by kiv_json_doc::Serialize and read back by kiv_json_doc::Parse. The tests
 * pin the exact output layout, number formatting, escaping and error messages, as well as how
 * object members and map views treat duplicate keys, how the As casts respond to each node type,
 * and how Parse errors are reported. A kiv_json_doc keeps the root of its last successful parse
 * and its last error text, and one document may be reused for any mix of calls.
 */
#include "kiv_json.h"

#include "test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace
{

// Appends the pair without looking for an existing key, so tests can build objects that hold the
// same key twice.
void AddMember(const std::shared_ptr<kiv_json_object> &object, const std::wstring &key,
               const kiv_json_ptr &value)
{
	object->GetMembers().emplace_back(key, value);
}

} // namespace

// An empty container is written as its opening bracket, a newline, an empty line, and then the
// closing bracket at its parent's indent. A comma follows every member except the last.
TEST(KivJsonSerialize, WritesTheSixLinePolicyLayout)
{
	std::shared_ptr<kiv_json_object> root = kiv_json_object::Create();
	AddMember(root, L"default", kiv_json_string::Create(L"a"));
	AddMember(root, L"discs", kiv_json_object::Create());

	kiv_json_doc doc;
	EXPECT_EQ("{\n"
	          "\t\"default\": \"a\",\n"
	          "\t\"discs\": {\n"
	          "\n"
	          "\t}\n"
	          "}",
	          doc.Serialize(root));
}

// Each nesting level adds one tab. Arrays and objects nested inside an array follow the same rules
// as members of an object.
TEST(KivJsonSerialize, WritesNestedContainersWithOneTabPerLevel)
{
	std::shared_ptr<kiv_json_object> inner = kiv_json_object::Create();
	AddMember(inner, L"isRequired", kiv_json_boolean::Create(true));
	AddMember(inner, L"instantSeeking", kiv_json_boolean::Create(false));
	std::shared_ptr<kiv_json_array> list = kiv_json_array::Create();
	list->GetItems().push_back(inner);
	list->GetItems().push_back(kiv_json_array::Create());
	list->GetItems().push_back(kiv_json_null::Create());
	std::shared_ptr<kiv_json_object> root = kiv_json_object::Create();
	AddMember(root, L"list", list);

	EXPECT_EQ("{\n"
	          "\t\"list\": [\n"
	          "\t\t{\n"
	          "\t\t\t\"isRequired\": true,\n"
	          "\t\t\t\"instantSeeking\": false\n"
	          "\t\t},\n"
	          "\t\t[\n"
	          "\n"
	          "\t\t],\n"
	          "\t\tnull\n"
	          "\t]\n"
	          "}",
	          kiv_json_doc().Serialize(root));
	// The empty line inside an empty container is kept even when the container is the root.
	EXPECT_EQ("{\n\n}", kiv_json_doc().Serialize(kiv_json_object::Create()));
	EXPECT_EQ("[\n\n]", kiv_json_doc().Serialize(kiv_json_array::Create()));
}

// Each scalar is wrapped in a one-element array because Serialize accepts only an object or an
// array as root. An integral real keeps ".0" (2.0 gives "2.0") while an integer does not (0 gives
// "0"), so the two stay apart. The 64-bit extremes are written in full.
TEST(KivJsonSerialize, WritesScalarsInTheProgramsNumberFormat)
{
	struct Case
	{
		kiv_json_ptr value;
		const char *text;
	};
	const Case cases[] = {
	    {kiv_json_double::Create(0.5), "0.5"},
	    {kiv_json_double::Create(2.0), "2.0"},
	    {kiv_json_int::Create(-3), "-3"},
	    {kiv_json_int::Create(0), "0"},
	    {kiv_json_int::Create(INT64_MAX), "9223372036854775807"},
	    {kiv_json_int::Create(INT64_MIN), "-9223372036854775808"},
	    {kiv_json_boolean::Create(true), "true"},
	    {kiv_json_boolean::Create(false), "false"},
	    {kiv_json_null::Create(), "null"},
	};
	for (const Case &c : cases)
	{
		std::shared_ptr<kiv_json_array> root = kiv_json_array::Create();
		root->GetItems().push_back(c.value);
		EXPECT_EQ(std::string("[\n\t") + c.text + "\n]", kiv_json_doc().Serialize(root)) << c.text;
	}
}

TEST(KivJsonSerialize, RealsReadBackAsTheSameValue)
{
	// Each real is written in its shortest exact form, parses back as a real
	// of the same value (bit for bit, so -0.0 keeps its sign), and writing
	// the parsed tree again gives the same text.
	struct Case
	{
		double value;
		const char *text;
	};
	// "0.30000000000000004" needs 17 significant digits, while 0.995 needs only three. Large and
	// tiny magnitudes switch to exponent form, with a signed exponent of at least two digits, as
	// in "-1e-07". The literal 9007199254740993.0 is rounded to 2^53 when compiled, so the
	// expected text ends in 992.0.
	const Case cases[] = {
	    {0.5, "0.5"},
	    {2.0, "2.0"},
	    {-0.5, "-0.5"},
	    {0.995, "0.995"},
	    {-0.004, "-0.004"},
	    {-0.0, "-0.0"},
	    {0.1 + 0.2, "0.30000000000000004"},
	    {1234567890147.84, "1234567890147.84"},
	    {1e19, "1e+19"},
	    {1e300, "1e+300"},
	    {-1e-7, "-1e-07"},
	    {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
	    {std::numeric_limits<double>::denorm_min(), "5e-324"},
	    {9007199254740993.0, "9007199254740992.0"},
	};
	for (const Case &c : cases)
	{
		SCOPED_TRACE(c.text);
		std::shared_ptr<kiv_json_array> root = kiv_json_array::Create();
		root->GetItems().push_back(kiv_json_double::Create(c.value));
		const std::string text = kiv_json_doc().Serialize(root);
		EXPECT_EQ(std::string("[\n\t") + c.text + "\n]", text);

		kiv_json_doc doc;
		kiv_json_ptr parsed = doc.Parse(text);
		// ASSERT stops the iteration here, so the next line never dereferences an empty result.
		ASSERT_TRUE(parsed) << doc.GetLastError();
		const double back = AsDouble(AsArray(parsed)->GetItems().at(0))->GetValue();
		// memcmp compares the bits, so -0.0 and 0.0 count as different here, although == would
		// call them equal.
		EXPECT_EQ(0, memcmp(&back, &c.value, sizeof(double))) << back;
		EXPECT_EQ(text, kiv_json_doc().Serialize(parsed));
	}
}

TEST(KivJsonSerialize, NonFiniteRealsAreWrittenAsNull)
{
	// JSON has no text for them; anything else would make the whole file
	// unreadable.
	std::shared_ptr<kiv_json_object> root = kiv_json_object::Create();
	root->GetMembers().emplace_back(L"nan", kiv_json_double::Create(std::nan("")));
	root->GetMembers().emplace_back(L"inf", kiv_json_double::Create(HUGE_VAL));
	root->GetMembers().emplace_back(L"-inf", kiv_json_double::Create(-HUGE_VAL));
	const std::string text = kiv_json_doc().Serialize(root);
	EXPECT_EQ("{\n\t\"nan\": null,\n\t\"inf\": null,\n\t\"-inf\": null\n}", text);
	kiv_json_doc doc;
	// The output only has to be valid JSON. The three members come back as nulls, so non-finite
	// values do not survive a round trip.
	EXPECT_TRUE(doc.Parse(text)) << doc.GetLastError();
}

TEST(KivJsonSerialize, EscapesKeysAndStrings)
{
	struct Case
	{
		std::wstring text;
		const char *escaped;
	};
	const Case cases[] = {
	    {L"\t\"\x01", "\\t\\\"\\u0001"},
	    {L"\b\f\n\r\\", "\\b\\f\\n\\r\\\\"},
	    {std::wstring(1, L'\0') + L"\x1F", "\\u0000\\u001F"},
	    {L"a/b\x7F", "a/b\x7F"},
	    {L"\u00E9\u20AC\U0001F600", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
	    {L"", ""},
	};
	for (const Case &c : cases)
	{
		std::shared_ptr<kiv_json_object> root = kiv_json_object::Create();
		// The same text serves as both key and value, which shows that keys and strings go through
		// the same escaping.
		AddMember(root, c.text, kiv_json_string::Create(c.text));
		EXPECT_EQ(std::string("{\n\t\"") + c.escaped + "\": \"" + c.escaped + "\"\n}",
		          kiv_json_doc().Serialize(root))
		    << c.escaped;
	}
}

TEST(KivJsonSerialize, RejectsBadRootsAndInvalidText)
{
	kiv_json_doc doc;
	// Any non-container root is rejected with this message, and so is an empty pointer.
	EXPECT_EQ("Root must be either an object or an array",
	          ThrownMessage([&] { doc.Serialize(kiv_json_string::Create(L"x")); }));
	EXPECT_EQ("Root must be either an object or an array",
	          ThrownMessage([&] { doc.Serialize(kiv_json_int::Create(1)); }));
	EXPECT_EQ("Root must be either an object or an array",
	          ThrownMessage([&] { doc.Serialize(kiv_json_ptr()); }));

	// A lone surrogate is no character; it cannot be written as UTF-8.
	std::shared_ptr<kiv_json_array> root = kiv_json_array::Create();
	// 0xD800 with nothing after it is an unpaired high surrogate.
	root->GetItems().push_back(kiv_json_string::Create(std::wstring(1, wchar_t(0xD800))));
	EXPECT_EQ("Unable to convert to UTF8", ThrownMessage([&] { doc.Serialize(root); }));

	std::shared_ptr<kiv_json_object> object = kiv_json_object::Create();
	AddMember(object, std::wstring(1, wchar_t(0x110000)), kiv_json_null::Create());
	// Keys pass through the same UTF-8 conversion and fail with the same message. 0x110000 lies
	// just past the last Unicode code point.
	EXPECT_EQ("Unable to convert to UTF8", ThrownMessage([&] { doc.Serialize(object); }));
}

TEST(KivJsonObject, KeepsInsertionOrderAndLetsTheLastDuplicateWinInTheMap)
{
	std::shared_ptr<kiv_json_object> root = kiv_json_object::Create();
	AddMember(root, L"b", kiv_json_int::Create(1));
	AddMember(root, L"a", kiv_json_int::Create(2));
	AddMember(root, L"b", kiv_json_int::Create(3));

	// Serialize walks the member list, so both "b" pairs are written in insertion order.
	EXPECT_EQ("{\n\t\"b\": 1,\n\t\"a\": 2,\n\t\"b\": 3\n}", kiv_json_doc().Serialize(root));

	// GetMap gives a view ordered by key ("a" before "b"). There the later "b" (value 3) replaces
	// the earlier one (value 1), leaving two entries.
	kiv_json_map map = root->GetMap();
	ASSERT_EQ(2u, map.size());
	EXPECT_EQ(L"a", map.begin()->first);
	EXPECT_EQ(L"b", map.rbegin()->first);
	EXPECT_EQ(3, AsInt(map[L"b"])->GetValue());
	// Looking up a missing key yields an empty pointer. This lookup works on the local map, not on
	// root's members.
	EXPECT_FALSE(map[L"missing"]);
}

TEST(KivJsonCast, ThrowsForAnotherTypeOrAMissingNode)
{
	const kiv_json_ptr nodes[] = {kiv_json_object::Create(),     kiv_json_array::Create(),
	                              kiv_json_string::Create(L"s"), kiv_json_int::Create(1),
	                              kiv_json_double::Create(1.0),  kiv_json_boolean::Create(true),
	                              kiv_json_null::Create()};
	const std::function<void(const kiv_json_ptr &)> casts[] = {
	    [](const kiv_json_ptr &n) { AsObject(n); }, [](const kiv_json_ptr &n) { AsArray(n); },
	    [](const kiv_json_ptr &n) { AsString(n); }, [](const kiv_json_ptr &n) { AsInt(n); },
	    [](const kiv_json_ptr &n) { AsDouble(n); }, [](const kiv_json_ptr &n) { AsBoolean(n); },
	    [](const kiv_json_ptr &n) { AsNull(n); }};

	for (int type = 0; type < 7; ++type)
	{
		EXPECT_EQ(type, nodes[type]->GetType());
		for (int cast = 0; cast < 7; ++cast)
		{
			const std::string error = ThrownMessage([&] { casts[cast](nodes[type]); });
			EXPECT_EQ(type == cast ? "" : "Invalid JSON cast", error) << "node " << type << " cast " << cast;
		}
		// An empty pointer makes every cast throw the same error instead of being dereferenced.
		EXPECT_EQ("Invalid JSON cast", ThrownMessage([&] { casts[type](kiv_json_ptr()); }));
	}
	EXPECT_EQ(L"s", AsString(nodes[2])->GetValue());
	// A successful cast returns the same node, not a copy.
	EXPECT_EQ(nodes[2].get(), AsString(nodes[2]).get());
}

TEST(KivJsonParse, BuildsEveryNodeTypeInDocumentOrder)
{
	const std::string text = "{\"z\": \"caf\xC3\xA9 \\u20ac\\t\", \"i\": -9223372036854775808, \"r\": 1.0, "
	                         "\"e\": 1e2, \"t\": true, \"f\": false, \"n\": null, "
	                         "\"a\": [1, [], {}], \"o\": {\"k\": 9223372036854775807}}";
	kiv_json_doc doc;
	kiv_json_ptr root = doc.Parse(text.data(), text.size());
	ASSERT_TRUE(root) << doc.GetLastError();
	// Parse returns the root it also stores in the document, and a successful parse leaves the
	// error text empty.
	EXPECT_EQ(root, doc.GetRoot());
	EXPECT_EQ("", doc.GetLastError());

	const kiv_json_members &members = AsObject(root)->GetMembers();
	ASSERT_EQ(9u, members.size());
	const wchar_t *keys[] = {L"z", L"i", L"r", L"e", L"t", L"f", L"n", L"a", L"o"};
	for (size_t i = 0; i < 9; ++i)
		EXPECT_EQ(keys[i], members[i].first);

	EXPECT_EQ(L"caf\u00E9 \u20AC\t", AsString(members[0].second)->GetValue());
	EXPECT_EQ(INT64_MIN, AsInt(members[1].second)->GetValue());
	EXPECT_EQ(1.0, AsDouble(members[2].second)->GetValue());
	EXPECT_EQ(100.0, AsDouble(members[3].second)->GetValue());
	EXPECT_TRUE(AsBoolean(members[4].second)->GetValue());
	EXPECT_FALSE(AsBoolean(members[5].second)->GetValue());
	AsNull(members[6].second);
	const kiv_json_items &items = AsArray(members[7].second)->GetItems();
	ASSERT_EQ(3u, items.size());
	EXPECT_EQ(1, AsInt(items[0])->GetValue());
	EXPECT_TRUE(AsArray(items[1])->GetItems().empty());
	EXPECT_TRUE(AsObject(items[2])->GetMembers().empty());
	EXPECT_EQ(INT64_MAX, AsInt(AsObject(members[8].second)->GetMap()[L"k"])->GetValue());

	// Parsing again on the same document replaces the stored root.
	kiv_json_ptr arrayRoot = doc.Parse(std::string("[\"x\"]"));
	ASSERT_TRUE(arrayRoot);
	EXPECT_EQ(kiv_json_type_array, arrayRoot->GetType());
	EXPECT_EQ(arrayRoot, doc.GetRoot());
}

TEST(KivJsonParse, DuplicateKeyKeepsTheLaterValueAtThePlaceOfTheFirst)
{
	kiv_json_doc doc;
	// Unlike objects built with AddMember, parsing merges a repeated key. The later value replaces
	// the earlier one in the first key's slot, so the member count drops to two.
	kiv_json_ptr root = doc.Parse(std::string("{\"a\": 1, \"b\": 2, \"a\": 3}"));
	ASSERT_TRUE(root) << doc.GetLastError();
	const kiv_json_members &members = AsObject(root)->GetMembers();
	ASSERT_EQ(2u, members.size());
	EXPECT_EQ(L"a", members[0].first);
	EXPECT_EQ(3, AsInt(members[0].second)->GetValue());
	EXPECT_EQ(L"b", members[1].first);
}

TEST(KivJsonParse, ReportsTheParsersTextWithLineColumnAndPositionAndKeepsTheOldRoot)
{
	struct Case
	{
		std::string text;
		const char *error;
	};
	const Case cases[] = {
	    {"\"just a string\"",
	     "Parse error: '[' or '{' expected near '\"just a string\"' (line:1 column:15 position:15)"},
	    {"42", "Parse error: '[' or '{' expected near '42' (line:1 column:2 position:2)"},
	    {"{\n\t\"a\": 1,\n\t\"b\" 2\n}", "Parse error: ':' expected near '2' (line:3 column:6 position:17)"},
	    {"{\"a\": 1} x", "Parse error: end of file expected near 'x' (line:1 column:10 position:10)"},
	    {"{\"a\": \"\\u0000\"}",
	     "Parse error: \\u0000 is not allowed without JSON_ALLOW_NUL near '\"\\u0000\"' "
	     "(line:1 column:14 position:14)"},
	    {"[99999999999999999999]",
	     "Parse error: too big integer near '99999999999999999999' (line:1 column:21 position:21)"},
	    {"{\"a\": \"\xC3\"}",
	     "Parse error: unable to decode byte 0xc3 near '\"' (line:1 column:7 position:7)"},
	    {"", "Parse error: '[' or '{' expected near end of file (line:1 column:0 position:0)"},
	};

	kiv_json_doc doc;
	kiv_json_ptr first = doc.Parse(std::string("{\"keep\": true}"));
	ASSERT_TRUE(first);
	for (const Case &c : cases)
	{
		EXPECT_FALSE(doc.Parse(c.text.data(), c.text.size())) << c.text;
		EXPECT_EQ(c.error, doc.GetLastError()) << c.text;
		// A failed parse leaves the root from the last successful parse in place.
		EXPECT_EQ(first, doc.GetRoot());
	}
}

TEST(KivJsonParse, ReadsBackWhatItWrites)
{
	std::shared_ptr<kiv_json_object> root = kiv_json_object::Create();
	// The name holds a quote, a backslash, a newline, a non-ASCII letter and a control character,
	// so every escaping path gets read back.
	AddMember(root, L"name", kiv_json_string::Create(L"Dragon's \"Lair\"\n\\ \u00E9\x01"));
	AddMember(root, L"count", kiv_json_int::Create(-42));
	AddMember(root, L"ratio", kiv_json_double::Create(0.25));
	std::shared_ptr<kiv_json_array> list = kiv_json_array::Create();
	list->GetItems().push_back(kiv_json_boolean::Create(true));
	list->GetItems().push_back(kiv_json_null::Create());
	AddMember(root, L"list", list);

	kiv_json_doc doc;
	const std::string text = doc.Serialize(root);
	kiv_json_ptr parsed = doc.Parse(text);
	ASSERT_TRUE(parsed) << doc.GetLastError();
	// Writing the parsed tree must reproduce the first text byte for byte, using the same document
	// that just parsed it.
	EXPECT_EQ(text, doc.Serialize(parsed));
	kiv_json_map map = AsObject(parsed)->GetMap();
	EXPECT_EQ(L"Dragon's \"Lair\"\n\\ \u00E9\x01", AsString(map[L"name"])->GetValue());
	EXPECT_EQ(0.25, AsDouble(map[L"ratio"])->GetValue());
}
