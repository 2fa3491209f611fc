#pragma once

// The container format of disc images (.ldimg): a file header (magic "1CON",
// MD5 of everything after the digest, entry count, table offset), entries
// each carrying its payload length, payload MD5, a reserved word and an ID,
// and a table of entry offsets that ends the file. All integers are
// little-endian. KivContainer reads and writes it over a seekable stream.

#include "KivDeleter.h"
#include "kiv_stream.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct evp_md_ctx_st;

/// The magic number: the bytes "1CON" read as a little-endian value.
const uint32_t kContainerMagic = 0x4E4F4331;
/// Size of the file header; the first entry starts here.
const uint64_t kContainerHeaderSize = 36;
/// Size of an entry header; the payload follows it.
const uint64_t kContainerEntryHeaderSize = 32;
/// Offset of the bytes covered by the file digest.
const uint64_t kContainerDigestStart = 20;

/// Progress of VerifyFile: (bytes hashed so far, bytes to hash). Returning
/// false stops the verification, which then fails.
typedef std::function<bool(uint64_t uDone, uint64_t uTotal)> KivVerifyCallback;

/// What VerifyAll found wrong with one entry.
enum KivEntryFaultKind
{
	/// The entry header is cut short, its reserved word is not 0, or its
	/// payload would run into the next entry or the entry table.
	KIV_ENTRY_HEADER_DAMAGED = 0,
	/// The file ends inside the entry; nothing after it was checked.
	KIV_ENTRY_CUT_SHORT = 1,
	/// The payload does not match the digest in the entry header.
	KIV_ENTRY_DIGEST_MISMATCH = 2,
};

/// One damaged entry found by VerifyAll.
struct KivEntryFault
{
	uint64_t uIndex; ///< the entry's index in the table
	uint32_t uId;    ///< its ID (0 when its header could not be read)
	int iKind;       ///< KivEntryFaultKind
};

/// Result of VerifyAll.
struct KivVerifyReport
{
	/// The whole-file digest matches.
	bool bFileOk = false;
	/// The damaged entries, in file order; empty when every entry is sound.
	std::vector<KivEntryFault> lstFaults;
};

/// Reader and writer of one container over a stream it does not own. A
/// container is in neither mode when made; the first successful ReadHeader
/// or StartWrite fixes the mode for its life. One thread at a time. Made by
/// OpenContainer; released through KivDeleter (a writing container finishes
/// the file first).
class KivContainer : public KivDeleter
{
public:
	/// Use OpenContainer. `pStream` must outlive the container.
	KivContainer(IBlockingStream *pStream, bool bNoVerify);
	void DeleteThis() override { delete this; }

	// ---- Reading ----

	/// Reads the file header and the entry table and positions the stream at
	/// entry 0. False (and no mode chosen, so it may be retried) when a mode is
	/// already chosen, the magic is not "1CON", the header is cut short, the
	/// table does not fit in the file, or its offsets do not describe entries
	/// that fit in the file in order. Memory is taken only for offsets that
	/// were read and checked, however large the count.
	bool ReadHeader();
	/// Number of entries.
	uint64_t GetEntryCount() const { return m_uEntryCount; }
	/// Largest payload size derived from the table (0 without entries).
	uint64_t GetLargestEntrySize() const { return m_uLargestEntry; }
	/// Index of the entry the next StartRead reads.
	uint64_t GetEntryIndex() const { return m_uIndex; }
	/// Offset of the entry table (all bits set until known).
	uint64_t GetTableOffset() const { return m_uTableOffset; }
	/// Offset of entry `uIndex` as the table records it; 0 when there is no
	/// such entry.
	uint64_t GetEntryOffset(uint64_t uIndex) const;
	/// The 16-byte file digest as read by ReadHeader or made by Finish.
	const unsigned char *GetFileDigest() const { return m_fileDigest; }
	/// Moves to entry `uIndex`. False unless the header was read, no entry
	/// is being read and the index is below the count.
	bool SeekEntry(uint64_t uIndex);
	/// Reads the next entry's header; the entry's ID goes to `uId`. False when
	/// no header was read, an entry is open, all entries were read, the stream
	/// is not at the entry's recorded offset, the entry header is cut short,
	/// its reserved word is not 0 (`uId` then holds that word), or its payload
	/// would run into the next entry or the entry table.
	bool StartRead(uint32_t &uId);
	/// Payload length of the entry being read.
	uint64_t GetEntrySize() const { return m_uEntryLength; }
	/// The payload digest recorded in the header of the entry being read.
	const unsigned char *GetEntryDigest() const { return m_entryDigest; }
	/// Reads up to `uCount` payload bytes, never past the entry's end; returns
	/// the number read (0 when no entry is open).
	uint64_t Read(void *pBuffer, uint64_t uCount);
	/// Ends the entry being read. False while payload bytes remain unread (the
	/// entry stays open) or when the payload does not match its digest (the
	/// entry is ended anyway). With no-verify the digest is not checked.
	bool EndRead();
	/// Checks the file digest by hashing everything from offset 20 in chunks of
	/// `uBufferSize` bytes (4 MiB when 0 or above 4 MiB). `callback` (may be
	/// empty) hears the progress after each chunk and may stop the check. False
	/// unless the header was read, no entry was read since (call SeekEntry(0)
	/// first) and the digest matches. Afterwards call SeekEntry before reading.
	bool VerifyFile(const KivVerifyCallback &callback, uint64_t uBufferSize);
	/// Checks the whole-file digest and every entry's payload digest in one
	/// read of the file, computing the file's and the current entry's
	/// digests side by side (about the cost of one digest). Chunks, callback
	/// and preconditions as VerifyFile. False when it could not run (the
	/// preconditions, a failing seek) or the callback stopped it; otherwise
	/// true with the findings in `report`. Afterwards call SeekEntry before
	/// reading. The no-verify mode does not apply here.
	bool VerifyAll(const KivVerifyCallback &callback, uint64_t uBufferSize, KivVerifyReport &report);

