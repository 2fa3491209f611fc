/*
 * Implements KivBlockReadStream, a read-only file stream that keeps up to two aligned 4096-byte
 * blocks. Read serves bytes from a kept block through CopyFromBlock; on a miss it either reads a
 * large request straight into the caller's buffer with pread, or loads the aligned block around
 * the position through LoadBlock and tries again. A hit marks the other slot for the next load, so
 * the block used most recently survives. Position and size are plain members, so Seek and Tell
 * make no system call, and OpenBlockReadStream measures the size once with fstat.
 */
#include "kiv_block_reader.h"

#include "kiv_numstr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

KivBlockReadStream::KivBlockReadStream(int iFd, uint64_t uSize) : m_iFd(iFd), m_uSize(uSize) {}

// The stream owns the descriptor, and copying is deleted, so it is closed exactly once.
KivBlockReadStream::~KivBlockReadStream()
{
	close(m_iFd);
}

bool KivBlockReadStream::Seek(int64_t offset, int origin)
{
	int64_t nBase = 0;
	// Origins follow SEEK_SET, SEEK_CUR and SEEK_END as 0, 1 and 2; any other value is refused.
	if (origin == 1)
		nBase = static_cast<int64_t>(m_uPosition);
	else if (origin == 2)
		nBase = static_cast<int64_t>(m_uSize);
	else if (origin != 0)
		return false;
	// Refuses a negative result and int64 overflow. From position 10, offset -20 with origin 1
	// gives -10 and is refused; seeking past the end is allowed, and Read then returns 0.
	if ((offset < 0 && nBase + offset < 0) || (offset > 0 && nBase > INT64_MAX - offset)) return false;
	m_uPosition = static_cast<uint64_t>(nBase + offset);
	return true;
}

void KivBlockReadStream::Prefetch(uint64_t uOffset, uint64_t uLength)
{
	// The advice is clamped to the file's end: offset 4000 and length 500 in a 4096-byte file
	// advise 96 bytes.
	if (uOffset >= m_uSize || uLength == 0) return;
	posix_fadvise(m_iFd, static_cast<off_t>(uOffset),
	              static_cast<off_t>(std::min(uLength, m_uSize - uOffset)), POSIX_FADV_WILLNEED);
}

uint64_t KivBlockReadStream::CopyFromBlock(unsigned char *pOut, uint64_t uLength)
{
	for (int i = 0; i < 2; ++i)
	{
		const Block &block = m_blocks[i];
		// An empty slot has offset UINT64_MAX and length 0, so no position falls inside it.
		if (m_uPosition < block.uOffset || m_uPosition >= block.uOffset + block.uLength) continue;
		const uint64_t uAt = m_uPosition - block.uOffset;
		const uint64_t uCount = std::min(uLength, block.uLength - uAt);
		memcpy(pOut, block.bytes.data() + uAt, static_cast<size_t>(uCount));
		// The block just used is kept, and the other slot becomes the one the next load replaces.
		m_iNextSlot = 1 - i;
		return uCount;
	}
	return 0;
}

bool KivBlockReadStream::LoadBlock()
{
	Block &block = m_blocks[m_iNextSlot];
	block.bytes.resize(static_cast<size_t>(kBlockSize));
	// Loads start on a block boundary: position 5000 loads the block at 4096.
	const uint64_t uOffset = m_uPosition - m_uPosition % kBlockSize;
	ssize_t nRead;
	do
	{
		++m_uSystemReads;
		nRead =
		    pread(m_iFd, block.bytes.data(), static_cast<size_t>(kBlockSize), static_cast<off_t>(uOffset));
	} while (nRead < 0 && errno == EINTR);
	// Nothing read, or a read that ends before the position (the file shrank since open), empties
	// the slot and stops the read.
	if (nRead <= 0 || uOffset + static_cast<uint64_t>(nRead) <= m_uPosition)
	{
		block.uOffset = UINT64_MAX;
		block.uLength = 0;
		return false;
	}
	block.uOffset = uOffset;
	block.uLength = static_cast<uint64_t>(nRead);
	return true;
}

uint64_t KivBlockReadStream::Read(void *buffer, uint64_t length)
{
	unsigned char *pOut = static_cast<unsigned char *>(buffer);
	uint64_t uDone = 0;
	// Past the size measured at open there is nothing to ask the system for.
	while (uDone < length && m_uPosition < m_uSize)
	{
		uint64_t uCount = CopyFromBlock(pOut + uDone, length - uDone);
		// A miss with at least a block still wanted skips the cache and makes one pread into the
		// caller's buffer.
		if (uCount == 0 && length - uDone >= kBlockSize)
		{
			// A large piece goes straight to the caller.
			ssize_t nRead;
			do
			{
				++m_uSystemReads;
				nRead = pread(m_iFd, pOut + uDone, static_cast<size_t>(length - uDone),
				              static_cast<off_t>(m_uPosition));
			} while (nRead < 0 && errno == EINTR);
			// An error or end of file ends the loop, and the bytes gathered so far are returned.
			if (nRead <= 0) break;
			uCount = static_cast<uint64_t>(nRead);
		}
		else if (uCount == 0)
		{
			// After a load the loop goes round again, so CopyFromBlock serves from the fresh
			// block.
			if (!LoadBlock()) break;
			continue;
		}
		uDone += uCount;
		m_uPosition += uCount;
	}
	return uDone;
}

std::shared_ptr<KivBlockReadStream> OpenBlockReadStream(const std::wstring &path)
{
	std::string strPath;
	// A path that does not convert to UTF-8 is refused without any system call.
	if (!TryWStrToUtf8(path, strPath)) return std::shared_ptr<KivBlockReadStream>();
	// Without O_NONBLOCK, opening a named pipe would wait for a writer that
	// may never come; such a file is refused below anyway.
	const int iFd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (iFd < 0) return std::shared_ptr<KivBlockReadStream>();
	struct stat st;
	if (fstat(iFd, &st) != 0 || !S_ISREG(st.st_mode))
	{
		close(iFd);
		return std::shared_ptr<KivBlockReadStream>();
	}
	// A few scattered blocks are read: read-ahead around each would only
	// fill memory with pages nobody asked for.
	posix_fadvise(iFd, 0, 0, POSIX_FADV_RANDOM);
	// The size is fixed here; growth of the file after open is never read.
	return KivMakeShared<KivBlockReadStream>(iFd, static_cast<uint64_t>(st.st_size));
}
