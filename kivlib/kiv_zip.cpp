#include "kiv_zip.h"

#include "kiv_numstr.h"
#include "kiv_stream.h"

#include <minizip/unzip.h>
#include <zlib.h>

#include <sys/stat.h>

#include <cstdio>
#include <limits>
#include <new>
#include <set>
#include <type_traits>
#include <vector>

static_assert(std::is_same<unzFile, KivZipHandle>::value,
              "KivZipHandle must be the zip reader's handle type");

namespace
{

const size_t kCopyBufferSize = 100000;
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

// ---- The archive file is read through the kiv_ file functions ----

voidpf ZCALLBACK KivZipOpenFile(voidpf, const void *filename, int mode)
{
	if (filename == nullptr) return nullptr;
	if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
	try
	{
		return kiv_open(std::string(static_cast<const char *>(filename)), KIV_OPEN_READ);
	}
	catch (const std::exception &)
	{
		return nullptr;
	}
}

uLong ZCALLBACK KivZipReadFile(voidpf, voidpf stream, void *buf, uLong size)
{
	uint64_t uCount = 0;
	kiv_read(buf, size, &uCount, static_cast<KivFile *>(stream));
	return static_cast<uLong>(uCount);
}

uLong ZCALLBACK KivZipWriteFile(voidpf, voidpf, const void *, uLong)
{
	return 0; // archives are only read
}

ZPOS64_T ZCALLBACK KivZipTellFile(voidpf, voidpf stream)
{
	int64_t nPosition = 0;
	if (!kiv_tell(&nPosition, static_cast<KivFile *>(stream))) return static_cast<ZPOS64_T>(-1);
	return static_cast<ZPOS64_T>(nPosition);
}

long ZCALLBACK KivZipSeekFile(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
	int nOrigin = 0;
	switch (origin)
	{
	case ZLIB_FILEFUNC_SEEK_SET:
		nOrigin = 0;
		break;
	case ZLIB_FILEFUNC_SEEK_CUR:
		nOrigin = 1;
		break;
	case ZLIB_FILEFUNC_SEEK_END:
		nOrigin = 2;
		break;
	default:
		return -1;
	}
	return kiv_seek(static_cast<int64_t>(offset), nOrigin, static_cast<KivFile *>(stream)) ? 0 : -1;
}

int ZCALLBACK KivZipCloseFile(voidpf, voidpf stream)
{
	kiv_close(static_cast<KivFile *>(stream));
	return 0;
}

int ZCALLBACK KivZipTestError(voidpf, voidpf stream)
{
	const KivFile *pFile = static_cast<const KivFile *>(stream);
	return (pFile && pFile->pStream && ferror(pFile->pStream)) ? 1 : 0;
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

// True when `path` exists; otherwise makes it a folder of kFolderMode (less the umask).
bool MakeFolder(const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) == 0) return true;
	return mkdir(path.c_str(), kFolderMode) == 0;
}

