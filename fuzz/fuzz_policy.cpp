// The disc policy reader (PolicyFactory::CreatePolicy, as the disc scan reads
// disc/policy.json.txt). A policy that reads is written as the program writes
// it, and that text reads back to the same policy and the same text.

#include "Policy.h"
#include "fuzz_util.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t uSize)
{
	static std::shared_ptr<PolicyFactory> factory = CreatePolicyFactory();
	std::shared_ptr<IPolicy> policy;
	try
	{
		policy = factory->CreatePolicy(std::string(reinterpret_cast<const char *>(pData), uSize));
	}
	catch (const std::runtime_error &)
	{
		return 0;
	}
	FUZZ_CHECK(policy, "CreatePolicy answered no policy and no error");

	std::string strJson;
	try
	{
		strJson = policy->ToJson();
	}
	catch (const std::exception &e)
	{
		FuzzFail("a policy that was read cannot be written: %s", e.what());
	}
	std::shared_ptr<IPolicy> again;
	try
	{
		again = factory->CreatePolicy(strJson);
	}
	catch (const std::exception &e)
	{
		FuzzFail("a written policy does not read again (%s):\n%s", e.what(), strJson.c_str());
	}
	FUZZ_CHECK(again->GetDefault() == policy->GetDefault(), "the default disc changed:\n%s", strJson.c_str());
	FUZZ_CHECK(again->GetDiscs() == policy->GetDiscs(), "the disc flags changed:\n%s", strJson.c_str());
	FUZZ_CHECK(again->ToJson() == strJson, "writing the policy twice gives two texts:\n%s", strJson.c_str());
	return 0;
}
