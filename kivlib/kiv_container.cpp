/*
 * Implements a container file: a header holding the magic, a 16-byte MD5 of the file, the entry
 * count and the table offset; then entries, each a header (payload length, payload MD5, a reserved
 * word, an id) followed by its payload; then a table of 8-byte little-endian entry offsets. To
 * read, call ReadHeader, which loads and checks the table, then StartRead, Read and EndRead for
 * each entry in order, with SeekEntry to jump. VerifyFile and VerifyAll hash the whole file in one
 * pass, and VerifyAll also checks every entry. To write, call StartWrite, then StartEntry,
 * WriteEntry and EndEntry for each entry, then Finish, which appends the table and fills in the
 * header; m_bHeaderRead and m_bWriting keep reading and writing apart.
 */
#include "kiv_container.h"

#include "kiv_md5x2.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace
{

// Largest chunk a digest pass reads at once, whatever buffer size the caller asks for.
const uint64_t kMaxVerifyChunk = 4194304; // 4 MiB
// Chunk size Finish uses when it reads the file back to hash it.
const uint64_t kFinishChunk = 1048576;    // 1 MiB
// Entry-table bytes read at once while loading the table.
const uint64_t kTableChunkEntries = 65536;
// Largest amount handed to one stream write (its count is 32-bit).
const uint64_t kMaxWriteChunk = 1u << 30;

// Lowest byte first: 0x0102 with nBytes 2 gives the bytes 02 01.
void PutLE(unsigned char *pOut, uint64_t uValue, int nBytes)
{
	for (int i = 0; i < nBytes; ++i)
		pOut[i] = static_cast<unsigned char>(uValue >> (8 * i));
}

// Walks from the last byte down, so the first byte ends up lowest and GetLE reverses PutLE.
uint64_t GetLE(const unsigned char *pIn, int nBytes)
{
	uint64_t uValue = 0;
	for (int i = nBytes - 1; i >= 0; --i)
		uValue = (uValue << 8) | pIn[i];
	return uValue;
}

// A null context (EVP_MD_CTX_new having failed) counts as a failed start.
bool Md5Start(evp_md_ctx_st *pCtx)
{
	return pCtx != nullptr && EVP_DigestInit_ex(pCtx, EVP_md5(), nullptr) == 1;
}

void Md5Add(evp_md_ctx_st *pCtx, const void *pData, uint64_t uCount)
{
	if (pCtx != nullptr && uCount > 0) EVP_DigestUpdate(pCtx, pData, static_cast<size_t>(uCount));
}

// Finishes into `digest`; false (and a zero digest) when the context failed.
bool Md5Finish(evp_md_ctx_st *pCtx, unsigned char digest[16])
{
	unsigned int uLength = 0;
	// The digest is zeroed on any failure, so callers never compare uninitialised bytes.
	if (pCtx == nullptr || EVP_DigestFinal_ex(pCtx, digest, &uLength) != 1 || uLength != 16)
	{
		memset(digest, 0, 16);
		return false;
	}
	return true;
}

} // namespace

void KivContainer::Md5Free::operator()(evp_md_ctx_st *pCtx) const
{
	EVP_MD_CTX_free(pCtx);
}

// Touches no stream bytes; the MD5 contexts may be null, and the Md5 helpers then report failure.
KivContainer::KivContainer(IBlockingStream *pStream, bool bNoVerify)
    : m_pStream(pStream), m_entryMd5(EVP_MD_CTX_new()), m_fileMd5(EVP_MD_CTX_new()), m_bNoVerify(bNoVerify)
{
}

// A writer that was never finished still gets its table and file digest here; the result is
// dropped.
KivContainer::~KivContainer()
{
	Finish();
}

