// UTF-8 conversion: bytes that decode encode back to the same bytes, or they
// are refused; code points that encode decode back to the same code points.
// The throwing forms agree with the Try forms.

#include "fuzz_util.h"
#include "kiv_numstr.h"

#include <cstdint>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t uSize)
{
	const std::string strBytes(reinterpret_cast<const char *>(pData), uSize);

	std::wstring strWide;
	const bool bDecoded = TryUtf8ToWStr(strBytes, strWide);
	bool bThrew = false;
	try
	{
		const std::wstring strThrowing = Utf8ToWStr(strBytes);
		FUZZ_CHECK(bDecoded && strThrowing == strWide, "Utf8ToWStr and TryUtf8ToWStr disagree");
	}
	catch (const std::runtime_error &)
	{
		bThrew = true;
	}
	FUZZ_CHECK(bThrew == !bDecoded, "Utf8ToWStr throws %s TryUtf8ToWStr fails",
	           bThrew ? "though not when" : "not when");
	if (bDecoded)
	{
		std::string strBack;
		FUZZ_CHECK(TryWStrToUtf8(strWide, strBack), "decoded text cannot be encoded again");
		FUZZ_CHECK(strBack == strBytes, "decoded and encoded again, %zu bytes became %zu different bytes",
		           uSize, strBack.size());
	}

	// The same bytes read as code points (32-bit little-endian).
	std::wstring strPoints;
	for (size_t i = 0; i + 4 <= uSize; i += 4)
		strPoints.push_back(static_cast<wchar_t>(pData[i] | (pData[i + 1] << 8) | (pData[i + 2] << 16) |
		                                         (static_cast<uint32_t>(pData[i + 3]) << 24)));
	std::string strEncoded;
	if (TryWStrToUtf8(strPoints, strEncoded))
	{
		std::wstring strPointsBack;
		FUZZ_CHECK(TryUtf8ToWStr(strEncoded, strPointsBack), "encoded code points cannot be decoded again");
		FUZZ_CHECK(strPointsBack == strPoints, "encoded and decoded again, the code points changed");
	}
	return 0;
}
