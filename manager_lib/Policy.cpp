/*
 * Turns JSON text into a Policy that holds a default string and per-image flags, and serializes it
 * back. Parsing accepts the older 'required' list and the 'discs' object, applying the list first;
 * serialization writes only 'default' and 'discs'. PolicyFactory turns any exception from parsing
 * into one runtime_error with a common prefix.
 */
#include "Policy.h"

#include "kiv_json.h"

#include <stdexcept>

namespace
{
const char kMsgParsePrefix[] = "Parsing JSON failed: ";
const char kMsgParseFail[] = "JSON parse fail";
const char kMsgMissingDefault[] = "Missing 'default' string";

const wchar_t kKeyDefault[] = L"default";
const wchar_t kKeyDiscs[] = L"discs";
const wchar_t kKeyRequired[] = L"required";
const wchar_t kKeyIsRequired[] = L"isRequired";
const wchar_t kKeyInstantSeeking[] = L"instantSeeking";

// Builds a policy from file text; throws the bare reason on failure.
std::shared_ptr<IPolicy> ParsePolicy(const std::string &strText)
{
	kiv_json_doc doc;
	kiv_json_ptr pRoot = doc.Parse(strText);
	if (!pRoot) throw std::runtime_error(kMsgParseFail);

	kiv_json_map mapRoot = AsObject(pRoot)->GetMap();
	// A missing key gives a null pointer here, which is how an absent 'default', 'required' or
	// 'discs' is detected.
	kiv_json_ptr pDefault = mapRoot[kKeyDefault];
	if (!pDefault) throw std::runtime_error(kMsgMissingDefault);
	const std::wstring strDefault = AsString(pDefault)->GetValue();

	DiscPolicyMap mapDiscs;
	// The older form lists required images only; it is read, never written.
	if (kiv_json_ptr pRequired = mapRoot[kKeyRequired])
	{
		for (const kiv_json_ptr &pItem : AsArray(pRequired)->GetItems())
		{
			DiscPolicy policy;
			policy.isRequired = true;
			// A name listed twice just sets the same entry again with the same flags.
			mapDiscs[AsString(pItem)->GetValue()] = policy;
		}
	}

	if (kiv_json_ptr pDiscs = mapRoot[kKeyDiscs])
	{
		for (const auto &disc : AsObject(pDiscs)->GetMembers())
		{
			// Starting from any entry the 'required' list made means isRequired stays true unless
			// this disc's own flags set it. Flag names other than the two known ones are ignored.
			// Example: 'required':['a'] with 'discs':{'a':{'instantSeeking':true}} gives 'a' both
			// flags true.
			DiscPolicy policy = mapDiscs[disc.first];
			for (const auto &flag : AsObject(disc.second)->GetMembers())
			{
				if (flag.first == kKeyIsRequired)
					policy.isRequired = AsBoolean(flag.second)->GetValue();
				else if (flag.first == kKeyInstantSeeking)
					policy.instantSeeking = AsBoolean(flag.second)->GetValue();
			}
			mapDiscs[disc.first] = policy;
		}
	}

	return KivMakeShared<Policy>(strDefault, mapDiscs);
}
} // namespace

Policy::Policy(const std::wstring &strDefault, const DiscPolicyMap &mapDiscs)
    : m_strDefault(strDefault), m_mapDiscs(mapDiscs)
{
}

std::wstring Policy::GetDefault() const
{
	return m_strDefault;
}

void Policy::SetDefault(const std::wstring &strDefault)
{
	m_strDefault = strDefault;
}

DiscPolicyMap Policy::GetDiscs() const
{
	return m_mapDiscs;
}

void Policy::SetDiscs(const DiscPolicyMap &mapDiscs)
{
	m_mapDiscs = mapDiscs;
}

std::string Policy::ToJson() const
{
	std::shared_ptr<kiv_json_object> pDiscs = kiv_json_object::Create();
	// Every disc gets both flags written, false ones included, so a parse of this output needs no
	// 'required' list.
	for (const auto &disc : m_mapDiscs)
	{
		std::shared_ptr<kiv_json_object> pFlags = kiv_json_object::Create();
		pFlags->GetMembers().emplace_back(kKeyIsRequired, kiv_json_boolean::Create(disc.second.isRequired));
		pFlags->GetMembers().emplace_back(kKeyInstantSeeking,
		                                  kiv_json_boolean::Create(disc.second.instantSeeking));
		pDiscs->GetMembers().emplace_back(disc.first, pFlags);
	}

	std::shared_ptr<kiv_json_object> pRoot = kiv_json_object::Create();
	pRoot->GetMembers().emplace_back(kKeyDefault, kiv_json_string::Create(m_strDefault));
	pRoot->GetMembers().emplace_back(kKeyDiscs, pDiscs);

	kiv_json_doc doc;
	return doc.Serialize(pRoot);
}

std::shared_ptr<IPolicy> PolicyFactory::CreatePolicy(const std::string &strText)
{
	try
	{
		return ParsePolicy(strText);
	}
	catch (const std::exception &e)
	{
		// For example, a text without 'default' yields "Parsing JSON failed: Missing 'default'
		// string".
		throw std::runtime_error(std::string(kMsgParsePrefix) + e.what());
	}
}

std::shared_ptr<IPolicy> PolicyFactory::CreateDefaultPolicy()
{
	// An empty default with no disc entries.
	return KivMakeShared<Policy>(std::wstring(), DiscPolicyMap());
}

std::shared_ptr<PolicyFactory> CreatePolicyFactory()
{
	return KivMakeShared<PolicyFactory>();
}