// Works from the header bytes alone. The length saturates rather than wraps: a count of 2^61 gives
// 2^64, which overflows, so UINT64_MAX is returned and no small, wrong range can result.
bool ContainerTableExtent(const unsigned char *pHead, uint64_t uCount, uint64_t &uOffset, uint64_t &uLength)
{
	if (uCount < kContainerHeaderSize || GetLE(pHead, 4) != kContainerMagic) return false;
	const uint64_t uEntries = GetLE(pHead + 20, 8);
	uOffset = GetLE(pHead + 28, 8);
	uLength = uEntries > UINT64_MAX / 8 ? UINT64_MAX : uEntries * 8;
	return true;
}

std::shared_ptr<KivContainer> OpenContainer(IBlockingStream *pStream, bool bNoVerify)
{
	// Both reading the table and patching headers during writing need to seek, so a stream that
	// cannot seek is refused.
	if (pStream == nullptr || !pStream->CanSeek()) return std::shared_ptr<KivContainer>();
	return KivMakeShared<KivContainer>(pStream, bNoVerify);
}

// ---- Little-endian fields ----

bool KivContainer::ReadU32(uint32_t &uValue)
{
	unsigned char bytes[4];
	// On a short read uValue is left untouched.
	if (m_pStream->Read(bytes, 4) != 4) return false;
	uValue = static_cast<uint32_t>(GetLE(bytes, 4));
	return true;
}

bool KivContainer::ReadU64(uint64_t &uValue)
{
	unsigned char bytes[8];
	if (m_pStream->Read(bytes, 8) != 8) return false;
	uValue = GetLE(bytes, 8);
	return true;
}

bool KivContainer::WriteU32(uint32_t uValue)
{
	unsigned char bytes[4];
	PutLE(bytes, uValue, 4);
	return m_pStream->Write(bytes, 4) == 4;
}

bool KivContainer::WriteU64(uint64_t uValue)
{
	unsigned char bytes[8];
	PutLE(bytes, uValue, 8);
	return m_pStream->Write(bytes, 8) == 8;
}

// ---- Reading ----

uint64_t KivContainer::GetEntryOffset(uint64_t uIndex) const
{
	// An index out of range gives 0, which no checked entry can have because entries start after
	// the file header.
	return uIndex < m_vecOffsets.size() ? m_vecOffsets[uIndex] : 0;
}

// Loads the table of m_uEntryCount offsets at m_uTableOffset and derives the
// largest entry. The table must fit in the file, and the offsets must leave
// room for each entry's header in order, from the end of the file header up
// to the table; a table that does not (a damaged or foreign file) is refused
// rather than believed.
bool KivContainer::ReadTable(uint64_t uFileSize)
{
	// The table must start after the file header and inside the file.
	if (m_uTableOffset < kContainerHeaderSize || m_uTableOffset > uFileSize) return false;
	// Division keeps the check free of overflow: the count times 8 must fit between the table and
	// the end of the file.
	if (m_uEntryCount > (uFileSize - m_uTableOffset) / 8) return false;
	// Every entry needs at least its own header between the file header and the table.
	if (m_uEntryCount > (m_uTableOffset - kContainerHeaderSize) / kContainerEntryHeaderSize) return false;
	if (!m_pStream->Seek(static_cast<int64_t>(m_uTableOffset), 0)) return false;

	// Memory grows only with offsets that were read and checked: the count
	// fits the file size, but a large sparse file would still make it ask
	// for far more memory than the machine has if it were reserved up front.
	std::vector<uint64_t> offsets;
	// At most one chunk is reserved up front; the vector then grows only as offsets are read.
	offsets.reserve(static_cast<size_t>(std::min(m_uEntryCount, kTableChunkEntries)));
	std::vector<unsigned char> bytes;
	uint64_t uMinimum = kContainerHeaderSize;
	while (offsets.size() < m_uEntryCount)
	{
		const uint64_t uEntries = std::min<uint64_t>(kTableChunkEntries, m_uEntryCount - offsets.size());
		bytes.resize(static_cast<size_t>(uEntries * 8));
		if (m_pStream->Read(bytes.data(), bytes.size()) != bytes.size()) return false;
		for (uint64_t i = 0; i < uEntries; ++i)
		{
			const uint64_t uOffset = GetLE(&bytes[static_cast<size_t>(i * 8)], 8);
			// Each offset must be at least the previous one plus an entry header, so offsets
			// strictly increase, and each header must end by the table. Any breach refuses the
			// whole table.
			if (uOffset < uMinimum || uOffset > m_uTableOffset - kContainerEntryHeaderSize) return false;
			offsets.push_back(uOffset);
			uMinimum = uOffset + kContainerEntryHeaderSize;
		}
	}

	uint64_t uLargest = 0;
	for (size_t i = 0; i < offsets.size(); ++i)
	{
		// An entry's room is the gap to the next offset, or to the table for the last one, minus
		// its header; the checks above keep this from going negative.
		const uint64_t uNext = i + 1 < offsets.size() ? offsets[i + 1] : m_uTableOffset;
		uLargest = std::max(uLargest, uNext - offsets[i] - kContainerEntryHeaderSize);
	}
	// The table replaces the old one only once every offset has passed.
	m_vecOffsets.swap(offsets);
	m_uLargestEntry = uLargest;
	return true;
}

