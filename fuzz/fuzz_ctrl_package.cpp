// The control package decoder with the public key built in (the demo key in
// a default build). Two ways in, chosen by the first input byte:
//  - even: the three members given directly to DecodeCtrlPackage, framed as
//    [key length, 2 bytes big-endian][key][signature length, 2 bytes][signature][body];
//    seeds hold a real key member, so the body is decrypted with a real
//    payload key and its version, declared size and deflate data get fuzzed;
//  - odd: the rest is the downloaded package file (.pk3), fetched by
//    FetchCtrlFile into a scratch cache folder: the zip members and their
//    sizes, then the decoding.
// Either answers a control text only when the signature verified; nothing
// else than a runtime error with a message comes out.

#include "Config.h"
#include "CtrlFile.h"
#include "fuzz_util.h"
#include "kiv_numstr.h"
#include "kiv_stream.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

namespace
{

FuzzScratch g_scratch;

const char kCtrlUrl[] = "http://127.0.0.1:1/updates/control.json";

uint32_t TakeLength(const uint8_t *&pData, size_t &uSize)
{
	if (uSize < 2) return 0;
	const uint32_t uLength = (static_cast<uint32_t>(pData[0]) << 8) | pData[1];
	pData += 2;
	uSize -= 2;
	return uLength;
}

void TakeMember(const uint8_t *&pData, size_t &uSize, KivBuffer &member)
{
	size_t uLength = TakeLength(pData, uSize);
	if (uLength > uSize) uLength = uSize;
	member.Assign(pData, static_cast<uint32_t>(uLength));
	pData += uLength;
	uSize -= uLength;
}

void DecodeMembers(const uint8_t *pData, size_t uSize)
{
	KivBuffer key, signature, body, text;
	TakeMember(pData, uSize, key);
	TakeMember(pData, uSize, signature);
	body.Assign(pData, static_cast<uint32_t>(uSize));
	std::string strMessage;
	const bool bDecoded = DecodeCtrlPackage(key, body, signature, text, strMessage);
	if (bDecoded)
		FUZZ_CHECK(text.Length() <= kCtrlMaxTextLength, "a control text longer than the largest accepted");
	else
		FUZZ_CHECK(!strMessage.empty(), "a failed decode without a message");
}

void FetchPackage(const uint8_t *pData, size_t uSize)
{
	const std::string strCache = g_scratch.File("cache");
	FuzzRemoveTree(strCache);
	mkdir(strCache.c_str(), 0700);
	std::shared_ptr<Config> config = CreateConfig();
	const CtrlHttpGet serve = [&](const std::string &, IBlockingStream &out, std::string &strLastModified,
	                              std::string &strETag) -> uint32_t
	{
		if (uSize > 0 && out.Write(pData, uSize) != uSize) throw std::runtime_error("scratch write failed");
		strLastModified = "Sun, 13 Dec 2026 05:00:00 GMT";
		strETag = "\"fuzz\"";
		return 200;
	};
	std::string strErrors;
	try
	{
		const std::string strText =
		    FetchCtrlFile(*config, Utf8ToWStr(strCache), kCtrlUrl, serve,
		                  [&](const std::string &strError) { strErrors += strError; });
		FUZZ_CHECK(strText.size() <= kCtrlMaxTextLength, "a control text longer than the largest accepted");
	}
	catch (const std::runtime_error &e)
	{
		FUZZ_CHECK(*e.what() != '\0', "a failed fetch without a message");
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t uSize)
{
	if (uSize < 1) return 0;
	if (pData[0] & 1)
		FetchPackage(pData + 1, uSize - 1);
	else
		DecodeMembers(pData + 1, uSize - 1);
	return 0;
}
