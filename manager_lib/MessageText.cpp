#include "MessageText.h"

#include "kiv_numstr.h"

std::string MessagePath(const std::wstring &strPath)
{
	std::string strText;
	if (TryWStrToUtf8(strPath, strText)) return strText;
	return WStrToStr(strPath);
}

std::string NameTarget(const std::string &strMessage, const std::string &strTarget)
{
	if (strTarget.empty() || strMessage.find(strTarget) != std::string::npos) return strMessage;
	return strMessage + " (" + strTarget + ")";
}