bool KivContainer::ReadHeader()
{
	if (m_bHeaderRead || m_bWriting) return false;
	if (!m_pStream->Seek(0, 0)) return false;
	uint32_t uMagic = 0;
	if (!ReadU32(uMagic) || uMagic != kContainerMagic) return false;
	unsigned char digest[16];
	if (m_pStream->Read(digest, 16) != 16) return false;
	uint64_t uCount = 0;
	uint64_t uTableOffset = 0;
	if (!ReadU64(uCount) || !ReadU64(uTableOffset)) return false;
	// This is the position just past the file header. ReadTable moves the stream, so the code
	// seeks back here; StartRead then works without SeekEntry only if the first entry starts right
	// here.
	const uint64_t uPosition = m_pStream->Tell();

	m_uMagic = uMagic;
	memcpy(m_fileDigest, digest, 16);
	m_uEntryCount = uCount;
	m_uTableOffset = uTableOffset;
	// On failure the count and table are cleared, so no half-loaded table is left for later calls.
	if (!ReadTable(m_pStream->GetSize()) || !m_pStream->Seek(static_cast<int64_t>(uPosition), 0))
	{
		m_uEntryCount = 0;
		m_uTableOffset = UINT64_MAX;
		m_vecOffsets.clear();
		m_uLargestEntry = 0;
		return false;
	}
	m_uIndex = 0;
	m_bHeaderRead = true;
	return true;
}

bool KivContainer::SeekEntry(uint64_t uIndex)
{
	// Jumps are allowed only between entries, not while an entry is being read.
	if (!m_bHeaderRead || m_bEntryReading || uIndex >= m_uEntryCount) return false;
	if (!m_pStream->Seek(static_cast<int64_t>(m_vecOffsets[static_cast<size_t>(uIndex)]), 0)) return false;
	m_uIndex = uIndex;
	return true;
}

bool KivContainer::StartRead(uint32_t &uId)
{
	if (!m_bHeaderRead || m_bEntryReading || m_uIndex >= m_uEntryCount) return false;
	m_uEntryStart = m_pStream->Tell();
	uint64_t uLength = 0;
	if (!ReadU64(uLength)) return false;
	if (m_pStream->Read(m_entryDigest, 16) != 16) return false;
	uint32_t uReserved = 0;
	if (!ReadU32(uReserved)) return false;
	uint32_t uEntryId = 0;
	if (!ReadU32(uEntryId)) return false;
	// A nonzero reserved word is handed back in uId and the entry is refused.
	if (uReserved != 0)
	{
		uId = uReserved;
		return false;
	}
	uId = uEntryId;
	// The entry must sit where the table records it, and its payload must
	// end before the next entry (or, for the last one, the table): a damaged
	// length must not make callers reserve or read more than the file holds,
	// nor read another entry's bytes as this one's payload.
	const size_t stIndex = static_cast<size_t>(m_uIndex);
	const uint64_t uEnd = stIndex + 1 < m_vecOffsets.size() ? m_vecOffsets[stIndex + 1] : m_uTableOffset;
	// If the next entry is at 1000 and this one at 900 with a 32-byte header, a length above 68 is
	// refused.
	if (m_uEntryStart != m_vecOffsets[stIndex] || uLength > uEnd - m_uEntryStart - kContainerEntryHeaderSize)
		return false;
	m_uEntryLength = uLength;
	// With verification off no entry digest is started, and EndRead skips the comparison.
	if (!m_bNoVerify && !Md5Start(m_entryMd5.get())) return false;
	m_uBytesRead = 0;
	m_bEntryReading = true;
	return true;
}

