#pragma once

// HTTP downloads advanced one bounded step at a time, for the main window's
// tick: connect, send the request, read the headers, move the body.

#include "IDownloader.h"
#include "KivDeleter.h"
#include "kiv_net.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class IBlockingStream;
class Ikiv_http;
class KivNetStream;

// ---- Messages (the host, code and URL follow where the text says so) ----

/// Followed by the host name.
inline constexpr const char kMsgDownloadConnectFailed[] = "Error connecting to host : ";
inline constexpr const char kMsgDownloadWaitConnectFailed[] = "Error waiting to connect to host";
inline constexpr const char kMsgDownloadStartGetFailed[] =
    "StartGet didn't succeed in a reasonable amount of time";
inline constexpr const char kMsgDownloadHeadersFailed[] = "Error trying to get HTTP headers";
/// Followed by the code, then kMsgDownloadResultCodeUrl and the URL.
inline constexpr const char kMsgDownloadResultCode[] = "Got HTTP result code ";
inline constexpr const char kMsgDownloadResultCodeUrl[] = " when trying to GET from URL: ";
inline constexpr const char kMsgDownloadBodyFailed[] = "Error when receiving HTTP stream";
/// Followed by the URL.
inline constexpr const char kMsgDownloadWriteFailed[] =
    "Unable to write the downloaded data to disk for URL: ";
/// Followed by the URL.
inline constexpr const char kMsgDownloadStalled[] =
    "Download stalled: nothing received for 30 seconds from URL: ";

/// The length checks; each message ends with the URL.
/// "The server announced N bytes instead of the expected M from URL: " + URL
inline constexpr const char kMsgDownloadAnnounced[] = "The server announced ";
inline constexpr const char kMsgDownloadAnnouncedInstead[] = " bytes instead of the expected ";
/// "The server sent more than the expected M bytes from URL: " + URL
inline constexpr const char kMsgDownloadTooLong[] = "The server sent more than the expected ";
/// "The download ended after N of the expected M bytes from URL: " + URL
inline constexpr const char kMsgDownloadEndedShort[] = "The download ended after ";
/// "The server sent no data from URL: " + URL
inline constexpr const char kMsgDownloadEmpty[] = "The server sent no data from URL: ";

/// A 206 reply whose Content-Range is not the rest of the file that was
/// asked for; the URL follows.
inline constexpr const char kMsgDownloadBadRange[] =
    "The server answered a request for the rest of a download with another part of the file, URL: ";
/// User agent of the program's downloads.
inline constexpr const char kDownloadUserAgent[] = "KorvelManager";
/// A download fails when it makes no progress for this long.
inline constexpr uint32_t kDownloadStallTimeoutMs = 30000;
/// Time one Think may spend moving body data that is already there.
inline constexpr uint32_t kDownloadThinkBudgetUs = 5000;
/// Size of one body read: a receive takes whatever the socket holds up to
/// this, and it reaches the sink in one write.
inline constexpr uint32_t kDownloadBlockSize = 256 * 1024;

/// States of a download.
enum DownloaderState
{
	DOWNLOADER_START = 0,
	DOWNLOADER_CONNECTING = 1,
	DOWNLOADER_CONNECTED = 2,
	DOWNLOADER_HEADERS = 3,
	DOWNLOADER_BODY = 4,
	DOWNLOADER_DONE = 5
};

