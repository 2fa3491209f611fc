#include "kiv_zip.h"

#include "kiv_numstr.h"
#include "kiv_stream.h"

#include <minizip/unzip.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <set>
#include <utility>
#include <vector>

namespace
{

const size_t kCopyBufferSize = 100000;
// Packed data is read from the archive in pieces of this size.
const size_t kPackedBufferSize = 256 * 1024;
// inflate counts its output in 32 bits.
const size_t kMaxInflateStep = 1u << 30;
const size_t kNameBufferSize = 512;
// The zip reader's result at the end of the entry list.
const int kEndOfList = UNZ_END_OF_LIST_OF_FILE;
// unzLocateFile's case-insensitive comparison.
const int kCaseInsensitive = 2;

const char kNoError[] = "(no error)";
const char kEmptyName[] = "Empty filename inside .zip file";
const char kUnsafeName[] = "Unsafe file name inside .zip file: ";
const char kNoWriteAccess[] = "Unable to obtain write access to ";
const char kMkdirFailedPrefix[] = "Creation of directory ";
const char kMkdirFailedSuffix[] = " failed.";
const char kOpenOrTruncateFailed[] =
    "Unable to open file within .zip file, or else cannot truncate open target file.";
const char *const kReadFailed = kZipReadFailed;
const char kWriteFailed[] = "Unable to write to file ";
const char kTraverseFailed[] = "Unknown error while traversing .zip file";
const char *const kEntryTooLarge = kZipWrongEntrySize;
// "Made by" hosts whose external attributes carry Unix permission bits.
const int kHostUnix = 3;
const int kHostDarwin = 19;
// Folders are made readable and searchable for everyone, as installed software is.
const mode_t kFolderMode = 0755;

// ---- The archive file: one descriptor per open archive ----

// minizip reads the central directory and the local headers a few bytes at a
// time, seeking before each read: those reads are served from one buffer,
// and entry data is read past minizip with pread into the caller's buffers.
struct ArchiveFile
{
	int fd = -1;
	uint64_t size = 0;
	uint64_t pos = 0;
	std::vector<char> buffer;
	uint64_t bufferStart = 0;
	size_t bufferLength = 0;
	bool bError = false;
};

const size_t kHeaderBufferSize = 64 * 1024;

// Reads up to `size` bytes at `offset`, retrying short reads; the count read
// (short only at the end of the file), or -1 on an error.
ssize_t PreadFull(int fd, void *buffer, size_t size, uint64_t offset)
{
	size_t stDone = 0;
	while (stDone < size)
	{
		const ssize_t nRead = pread(fd, static_cast<char *>(buffer) + stDone, size - stDone,
		                            static_cast<off_t>(offset + stDone));
		if (nRead < 0 && errno == EINTR) continue;
		if (nRead < 0) return -1;
		if (nRead == 0) break;
		stDone += static_cast<size_t>(nRead);
	}
	return static_cast<ssize_t>(stDone);
}

// The archive is opened by ZipOpen itself; the "path" minizip passes on is
// the ArchiveFile.
voidpf ZCALLBACK ArchiveOpen(voidpf, const void *file, int mode)
{
	if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
	return const_cast<void *>(file);
}

uLong ZCALLBACK ArchiveRead(voidpf, voidpf stream, void *buf, uLong size)
{
	ArchiveFile &file = *static_cast<ArchiveFile *>(stream);
	char *out = static_cast<char *>(buf);
	uLong uDone = 0;
	while (uDone < size)
	{
		if (file.pos >= file.bufferStart && file.pos < file.bufferStart + file.bufferLength)
		{
			const size_t stAt = static_cast<size_t>(file.pos - file.bufferStart);
			const size_t stCount = std::min<size_t>(file.bufferLength - stAt, size - uDone);
			memcpy(out + uDone, file.buffer.data() + stAt, stCount);
			uDone += static_cast<uLong>(stCount);
			file.pos += stCount;
			continue;
		}
		if (size - uDone >= file.buffer.size())
		{
			const ssize_t nRead = PreadFull(file.fd, out + uDone, size - uDone, file.pos);
			if (nRead < 0) file.bError = true;
			if (nRead <= 0) break;
			uDone += static_cast<uLong>(nRead);
			file.pos += static_cast<uint64_t>(nRead);
			continue;
		}
		const ssize_t nRead = PreadFull(file.fd, file.buffer.data(), file.buffer.size(), file.pos);
		if (nRead < 0) file.bError = true;
		if (nRead <= 0) break;
		file.bufferStart = file.pos;
		file.bufferLength = static_cast<size_t>(nRead);
	}
	return uDone;
}

uLong ZCALLBACK ArchiveWrite(voidpf, voidpf, const void *, uLong)
{
	return 0; // archives are only read
}

ZPOS64_T ZCALLBACK ArchiveTell(voidpf, voidpf stream)
{
	return static_cast<ArchiveFile *>(stream)->pos;
}

long ZCALLBACK ArchiveSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
	ArchiveFile &file = *static_cast<ArchiveFile *>(stream);
	uint64_t uBase = 0;
	switch (origin)
	{
	case ZLIB_FILEFUNC_SEEK_SET:
		break;
	case ZLIB_FILEFUNC_SEEK_CUR:
		uBase = file.pos;
		break;
	case ZLIB_FILEFUNC_SEEK_END:
		uBase = file.size;
		break;
	default:
		return -1;
	}
	file.pos = uBase + offset;
	return 0;
}