uint64_t KivContainer::Read(void *pBuffer, uint64_t uCount)
{
	if (!m_bEntryReading) return 0;
	// Never reads past the payload: with length 10, 7 read and 100 asked, only 3 are requested.
	const uint64_t uWanted = std::min(uCount, m_uEntryLength - m_uBytesRead);
	if (uWanted == 0) return 0;
	const uint64_t uRead = m_pStream->Read(pBuffer, uWanted);
	m_uBytesRead += uRead;
	if (!m_bNoVerify) Md5Add(m_entryMd5.get(), pBuffer, uRead);
	return uRead;
}

bool KivContainer::EndRead()
{
	// The whole payload must be consumed first. The index advances before the digest is compared,
	// so a mismatch still moves on to the next entry.
	if (!m_bEntryReading || m_uBytesRead != m_uEntryLength) return false;
	m_bEntryReading = false;
	++m_uIndex;
	if (m_bNoVerify) return true;
	unsigned char digest[16];
	if (!Md5Finish(m_entryMd5.get(), digest)) return false;
	return memcmp(digest, m_entryDigest, 16) == 0;
}

bool KivContainer::StartDigestRead(uint64_t uBufferSize, uint64_t &uChunk, uint64_t &uTotal)
{
	// A digest pass is only possible before any entry has been read. It leaves the stream where
	// the hashing stopped, so a later StartRead fails its position check until SeekEntry moves the
	// stream.
	if (!m_bHeaderRead || m_uIndex != 0 || m_bEntryReading) return false;
	if (!m_pStream->Seek(0, 2)) return false;
	const uint64_t uFileSize = m_pStream->Tell();
	if (uFileSize < kContainerDigestStart || !m_pStream->Seek(static_cast<int64_t>(kContainerDigestStart), 0))
		return false;
	// A buffer size of 0 or one above 4 MiB falls back to 4 MiB.
	uChunk = (uBufferSize >= 1 && uBufferSize <= kMaxVerifyChunk) ? uBufferSize : kMaxVerifyChunk;
	uTotal = uFileSize - kContainerDigestStart;
	return true;
}

bool KivContainer::VerifyFile(const KivVerifyCallback &callback, uint64_t uBufferSize)
{
	uint64_t uChunk = 0;
	uint64_t uTotal = 0;
	if (!StartDigestRead(uBufferSize, uChunk, uTotal)) return false;

	Md5Ptr pMd5(EVP_MD_CTX_new());
	if (!Md5Start(pMd5.get())) return false;
	std::vector<unsigned char> buffer(static_cast<size_t>(uChunk));
	uint64_t uDone = 0;
	for (;;)
	{
		const uint64_t uRead = m_pStream->Read(buffer.data(), uChunk);
		Md5Add(pMd5.get(), buffer.data(), uRead);
		uDone += uRead;
		// The loop stops at the first short read (end of file or error) or when the callback says
		// stop; in that second case the digest covers only part of the file.
		bool bGoOn = uRead == uChunk;
		if (callback && !callback(uDone, uTotal)) bGoOn = false;
		if (!bGoOn) break;
	}
	unsigned char digest[16];
	if (!Md5Finish(pMd5.get(), digest)) return false;
	return memcmp(digest, m_fileDigest, 16) == 0;
}

