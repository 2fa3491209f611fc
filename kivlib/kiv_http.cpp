#include "kiv_http.h"

#include "kiv_numstr.h"
#include "kiv_stream.h"

#include <algorithm>
#include <cstring>

namespace
{
/// Text of `line` from `pos` on; empty when the line is shorter.
std::string TextFrom(const std::string &line, size_t pos)
{
	return pos < line.size() ? line.substr(pos) : std::string();
}

/// Whether `upper` starts with `name`.
bool StartsWith(const std::string &upper, const char *name)
{
	return upper.compare(0, strlen(name), name) == 0;
}

bool IsDigit(char c)
{
	return c >= '0' && c <= '9';
}

/// Whether `c` may appear in a header name (an RFC 7230 token character).
bool IsTokenChar(char c)
{
	if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c)) return true;
	return c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

/// The status code of a status line "HTTP/1.x DDD[ reason]" (the protocol
/// name in any letter case); 0 when the line is not one. Nothing may stand
/// between the version and the code, and the code has exactly three digits
/// (so neither "HTTP/1.1 2000" nor "HTTP/1.1 abc200" passes for 200).
uint32_t StatusCode(const std::string &line)
{
	if (line.size() < 12 || !StartsWith(StrToUpper(line.substr(0, 7)), "HTTP/1.") || !IsDigit(line[7]) ||
	    line[8] != ' ')
		return 0;
	if (!IsDigit(line[9]) || !IsDigit(line[10]) || !IsDigit(line[11])) return 0;
	if (line.size() > 12 && line[12] != ' ') return 0;
	const uint32_t uCode =
	    static_cast<uint32_t>((line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0'));
	return uCode >= 100 ? uCode : 0;
}

/// Parses `text` as a whole number in base 10 or 16 into `value`: digits
/// only, at least one, no sign and no overflow past 64 bits. StrToU would
/// skip other characters and wrap at 32 bits, which turns a damaged length
/// into a plausible one.
bool ParseWhole(const std::string &text, int base, uint64_t &value)
{
	if (text.empty()) return false;
	uint64_t uValue = 0;
	for (char c : text)
	{
		int d = -1;
		if (IsDigit(c))
			d = c - '0';
		else if (base == 16 && c >= 'a' && c <= 'f')
			d = c - 'a' + 10;
		else if (base == 16 && c >= 'A' && c <= 'F')
			d = c - 'A' + 10;
		if (d < 0) return false;
		if (uValue > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
		uValue = uValue * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
	}
	value = uValue;
	return true;
}

/// Appends `c` to a line being assembled from a reply. A carriage return
/// is kept only as the last byte, and only until the line feed that must
/// follow it; false when a byte other than a line feed follows one (a bare
/// CR inside a line, which must not simply vanish) or the line grows past
/// the bound.
bool AppendLineByte(std::string &line, char c)
{
	if (!line.empty() && line.back() == '\r') return false;
	if (c != '\r' && line.size() >= kKivHttpMaxLine) return false;
	line += c;
	return true;
}

/// Removes the carriage return that ended a line, if any.
void DropLineEnd(std::string &line)
{
	if (!line.empty() && line.back() == '\r') line.pop_back();
}

/// The conditional headers shared by the second StartGet, StartHead and StartPost.
KivHttpHeaders ConditionalHeaders(bool close, const std::string &ifModifiedSince,
                                  const std::string &ifNoneMatch)
{
	KivHttpHeaders headers;
	if (!ifModifiedSince.empty()) headers["If-Modified-Since"] = ifModifiedSince;
	if (!ifNoneMatch.empty()) headers["If-None-Match"] = ifNoneMatch;
	headers["Cache-Control"] = "no-cache";
	if (close) headers["Connection"] = "close";
	return headers;
}
} // namespace

kiv_http::kiv_http(INonblockingStream *stream, const std::string &userAgent)
    : m_pStream(stream), m_strUserAgent(userAgent)
{
}

std::shared_ptr<Ikiv_http> CreateHttp(INonblockingStream *stream, const std::string &userAgent)
{
	return std::shared_ptr<kiv_http>(new kiv_http(stream, userAgent), KivDeleter::deleter());
}

int kiv_http::Fail()
{
	m_bFailed = true;
	return KIV_STREAM_ERROR;
}

// ---- Request ----

int kiv_http::SendRequest(const std::string &method, const std::string &host, const std::string &path,
                          uint64_t bodyLength, const KivHttpHeaders &extraHeaders, uint32_t timeoutMs)
{
	m_bChunked = false;
	m_uResultCode = 0;
	m_uBodyRead = 0;
	m_uContentLength = 0;
	m_strLastModified.clear();
	m_strETag.clear();
	m_strContentRange.clear();
	m_uRequestLength = bodyLength;
	m_uRequestSent = 0;

	std::string lines[4];
	size_t stLines = 0;
	lines[stLines++] = method + " " + path + " HTTP/1.1";
	lines[stLines++] = "Host: " + host;
	lines[stLines++] = "User-Agent: " + m_strUserAgent;
	if (bodyLength != 0) lines[stLines++] = "Content-Length: " + UToStr(bodyLength, 10, 0);

	// A line that cannot be written ends the request: the caller learns it
	// now instead of waiting for a reply to a request that never went out.
	int iStatus = KIV_STREAM_OK;
	auto writeLine = [&](const std::string &line)
	{
		if (iStatus == KIV_STREAM_OK)
			iStatus = WriteLine(m_pStream, line.data(), static_cast<uint32_t>(line.size()), timeoutMs);
	};
	for (size_t i = 0; i < stLines; ++i)
		writeLine(lines[i]);
	for (const auto &header : extraHeaders)
		writeLine(header.first + ": " + header.second);
	writeLine(std::string());

	m_strHeaderLine.clear();
	m_stHeaderBytes = 0;
	m_bHeadersComplete = false;
	m_bContentLengthSeen = false;
	return iStatus;
}

int kiv_http::StartGet(const std::string &host, const std::string &path, uint32_t timeoutMs,
                       const KivHttpHeaders &extraHeaders)
{
	return SendRequest("GET", host, path, 0, extraHeaders, timeoutMs);
}

int kiv_http::StartGet(const std::string &host, const std::string &path, bool close, uint32_t timeoutMs,
                       const std::string &ifModifiedSince, const std::string &ifNoneMatch)
{
	return SendRequest("GET", host, path, 0, ConditionalHeaders(close, ifModifiedSince, ifNoneMatch),
	                   timeoutMs);
}

int kiv_http::StartHead(const std::string &host, const std::string &path, bool close, uint32_t timeoutMs,
                        const std::string &ifModifiedSince, const std::string &ifNoneMatch)
{
	return SendRequest("HEAD", host, path, 0, ConditionalHeaders(close, ifModifiedSince, ifNoneMatch),
	                   timeoutMs);
}

int kiv_http::StartPost(const std::string &host, const std::string &path, uint64_t bodyLength,
                        uint32_t timeoutMs, const KivHttpHeaders &extraHeaders)
{
	return SendRequest("POST", host, path, bodyLength, extraHeaders, timeoutMs);
}

int kiv_http::StartPost(const std::string &host, const std::string &path, uint64_t bodyLength, bool close,
                        uint32_t timeoutMs, const std::string &ifModifiedSince,
                        const std::string &ifNoneMatch)
{
	return SendRequest("POST", host, path, bodyLength,
	                   ConditionalHeaders(close, ifModifiedSince, ifNoneMatch), timeoutMs);
}

int kiv_http::WritePostData(const void *data, uint32_t length, uint32_t *pWritten, uint32_t timeoutMs)
{
	if (pWritten) *pWritten = 0;
	if (m_uRequestSent >= m_uRequestLength) return KIV_STREAM_CLOSED;
	uint64_t uLeft = m_uRequestLength - m_uRequestSent;
	uint32_t uChunk = static_cast<uint32_t>(std::min<uint64_t>(length, uLeft));
	uint32_t uWritten = m_pStream->Write(data, uChunk, timeoutMs);
	int iStatus = m_pStream->GetStatus();
	if (iStatus != KIV_STREAM_OK) return iStatus;
	if (pWritten) *pWritten = uWritten;
	m_uRequestSent += uWritten;
	return KIV_STREAM_OK;
}

int kiv_http::WritePostString(const std::string &text, uint32_t timeoutMs)
{
	size_t stOffset = 0;
	for (;;)
	{
		if (stOffset >= text.size() && m_uRequestSent < m_uRequestLength)
			return KIV_STREAM_ERROR; // the text is shorter than the announced body
		uint32_t uWritten = 0;
		size_t stLeft = text.size() - stOffset;
		uint32_t uLength = stLeft > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(stLeft);
		int iStatus = WritePostData(text.data() + stOffset, uLength, &uWritten, timeoutMs);
		if (iStatus != KIV_STREAM_OK) return iStatus;
		stOffset += uWritten;
	}
}

// ---- Response headers ----

int kiv_http::ReadByte(char &c, uint32_t timeoutMs)
{
	uint32_t uCount = m_pStream->Read(&c, 1, timeoutMs);
	int iStatus = m_pStream->GetStatus();
	if (iStatus == KIV_STREAM_OK && uCount != 1) return KIV_STREAM_TIMEOUT;
	return iStatus;
}

int kiv_http::ReadHeaders(uint32_t timeoutMs)
{
	if (m_bFailed) return KIV_STREAM_ERROR;
	if (m_bHeadersComplete) return KIV_STREAM_OK;
	for (;;)
	{
		char c = 0;
		int iStatus = ReadByte(c, timeoutMs);
		if (iStatus == KIV_STREAM_TIMEOUT) return iStatus;
		if (iStatus != KIV_STREAM_OK) return Fail();
		// While bytes keep coming this loop does not return: the bound ends it.
		if (++m_stHeaderBytes > kKivHttpMaxHeaderBytes) return Fail();
		if (c == '\n')
		{
			DropLineEnd(m_strHeaderLine);
			// The headers end at the first empty line, which must come after
			// a status line: a reply without one is not an HTTP reply.
			if (m_strHeaderLine.empty())
			{
				if (m_uResultCode == 0) return Fail();
				m_bHeadersComplete = true;
				return KIV_STREAM_OK;
			}
			if (!ParseHeaderLine(m_strHeaderLine)) return Fail();
			m_strHeaderLine.clear();
		}
		else if (!AppendLineByte(m_strHeaderLine, c))
		{
			// A bare CR, or a line that never ends and must not grow without limit.
			return Fail();
		}
	}
}

bool kiv_http::ParseHeaderLine(const std::string &line)
{
	// The first line is the status line and no later line may be one: a
	// second status line must not replace the code of the first.
	if (m_uResultCode == 0)
	{
		m_uResultCode = StatusCode(line);
		return m_uResultCode != 0;
	}

	// Every other line is "name: value" with a token as the name and nothing
	// between the name and its colon (whitespace there, or a folded
	// continuation line, could make two readers of one reply see different
	// framing).
	const size_t stColon = line.find(':');
	if (stColon == 0 || stColon == std::string::npos) return false;
	for (size_t i = 0; i < stColon; ++i)
		if (!IsTokenChar(line[i])) return false;

	// Names are compared upper-cased; values are taken as received, at fixed
	// offsets behind the name, its colon and one space.
	const std::string strName = StrToUpper(line.substr(0, stColon));
	if (strName == "TRANSFER-ENCODING")
	{
		std::string strValue = TextFrom(line, 19);
		TrimBlanks(strValue);
		if (StrToUpper(strValue) != "CHUNKED") return false;
		m_bChunked = true;
		m_uChunkState = 0;
		m_uChunkSize = 0;
		m_uChunkRead = 0;
		m_strChunkSizeLine.clear();
		return true;
	}
	if (strName == "CONTENT-LENGTH")
	{
		// The value starts at index 16 whether or not a space follows the
		// colon; it must then be a whole decimal number of at most 64 bits,
		// and a repeated header must repeat the same number.
		std::string strValue = TextFrom(line, 16);
		TrimBlanks(strValue);
		uint64_t uLength = 0;
		if (!ParseWhole(strValue, 10, uLength)) return false;
		if (m_bContentLengthSeen && uLength != m_uContentLength) return false;
		m_bContentLengthSeen = true;
		m_uContentLength = uLength;
		return true;
	}
	if (strName == "CONTENT-ENCODING") return false;
	if (strName == "LAST-MODIFIED")
	{
		m_strLastModified = TextFrom(line, 15);
		return true;
	}
	if (strName == "ETAG") m_strETag = TextFrom(line, 6);
	if (strName == "CONTENT-RANGE")
	{
		m_strContentRange = TextFrom(line, 14);
		TrimBlanks(m_strContentRange);
	}
	return true;
}

// ---- Response body ----

int kiv_http::ReadBody(void *buffer, uint32_t length, uint32_t *pDelivered, uint32_t timeoutMs)
{
	uint32_t uLocal = 0;
	uint32_t &uDelivered = pDelivered ? *pDelivered : uLocal;
	uDelivered = 0;
	if (m_bFailed) return KIV_STREAM_ERROR;
	if (m_bChunked) return ReadChunked(static_cast<unsigned char *>(buffer), length, uDelivered, timeoutMs);

	if (m_uContentLength != 0)
	{
		if (m_uBodyRead >= m_uContentLength) return KIV_STREAM_CLOSED;
		uint32_t uAsk = static_cast<uint32_t>(std::min<uint64_t>(length, m_uContentLength - m_uBodyRead));
		uint32_t uCount = m_pStream->Read(buffer, uAsk, timeoutMs);
		int iStatus = m_pStream->GetStatus();
		if (iStatus == KIV_STREAM_TIMEOUT) return iStatus;
		if (iStatus != KIV_STREAM_OK) return Fail(); // closed before the announced length, or an error
		m_uBodyRead += uCount;
		uDelivered = uCount;
		return KIV_STREAM_OK;
	}

	// No length: the body ends when the peer closes. A broken connection is
	// a failure, not the end, so a cut-off body is never taken as whole.
	uint32_t uCount = m_pStream->Read(buffer, length, timeoutMs);
	int iStatus = m_pStream->GetStatus();
	if (iStatus == KIV_STREAM_OK || iStatus == KIV_STREAM_TIMEOUT)
	{
		if (iStatus == KIV_STREAM_OK) uDelivered = uCount;
		return iStatus;
	}
	if (iStatus == KIV_STREAM_CLOSED) return KIV_STREAM_CLOSED;
	return Fail();
}

int kiv_http::ReadChunked(unsigned char *buffer, uint32_t length, uint32_t &delivered, uint32_t timeoutMs)
{
	// Waiting for bytes answers 2 only when nothing was delivered in this
	// call; otherwise it answers 0 with what is in the buffer, so the caller
	// never drops bytes, and a 0 ms caller never spins here.
	auto wait = [&delivered]() { return delivered ? KIV_STREAM_OK : KIV_STREAM_TIMEOUT; };
	// A damaged or cut-off body hands over nothing more.
	auto fail = [this, &delivered]()
	{
		delivered = 0;
		return Fail();
	};
	for (;;)
	{
		if (delivered >= length) return KIV_STREAM_OK;
		switch (m_uChunkState)
		{
		case 0: // chunk-size line
		{
			char c = 0;
			int iStatus = ReadByte(c, timeoutMs);
			if (iStatus == KIV_STREAM_TIMEOUT) return wait();
			if (iStatus != KIV_STREAM_OK) return fail();
			if (c == '\n')
			{
				DropLineEnd(m_strChunkSizeLine);
				// Chunk extensions after ';' are not part of the size, and
				// blanks may stand before the ';'. What is left must be a
				// hexadecimal number: a damaged size line is never read as
				// the last chunk (0), nor wrapped to a smaller size.
				std::string strSize = m_strChunkSizeLine.substr(0, m_strChunkSizeLine.find(';'));
				while (!strSize.empty() && (strSize.back() == ' ' || strSize.back() == '\t'))
					strSize.pop_back();
				if (!ParseWhole(strSize, 16, m_uChunkSize)) return fail();
				m_uChunkRead = 0;
				m_uChunkState = 1;
				m_strChunkSizeLine.clear();
				break;
			}
			if (!AppendLineByte(m_strChunkSizeLine, c)) return fail();
			break;
		}
		case 1: // chunk data
		{
			if (m_uChunkSize == 0)
			{
				m_uChunkState = 2;
				ReadTrailer(timeoutMs);
				return KIV_STREAM_OK;
			}
			uint32_t uAsk =
			    static_cast<uint32_t>(std::min<uint64_t>(m_uChunkSize - m_uChunkRead, length - delivered));
			uint32_t uCount = m_pStream->Read(buffer + delivered, uAsk, timeoutMs);
			int iStatus = m_pStream->GetStatus();
			if (iStatus == KIV_STREAM_TIMEOUT) return wait();
			if (iStatus != KIV_STREAM_OK) return fail();
			m_uChunkRead += uCount;
			delivered += uCount;
			if (m_uChunkRead == m_uChunkSize)
			{
				m_uChunkState = 3;
				m_strChunkSizeLine.clear();
			}
			break;
		}
		case 3: // the CR LF after a chunk's data: nothing else may come before it
		{
			char c = 0;
			int iStatus = ReadByte(c, timeoutMs);
			if (iStatus == KIV_STREAM_TIMEOUT) return wait();
			if (iStatus != KIV_STREAM_OK) return fail();
			if (c == '\r' && m_strChunkSizeLine.empty())
			{
				m_strChunkSizeLine = "\r";
				break;
			}
			if (c != '\n') return fail();
			m_strChunkSizeLine.clear();
			m_uChunkState = 0;
			break;
		}
		default: // last chunk seen: the body has ended
			return KIV_STREAM_CLOSED;
		}
	}
}

void kiv_http::ReadTrailer(uint32_t timeoutMs)
{
	// Trailer fields are not used; at most one line's worth is read so that
	// a peer cannot keep the body from ending.
	std::string strLine;
	for (size_t stTotal = 0; stTotal < kKivHttpMaxLine; ++stTotal)
	{
		char c = 0;
		if (ReadByte(c, timeoutMs) != KIV_STREAM_OK) return;
		if (c == '\n')
		{
			if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
			if (strLine.empty()) return;
			strLine.clear();
			continue;
		}
		strLine += c;
	}
}

int kiv_http::ReadBodyString(std::string &text, uint32_t timeoutMs)
{
	text.clear();
	char buffer[1024];
	for (;;)
	{
		uint32_t uDelivered = 0;
		int iStatus = ReadBody(buffer, sizeof(buffer), &uDelivered, timeoutMs);
		if (iStatus != KIV_STREAM_OK) return iStatus;
		text.append(buffer, uDelivered);
	}
}