int ZCALLBACK ArchiveClose(voidpf, voidpf)
{
	return 0; // the descriptor belongs to the handle
}

int ZCALLBACK ArchiveTestError(voidpf, voidpf stream)
{
	return static_cast<const ArchiveFile *>(stream)->bError ? 1 : 0;
}

// ---- Entry names ----

enum class NameResult
{
	Ok,
	Unreadable,
	TooLong,
};

// Reads the current entry's name into `name` through a 512-byte buffer.
NameResult ReadEntryName(unzFile zip, std::vector<char> &nameBuffer, std::string &name,
                         unz_file_info64 *pInfo = nullptr)
{
	unz_file_info64 local;
	unz_file_info64 &info = pInfo ? *pInfo : local;
	if (unzGetCurrentFileInfo64(zip, &info, nameBuffer.data(), nameBuffer.size(), nullptr, 0, nullptr, 0) !=
	    UNZ_OK)
		return NameResult::Unreadable;
	nameBuffer.back() = '\0';
	name.assign(nameBuffer.data());
	// A name that did not fit would be cut short and name another file.
	if (info.size_filename >= nameBuffer.size()) return NameResult::TooLong;
	return NameResult::Ok;
}

bool IsFolderName(const std::string &name)
{
	return !name.empty() && name.back() == '/';
}

// True when `name`, taken relative to the destination folder, can only name
// something inside that folder: no absolute path, no backslash (a separator
// to some readers), no control character, and no empty, "." or ".."
// component (a folder name's one trailing "/" aside).
bool IsSafeEntryName(const std::string &name)
{
	if (name.empty() || name[0] == '/') return false;
	for (unsigned char c : name)
		if (c == '\\' || c < 0x20 || c == 0x7F) return false;

	const size_t stEnd = IsFolderName(name) ? name.size() - 1 : name.size();
	size_t stStart = 0;
	while (stStart <= stEnd)
	{
		size_t stSlash = name.find('/', stStart);
		if (stSlash == std::string::npos || stSlash > stEnd) stSlash = stEnd;
		const std::string component = name.substr(stStart, stSlash - stStart);
		if (component.empty() || component == "." || component == "..") return false;
		stStart = stSlash + 1;
	}
	return true;
}

// The name as it may appear in a message: control characters become '?'.
std::string PrintableName(const std::string &name)
{
	std::string out = name;
	for (char &c : out)
		if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
	return out;
}

// One extraction's progress reports, and what it created (in the order it
// was made) so that a stopped extraction can take it away again.
class Extraction
{
public:
	Extraction(const KivZipProgress &progress, uint64_t uTotal) : m_progress(progress), m_uTotal(uTotal) {}

	// Reports `uBytes` more written; false when the extraction is to stop.
	bool GoOn(uint64_t uBytes)
	{
		m_uWritten += uBytes;
		if (m_bStopped) return false;
		if (m_progress && !m_progress(m_uWritten, m_uTotal)) m_bStopped = true;
		return !m_bStopped;
	}
	bool IsStopped() const { return m_bStopped; }

