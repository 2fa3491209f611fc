#pragma once

// Client side of HTTP/1.1 over one non-blocking stream: writes one request
// (GET, HEAD or POST) with a small fixed set of headers, parses the response
// headers and delivers the body in pieces. Every step waits at most the
// caller's time-out and answers a stream status instead of throwing, so a
// download can be driven from a periodic tick or from a blocking loop.

#include "KivDeleter.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class INonblockingStream;

/// Extra request headers, name to value; they go out in ascending byte
/// order of the names.
typedef std::map<std::string, std::string> KivHttpHeaders;

/// One HTTP exchange. Every operation that answers a code answers a stream
/// status: 0 success, 1 failure, 2 not ready within the time-out (call
/// again), 3 end (nothing more to read or write). Calling order: one Start
/// operation; for POST, WritePostData or WritePostString until it answers 3;
/// ReadHeaders until it answers something other than 2; then the getters and
/// ReadBody or ReadBodyString until 3. One object serves one request and is
/// used by one thread at a time; nothing throws.
class Ikiv_http
{
public:
	/// Sends "GET path HTTP/1.1", Host (the host unchanged, no port),
	/// User-Agent and the extra headers, each line written within `timeoutMs`.
	/// Answers 0 when the whole request went out, else the status of the
	/// first line that failed (1, 2 or 3).
	virtual int StartGet(const std::string &host, const std::string &path, uint32_t timeoutMs,
	                     const KivHttpHeaders &extraHeaders) = 0;
	/// Conditional GET: adds "Cache-Control: no-cache", "Connection: close"
	/// when `close` is set, and If-Modified-Since / If-None-Match when their
	/// texts are not empty. Answers as the first StartGet.
	virtual int StartGet(const std::string &host, const std::string &path, bool close, uint32_t timeoutMs,
	                     const std::string &ifModifiedSince, const std::string &ifNoneMatch) = 0;
	/// As the conditional StartGet with the method HEAD.
	virtual int StartHead(const std::string &host, const std::string &path, bool close, uint32_t timeoutMs,
	                      const std::string &ifModifiedSince, const std::string &ifNoneMatch) = 0;
	/// Sends a POST head announcing `bodyLength` bytes (a "Content-Length"
	/// line when it is not 0); write the body with WritePostData/String.
	virtual int StartPost(const std::string &host, const std::string &path, uint64_t bodyLength,
	                      uint32_t timeoutMs, const KivHttpHeaders &extraHeaders) = 0;
	/// POST with the conditional headers of the second StartGet.
	virtual int StartPost(const std::string &host, const std::string &path, uint64_t bodyLength, bool close,
	                      uint32_t timeoutMs, const std::string &ifModifiedSince,
	                      const std::string &ifNoneMatch) = 0;
	/// Writes at most what is left of the announced body from `data` with one
	/// stream write; stores the count in *pWritten (may be null). Answers 3
	/// once the announced length has been sent, 0 after a write, or the
	/// stream's status when the write did not succeed.
	virtual int WritePostData(const void *data, uint32_t length, uint32_t *pWritten, uint32_t timeoutMs) = 0;
	/// Writes `text` as the body until the announced length is sent (3), a
	/// write fails (its status), or the text runs out first (1).
	virtual int WritePostString(const std::string &text, uint32_t timeoutMs) = 0;
	/// Reads response header bytes, one per stream read, each waiting at most
	/// `timeoutMs`. Answers 0 once the empty line ending the headers is read,
	/// 2 when no byte came in time (call again; parsing resumes where it
	/// stopped), 1 on a stream failure or a closed stream, a header line
	/// longer than 16 KiB, an unsupported Transfer-Encoding or any
	/// Content-Encoding, or malformed framing: a first line that is not a
	/// status line with a three-digit code, a second status line, a line
	/// that is not "name: value", a CR not followed by LF, or a
	/// Content-Length that is not a whole 64-bit number (or differs from an
	/// earlier one).
	virtual int ReadHeaders(uint32_t timeoutMs) = 0;
	/// Value of Content-Length (0 when absent).
	virtual uint64_t GetContentLength() = 0;
	/// Value of Last-Modified as received (empty when absent).
	virtual std::string GetLastModified() = 0;
	/// Value of ETag as received (empty when absent).
	virtual std::string GetETag() = 0;
	/// Value of Content-Range as received, blanks trimmed (empty when absent).
	virtual std::string GetContentRange() = 0;
	/// Status code of the status line (0 until read). Any code is a valid
	/// answer here; the caller decides what a code other than 200 means.
	virtual uint32_t GetResultCode() = 0;
	/// Delivers body bytes into `buffer` (at most `length`), storing the count
	/// in *pDelivered (may be null). Answers 0 with bytes (possibly none),
	/// 2 when nothing came in time, 3 at the end of the body, 1 on failure
	/// (after which it keeps answering 1). With a Content-Length the body
	/// ends after that many bytes and an early close is a failure; chunked
	/// bodies are decoded, and a chunk-size line that is not a hexadecimal
	/// number of at most 64 bits fails; otherwise the body ends when the peer
	/// closes.
	virtual int ReadBody(void *buffer, uint32_t length, uint32_t *pDelivered, uint32_t timeoutMs) = 0;
	/// Empties `text`, then appends body pieces of up to 1024 bytes until
	/// ReadBody answers non-zero, and answers that code (3: whole body read).
	virtual int ReadBodyString(std::string &text, uint32_t timeoutMs) = 0;

protected:
	virtual ~Ikiv_http() = default;
};

