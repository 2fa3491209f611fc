#include "Downloader.h"

#include "kiv_http.h"
#include "kiv_numstr.h"
#include "kiv_stream.h"
#include "kiv_thread.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace
{
/// A decimal number of a Content-Range; false unless it is one.
bool ParseRangeNumber(const std::string &text, uint64_t &uValue)
{
	if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
		return false;
	uValue = std::stoull(text);
	return true;
}

/// Time-out for sending the request; every other network step waits 0 ms.
constexpr uint32_t kStartGetTimeoutMs = 1000;

} // namespace

Downloader::Downloader(IBlockingStream *pSink, const std::string &strUrl, const std::string &strUserAgent,
                       uint64_t uExpectedLength, uint32_t uStallTimeoutMs)
    : m_pSink(pSink), m_strUrl(strUrl), m_strUserAgent(strUserAgent), m_uExpectedLength(uExpectedLength),
      m_uStallTimeoutMs(uStallTimeoutMs)
{
}

Downloader::Downloader(IBlockingStream *pSink, const std::string &strUrl, const std::string &strUserAgent,
                       uint64_t uExpectedLength, uint64_t uResumeFrom, const std::string &strIfRange,
                       uint32_t uStallTimeoutMs)
    : Downloader(pSink, strUrl, strUserAgent, uExpectedLength, uStallTimeoutMs)
{
	if (uExpectedLength != 0 && uResumeFrom < uExpectedLength && !strIfRange.empty())
	{
		m_uResumeFrom = uResumeFrom;
		m_strIfRange = strIfRange;
	}
}

Downloader::~Downloader()
{
	// The exchange goes before the stream it points at; the client's
	// destructor then releases its share of the connection.
	m_pHttp = nullptr;
	m_http.reset();
	m_stream.reset();
}

void Downloader::Think()
{
	if (m_iState == DOWNLOADER_DONE) return;
	if (!m_bStarted)
	{
		m_bStarted = true;
		m_uLastProgressTicks = GetTicks();
	}

	// Keep going while steps make progress, so a large body is not limited to
	// one block per tick, but give the window its time back after the budget.
	const auto deadline =
	    std::chrono::steady_clock::now() + std::chrono::microseconds(kDownloadThinkBudgetUs);
	for (;;)
	{
		const bool bProgress = Step();
		if (bProgress) m_uLastProgressTicks = GetTicks();
		if (!bProgress || m_iState == DOWNLOADER_DONE || std::chrono::steady_clock::now() >= deadline) break;
	}

	if (m_iState != DOWNLOADER_DONE && GetElapsed(m_uLastProgressTicks) >= m_uStallTimeoutMs)
		throw std::runtime_error(kMsgDownloadStalled + m_strUrl);
}

bool Downloader::Step()
{
	switch (m_iState)
	{
	case DOWNLOADER_START:
		return StepStart();
	case DOWNLOADER_CONNECTING:
		return StepConnecting();
	case DOWNLOADER_CONNECTED:
		return StepConnected();
	case DOWNLOADER_HEADERS:
		return StepHeaders();
	case DOWNLOADER_BODY:
		return StepBody();
	default:
		return false;
	}
}

bool Downloader::StepStart()
{
	int iPort = 80;
	if (!net_split_url(m_strUrl, m_strHost, iPort, m_strPath)) return false;
	const int iResult = m_client.Connect(m_strHost, iPort, 0);
	if (iResult == 1) throw std::runtime_error(kMsgDownloadConnectFailed + m_strHost);
	m_iState = iResult == 0 ? DOWNLOADER_CONNECTED : DOWNLOADER_CONNECTING;
	return true;
}

bool Downloader::StepConnecting()
{
	const int iResult = m_client.WaitConnect(0);
	if (iResult == 2) return false;
	if (iResult != 0) throw std::runtime_error(kMsgDownloadWaitConnectFailed);
	m_iState = DOWNLOADER_CONNECTED;
	return true;
}