	void Created(const std::string &path, bool bFolder) { m_lstCreated.emplace_back(path, bFolder); }
	// Removes what was created, the last first. Best effort: a folder that
	// something else has put files into stays.
	void RemoveCreated()
	{
		for (auto it = m_lstCreated.rbegin(); it != m_lstCreated.rend(); ++it)
		{
			if (it->second)
				rmdir(it->first.c_str());
			else
				unlink(it->first.c_str());
		}
		m_lstCreated.clear();
	}

private:
	const KivZipProgress &m_progress;
	uint64_t m_uTotal;
	uint64_t m_uWritten = 0;
	bool m_bStopped = false;
	std::vector<std::pair<std::string, bool>> m_lstCreated;
};

// True when `path` exists; otherwise makes it a folder of kFolderMode (less
// the umask), telling `extraction` so.
bool MakeFolder(const std::string &path, Extraction &extraction)
{
	struct stat st;
	if (stat(path.c_str(), &st) == 0) return true;
	if (mkdir(path.c_str(), kFolderMode) != 0) return false;
	extraction.Created(path, true);
	return true;
}

// Creates the folders between the destination and the entry `name` (whose
// name was found safe), remembering those already made in `made`.
bool MakeParentFolders(const std::string &destination, const std::string &name, std::set<std::string> &made,
                       Extraction &extraction, std::string &error)
{
	size_t stSlash = name.find('/');
	// A folder entry's own trailing "/" is not a parent.
	while (stSlash != std::string::npos && stSlash + 1 < name.size())
	{
		const std::string folder = destination + "/" + name.substr(0, stSlash + 1);
		if (made.count(folder) == 0)
		{
			if (!MakeFolder(folder, extraction))
			{
				error = std::string(kMkdirFailedPrefix) + folder + kMkdirFailedSuffix;
				return false;
			}
			made.insert(folder);
		}
		stSlash = name.find('/', stSlash + 1);
	}
	return true;
}

// Reads the current entry (already opened) to its end into `copy`, passing
// each chunk to `sink`. Returns false on a read error or a checksum mismatch
// (the entry is closed either way); `sink` returning false stops with false
// and sets `bSinkFailed`.
template <typename Sink>
bool ReadCurrentEntry(unzFile zip, std::vector<char> &copy, Sink sink, bool &bSinkFailed)
{
	bSinkFailed = false;
	for (;;)
	{
		const int nRead = unzReadCurrentFile(zip, copy.data(), static_cast<unsigned>(copy.size()));
		if (nRead < 0)
		{
			unzCloseCurrentFile(zip);
			return false;
		}
		if (nRead == 0) break;
		if (!sink(copy.data(), static_cast<size_t>(nRead)))
		{
			bSinkFailed = true;
			unzCloseCurrentFile(zip);
			return false;
		}
	}
	// Closing a fully read entry compares its checksum.
	return unzCloseCurrentFile(zip) == UNZ_OK;
}

// Makes every folder and checks that every target file can be opened for
// writing (creating missing files empty). No entry data is written, so a
// locked or read-only target stops the extraction before anything changes.
// Each file is closed again at once, so the number of entries is not limited
// by the number of files a process may hold open.
KivZipExtractResult PrepareTargets(const std::vector<KivZipEntry> &entries, const std::string &destination,
                                   Extraction &extraction, std::string &error)
{
	std::set<std::string> made;
	for (const KivZipEntry &entry : entries)
	{
		if (!extraction.GoOn(0)) return KivZipExtractResult::Stopped;
		const std::string &name = entry.name;
		const std::string target = destination + "/" + name;
		if (!MakeParentFolders(destination, name, made, extraction, error))
			return KivZipExtractResult::Failed;
		if (IsFolderName(name))
		{
			if (made.count(target) == 0 && !MakeFolder(target, extraction))
			{
				error = std::string(kMkdirFailedPrefix) + target + kMkdirFailedSuffix;
				return KivZipExtractResult::Failed;
			}
			made.insert(target);
			continue;
		}
		struct stat st;
		const bool bExisted = lstat(target.c_str(), &st) == 0;
		KivFilePtr pFile(kiv_open(target, KIV_OPEN_READ_WRITE));
		if (!pFile)
		{
			error = kNoWriteAccess + target;
			return KivZipExtractResult::Failed;
		}
		if (!bExisted) extraction.Created(target, false);
	}
	return KivZipExtractResult::Done;
}

