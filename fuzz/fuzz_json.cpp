// The JSON document model: text that parses is written and parsed again, and
// must give the same document; writing it a second time gives the same text.

#include "fuzz_util.h"
#include "kiv_json.h"
#include "kiv_numstr.h"

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

namespace
{

/// Where two trees differ ("" when they are the same).
std::string Difference(const kiv_json_ptr &a, const kiv_json_ptr &b, const std::string &strPath)
{
	// A null node on either side counts as a difference, so a parse that yields a missing child is
	// reported instead of crashing in the casts below.
	if (!a || !b) return strPath + ": empty node";
	// Types compare as their numeric kiv_json_type values, and the message prints those numbers.
	if (a->GetType() != b->GetType())
		return strPath + ": type " + std::to_string(a->GetType()) + " became " + std::to_string(b->GetType());
	// Once the types agree, both nodes are cast to the same kind, so each case may use one As
	// accessor on both sides.
	switch (a->GetType())
	{
	case kiv_json_type_object:
	{
		const kiv_json_members &lstA = AsObject(a)->GetMembers();
		const kiv_json_members &lstB = AsObject(b)->GetMembers();
		// Members are compared in order, so keys that come back reordered count as a change even
		// when the key sets are equal.
		if (lstA.size() != lstB.size()) return strPath + ": member count differs";
		for (size_t i = 0; i < lstA.size(); ++i)
		{
			const std::string strKey = WStrToUtf8(lstA[i].first);
			if (lstA[i].first != lstB[i].first) return strPath + ": key \"" + strKey + "\" changed";
			// Paths grow one segment per level, such as "/a/b[2]", and the first difference found
			// is returned.
			const std::string strInner = Difference(lstA[i].second, lstB[i].second, strPath + "/" + strKey);
			if (!strInner.empty()) return strInner;
		}
		return "";
	}
	case kiv_json_type_array:
	{
		const kiv_json_items &lstA = AsArray(a)->GetItems();
		const kiv_json_items &lstB = AsArray(b)->GetItems();
		if (lstA.size() != lstB.size()) return strPath + ": item count differs";
		for (size_t i = 0; i < lstA.size(); ++i)
		{
			const std::string strInner =
			    Difference(lstA[i], lstB[i], strPath + "[" + std::to_string(i) + "]");
			if (!strInner.empty()) return strInner;
		}
		return "";
	}
	case kiv_json_type_string:
		return AsString(a)->GetValue() == AsString(b)->GetValue() ? "" : strPath + ": string changed";
	case kiv_json_type_int:
		return AsInt(a)->GetValue() == AsInt(b)->GetValue()
		           ? ""
		           : strPath + ": " + std::to_string(AsInt(a)->GetValue()) + " became " +
		                 std::to_string(AsInt(b)->GetValue());
	case kiv_json_type_double:
	{
		const double dA = AsDouble(a)->GetValue();
		const double dB = AsDouble(b)->GetValue();
		// Comparing with == means a NaN never equals itself and is always reported, while -0 and 0
		// compare equal; %.17g prints enough digits to tell any two distinct doubles apart.
		if (dA == dB) return "";
		char szText[96];
		std::snprintf(szText, sizeof(szText), ": %.17g became %.17g", dA, dB);
		return strPath + szText;
	}
	case kiv_json_type_boolean:
		return AsBoolean(a)->GetValue() == AsBoolean(b)->GetValue() ? "" : strPath + ": boolean changed";
	// Types with no value, such as null, are equal once their types match.
	default:
		return "";
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t uSize)
{
	kiv_json_doc doc;
	kiv_json_ptr root;
	try
	{
		// Parse must report failure by an empty root, never by throwing; any exception stops the
		// run.
		root = doc.Parse(reinterpret_cast<const char *>(pData), uSize);
	}
	catch (const std::exception &e)
	{
		FuzzFail("Parse threw \"%s\" instead of answering an empty root", e.what());
	}
	if (!root)
	{
		// An empty root must come with error text explaining it.
		FUZZ_CHECK(!doc.GetLastError().empty(), "a failed parse left no error text");
		return 0;
	}

	std::string strText;
	try
	{
		strText = doc.Serialize(root);
	}
	catch (const std::exception &e)
	{
		FuzzFail("a parsed document cannot be written: %s", e.what());
	}

	kiv_json_doc again;
	// A fresh document parses the written text, so nothing from the first parse carries over.
	const kiv_json_ptr rootAgain = again.Parse(strText);
	FUZZ_CHECK(rootAgain, "the written text does not parse (%s):\n%s", again.GetLastError().c_str(),
	           strText.c_str());
	const std::string strDifference = Difference(root, rootAgain, "");
	FUZZ_CHECK(strDifference.empty(), "written and parsed again, the document changed at %s:\n%s",
	           strDifference.c_str(), strText.c_str());
	// The text must be stable: written, parsed and written again, it must come out the same.
	const std::string strTextAgain = again.Serialize(rootAgain);
	FUZZ_CHECK(strTextAgain == strText, "writing the document twice gives two texts:\n%s\n----\n%s",
	           strText.c_str(), strTextAgain.c_str());
	return 0;
}
