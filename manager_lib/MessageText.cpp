/*
 * Appends the target in parentheses unless it is empty or already named in the message.
 */
#include "MessageText.h"

std::string NameTarget(const std::string &strMessage, const std::string &strTarget)
{
	if (strTarget.empty() || strMessage.find(strTarget) != std::string::npos) return strMessage;
	return strMessage + " (" + strTarget + ")";
}