// Writes every file entry's data over its target, one target open at a time.
KivZipExtractResult WriteTargets(KivZipHandle zip, const std::string &destination,
                                 const std::vector<KivZipEntry> &entries, Extraction &extraction,
                                 std::string &error)
{
	for (const KivZipEntry &entry : entries)
	{
		if (entry.IsFolder()) continue;
		if (!extraction.GoOn(0)) return KivZipExtractResult::Stopped;
		const std::string target = destination + "/" + entry.name;
		KivFilePtr pFile(kiv_open(target, KIV_OPEN_READ_WRITE));
		if (!pFile)
		{
			error = kNoWriteAccess + target;
			return KivZipExtractResult::Failed;
		}
		if (!kiv_truncate(0, pFile.get()))
		{
			error = kOpenOrTruncateFailed;
			return KivZipExtractResult::Failed;
		}
		KivFile *pTarget = pFile.get();
		const KivZipReadResult result =
		    ZipReadEntry(zip, entry,
		                 [pTarget, &extraction](const char *data, size_t stCount)
		                 { return kiv_write(data, stCount, nullptr, pTarget) && extraction.GoOn(stCount); });
		if (extraction.IsStopped()) return KivZipExtractResult::Stopped;
		// Buffered bytes must reach the file before it counts as written.
		if (result == KivZipReadResult::SinkFailed ||
		    (result == KivZipReadResult::Ok && fflush(pTarget->pStream) != 0))
		{
			error = kWriteFailed + target;
			return KivZipExtractResult::Failed;
		}
		if (result == KivZipReadResult::WrongSize)
		{
			error = PrintableName(entry.name) + kEntryTooLarge;
			return KivZipExtractResult::Failed;
		}
		if (result != KivZipReadResult::Ok)
		{
			error = kReadFailed;
			return KivZipExtractResult::Failed;
		}
	}
	return KivZipExtractResult::Done;
}

} // namespace

/// An open archive: its descriptor, read by minizip through the buffered
/// callbacks above and by KivZipEntryReader directly.
struct KivZipState
{
	ArchiveFile file;
	unzFile zip = nullptr;

	~KivZipState()
	{
		if (zip != nullptr) unzClose(zip);
		if (file.fd >= 0) close(file.fd);
	}
};

bool ZipOpen(KivZipHandle &handle, const std::string &path)
{
	ZipClose(handle);
	std::unique_ptr<KivZipState> pState(new KivZipState);
	pState->file.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	struct stat st;
	if (pState->file.fd < 0 || fstat(pState->file.fd, &st) != 0) return false;
	pState->file.size = static_cast<uint64_t>(st.st_size);
	pState->file.buffer.resize(kHeaderBufferSize);
	zlib_filefunc64_def funcs;
	funcs.zopen64_file = ArchiveOpen;
	funcs.zread_file = ArchiveRead;
	funcs.zwrite_file = ArchiveWrite;
	funcs.ztell64_file = ArchiveTell;
	funcs.zseek64_file = ArchiveSeek;
	funcs.zclose_file = ArchiveClose;
	funcs.zerror_file = ArchiveTestError;
	funcs.opaque = nullptr;
	pState->zip = unzOpen2_64(&pState->file, &funcs);
	if (pState->zip == nullptr) return false;
	handle = pState.release();
	return true;
}

void ZipClose(KivZipHandle &handle)
{
	std::unique_ptr<KivZipState> pState(handle);
	handle = nullptr;
}

bool ZipTest(KivZipHandle handle)
{
	if (handle == nullptr) return false;
	// An archive that claims to unpack to far more than it holds is not
	// inflated just to find out.
	std::vector<KivZipEntry> entries;
	std::string error;
	if (ZipListEntries(handle, entries, error) && !ZipCheckExpansion(entries, error)) return false;
	std::vector<char> copy(kCopyBufferSize);
	bool bOk = true;
	int nStep = unzGoToFirstFile(handle->zip);
	while (nStep == UNZ_OK)
	{
		if (unzOpenCurrentFile(handle->zip) == UNZ_OK)
		{
			bool bSinkFailed = false;
			if (!ReadCurrentEntry(
			        handle->zip, copy, [](const char *, size_t) { return true; }, bSinkFailed))
				bOk = false;
		}
		nStep = unzGoToNextFile(handle->zip);
	}
	return nStep == kEndOfList && bOk;
}

