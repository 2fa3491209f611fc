#include "HostLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

namespace
{

/// Longest single wait for the lookup between two questions to the caller.
constexpr long kWaitStepNs = 100L * 1000 * 1000;

/// One asynchronous lookup; it must stay in place until the C library is
/// done with it.
struct LookupRequest
{
	std::string strName;
	addrinfo hints{};
	gaicb request{};
};

/// The first IPv4 address of the lookup's result as dotted text.
bool TakeAddress(const addrinfo *pResult, std::string &strAddress)
{
	for (const addrinfo *p = pResult; p; p = p->ai_next)
	{
		if (p->ai_family != AF_INET || !p->ai_addr) continue;
		char text[INET_ADDRSTRLEN] = {};
		const sockaddr_in *pAddress = reinterpret_cast<const sockaddr_in *>(p->ai_addr);
		if (!inet_ntop(AF_INET, &pAddress->sin_addr, text, sizeof(text))) continue;
		strAddress = text;
		return true;
	}
	return false;
}

} // namespace

bool LookUpHost(const std::string &strHost, std::string &strAddress, const std::function<bool()> &giveUp)
{
	in_addr numeric{};
	if (inet_pton(AF_INET, strHost.c_str(), &numeric) == 1)
	{
		strAddress = strHost;
		return true;
	}
	if (strHost.empty()) return false;

	LookupRequest *pLookup = new LookupRequest;
	pLookup->strName = strHost;
	pLookup->hints.ai_family = AF_INET;
	pLookup->hints.ai_socktype = SOCK_STREAM;
	pLookup->request.ar_name = pLookup->strName.c_str();
	pLookup->request.ar_request = &pLookup->hints;
	gaicb *lstRequests[1] = {&pLookup->request};
	if (getaddrinfo_a(GAI_NOWAIT, lstRequests, 1, nullptr) != 0)
	{
		delete pLookup;
		return false;
	}

	for (;;)
	{
		const int iState = gai_error(&pLookup->request);
		if (iState != EAI_INPROGRESS)
		{
			const bool bFound = iState == 0 && TakeAddress(pLookup->request.ar_result, strAddress);
			if (pLookup->request.ar_result) freeaddrinfo(pLookup->request.ar_result);
			delete pLookup;
			return bFound;
		}
		if (giveUp())
		{
			const int iCancel = gai_cancel(&pLookup->request);
			if (iCancel == EAI_CANCELED || iCancel == EAI_ALLDONE)
			{
				if (iCancel == EAI_ALLDONE && pLookup->request.ar_result)
					freeaddrinfo(pLookup->request.ar_result);
				delete pLookup;
			}
			// Otherwise the C library's thread is still waiting for the name
			// server and owns the request: it is left to it (a few hundred
			// bytes, once per abandoned download).
			return false;
		}
		const gaicb *lstWait[1] = {&pLookup->request};
		timespec step{0, kWaitStepNs};
		gai_suspend(lstWait, 1, &step);
	}
}