/// Longest response header line (or chunk-size line) accepted, without its CR LF.
const size_t kKivHttpMaxLine = 16 * 1024;
/// Most bytes the response headers may take, status line and line ends
/// included: a server that keeps sending header lines is refused once it
/// has sent more, instead of holding a 0 ms caller in ReadHeaders for ever.
const size_t kKivHttpMaxHeaderBytes = 64 * 1024;

/// HTTP/1.1 client exchange over a stream that it does not own.
class kiv_http : public Ikiv_http, public KivDeleter
{
public:
	int StartGet(const std::string &host, const std::string &path, uint32_t timeoutMs,
	             const KivHttpHeaders &extraHeaders) override;
	int StartGet(const std::string &host, const std::string &path, bool close, uint32_t timeoutMs,
	             const std::string &ifModifiedSince, const std::string &ifNoneMatch) override;
	int StartHead(const std::string &host, const std::string &path, bool close, uint32_t timeoutMs,
	              const std::string &ifModifiedSince, const std::string &ifNoneMatch) override;
	int StartPost(const std::string &host, const std::string &path, uint64_t bodyLength, uint32_t timeoutMs,
	              const KivHttpHeaders &extraHeaders) override;
	int StartPost(const std::string &host, const std::string &path, uint64_t bodyLength, bool close,
	              uint32_t timeoutMs, const std::string &ifModifiedSince,
	              const std::string &ifNoneMatch) override;
	int WritePostData(const void *data, uint32_t length, uint32_t *pWritten, uint32_t timeoutMs) override;
	int WritePostString(const std::string &text, uint32_t timeoutMs) override;
	int ReadHeaders(uint32_t timeoutMs) override;
	uint64_t GetContentLength() override { return m_uContentLength; }
	std::string GetLastModified() override { return m_strLastModified; }
	std::string GetETag() override { return m_strETag; }
	std::string GetContentRange() override { return m_strContentRange; }
	uint32_t GetResultCode() override { return m_uResultCode; }
	int ReadBody(void *buffer, uint32_t length, uint32_t *pDelivered, uint32_t timeoutMs) override;
	int ReadBodyString(std::string &text, uint32_t timeoutMs) override;
	/// Destroys the object (not the stream).
	void DeleteThis() override { delete this; }

private:
	friend std::shared_ptr<Ikiv_http> CreateHttp(INonblockingStream *stream, const std::string &userAgent);
	kiv_http(INonblockingStream *stream, const std::string &userAgent);
	~kiv_http() override = default;
	kiv_http(const kiv_http &) = delete;
	kiv_http &operator=(const kiv_http &) = delete;

	/// Writes the request head; answers 0 or the first failing line's status.
	int SendRequest(const std::string &method, const std::string &host, const std::string &path,
	                uint64_t bodyLength, const KivHttpHeaders &extraHeaders, uint32_t timeoutMs);
	/// Parses one header line; false when the line is rejected.
	bool ParseHeaderLine(const std::string &line);
	/// Reads one byte; answers the stream status (2 when none came).
	int ReadByte(char &c, uint32_t timeoutMs);
	/// Chunked decoding into `buffer`, counting into `delivered`.
	int ReadChunked(unsigned char *buffer, uint32_t length, uint32_t &delivered, uint32_t timeoutMs);
	/// Reads the trailer lines after the last chunk until an empty line or
	/// until a read does not succeed.
	void ReadTrailer(uint32_t timeoutMs);
	/// Sets failed and answers 1.
	int Fail();

	INonblockingStream *m_pStream;
	bool m_bFailed = false;
	std::string m_strUserAgent;
	std::string m_strHeaderLine;
	/// Bytes of the response headers read so far.
	size_t m_stHeaderBytes = 0;
	bool m_bHeadersComplete = false;
	/// A Content-Length header was read (a repeated one must agree).
	bool m_bContentLengthSeen = false;
	bool m_bChunked = false;
	/// 0 chunk-size line, 1 chunk data, 2 last chunk seen, 3 the CR LF that
	/// closes a chunk's data.
	uint32_t m_uChunkState = 0;
	std::string m_strChunkSizeLine;
	uint64_t m_uChunkSize = 0;
	uint64_t m_uChunkRead = 0;
	uint64_t m_uContentLength = 0;
	uint64_t m_uBodyRead = 0;
	uint64_t m_uRequestLength = 0;
	uint64_t m_uRequestSent = 0;
	uint32_t m_uResultCode = 0;
	std::string m_strLastModified;
	std::string m_strETag;
	std::string m_strContentRange;
};

/// A new exchange over `stream`, which the caller keeps alive for the life
/// of the object, sending `userAgent` as the User-Agent.
std::shared_ptr<Ikiv_http> CreateHttp(INonblockingStream *stream, const std::string &userAgent);