bool Downloader::StepConnected()
{
	m_stream = m_client.CreateStream();
	if (!m_stream) throw std::runtime_error(kMsgDownloadStartGetFailed);
	m_http = CreateHttp(m_stream.get(), m_strUserAgent);
	m_pHttp = m_http.get();
	int iSent = 0;
	if (m_uResumeFrom != 0)
	{
		// The rest of the file, but only if it is still the file whose start
		// the sink holds; otherwise the server sends the whole file.
		KivHttpHeaders headers;
		headers["Cache-Control"] = "no-cache";
		headers["Connection"] = "close";
		headers["Range"] = "bytes=" + UToStr(m_uResumeFrom) + "-";
		headers["If-Range"] = m_strIfRange;
		iSent = m_pHttp->StartGet(m_strHost, m_strPath, kStartGetTimeoutMs, headers);
	}
	else
	{
		iSent = m_pHttp->StartGet(m_strHost, m_strPath, true, kStartGetTimeoutMs, "", "");
	}
	if (iSent != 0) throw std::runtime_error(kMsgDownloadStartGetFailed);
	m_iState = DOWNLOADER_HEADERS;
	return true;
}

bool Downloader::StepHeaders()
{
	const int iResult = m_pHttp->ReadHeaders(0);
	if (iResult == 2) return false;
	if (iResult != 0) throw std::runtime_error(kMsgDownloadHeadersFailed);
	const uint32_t uCode = m_pHttp->GetResultCode();
	// A weak ETag cannot guard a range; Last-Modified can.
	const std::string strETag = m_pHttp->GetETag();
	m_strValidator =
	    !strETag.empty() && strETag.compare(0, 2, "W/") != 0 ? strETag : m_pHttp->GetLastModified();
	if (uCode == 206 && m_uResumeFrom != 0) return StartPartialBody();
	if (uCode != 200)
		throw std::runtime_error(kMsgDownloadResultCode + UToStr(uCode) + kMsgDownloadResultCodeUrl +
		                         m_strUrl);
	if (m_uResumeFrom != 0)
	{
		// The whole file after all: what the sink holds is dropped.
		if (!m_pSink->Truncate(0)) throw std::runtime_error(kMsgDownloadWriteFailed + m_strUrl);
		m_uResumeFrom = 0;
	}
	const uint64_t uAnnounced = m_pHttp->GetContentLength();
	// Without an announced length (a chunked reply, or one that ends when the
	// server closes) the total stays 0 until the body has ended.
	m_bLengthAnnounced = uAnnounced != 0;
	if (m_bLengthAnnounced && m_uExpectedLength != 0 && uAnnounced != m_uExpectedLength)
		throw std::runtime_error(kMsgDownloadAnnounced + UToStr(uAnnounced) + kMsgDownloadAnnouncedInstead +
		                         UToStr(m_uExpectedLength) + " from URL: " + m_strUrl);
	m_uTotalBytes = uAnnounced;
	m_iState = DOWNLOADER_BODY;
	return true;
}

bool Downloader::StartPartialBody()
{
	// Only "bytes FIRST-LAST/TOTAL" with FIRST where the sink ends, LAST the
	// file's last byte and TOTAL the expected length continues the sink.
	const std::string strRange = m_pHttp->GetContentRange();
	uint64_t uFirst = 0, uLast = 0, uTotal = 0;
	bool bOk = false;
	if (strRange.compare(0, 6, "bytes ") == 0)
	{
		const size_t stDash = strRange.find('-', 6);
		const size_t stSlash = strRange.find('/', 6);
		if (stDash != std::string::npos && stSlash != std::string::npos && stDash < stSlash)
		{
			bOk = ParseRangeNumber(strRange.substr(6, stDash - 6), uFirst) &&
			      ParseRangeNumber(strRange.substr(stDash + 1, stSlash - stDash - 1), uLast) &&
			      ParseRangeNumber(strRange.substr(stSlash + 1), uTotal);
		}
	}
	const uint64_t uAnnounced = m_pHttp->GetContentLength();
	if (!bOk || uFirst != m_uResumeFrom || uTotal != m_uExpectedLength || uLast + 1 != uTotal ||
	    (uAnnounced != 0 && uAnnounced != uTotal - uFirst))
	{
		// Nothing of the kept start is trusted any more: the next attempt
		// downloads the whole file.
		m_pSink->Truncate(0);
		throw std::runtime_error(kMsgDownloadBadRange + m_strUrl);
	}
	m_bResumed = true;
	m_bLengthAnnounced = true;
	m_uBytesReceived = uFirst;
	m_uTotalBytes = uTotal;
	m_iState = DOWNLOADER_BODY;
	return true;
}