// Creates the folders between the destination and the entry `name` (whose
// name was found safe), remembering those already made in `made`.
bool MakeParentFolders(const std::string &destination, const std::string &name, std::set<std::string> &made,
                       std::string &error)
{
	size_t stSlash = name.find('/');
	// A folder entry's own trailing "/" is not a parent.
	while (stSlash != std::string::npos && stSlash + 1 < name.size())
	{
		const std::string folder = destination + "/" + name.substr(0, stSlash + 1);
		if (made.count(folder) == 0)
		{
			if (!MakeFolder(folder))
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
bool PrepareTargets(unzFile zip, const std::string &destination, std::vector<char> &nameBuffer,
                    std::string &error)
{
	std::set<std::string> made;
	std::string name;
	int nStep = unzGoToFirstFile(zip);
	while (nStep == UNZ_OK)
	{
		if (ReadEntryName(zip, nameBuffer, name) != NameResult::Ok) break;
		if (name != "/")
		{
			const std::string target = destination + "/" + name;
			if (!MakeParentFolders(destination, name, made, error)) return false;
			if (IsFolderName(name))
			{
				if (made.count(target) == 0 && !MakeFolder(target))
				{
					error = std::string(kMkdirFailedPrefix) + target + kMkdirFailedSuffix;
					return false;
				}
				made.insert(target);
			}
			else
			{
				KivFilePtr pFile(kiv_open(target, KIV_OPEN_READ_WRITE));
				if (!pFile)
				{
					error = kNoWriteAccess + target;
					return false;
				}
			}
		}
		nStep = unzGoToNextFile(zip);
	}
	if (nStep != kEndOfList)
	{
		error = kTraverseFailed;
		return false;
	}
	return true;
}

// Writes every file entry's data over its target, one target open at a time.
bool WriteTargets(unzFile zip, const std::string &destination, const std::vector<KivZipEntry> &entries,
                  std::string &error)
{
	for (const KivZipEntry &entry : entries)
	{
		if (entry.IsFolder()) continue;
		const std::string target = destination + "/" + entry.name;
		KivFilePtr pFile(kiv_open(target, KIV_OPEN_READ_WRITE));
		if (!pFile)
		{
			error = kNoWriteAccess + target;
			return false;
		}
		if (!kiv_truncate(0, pFile.get()))
		{
			error = kOpenOrTruncateFailed;
			return false;
		}
		KivFile *pTarget = pFile.get();
		const KivZipReadResult result = ZipReadEntry(zip, entry,
		                                             [pTarget](const char *data, size_t stCount)
		                                             { return kiv_write(data, stCount, nullptr, pTarget); });
		// Buffered bytes must reach the file before it counts as written.
		if (result == KivZipReadResult::SinkFailed ||
		    (result == KivZipReadResult::Ok && fflush(pTarget->pStream) != 0))
		{
			error = kWriteFailed + target;
			return false;
		}
		if (result == KivZipReadResult::WrongSize)
		{
			error = PrintableName(entry.name) + kEntryTooLarge;
			return false;
		}
		if (result != KivZipReadResult::Ok)
		{
			error = kReadFailed;
			return false;
		}
	}
	return true;
}

} // namespace

bool ZipOpen(KivZipHandle &handle, const std::string &path)
{
	ZipClose(handle);
	zlib_filefunc64_def funcs;
	funcs.zopen64_file = KivZipOpenFile;
	funcs.zread_file = KivZipReadFile;
	funcs.zwrite_file = KivZipWriteFile;
	funcs.ztell64_file = KivZipTellFile;
	funcs.zseek64_file = KivZipSeekFile;
	funcs.zclose_file = KivZipCloseFile;
	funcs.zerror_file = KivZipTestError;
	funcs.opaque = nullptr;
	handle = unzOpen2_64(path.c_str(), &funcs);
	return handle != nullptr;
}

void ZipClose(KivZipHandle &handle)
{
	if (handle != nullptr) unzClose(handle);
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
	int nStep = unzGoToFirstFile(handle);
	while (nStep == UNZ_OK)
	{
		if (unzOpenCurrentFile(handle) == UNZ_OK)
		{
			bool bSinkFailed = false;
			if (!ReadCurrentEntry(
			        handle, copy, [](const char *, size_t) { return true; }, bSinkFailed))
				bOk = false;
		}
		nStep = unzGoToNextFile(handle);
	}
	return nStep == kEndOfList && bOk;
}

bool ZipExtractAll(KivZipHandle handle, const std::string &destination, std::string &error)
{
	error = kNoError;
	if (handle == nullptr)
	{
		error = kTraverseFailed;
		return false;
	}
	std::vector<char> nameBuffer(kNameBufferSize);

	std::vector<KivZipEntry> entries;
	if (!ZipListEntries(handle, entries, error) || !ZipCheckExpansion(entries, error)) return false;
	MakeFolder(destination);
	if (!PrepareTargets(handle, destination, nameBuffer, error)) return false;
	return WriteTargets(handle, destination, entries, error);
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
	int nStep = unzGoToFirstFile(handle);
	while (nStep == UNZ_OK)
	{
		unz_file_info64 info;
		const NameResult result = ReadEntryName(handle, nameBuffer, name, &info);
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
			if (unzGetFilePos64(handle, &pos) != UNZ_OK) break;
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
		nStep = unzGoToNextFile(handle);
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

KivZipReadResult ZipReadEntry(KivZipHandle handle, const KivZipEntry &entry,
                              const std::function<bool(const char *data, size_t size)> &sink)
{
	if (handle == nullptr) return KivZipReadResult::Damaged;
	unz64_file_pos pos;
	pos.pos_in_zip_directory = entry.posInCentralDir;
	pos.num_of_file = entry.fileIndex;
	if (unzGoToFilePos64(handle, &pos) != UNZ_OK) return KivZipReadResult::Damaged;
	// The packed bytes are read as they are and inflated here, so that data
	// running on past the recorded size is seen (the reader would stop at the
	// recorded size and let the rest go unnoticed) and never written.
	int nMethod = 0;
	int nLevel = 0;
	if (unzOpenCurrentFile2(handle, &nMethod, &nLevel, 1) != UNZ_OK) return KivZipReadResult::Damaged;
	if (nMethod != 0 && nMethod != Z_DEFLATED)
	{
		unzCloseCurrentFile(handle);
		return KivZipReadResult::Damaged;
	}
	const bool bStored = nMethod == 0;

	z_stream stream = {};
	if (!bStored && inflateInit2(&stream, -MAX_WBITS) != Z_OK)
	{
		unzCloseCurrentFile(handle);
		return KivZipReadResult::Damaged;
	}
	std::vector<char> packed(kCopyBufferSize);
	std::vector<char> plain(kCopyBufferSize);
	uint64_t uDone = 0;
	uLong uCrc = crc32(0L, Z_NULL, 0);
	KivZipReadResult result = KivZipReadResult::Ok;
	bool bEnd = false;
	// Hands on one piece of unpacked data; false stops the walk.
	auto deliver = [&](const char *data, size_t stCount)
	{
		if (stCount > entry.uncompressedSize - uDone)
		{
			result = KivZipReadResult::WrongSize;
			return false;
		}
		uDone += stCount;
		uCrc = crc32(uCrc, reinterpret_cast<const Bytef *>(data), static_cast<uInt>(stCount));
		if (sink(data, stCount)) return true;
		result = KivZipReadResult::SinkFailed;
		return false;
	};
	while (result == KivZipReadResult::Ok && !bEnd)
	{
		const int nRead = unzReadCurrentFile(handle, packed.data(), static_cast<unsigned>(packed.size()));
		if (nRead < 0)
		{
			result = KivZipReadResult::Damaged;
			break;
		}
		if (nRead == 0)
		{
			// The packed data ran out: fine for stored data, too early for a
			// deflate stream that has not ended.
			if (!bStored) result = KivZipReadResult::Damaged;
			break;
		}
		if (bStored)
		{
			deliver(packed.data(), static_cast<size_t>(nRead));
			continue;
		}
		stream.next_in = reinterpret_cast<Bytef *>(packed.data());
		stream.avail_in = static_cast<uInt>(nRead);
		while (result == KivZipReadResult::Ok && !bEnd && stream.avail_in > 0)
		{
			stream.next_out = reinterpret_cast<Bytef *>(plain.data());
			stream.avail_out = static_cast<uInt>(plain.size());
			const int nInflate = inflate(&stream, Z_NO_FLUSH);
			if (nInflate != Z_OK && nInflate != Z_STREAM_END)
			{
				result = KivZipReadResult::Damaged;
				break;
			}
			const size_t stOut = plain.size() - stream.avail_out;
			if (stOut > 0 && !deliver(plain.data(), stOut)) break;
			if (nInflate == Z_STREAM_END)
				bEnd = true;
			else if (stOut == 0 && stream.avail_in > 0)
				result = KivZipReadResult::Damaged; // no progress
		}
	}
	if (!bStored) inflateEnd(&stream);
	unzCloseCurrentFile(handle);
	if (result != KivZipReadResult::Ok) return result;
	if (uDone != entry.uncompressedSize) return KivZipReadResult::WrongSize;
	if (uCrc != entry.crc) return KivZipReadResult::Damaged;
	return KivZipReadResult::Ok;
}

bool ZipGetEntrySize(KivZipHandle handle, const std::string &name, uint64_t &size)
{
	if (handle == nullptr) return false;
	if (unzLocateFile(handle, name.c_str(), kCaseInsensitive) != UNZ_OK) return false;
	unz_file_info64 info;
	if (unzGetCurrentFileInfo64(handle, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return false;
	size = info.uncompressed_size;
	return true;
}

bool ZipExtractToBuffer(KivZipHandle handle, const std::string &name, KivBuffer &buffer, uint64_t maxSize)
{
	if (handle == nullptr) return false;
	if (unzLocateFile(handle, name.c_str(), kCaseInsensitive) != UNZ_OK) return false;
	unz_file_info64 info;
	if (unzGetCurrentFileInfo64(handle, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return false;
	if (info.uncompressed_size > UINT32_MAX || info.uncompressed_size > maxSize) return false;
	const uint64_t uSize = info.uncompressed_size;
	if (unzOpenCurrentFile(handle) != UNZ_OK) return false;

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
		    handle, copy,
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
		unzCloseCurrentFile(handle);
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
