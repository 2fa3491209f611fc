// The board readers over real loopback sockets:
//  - broadcast datagrams, taken by the UDP receiver the worker listens with:
//    each arrives whole (cut to 1024 bytes) with its sender, and only the exact
//    13-byte payload "KorvelWrapper" names a board;
//  - the board log, read from a TCP connection as the worker's log pump does
//    (up to 4096 bytes a read, no wait) and kept by the window's log rules
//    (an incomplete UTF-8 character carried to the next piece, the tail
//    trimmed): nothing is lost, reordered or split.
//
// Input: a count of datagrams (low 3 bits of the first byte), each datagram
// as [length, 2 bytes big-endian][payload], then the log bytes. Traffic goes
// to 127.0.0.1 only.

#include "LogText.h"
#include "Worker.h"
#include "fuzz_util.h"
#include "kiv_net.h"
#include "kiv_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

namespace
{

/// Largest datagram sent (the receiver keeps its first 1024 bytes).
const size_t kMaxDatagram = 1400;
/// Small window limits so that inputs of a few KiB reach the trimming.
const size_t kLogMax = 600;
const size_t kLogKeep = 400;

struct Sockets
{
	Sockets()
	{
		receiver = CreateUdpReceiver(0);
		if (!receiver) FuzzFail("no UDP receiver on 127.0.0.1");
		sender = CreateUdpSender(receiver->GetPort(), "127.0.0.1", false);
		if (!sender) FuzzFail("no UDP sender to 127.0.0.1");

		listener = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in address = {};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t uLength = sizeof(address);
		if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
		    listen(listener, 4) != 0 ||
		    getsockname(listener, reinterpret_cast<sockaddr *>(&address), &uLength) != 0)
			FuzzFail("no TCP listener on 127.0.0.1");
		port = ntohs(address.sin_port);
	}

	std::shared_ptr<KivUdpReceiver> receiver;
	std::shared_ptr<KivUdpSender> sender;
	int listener = -1;
	int port = 0;
};

/// True when `uCut` falls inside a well-formed multi-byte UTF-8 character of `strText`.
bool CutsCharacter(const std::string &strText, size_t uCut)
{
	for (size_t uBack = 1; uBack <= 3 && uBack <= uCut; ++uBack)
	{
		const unsigned char c = static_cast<unsigned char>(strText[uCut - uBack]);
		if ((c & 0xC0) == 0x80) continue;
		const size_t uLength = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
		if (uLength <= uBack || uCut - uBack + uLength > strText.size()) return false;
		for (size_t i = uCut - uBack + 1; i < uCut - uBack + uLength; ++i)
			if ((static_cast<unsigned char>(strText[i]) & 0xC0) != 0x80) return false;
		return true;
	}
	return false;
}

void CheckDatagrams(Sockets &sockets, const uint8_t *&pData, size_t &uSize)
{
	const int iCount = uSize > 0 ? (pData[0] & 7) : 0;
	if (uSize > 0)
	{
		++pData;
		--uSize;
	}
	for (int i = 0; i < iCount && uSize >= 2; ++i)
	{
		size_t uLength = std::min<size_t>((static_cast<size_t>(pData[0]) << 8) | pData[1], kMaxDatagram);
		pData += 2;
		uSize -= 2;
		uLength = std::min(uLength, uSize);
		const std::string strSent(reinterpret_cast<const char *>(pData), uLength);
		pData += uLength;
		uSize -= uLength;
		FUZZ_CHECK(sockets.sender->Send(strSent), "a datagram to 127.0.0.1 was not sent");

		std::string strPayload, strSender;
		const int iResult = sockets.receiver->Receive(strPayload, strSender, 2000);
		if (strSent.empty())
		{
			FUZZ_CHECK(iResult == 3, "an empty datagram answered %d", iResult);
			continue;
		}
		FUZZ_CHECK(iResult == 0, "a datagram of %zu bytes answered %d", strSent.size(), iResult);
		FUZZ_CHECK(strPayload == strSent.substr(0, 1024), "the datagram's payload changed");
		FUZZ_CHECK(strSender == "127.0.0.1", "the sender is \"%s\"", strSender.c_str());
		const bool bBoard = strPayload == kBoardBroadcastPayload;
		FUZZ_CHECK(bBoard == (strSent == "KorvelWrapper"), "a board was %s",
		           bBoard ? "heard in another payload" : "not heard");
	}
}