bool Downloader::StepBody()
{
	if (!m_bLengthAnnounced) return StepBodyToEnd();

	const uint64_t uWanted = std::min<uint64_t>(m_uTotalBytes - m_uBytesReceived, kDownloadBlockSize);
	if (uWanted == 0)
	{
		m_iState = DOWNLOADER_DONE;
		return true;
	}

	unsigned char *buffer = Block();
	uint32_t uDelivered = 0;
	const int iResult = m_pHttp->ReadBody(buffer, static_cast<uint32_t>(uWanted), &uDelivered, 0);
	if (iResult == 2) return false;
	if (iResult != 0) throw std::runtime_error(kMsgDownloadBodyFailed);
	if (uDelivered == 0) return false;
	Deliver(buffer, uDelivered);
	return true;
}

bool Downloader::StepBodyToEnd()
{
	unsigned char *buffer = Block();
	uint32_t uDelivered = 0;
	const int iResult = m_pHttp->ReadBody(buffer, kDownloadBlockSize, &uDelivered, 0);
	if (iResult == 2) return false;
	if (iResult == 3)
	{
		if (m_uExpectedLength != 0 && m_uBytesReceived != m_uExpectedLength)
			throw std::runtime_error(kMsgDownloadEndedShort + UToStr(m_uBytesReceived) + " of the expected " +
			                         UToStr(m_uExpectedLength) + " bytes from URL: " + m_strUrl);
		if (m_uBytesReceived == 0) throw std::runtime_error(kMsgDownloadEmpty + m_strUrl);
		m_uTotalBytes = m_uBytesReceived;
		m_iState = DOWNLOADER_DONE;
		return true;
	}
	if (iResult != 0) throw std::runtime_error(kMsgDownloadBodyFailed);
	if (uDelivered == 0) return false;
	// More than the package can be: stop now, before the excess is written.
	if (m_uExpectedLength != 0 && uDelivered > m_uExpectedLength - m_uBytesReceived)
		throw std::runtime_error(kMsgDownloadTooLong + UToStr(m_uExpectedLength) +
		                         " bytes from URL: " + m_strUrl);
	Deliver(buffer, uDelivered);
	return true;
}

unsigned char *Downloader::Block()
{
	if (m_block.empty()) m_block.resize(kDownloadBlockSize);
	return m_block.data();
}

void Downloader::Deliver(const unsigned char *pData, uint32_t uCount)
{
	m_uBytesReceived += uCount;
	// A short write would leave a package that only fails its digest check
	// later, with a misleading message; say what happened instead.
	if (m_pSink->Write(pData, uCount) != uCount) throw std::runtime_error(kMsgDownloadWriteFailed + m_strUrl);
}

std::shared_ptr<IDownloader> DownloaderFactory::Create(IBlockingStream *pSink, const std::string &strUrl,
                                                       const std::string &strUserAgent,
                                                       uint64_t uExpectedLength)
{
	return KivMakeShared<Downloader>(pSink, strUrl, strUserAgent, uExpectedLength);
}

std::shared_ptr<IDownloader> DownloaderFactory::CreateResuming(IBlockingStream *pSink,
                                                               const std::string &strUrl,
                                                               const std::string &strUserAgent,
                                                               uint64_t uExpectedLength, uint64_t uResumeFrom,
                                                               const std::string &strIfRange)
{
	return KivMakeShared<Downloader>(pSink, strUrl, strUserAgent, uExpectedLength, uResumeFrom, strIfRange);
}

std::shared_ptr<IDownloaderFactory> CreateDownloaderFactory()
{
	return KivMakeShared<DownloaderFactory>();
}
