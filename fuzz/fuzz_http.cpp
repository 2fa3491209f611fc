// The HTTP response reader over an in-memory non-blocking stream that hands
// the response out in pieces of varying size and now and then has nothing
// ready (status 2), as a slow server does. Properties:
//  - every step ends: no loop of "not ready" without the stream being read;
//  - a status of 200 comes only from a well-formed first line saying 200;
//  - a body is complete (3) only when its framing says so: the announced
//    Content-Length was read whole, the chunked encoding reached its last
//    chunk with every size well-formed, or, without either, the peer closed.
//
// Input: one byte choosing the piece sizes and pauses, then the response.

#include "fuzz_util.h"
#include "kiv_http.h"
#include "kiv_stream.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>

namespace
{

/// Hands out the response in pieces; writes (the request) are taken whole.
class PieceStream : public INonblockingStream, public KivDeleter
{
public:
	PieceStream(const uint8_t *pData, size_t uSize, uint8_t uSchedule)
	    : m_pData(pData), m_uSize(uSize), m_uSchedule(uSchedule)
	{
	}

	uint32_t Read(void *pBuffer, uint32_t uLength, uint32_t) override
	{
		++m_uReads;
		// Now and then nothing is ready yet.
		if ((m_uSchedule & 0x80) && m_uReads % (2 + (m_uSchedule & 3)) == 0)
		{
			m_nStatus = KIV_STREAM_TIMEOUT;
			return 0;
		}
		if (m_uPosition >= m_uSize)
		{
			m_nStatus = KIV_STREAM_CLOSED;
			return 0;
		}
		const size_t uPiece = 1 + ((m_uSchedule >> 2) & 0x1F) * ((m_uReads % 3) + 1);
		const size_t uCount = std::min<size_t>({uLength, uPiece, m_uSize - m_uPosition});
		std::copy(m_pData + m_uPosition, m_pData + m_uPosition + uCount, static_cast<uint8_t *>(pBuffer));
		m_uPosition += uCount;
		m_nStatus = KIV_STREAM_OK;
		return static_cast<uint32_t>(uCount);
	}
	bool IsReadReady() override { return true; }
	uint32_t Write(const void *, uint32_t uLength, uint32_t) override
	{
		m_nStatus = KIV_STREAM_OK;
		return uLength;
	}
	int GetStatus() override { return m_nStatus; }
	void DeleteThis() override { delete this; }

	size_t Position() const { return m_uPosition; }
	uint64_t Reads() const { return m_uReads; }

private:
	const uint8_t *m_pData;
	size_t m_uSize;
	uint8_t m_uSchedule;
	size_t m_uPosition = 0;
	uint64_t m_uReads = 0;
	int m_nStatus = KIV_STREAM_OK;
};

/// A chunk-size line: hexadecimal digits that fit 64 bits, then optional
/// blanks and extensions. Answers false for anything else.
bool ParseChunkSize(const std::string &strLine, uint64_t &uSize)
{
	size_t i = 0;
	uSize = 0;
	while (i < strLine.size() && std::isxdigit(static_cast<unsigned char>(strLine[i])))
	{
		if (uSize > (UINT64_MAX >> 4)) return false;
		const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(strLine[i])));
		uSize = uSize * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
		++i;
	}
	if (i == 0) return false;
	while (i < strLine.size() && (strLine[i] == ' ' || strLine[i] == '\t'))
		++i;
	return i == strLine.size() || strLine[i] == ';';
}

/// Reads one line ending in LF (a CR before it is dropped) from `strRaw` at `uPos`.
bool TakeLine(const std::string &strRaw, size_t &uPos, std::string &strLine)
{
	const size_t uEnd = strRaw.find('\n', uPos);
	if (uEnd == std::string::npos) return false;
	strLine = strRaw.substr(uPos, uEnd - uPos);
	if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
	uPos = uEnd + 1;
	return true;
}

/// Decodes a chunked body the strict way; true with the body when the last
/// chunk was reached.
bool DecodeChunked(const std::string &strRaw, std::string &strBody)
{
	size_t uPos = 0;
	std::string strLine;
	strBody.clear();
	for (;;)
	{
		uint64_t uChunk = 0;
		if (!TakeLine(strRaw, uPos, strLine) || !ParseChunkSize(strLine, uChunk)) return false;
		if (uChunk == 0) return true;
		if (uChunk > strRaw.size() - uPos) return false;
		strBody.append(strRaw, uPos, static_cast<size_t>(uChunk));
		uPos += static_cast<size_t>(uChunk);
		if (!TakeLine(strRaw, uPos, strLine) || !strLine.empty()) return false;
	}
}

/// True when `strLine` starts with "HTTP/1." in any letter case: the reader
/// matches the protocol name as it matches header names.
bool StartsWithProtocol(const std::string &strLine)
{
	static const char kProtocol[] = "HTTP/1.";
	for (size_t i = 0; i + 1 < sizeof(kProtocol); ++i)
		if (i >= strLine.size() || std::toupper(static_cast<unsigned char>(strLine[i])) != kProtocol[i]) return false;
	return true;
}

/// The status code of a well-formed status line ("HTTP/1.x DDD" then the end
/// or a blank), or -1.
int StatusOf(const std::string &strLine)
{
	if (strLine.size() < 12 || !StartsWithProtocol(strLine) ||
	    !std::isdigit(static_cast<unsigned char>(strLine[7])) || strLine[8] != ' ')
		return -1;
	for (size_t i = 9; i < 12; ++i)
		if (!std::isdigit(static_cast<unsigned char>(strLine[i]))) return -1;
	if (strLine.size() > 12 && strLine[12] != ' ') return -1;
	return std::stoi(strLine.substr(9, 3));
}