bool ZipExtractAll(KivZipHandle handle, const std::string &destination, std::string &error)
{
	return ZipExtractAll(handle, destination, error, KivZipProgress()) == KivZipExtractResult::Done;
}

KivZipExtractResult ZipExtractAll(KivZipHandle handle, const std::string &destination, std::string &error,
                                  const KivZipProgress &progress)
{
	error = kNoError;
	if (handle == nullptr)
	{
		error = kTraverseFailed;
		return KivZipExtractResult::Failed;
	}
	// One walk of the directory: the list serves both passes below.
	std::vector<KivZipEntry> entries;
	if (!ZipListEntries(handle, entries, error) || !ZipCheckExpansion(entries, error))
		return KivZipExtractResult::Failed;
	Extraction extraction(progress, ZipTotalUncompressed(entries));
	KivZipExtractResult result = KivZipExtractResult::Stopped;
	if (extraction.GoOn(0))
	{
		MakeFolder(destination, extraction);
		result = PrepareTargets(entries, destination, extraction, error);
		if (result == KivZipExtractResult::Done)
			result = WriteTargets(handle, destination, entries, extraction, error);
	}
	if (result == KivZipExtractResult::Stopped)
	{
		extraction.RemoveCreated();
		error = kZipExtractionStopped;
	}
	return result;
}

bool ZipListEntries(KivZipHandle handle, std::vector<KivZipEntry> &entries, std::string &error)
{
	entries.clear();
	if (handle == nullptr)
	{
		error = kTraverseFailed;
		return false;
	}
	std::vector<char> nameBuffer(kNameBufferSize);
	std::string name;
	int nStep = unzGoToFirstFile(handle->zip);
	while (nStep == UNZ_OK)
	{
		unz_file_info64 info;
		const NameResult result = ReadEntryName(handle->zip, nameBuffer, name, &info);
		if (result == NameResult::Unreadable) break;
		if (name.empty())
		{
			error = kEmptyName;
			return false;
		}
		if (result == NameResult::TooLong || (name != "/" && !IsSafeEntryName(name)))
		{
			error = kUnsafeName + PrintableName(name);
			return false;
		}
		if (name != "/")
		{
			unz64_file_pos pos;
			if (unzGetFilePos64(handle->zip, &pos) != UNZ_OK) break;
			KivZipEntry entry;
			entry.name = name;
			entry.uncompressedSize = info.uncompressed_size;
			entry.compressedSize = info.compressed_size;
			entry.crc = static_cast<uint32_t>(info.crc);
			const int nHost = static_cast<int>(info.version >> 8);
			if (nHost == kHostUnix || nHost == kHostDarwin)
				entry.unixMode = static_cast<int>((info.external_fa >> 16) & 0777);
			entry.posInCentralDir = pos.pos_in_zip_directory;
			entry.fileIndex = pos.num_of_file;
			entries.push_back(entry);
		}
		nStep = unzGoToNextFile(handle->zip);
	}
	if (nStep != kEndOfList)
	{
		error = kTraverseFailed;
		return false;
	}
	return true;
}

uint64_t ZipTotalUncompressed(const std::vector<KivZipEntry> &entries)
{
	uint64_t uTotal = 0;
	for (const KivZipEntry &entry : entries)
	{
		if (entry.uncompressedSize > std::numeric_limits<uint64_t>::max() - uTotal)
			return std::numeric_limits<uint64_t>::max();
		uTotal += entry.uncompressedSize;
	}
	return uTotal;
}

bool ZipCheckExpansion(const std::vector<KivZipEntry> &entries, std::string &error)
{
	uint64_t uPacked = 0;
	for (const KivZipEntry &entry : entries)
		uPacked += entry.compressedSize; // each at most the archive's size: no overflow
	const uint64_t uUnpacked = ZipTotalUncompressed(entries);
	const uint64_t uMax = std::numeric_limits<uint64_t>::max();
	const uint64_t uBound = uPacked > (uMax - kZipExpansionAllowance) / kZipMaxExpansion
	                            ? uMax
	                            : uPacked * kZipMaxExpansion + kZipExpansionAllowance;
	if (uUnpacked <= uBound) return true;
	error = "The .zip file claims to unpack to " + UToStr(uUnpacked) + " bytes from " + UToStr(uPacked) +
	        " packed bytes; it is damaged or built to fill the disk";
	return false;
}