bool KivContainer::VerifyAll(const KivVerifyCallback &callback, uint64_t uBufferSize, KivVerifyReport &report)
{
	// The report is reset first, so faults from an earlier call never carry over.
	report = KivVerifyReport();
	uint64_t uChunk = 0;
	uint64_t uTotal = 0;
	if (!StartDigestRead(uBufferSize, uChunk, uTotal)) return false;

	// The bytes of the file pass once, in order. Each entry's header is
	// gathered as it passes (it may straddle two chunks); its payload then
	// feeds the entry's digest alongside the file's.
	enum Phase
	{
		kBetween, // before the next entry (or after the last)
		kHeader,  // gathering the entry header
		kPayload, // hashing the payload
	};
	KivMd5 fileMd5;
	KivMd5 entryMd5;
	KivMd5Init(fileMd5);
	Phase phase = kBetween;
	uint64_t uEntry = 0;
	unsigned char header[kContainerEntryHeaderSize];
	uint64_t uHeaderHave = 0;
	uint64_t uPayloadLeft = 0;
	uint32_t uEntryId = 0;
	bool bStopped = false;

	// Compares the finished payload digest with the digest field at bytes 8 to 24 of the gathered
	// header.
	auto endPayload = [&]()
	{
		unsigned char digest[16];
		KivMd5Final(entryMd5, digest);
		if (memcmp(digest, header + 8, 16) != 0)
			report.lstFaults.push_back({uEntry, uEntryId, KIV_ENTRY_DIGEST_MISMATCH});
		++uEntry;
		phase = kBetween;
	};
	// Checks a gathered header as StartRead does and starts its payload.
	auto startPayload = [&]()
	{
		const uint64_t uLength = GetLE(header, 8);
		const uint32_t uReserved = static_cast<uint32_t>(GetLE(header + 24, 4));
		uEntryId = static_cast<uint32_t>(GetLE(header + 28, 4));
		const size_t stIndex = static_cast<size_t>(uEntry);
		const uint64_t uEnd = stIndex + 1 < m_vecOffsets.size() ? m_vecOffsets[stIndex + 1] : m_uTableOffset;
		// A damaged header is reported and its entry skipped. Its payload bytes then pass in
		// kBetween, counted only in the file digest, until the next recorded offset.
		if (uReserved != 0 || uLength > uEnd - m_vecOffsets[stIndex] - kContainerEntryHeaderSize)
		{
			report.lstFaults.push_back(
			    {uEntry, uReserved != 0 ? uReserved : uEntryId, KIV_ENTRY_HEADER_DAMAGED});
			++uEntry;
			phase = kBetween;
			return;
		}
		KivMd5Init(entryMd5);
		uPayloadLeft = uLength;
		phase = kPayload;
		// A zero-length payload ends at once, since no payload byte will arrive to end it.
		if (uPayloadLeft == 0) endPayload();
	};

	std::vector<unsigned char> buffer(static_cast<size_t>(uChunk));
	uint64_t uPosition = kContainerDigestStart;
	uint64_t uDone = 0;
	for (;;)
	{
		const uint64_t uRead = m_pStream->Read(buffer.data(), uChunk);
		const unsigned char *pData = buffer.data();
		uint64_t uLeft = uRead;
		while (uLeft > 0)
		{
			if (phase == kBetween)
			{
				// Up to the next entry (or to the end of the chunk) only the file digest counts.
				const uint64_t uNext =
				    uEntry < m_vecOffsets.size() ? m_vecOffsets[static_cast<size_t>(uEntry)] : UINT64_MAX;
				// After the last entry uNext is UINT64_MAX, so the rest of the file, table
				// included, goes to the file digest only. Checked offsets never lie behind
				// uPosition, so the subtraction does not wrap.
				const uint64_t uTake = std::min(uLeft, uNext - uPosition);
				KivMd5Update(fileMd5, pData, static_cast<size_t>(uTake));
				pData += uTake;
				uLeft -= uTake;
				uPosition += uTake;
				if (uPosition == uNext)
				{
					uHeaderHave = 0;
					phase = kHeader;
				}
				continue;
			}
			if (phase == kHeader)
			{
				// A header split across two chunks is finished by the next chunk's first bytes.
				const uint64_t uTake = std::min(uLeft, kContainerEntryHeaderSize - uHeaderHave);
				memcpy(header + uHeaderHave, pData, static_cast<size_t>(uTake));
				KivMd5Update(fileMd5, pData, static_cast<size_t>(uTake));
				pData += uTake;
				uLeft -= uTake;
				uPosition += uTake;
				uHeaderHave += uTake;
				if (uHeaderHave == kContainerEntryHeaderSize) startPayload();
				continue;
			}
			const uint64_t uTake = std::min(uLeft, uPayloadLeft);
			// Payload bytes feed the file digest and the entry digest in the same call.
			KivMd5UpdateBoth(fileMd5, pData, static_cast<size_t>(uTake), entryMd5, pData,
			                 static_cast<size_t>(uTake));
			pData += uTake;
			uLeft -= uTake;
			uPosition += uTake;
			uPayloadLeft -= uTake;
			if (uPayloadLeft == 0) endPayload();
		}
		uDone += uRead;
		if (callback && !callback(uDone, uTotal)) bStopped = true;
		if (uRead != uChunk || bStopped) break;
	}
	// A stop by the callback returns false; the report keeps the faults found so far, and bFileOk
	// stays false.
	if (bStopped) return false;

	// The file ended (or could not be read further) inside an entry.
	if (phase == kHeader)
		report.lstFaults.push_back({uEntry, 0, KIV_ENTRY_HEADER_DAMAGED});
	else if (phase == kPayload)
		report.lstFaults.push_back({uEntry, uEntryId, KIV_ENTRY_CUT_SHORT});

	unsigned char digest[16];
	KivMd5Final(fileMd5, digest);
	// The file counts as intact only if every byte was read and the digest matches.
	report.bFileOk = uDone == uTotal && memcmp(digest, m_fileDigest, 16) == 0;
	return true;
}

