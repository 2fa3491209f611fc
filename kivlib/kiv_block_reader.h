#pragma once

// A read-only file stream for reading a few scattered pieces of a file with
// as few system calls as possible: it keeps the last two blocks it read, so
// small reads and seeks inside them cost nothing, and a read reaches the
// system as one positioned read. The disc scan reads the head and the entry
// table of every image through it.

#include "KivDeleter.h"
#include "kiv_stream.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

/// Read-only IBlockingStream over a file descriptor it owns. Seeking, Tell
/// and GetSize make no system call (the size is measured at open); a read
/// that misses both kept blocks reads one aligned block (or, for a large
/// read, straight into the caller's buffer). Write fails. One thread at a time.
class KivBlockReadStream : public IBlockingStream, public KivDeleter
{
public:
	/// Size of one kept block.
	static constexpr uint64_t kBlockSize = 4096;

	/// Takes ownership of `iFd`; `uSize` is the file's size.
	KivBlockReadStream(int iFd, uint64_t uSize);

	uint64_t Read(void *buffer, uint64_t length) override;
	uint32_t Write(const void *, uint64_t) override { return 0; }
	bool Seek(int64_t offset, int origin) override;
	uint64_t GetSize() override { return m_uSize; }
	uint64_t Tell() override { return m_uPosition; }
	bool CanRead() override { return true; }
	bool CanWrite() override { return false; }
	bool CanSeek() override { return true; }
	void DeleteThis() override { delete this; }

	/// Asks the system to start reading `uLength` bytes at `uOffset` into
	/// its cache without waiting, so that a later Read there does not wait
	/// for the disk. Several images' reads are then under way at once.
	void Prefetch(uint64_t uOffset, uint64_t uLength);
	/// Positioned reads made so far (for tests and measurements).
	uint64_t GetSystemReads() const { return m_uSystemReads; }

private:
	~KivBlockReadStream() override;
	KivBlockReadStream(const KivBlockReadStream &) = delete;
	KivBlockReadStream &operator=(const KivBlockReadStream &) = delete;

	/// One kept block: its file offset and the bytes read there (fewer than
	/// kBlockSize at the end of the file).
	struct Block
	{
		uint64_t uOffset = UINT64_MAX;
		uint64_t uLength = 0;
		std::vector<unsigned char> bytes;
	};

	/// Copies what a kept block holds at the position; 0 when none holds it.
	uint64_t CopyFromBlock(unsigned char *pOut, uint64_t uLength);
	/// Reads the aligned block around the position into the older slot;
	/// false when nothing could be read.
	bool LoadBlock();

	int m_iFd;
	uint64_t m_uSize;
	uint64_t m_uPosition = 0;
	Block m_blocks[2];
	/// The slot the next load replaces (the one used less recently).
	int m_iNextSlot = 0;
	uint64_t m_uSystemReads = 0;
};

/// Opens `path` (wide) for reading through a KivBlockReadStream: one open and
/// one status call, never waiting (a named pipe is refused, not waited on).
/// Empty pointer when it cannot be opened, its path not converted, or it is
/// not a regular file.
std::shared_ptr<KivBlockReadStream> OpenBlockReadStream(const std::wstring &path);