/// One HTTP GET into a sink. Think never waits on the network except to send
/// the request (up to 1000 ms); within one call it keeps moving blocks of up
/// to kDownloadBlockSize bytes while data is ready, for at most about 5 ms. A download that makes
/// no progress (no state change, no body byte) for the stall time-out fails.
/// A URL that does not begin with "http://" leaves the download idle until
/// that time-out. Dropping it in any state closes the connection and leaves
/// the sink alone.
///
/// A reply without a Content-Length (chunked, or ended by the server closing
/// the connection) is read to its end; only then does the total become the
/// number of bytes received, so the download completes. When the expected
/// length is known (not 0), a reply that announces another length fails at
/// its headers, one that delivers more fails as soon as the excess arrives
/// (nothing past the expected length reaches the sink), and one that ends
/// short fails at its end. A reply that ends without any data fails.
class Downloader : public IDownloader, public KivDeleter
{
public:
	/// A download in state 0; `pSink` is not owned. `uExpectedLength` is the
	/// length the body must have (0: unknown). `uStallTimeoutMs` is the time
	/// without progress after which Think throws kMsgDownloadStalled.
	Downloader(IBlockingStream *pSink, const std::string &strUrl, const std::string &strUserAgent,
	           uint64_t uExpectedLength = 0, uint32_t uStallTimeoutMs = kDownloadStallTimeoutMs);
	/// A download that resumes: the sink already holds the first
	/// `uResumeFrom` bytes of the file (and is positioned after them), and
	/// `strIfRange` is the server's ETag or Last-Modified of that file. It
	/// asks for the rest with Range and If-Range; a 206 reply is appended, a
	/// 200 reply (the file changed, or the server ignores ranges) empties the
	/// sink and starts over. Resuming needs a known expected length greater
	/// than `uResumeFrom` and a validator; otherwise the whole file is asked for.
	Downloader(IBlockingStream *pSink, const std::string &strUrl, const std::string &strUserAgent,
	           uint64_t uExpectedLength, uint64_t uResumeFrom, const std::string &strIfRange,
	           uint32_t uStallTimeoutMs = kDownloadStallTimeoutMs);

	void Think() override;
	uint64_t GetTotalBytes() override { return m_uTotalBytes; }
	uint64_t GetBytesReceived() override { return m_uBytesReceived; }
	std::string GetValidator() override { return m_strValidator; }
	bool IsResumed() override { return m_bResumed; }
	void DeleteThis() override { delete this; }

	/// The current state (DownloaderState).
	int GetState() const { return m_iState; }

private:
	~Downloader() override;
	Downloader(const Downloader &) = delete;
	Downloader &operator=(const Downloader &) = delete;

	/// Does the work of the current state once; true when it made progress
	/// (changed the state or moved body bytes). Throws on failure.
	bool Step();
	bool StepStart();
	bool StepConnecting();
	bool StepConnected();
	bool StepHeaders();
	/// Checks a 206 reply's Content-Range and continues the sink's content.
	bool StartPartialBody();
	bool StepBody();
	/// Body step of a reply whose length was not announced.
	bool StepBodyToEnd();
	/// Writes received bytes to the sink and counts them.
	void Deliver(const unsigned char *pData, uint32_t uCount);
	/// The body buffer (kDownloadBlockSize bytes), allocated at first use.
	unsigned char *Block();

	int m_iState = DOWNLOADER_START;
	kiv_client m_client;
	// The HTTP object points at the stream, so it is declared after it and
	// released before it.
	std::shared_ptr<KivNetStream> m_stream;
	std::shared_ptr<Ikiv_http> m_http;
	Ikiv_http *m_pHttp = nullptr;
	IBlockingStream *m_pSink;
	std::string m_strUrl;
	std::string m_strHost;
	std::string m_strPath;
	std::string m_strUserAgent;
	uint64_t m_uTotalBytes = 0;
	uint64_t m_uBytesReceived = 0;
	uint64_t m_uExpectedLength;
	/// The reply announced its length (Content-Length not 0).
	bool m_bLengthAnnounced = false;
	uint32_t m_uStallTimeoutMs;
	bool m_bStarted = false;
	uint32_t m_uLastProgressTicks = 0;
	/// Bytes already in the sink when resuming; 0 for a whole download.
	uint64_t m_uResumeFrom = 0;
	std::string m_strIfRange;
	/// The reply's validator (a strong ETag, else Last-Modified).
	std::string m_strValidator;
	/// The reply was a 206 that continues the sink's content.
	bool m_bResumed = false;
	std::vector<unsigned char> m_block;
};

/// Makes Downloader objects with the default stall time-out.
class DownloaderFactory : public IDownloaderFactory, public KivDeleter
{
public:
	std::shared_ptr<IDownloader> Create(IBlockingStream *pSink, const std::string &strUrl,
	                                    const std::string &strUserAgent, uint64_t uExpectedLength) override;
	std::shared_ptr<IDownloader> CreateResuming(IBlockingStream *pSink, const std::string &strUrl,
	                                            const std::string &strUserAgent, uint64_t uExpectedLength,
	                                            uint64_t uResumeFrom, const std::string &strIfRange) override;
	void DeleteThis() override { delete this; }

private:
	~DownloaderFactory() override = default;
};

/// A new DownloaderFactory; the application makes one at start-up.
std::shared_ptr<IDownloaderFactory> CreateDownloaderFactory();