// ---- Writing ----

bool KivContainer::StartWrite()
{
	// A container either reads or writes, and it starts writing only once.
	if (m_bWriting || m_bHeaderRead) return false;
	if (!m_pStream->Seek(0, 0)) return false;
	// Only the magic is set here; Finish fills in the count, the table offset and the digest.
	unsigned char header[kContainerHeaderSize] = {};
	PutLE(header, kContainerMagic, 4);
	if (m_pStream->Write(header, sizeof(header)) != sizeof(header)) return false;
	m_uMagic = kContainerMagic;
	m_uEntryCount = 0;
	m_uIndex = 0;
	m_vecOffsets.clear();
	m_bWriting = true;
	m_bNeedsFinish = true;
	return true;
}

bool KivContainer::StartEntry(uint32_t uId)
{
	// After Finish clears m_bNeedsFinish, no further entry can be started.
	if (!m_bWriting || m_bEntryWriting || !m_bNeedsFinish) return false;
	m_uEntryStart = m_pStream->Tell();
	unsigned char header[kContainerEntryHeaderSize] = {};
	// The entry header goes out with only the id set; EndEntry patches in the length and digest
	// once the payload is known.
	PutLE(header + 28, uId, 4);
	if (m_pStream->Write(header, sizeof(header)) != sizeof(header) || !Md5Start(m_entryMd5.get()))
	{
		m_bWriteFailed = true;
		return false;
	}
	m_uBytesWritten = 0;
	m_bEntryWriting = true;
	return true;
}

uint64_t KivContainer::WriteEntry(const void *pData, uint64_t uCount)
{
	if (!m_bEntryWriting) return 0;
	const unsigned char *pBytes = static_cast<const unsigned char *>(pData);
	uint64_t uTotal = 0;
	while (uTotal < uCount)
	{
		// The stream's Write returns a 32-bit count, so payloads are handed over in pieces of at
		// most 1 GiB.
		const uint64_t uPart = std::min(kMaxWriteChunk, uCount - uTotal);
		const uint64_t uWritten = m_pStream->Write(pBytes + uTotal, uPart);
		Md5Add(m_entryMd5.get(), pBytes + uTotal, uWritten);
		uTotal += uWritten;
		m_uBytesWritten += uWritten;
		// A short write marks the container failed, and Finish then refuses to write a digest.
		if (uWritten != uPart)
		{
			m_bWriteFailed = true;
			break;
		}
	}
	return uTotal;
}

