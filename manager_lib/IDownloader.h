#pragma once

// Downloads of one URL into a byte sink, advanced in small steps from a
// periodic tick, and the factory that makes them.

#include <cstdint>
#include <memory>
#include <string>

class IBlockingStream;

/// One HTTP download driven by repeated Think calls. A download is complete
/// when GetTotalBytes() is not 0 and GetBytesReceived() equals it; a reply
/// that does not announce its length completes when its body has ended.
/// Used only by the thread that calls Think (the main thread); no locks.
class IDownloader
{
public:
	/// Performs the next steps of the download without blocking (only sending
	/// the request may wait, up to 1000 ms). Throws std::runtime_error with a
	/// message naming what went wrong; the object is then dropped, not reused.
	virtual void Think() = 0;
	/// The response's content length; 0 until the headers are in. For a
	/// response without a length, 0 until its body has ended, then the
	/// number of bytes received.
	virtual uint64_t GetTotalBytes() = 0;
	/// Body bytes written to the sink so far (counting those a resumed
	/// download started with).
	virtual uint64_t GetBytesReceived() = 0;
	/// The validator of the reply, to resume its file later with If-Range: a
	/// strong ETag, else Last-Modified; empty until the headers are in, or
	/// when the server sent neither.
	virtual std::string GetValidator() = 0;
	/// Whether the reply continued the bytes the sink started with (206).
	virtual bool IsResumed() = 0;
	virtual ~IDownloader() = default;
};

/// Makes downloaders; the only way the rest of the program makes them.
class IDownloaderFactory
{
public:
	/// A new download of `strUrl` into `pSink`, sending `strUserAgent`. The
	/// sink is not owned: the caller keeps it alive until the download is
	/// dropped. `uExpectedLength` is the length the body must have (the
	/// control file's length of the package), 0 when unknown: a reply of
	/// another length fails. Nothing happens until the first Think.
	virtual std::shared_ptr<IDownloader> Create(IBlockingStream *pSink, const std::string &strUrl,
	                                            const std::string &strUserAgent,
	                                            uint64_t uExpectedLength) = 0;
	/// As Create, for a sink that already holds the first `uResumeFrom`
	/// bytes of the file, positioned after them: the rest is asked for with
	/// Range and If-Range `strIfRange` (the validator remembered from the
	/// reply that delivered those bytes). A reply of the whole file empties
	/// the sink first.
	virtual std::shared_ptr<IDownloader> CreateResuming(IBlockingStream *pSink, const std::string &strUrl,
	                                                    const std::string &strUserAgent,
	                                                    uint64_t uExpectedLength, uint64_t uResumeFrom,
	                                                    const std::string &strIfRange) = 0;
	virtual ~IDownloaderFactory() = default;
};