/// The value of a "Content-Length: <digits>" line written the usual way, or -1
/// when the headers hold none, or also hold another form of it.
int64_t CanonicalContentLength(const std::string &strHead)
{
	size_t uPos = 0;
	std::string strLine;
	int64_t iFound = -1;
	while (TakeLine(strHead, uPos, strLine))
	{
		static const char kName[] = "content-length: ";
		if (strLine.size() <= sizeof(kName) - 1) continue;
		std::string strName = strLine.substr(0, sizeof(kName) - 1);
		std::transform(strName.begin(), strName.end(), strName.begin(),
		               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
		if (strName != kName)
		{
			// Another form of the header (no blank, other blanks) is read
			// at a fixed place on purpose: then nothing is compared.
			if (strName.compare(0, 14, "content-length") == 0) return -1;
			continue;
		}
		const std::string strDigits = strLine.substr(sizeof(kName) - 1);
		if (strDigits.size() > 18 || strDigits.find_first_not_of("0123456789") != std::string::npos)
			return -1;
		if (iFound >= 0) return -1; // twice: not the usual form
		iFound = std::stoll(strDigits);
	}
	return iFound;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t uSize)
{
	if (uSize < 1) return 0;
	const uint8_t uSchedule = pData[0];
	const uint8_t *pResponse = pData + 1;
	const size_t uResponseSize = uSize - 1;
	const std::string strResponse(reinterpret_cast<const char *>(pResponse), uResponseSize);

	PieceStream stream(pResponse, uResponseSize, uSchedule);
	std::shared_ptr<Ikiv_http> http = CreateHttp(&stream, "KorvelManager");
	FUZZ_CHECK(http->StartGet("127.0.0.1", "/updates/control.json.pk3", 10, KivHttpHeaders()) == 0,
	           "the request could not be written to a stream that takes everything");

	// Every step that answers 2 must have asked the stream; the stream runs
	// dry after at most a few reads per byte.
	const uint64_t uMaxSteps = 8 * (uResponseSize + 8);
	int iHeaders = KIV_STREAM_TIMEOUT;
	for (uint64_t uStep = 0; iHeaders == KIV_STREAM_TIMEOUT; ++uStep)
	{
		FUZZ_CHECK(uStep < uMaxSteps, "ReadHeaders keeps answering 2");
		iHeaders = http->ReadHeaders(0);
	}
	if (iHeaders != KIV_STREAM_OK) return 0;
	const size_t uHeadEnd = stream.Position();
	const std::string strHead = strResponse.substr(0, uHeadEnd);
	const std::string strRaw = strResponse.substr(uHeadEnd);

	if (http->GetResultCode() == 200)
	{
		std::string strFirst;
		size_t uPos = 0;
		TakeLine(strHead, uPos, strFirst);
		FUZZ_CHECK(StatusOf(strFirst) == 200, "status 200 from the first line \"%s\"", strFirst.c_str());
	}

	std::string strBody;
	int iBody = KIV_STREAM_OK;
	uint8_t buffer[97];
	for (uint64_t uStep = 0; iBody == KIV_STREAM_OK || iBody == KIV_STREAM_TIMEOUT; ++uStep)
	{
		FUZZ_CHECK(uStep < uMaxSteps, "ReadBody keeps answering without reaching an end");
		const uint32_t uAsk = 1 + static_cast<uint32_t>((uStep * 31 + uSchedule) % sizeof(buffer));
		uint32_t uDelivered = 0xFFFFFFFF;
		iBody = http->ReadBody(buffer, uAsk, &uDelivered, 0);
		FUZZ_CHECK(uDelivered <= uAsk, "ReadBody delivered %u bytes into %u", uDelivered, uAsk);
		if (iBody == KIV_STREAM_OK) strBody.append(reinterpret_cast<const char *>(buffer), uDelivered);
	}
	FUZZ_CHECK(iBody == KIV_STREAM_ERROR || iBody == KIV_STREAM_CLOSED, "ReadBody answered %d", iBody);
	if (iBody != KIV_STREAM_CLOSED) return 0;

	// Complete: one of the three framings must say so.
	const uint64_t uLength = http->GetContentLength();
	const bool bByLength = uLength > 0 && strRaw.size() >= uLength && strBody == strRaw.substr(0, uLength);
	std::string strChunked;
	const bool bByChunks = DecodeChunked(strRaw, strChunked) && strBody == strChunked;
	const bool bByClose = uLength == 0 && strBody == strRaw;
	FUZZ_CHECK(
	    bByLength || bByChunks || bByClose,
	    "a body of %zu bytes was taken as complete though no framing ends it there (Content-Length %llu, "
	    "%zu bytes after the headers)",
	    strBody.size(), static_cast<unsigned long long>(uLength), strRaw.size());
	const int64_t iAnnounced = CanonicalContentLength(strHead);
	if (iAnnounced >= 0 && !bByChunks)
		FUZZ_CHECK(static_cast<uint64_t>(iAnnounced) == uLength, "Content-Length: %lld was read as %llu",
		           static_cast<long long>(iAnnounced), static_cast<unsigned long long>(uLength));
	return 0;
}