bool KivContainer::EndEntry()
{
	if (!m_bEntryWriting) return false;
	m_bEntryWriting = false;
	unsigned char digest[16];
	const bool bDigest = Md5Finish(m_entryMd5.get(), digest);
	// After writing the length and digest at the entry start, a relative seek of payload length
	// plus 8 skips the reserved word, the id and the payload, landing at the entry's end.
	const bool bOk = bDigest && m_pStream->Seek(static_cast<int64_t>(m_uEntryStart), 0) &&
	                 WriteU64(m_uBytesWritten) && m_pStream->Write(digest, 16) == 16 &&
	                 m_pStream->Seek(static_cast<int64_t>(m_uBytesWritten + 8), 1);
	if (!bOk)
	{
		m_bWriteFailed = true;
		return false;
	}
	// An entry is counted and its offset recorded only once its header has been patched.
	++m_uEntryCount;
	++m_uIndex;
	m_vecOffsets.push_back(m_uEntryStart);
	return true;
}

bool KivContainer::Finish()
{
	// An entry still open is closed first, so its header is patched before the table is written.
	if (m_bEntryWriting) EndEntry();
	// A reader, a container never started, or one already finished has nothing left to do.
	if (!m_bWriting || !m_bNeedsFinish) return true;
	// A file with a lost entry or table write would carry a digest that
	// vouches for a broken layout; it is left incomplete instead.
	if (m_bWriteFailed) return false;

	// The table goes at the current position, the end of the last entry.
	m_uTableOffset = m_pStream->Tell();
	std::vector<unsigned char> table(m_vecOffsets.size() * 8);
	for (size_t i = 0; i < m_vecOffsets.size(); ++i)
		PutLE(&table[i * 8], m_vecOffsets[i], 8);
	// With no entries nothing is written, and the table offset equals the end of the entries.
	if (!table.empty() && m_pStream->Write(table.data(), table.size()) != table.size()) return false;

	// The count and table offset are written before hashing because the digest covers them.
	if (!m_pStream->Seek(static_cast<int64_t>(kContainerDigestStart), 0) || !WriteU64(m_uEntryCount) ||
	    !WriteU64(m_uTableOffset))
		return false;

	// The file is read back from the entry-count field to its end and hashed, so the stream must
	// also be readable.
	if (!m_pStream->Seek(static_cast<int64_t>(kContainerDigestStart), 0) || !Md5Start(m_fileMd5.get()))
		return false;
	std::vector<unsigned char> buffer(static_cast<size_t>(kFinishChunk));
	for (;;)
	{
		const uint64_t uRead = m_pStream->Read(buffer.data(), kFinishChunk);
		Md5Add(m_fileMd5.get(), buffer.data(), uRead);
		if (uRead < kFinishChunk) break;
	}
	if (!Md5Finish(m_fileMd5.get(), m_fileDigest)) return false;

	// The digest lands in bytes 4 to 20, outside the range it covers.
	if (!m_pStream->Seek(4, 0) || m_pStream->Write(m_fileDigest, 16) != 16) return false;
	m_bNeedsFinish = false;
	return true;
}

// ---- Writing through a stream ----

uint32_t KivContainerStream::Write(const void *pData, uint64_t uLength)
{
	// Without a container nothing is written.
	if (m_pContainer == nullptr) return 0;
	// Lengths are capped at UINT32_MAX because the returned count is 32-bit.
	return static_cast<uint32_t>(m_pContainer->WriteEntry(pData, std::min<uint64_t>(uLength, UINT32_MAX)));
}

std::shared_ptr<IBlockingStream> CreateContainerStream(KivContainer *pContainer)
{
	return KivMakeShared<KivContainerStream>(pContainer);
}