KivZipEntryReader::KivZipEntryReader(KivZipHandle handle, const KivZipEntry &entry)
    : m_uSize(entry.uncompressedSize), m_uCrc(entry.crc), m_uPackedLeft(entry.compressedSize),
      m_uRunningCrc(crc32(0L, Z_NULL, 0))
{
	m_result = KivZipReadResult::Damaged;
	if (handle == nullptr) return;
	unz64_file_pos pos;
	pos.pos_in_zip_directory = entry.posInCentralDir;
	pos.num_of_file = entry.fileIndex;
	if (unzGoToFilePos64(handle->zip, &pos) != UNZ_OK) return;
	// Opening the entry checks its local header against the central
	// directory and finds where its packed data starts. The packed bytes are
	// then read here and inflated here, so that data running on past the
	// recorded size is seen (the zip reader would stop at the recorded size
	// and let the rest go unnoticed) and never handed on.
	int nMethod = 0;
	int nLevel = 0;
	if (unzOpenCurrentFile2(handle->zip, &nMethod, &nLevel, 1) != UNZ_OK) return;
	m_uPackedPos = unzGetCurrentFileZStreamPos64(handle->zip);
	unzCloseCurrentFile(handle->zip);
	if (nMethod != 0 && nMethod != Z_DEFLATED) return;
	m_bStored = nMethod == 0;
	if (!m_bStored)
	{
		m_pStream.reset(new z_stream());
		if (inflateInit2(m_pStream.get(), -MAX_WBITS) != Z_OK)
		{
			m_pStream.reset();
			return;
		}
		m_packed.resize(kPackedBufferSize);
	}
	m_nFd = handle->file.fd;
	m_result = KivZipReadResult::Ok;
}

KivZipEntryReader::~KivZipEntryReader()
{
	if (m_pStream) inflateEnd(m_pStream.get());
}

KivZipReadResult KivZipEntryReader::Failed(KivZipReadResult result)
{
	m_result = result;
	return result;
}

KivZipReadResult KivZipEntryReader::Finish()
{
	m_bEnd = true;
	if (m_uDone != m_uSize) return Failed(KivZipReadResult::WrongSize);
	if (m_uRunningCrc != m_uCrc) return Failed(KivZipReadResult::Damaged);
	return KivZipReadResult::Ok;
}

KivZipReadResult KivZipEntryReader::Read(char *buffer, size_t size, size_t &count)
{
	count = 0;
	if (m_result != KivZipReadResult::Ok || m_bEnd) return m_result;
	// Never more than the entry records; one byte more is asked of inflate
	// to find out whether the data runs on past it.
	const size_t stWanted = static_cast<size_t>(std::min<uint64_t>(size, m_uSize - m_uDone));
	if (m_bStored)
	{
		if (m_uPackedLeft > 0 && stWanted == 0 && size > 0) return Failed(KivZipReadResult::WrongSize);
		const size_t stRead = static_cast<size_t>(std::min<uint64_t>(stWanted, m_uPackedLeft));
		if (stRead > 0)
		{
			if (PreadFull(m_nFd, buffer, stRead, m_uPackedPos) != static_cast<ssize_t>(stRead))
				return Failed(KivZipReadResult::Damaged);
			m_uPackedPos += stRead;
			m_uPackedLeft -= stRead;
			m_uDone += stRead;
			m_uRunningCrc = crc32_z(m_uRunningCrc, reinterpret_cast<const Bytef *>(buffer), stRead);
			count = stRead;
		}
		if (m_uPackedLeft == 0) return Finish();
		return KivZipReadResult::Ok;
	}
	z_stream &stream = *m_pStream;
	while (count < size && !m_bEnd)
	{
		if (stream.avail_in == 0)
		{
			// The packed data ran out before the deflate stream ended.
			if (m_uPackedLeft == 0) return Failed(KivZipReadResult::Damaged);
			const size_t stRead = static_cast<size_t>(std::min<uint64_t>(m_packed.size(), m_uPackedLeft));
			if (PreadFull(m_nFd, m_packed.data(), stRead, m_uPackedPos) != static_cast<ssize_t>(stRead))
				return Failed(KivZipReadResult::Damaged);
			m_uPackedPos += stRead;
			m_uPackedLeft -= stRead;
			stream.next_in = reinterpret_cast<Bytef *>(m_packed.data());
			stream.avail_in = static_cast<uInt>(stRead);
		}
		const uint64_t uLeft = m_uSize - m_uDone;
		char probe = 0;
		const bool bProbe = uLeft == 0;
		const size_t stRoom = std::min<size_t>(size - count, kMaxInflateStep);
		stream.next_out = reinterpret_cast<Bytef *>(bProbe ? &probe : buffer + count);
		stream.avail_out = static_cast<uInt>(bProbe ? 1 : std::min<uint64_t>(stRoom, uLeft));
		const uInt uRoom = stream.avail_out;
		const int nInflate = inflate(&stream, Z_NO_FLUSH);
		if (nInflate != Z_OK && nInflate != Z_STREAM_END) return Failed(KivZipReadResult::Damaged);
		const size_t stOut = uRoom - stream.avail_out;
		if (bProbe && stOut > 0) return Failed(KivZipReadResult::WrongSize);
		if (!bProbe && stOut > 0)
		{
			m_uRunningCrc = crc32_z(m_uRunningCrc, reinterpret_cast<const Bytef *>(buffer + count), stOut);
			m_uDone += stOut;
			count += stOut;
		}
		if (nInflate == Z_STREAM_END) return Finish();
		if (stOut == 0 && stream.avail_in > 0) return Failed(KivZipReadResult::Damaged); // no progress
	}
	return KivZipReadResult::Ok;
}