void CheckLog(Sockets &sockets, const uint8_t *pData, size_t uSize)
{
	std::shared_ptr<kiv_client> client = CreateClient();
	int iConnect = client->Connect("127.0.0.1", sockets.port, 2000);
	if (iConnect == 2) iConnect = client->WaitConnect(2000);
	FUZZ_CHECK(iConnect == 0, "no connection to the log service on 127.0.0.1");
	const int iBoard = accept(sockets.listener, nullptr, nullptr);
	FUZZ_CHECK(iBoard >= 0, "the log service did not accept");
	std::shared_ptr<KivNetStream> stream = client->CreateStream();
	client->Close();

	// The board sends its log in pieces whose sizes come from the log itself.
	size_t uSent = 0;
	while (uSent < uSize)
	{
		const size_t uPiece = std::min<size_t>(uSize - uSent, 1 + pData[uSent] % 700);
		const ssize_t iSent = send(iBoard, pData + uSent, uPiece, MSG_NOSIGNAL);
		FUZZ_CHECK(iSent > 0, "the board could not send its log");
		uSent += static_cast<size_t>(iSent);
	}
	close(iBoard);

	std::string strReceived, strWindowLog, strCarry, strShown;
	char buffer[4096];
	for (int iStep = 0;; ++iStep)
	{
		FUZZ_CHECK(iStep < 10000, "the log never ended");
		const uint32_t uRead = stream->Read(buffer, sizeof(buffer), 10);
		const int iStatus = stream->GetStatus();
		if (iStatus == 1 || iStatus == 3) break;
		if (iStatus != 0 || uRead == 0) continue;
		FUZZ_CHECK(uRead <= sizeof(buffer), "a read delivered more than asked");
		strReceived.append(buffer, uRead);

		// The window's side: TakeLogPiece.
		std::string strPiece = strCarry + std::string(buffer, uRead);
		const std::string strWhole = strPiece;
		strCarry = SplitIncompleteUtf8Tail(strPiece);
		FUZZ_CHECK(strPiece + strCarry == strWhole, "splitting the tail lost or changed bytes");
		FUZZ_CHECK(strCarry.size() <= 3, "a carried tail of %zu bytes", strCarry.size());
		if (!strCarry.empty())
			FUZZ_CHECK((static_cast<unsigned char>(strCarry[0]) & 0xC0) == 0xC0,
			           "the carried tail does not start a character");
		strShown += strPiece;
		strWindowLog += strPiece;
		const std::string strBefore = strWindowLog;
		const bool bTrimmed = TrimLogToTail(strWindowLog, kLogMax, kLogKeep);
		FUZZ_CHECK(bTrimmed == (strBefore.size() > kLogMax), "trimmed %s the log outgrew its limit",
		           bTrimmed ? "though not" : "not when");
		FUZZ_CHECK(strBefore.size() >= strWindowLog.size() &&
		               strBefore.compare(strBefore.size() - strWindowLog.size(), strWindowLog.size(),
		                                 strWindowLog) == 0,
		           "the kept log is not the end of the log");
		if (bTrimmed)
		{
			FUZZ_CHECK(strWindowLog.size() <= kLogKeep, "kept %zu bytes of a log cut to %zu",
			           strWindowLog.size(), kLogKeep);
			FUZZ_CHECK(!CutsCharacter(strBefore, strBefore.size() - strWindowLog.size()),
			           "the kept log starts inside a character");
		}
	}
	FUZZ_CHECK(strReceived == std::string(reinterpret_cast<const char *>(pData), uSize),
	           "the log arrived changed: %zu bytes sent, %zu received", uSize, strReceived.size());
	FUZZ_CHECK(strShown + strCarry == strReceived, "the window's pieces differ from the log");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t uSize)
{
	static Sockets sockets;
	CheckDatagrams(sockets, pData, uSize);
	CheckLog(sockets, pData, uSize);
	return 0;
}
