// The board steps of the worker: hearing board broadcasts, following the
// selected board's log over TCP, and letting go of the connection.

#include "Worker.h"

#include "kiv_net.h"
#include "kiv_udp.h"

#include <vector>

namespace
{

/// A board silent for at least this long is dropped from the table.
constexpr uint32_t kBoardExpiryMs = 5001;
/// Time allowed to connect to a board's log service (the attempt runs
/// alongside the worker's other steps).
constexpr uint32_t kBoardConnectMs = 2000;
/// Shortest interval between two connection attempts to a board that does
/// not accept, so a board without log service is not hammered.
constexpr uint32_t kBoardRetryMs = 1000;
/// Most datagrams handled in one discovery step (bounds the step under a flood).
constexpr int kMaxDatagramsPerStep = 10000;
/// Bytes read from the board connection per pass.
constexpr uint32_t kLogReadBytes = 4096;

} // namespace

void Worker::DiscoverBoards()
{
	// Take every datagram waiting, so boards that broadcast faster than the
	// scan interval neither pile up in the socket nor expire while heard.
	std::vector<std::string> lstHeard;
	for (int i = 0; i < kMaxDatagramsPerStep; ++i)
	{
		std::string strPayload, strSender;
		const int iResult = m_pReceiver->Receive(strPayload, strSender, 0);
		if (iResult == 3) continue; // an empty datagram
		if (iResult != 0) break;    // nothing waiting (2) or a failure (1)
		if (strPayload == kBoardBroadcastPayload) lstHeard.push_back(strSender);
	}
	const uint32_t uNow = GetTicks();

	std::vector<std::string> lstExpired;
	bool bChanged = false;
	{
		auto lock = CreateThreadMutexSafe(m_pMutex);
		for (const std::string &strIp : lstHeard)
		{
			auto it = m_mapBoards.find(strIp);
			if (it == m_mapBoards.end())
			{
				m_mapBoards[strIp] = uNow;
				++m_uBoardsVersion;
				bChanged = true;
			}
			else
			{
				it->second = uNow;
			}
		}
		for (const auto &board : m_mapBoards)
		{
			if (static_cast<uint32_t>(uNow - board.second) >= kBoardExpiryMs)
				lstExpired.push_back(board.first);
		}
	}

	for (const std::string &strIp : lstExpired)
	{
		// Close the connection to a board before it leaves the table.
		if (strIp == m_strCurrentBoardIp) DisconnectBoard();
		auto lock = CreateThreadMutexSafe(m_pMutex);
		m_mapBoards.erase(strIp);
		++m_uBoardsVersion;
		bChanged = true;
	}
	// Only a board heard for the first time or gone is news: hearing a known
	// board again changes nothing a window shows.
	if (bChanged) NotifyChange();
}

void Worker::ConnectToRequestedBoard()
{
	std::string strRequested;
	{
		auto lock = CreateThreadMutexSafe(m_pMutex);
		strRequested = m_strRequestedBoardIp;
		if (strRequested.empty() || m_mapBoards.find(strRequested) == m_mapBoards.end()) strRequested.clear();
	}
	// An attempt for a board no longer requested (or no longer listed) is dropped.
	if (m_bBoardConnecting && strRequested != m_strLastConnectIp)
	{
		m_bBoardConnecting = false;
		m_boardClient->Close();
	}
	if (strRequested.empty() || strRequested == m_strCurrentBoardIp) return;

	// The connect never blocks the loop: it is started here and looked at
	// again in the following passes until it succeeds, fails or runs out of
	// time, so scans, the log pump and the stop go on meanwhile.
	int iResult = 0;
	if (m_bBoardConnecting)
	{
		iResult = m_boardClient->WaitConnect(0);
	}
	else
	{
		if (strRequested == m_strLastConnectIp && GetElapsed(m_uLastConnectTicks) < kBoardRetryMs) return;
		m_strLastConnectIp = strRequested;
		m_uBoardConnectStartTicks = GetTicks();
		iResult = m_boardClient->Connect(strRequested, m_options.iBoardLogPort, 0);
	}
	m_bBoardConnecting = iResult == 2 && GetElapsed(m_uBoardConnectStartTicks) < kBoardConnectMs;
	if (m_bBoardConnecting) return;

	m_uLastConnectTicks = GetTicks();
	if (iResult != 0)
	{
		// The previous board's connection, if any, stays and keeps being pumped.
		m_boardClient->Close();
		return;
	}

	std::shared_ptr<kiv_socket_presenter> presenter = m_boardClient->GetPresenter();
	std::shared_ptr<KivNetStream> stream = m_boardClient->CreateStream();
	// The stream and the presenter now hold the socket; the client lets go so
	// that releasing them closes the connection.
	m_boardClient->Close();
	m_strLastConnectIp.clear();

	auto lock = CreateThreadMutexSafe(m_pMutex);
	m_strCurrentBoardIp = strRequested;
	m_boardPresenter = presenter;
	m_boardStream = stream;
	m_pBoardStream = m_boardStream.get();
	m_strBoardLog.clear();
}

void Worker::PumpBoardLog()
{
	if (!m_pBoardStream) return;
	char buffer[kLogReadBytes];
	const uint32_t uRead = m_pBoardStream->Read(buffer, sizeof(buffer), 0);
	const int iStatus = m_pBoardStream->GetStatus();
	if (iStatus == 1 || iStatus == 3)
	{
		DisconnectBoard();
		return;
	}
	if (iStatus == 0 && uRead > 0)
	{
		{
			auto lock = CreateThreadMutexSafe(m_pMutex);
			m_strBoardLog.append(buffer, uRead);
		}
		NotifyChange();
	}
}

void Worker::DisconnectBoard()
{
	m_bBoardConnecting = false;
	auto lock = CreateThreadMutexSafe(m_pMutex);
	m_pBoardStream = nullptr;
	m_boardStream.reset();
	m_boardPresenter.reset();
	m_boardClient->Close();
	m_strCurrentBoardIp.clear();
}