KivZipReadResult ZipReadEntry(KivZipHandle handle, const KivZipEntry &entry,
                              const std::function<bool(const char *data, size_t size)> &sink)
{
	KivZipEntryReader reader(handle, entry);
	std::vector<char> plain(kZipReadPiece);
	for (;;)
	{
		size_t stCount = 0;
		const KivZipReadResult result = reader.Read(plain.data(), plain.size(), stCount);
		if (result != KivZipReadResult::Ok) return result;
		if (stCount == 0) return KivZipReadResult::Ok;
		if (!sink(plain.data(), stCount)) return KivZipReadResult::SinkFailed;
	}
}

bool ZipGetEntrySize(KivZipHandle handle, const std::string &name, uint64_t &size)
{
	if (handle == nullptr) return false;
	if (unzLocateFile(handle->zip, name.c_str(), kCaseInsensitive) != UNZ_OK) return false;
	unz_file_info64 info;
	if (unzGetCurrentFileInfo64(handle->zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
		return false;
	size = info.uncompressed_size;
	return true;
}

bool ZipExtractToBuffer(KivZipHandle handle, const std::string &name, KivBuffer &buffer, uint64_t maxSize)
{
	if (handle == nullptr) return false;
	if (unzLocateFile(handle->zip, name.c_str(), kCaseInsensitive) != UNZ_OK) return false;
	unz_file_info64 info;
	if (unzGetCurrentFileInfo64(handle->zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
		return false;
	if (info.uncompressed_size > UINT32_MAX || info.uncompressed_size > maxSize) return false;
	const uint64_t uSize = info.uncompressed_size;
	if (unzOpenCurrentFile(handle->zip) != UNZ_OK) return false;

	// The recorded size is only believed as far as the data goes: the bytes
	// are collected as they decompress, so a damaged size cannot make us
	// reserve memory the entry never fills.
	std::vector<char> copy(kCopyBufferSize);
	std::vector<unsigned char> data;
	bool bTooLong = false;
	try
	{
		bool bSinkFailed = false;
		const bool bRead = ReadCurrentEntry(
		    handle->zip, copy,
		    [&data, &bTooLong, uSize](const char *chunk, size_t stCount)
		    {
			    if (data.size() + stCount > uSize)
			    {
				    bTooLong = true;
				    return false;
			    }
			    data.insert(data.end(), chunk, chunk + stCount);
			    return true;
		    },
		    bSinkFailed);
		if (!bRead || bTooLong || data.size() != uSize) return false;
	}
	catch (const std::bad_alloc &)
	{
		unzCloseCurrentFile(handle->zip);
		return false;
	}
	if (uSize == 0)
	{
		buffer.Clear();
		return true;
	}
	buffer.Assign(data.data(), static_cast<uint32_t>(uSize));
	return true;
}