	// ---- Writing ----

	/// Starts a new file at offset 0 with a placeholder header. False when a
	/// mode is already chosen or the header cannot be written.
	bool StartWrite();
	/// Starts an entry with ID `uId`. False unless writing with no entry open,
	/// or when its header cannot be written.
	bool StartEntry(uint32_t uId);
	/// Adds payload bytes to the open entry; returns the number written (0
	/// when no entry is open).
	uint64_t WriteEntry(const void *pData, uint64_t uCount);
	/// Completes the open entry's header (length and digest). False when no
	/// entry is open or the header cannot be written.
	bool EndEntry();
	/// Ends an open entry, writes the entry table and completes the file
	/// header with the count, table offset and file digest. The stream must be
	/// readable as well as writable. True when the file is complete (also when
	/// it already was, or the container is not writing).
	bool Finish();

private:
	~KivContainer() override;
	KivContainer(const KivContainer &) = delete;
	KivContainer &operator=(const KivContainer &) = delete;

	/// Checks that a whole-file digest may start now and moves to its first
	/// byte: the chunk size to read with and the bytes to hash.
	bool StartDigestRead(uint64_t uBufferSize, uint64_t &uChunk, uint64_t &uTotal);
	bool ReadU32(uint32_t &uValue);
	bool ReadU64(uint64_t &uValue);
	bool WriteU32(uint32_t uValue);
	bool WriteU64(uint64_t uValue);
	bool ReadTable(uint64_t uFileSize);

	struct Md5Free
	{
		void operator()(evp_md_ctx_st *pCtx) const;
	};
	typedef std::unique_ptr<evp_md_ctx_st, Md5Free> Md5Ptr;

	IBlockingStream *m_pStream;
	bool m_bHeaderRead = false;
	bool m_bWriting = false;
	bool m_bNeedsFinish = false;
	bool m_bEntryWriting = false;
	uint64_t m_uBytesWritten = 0;
	uint64_t m_uEntryStart = 0;
	uint64_t m_uEntryLength = 0;
	unsigned char m_entryDigest[16] = {};
	uint64_t m_uBytesRead = 0;
	bool m_bEntryReading = false;
	uint32_t m_uMagic = 0;
	uint64_t m_uEntryCount = 0;
	uint64_t m_uTableOffset = UINT64_MAX;
	unsigned char m_fileDigest[16] = {};
	Md5Ptr m_entryMd5;
	Md5Ptr m_fileMd5;
	std::vector<uint64_t> m_vecOffsets;
	uint64_t m_uIndex = 0;
	uint64_t m_uLargestEntry = 0;
	bool m_bNoVerify;
	// A write of an entry or its header failed: Finish refuses to complete the file.
	bool m_bWriteFailed = false;
};

/// Where the entry table of a container lies, from the first `uCount` bytes
/// of its file (at least the kContainerHeaderSize bytes of the file header):
/// its offset and length in bytes. False when the bytes are too few or not a
/// container header. Nothing is checked against the file; ReadHeader does that.
bool ContainerTableExtent(const unsigned char *pHead, uint64_t uCount, uint64_t &uOffset, uint64_t &uLength);

/// A container over `pStream` (not owned; must outlive the container), in
/// neither mode yet. With `bNoVerify` payload digests are neither computed
/// nor compared while reading. Empty pointer when the stream cannot seek.
std::shared_ptr<KivContainer> OpenContainer(IBlockingStream *pStream, bool bNoVerify);

/// A write-only stream whose Write adds bytes to the entry that `pContainer`
/// (not owned; must outlive the stream) has open, so that any producer of
/// bytes can write straight into an entry. Read, Seek, GetSize and Tell do
/// nothing and return 0.
class KivContainerStream : public IBlockingStream, public KivDeleter
{
public:
	explicit KivContainerStream(KivContainer *pContainer) : m_pContainer(pContainer) {}

	uint64_t Read(void *, uint64_t) override { return 0; }
	/// As KivContainer::WriteEntry (0 when no entry is open).
	uint32_t Write(const void *pData, uint64_t uLength) override;
	bool Seek(int64_t, int) override { return false; }
	uint64_t GetSize() override { return 0; }
	uint64_t Tell() override { return 0; }
	bool CanRead() override { return false; }
	bool CanWrite() override { return true; }
	bool CanSeek() override { return false; }
	void DeleteThis() override { delete this; }

private:
	~KivContainerStream() override = default;

	KivContainer *m_pContainer;
};

/// A KivContainerStream writing into `pContainer` (not owned).
std::shared_ptr<IBlockingStream> CreateContainerStream(KivContainer *pContainer);
