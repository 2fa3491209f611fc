#include "StagedInstall.h"

#include "kiv_numstr.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

const char kStagingFolderName[] = ".korvel-staging";

namespace
{
const char kKorvelPrefix[] = "korvel/";
const char kNewFolder[] = "new";
const char kOldFolder[] = "old";
const std::string kUnzipFailed = kZipFailedPrefix;
const std::string kOpenFailed = kZipOpenFailed + std::string(": ");
const char kNotChanged[] = "; the drive software on it was not changed";
const char kPutBack[] = "; the previous drive software was put back";
const char kMayBeFailing[] = ": the drive may be failing";

/// The failure of an install stopped through its progress hook.
std::string StoppedMessage(const std::string &root)
{
	return "The drive-software install onto " + root + " was stopped" + kNotChanged;
}
const mode_t kFolderMode = 0755;
const mode_t kFileMode = 0644;
const mode_t kExecutableMode = 0755;
/// Space kept free beyond the package's files: folder entries, the manifest
/// and whatever the file system needs for its own records.
const uint64_t kSpaceMargin = 1024 * 1024;
const uint64_t kBlock = 4096;
const int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
/// Unpacked data is handed from the unpacking threads in pieces of this
/// size, at most this many per thread ahead of the writing.
const size_t kUnpackPiece = 1024 * 1024;
const size_t kUnpackPieces = 8;
/// Inflating takes the most time of the install: two threads share it.
const size_t kUnpackThreads = 2;
/// Files are flushed, and read back, in batches of about this many bytes (or
/// this many files, each holding two descriptors until then).
const uint64_t kBatchBytes = 32 * 1024 * 1024;
const size_t kBatchFiles = 64;
const size_t kReadBackBlock = 1024 * 1024;
const size_t kReadBackAlign = 4096;

struct DirCloser
{
	void operator()(DIR *pDir) const { closedir(pDir); }
};
typedef std::unique_ptr<DIR, DirCloser> DirPtr;

std::string ErrnoText(int nErr)
{
	return strerror(nErr);
}

std::string Megabytes(uint64_t uBytes)
{
	char text[64];
	snprintf(text, sizeof(text), "%.1f MB", static_cast<double>(uBytes) / (1024.0 * 1024.0));
	return text;
}

/// The path without its last component ("" for a single component).
std::string Parent(const std::string &path)
{
	const size_t stSlash = path.find_last_of('/');
	return stSlash == std::string::npos ? std::string() : path.substr(0, stSlash);
}

std::string Leaf(const std::string &path)
{
	const size_t stSlash = path.find_last_of('/');
	return stSlash == std::string::npos ? path : path.substr(stSlash + 1);
}

/// The entry's path relative to the korvel folder, without a folder's
/// trailing "/"; empty for the korvel folder itself.
std::string Relative(const KivZipEntry &entry)
{
	std::string path = entry.name.substr(sizeof(kKorvelPrefix) - 1);
	if (!path.empty() && path.back() == '/') path.pop_back();
	return path;
}

bool WriteAll(int nFd, const char *data, size_t stSize)
{
	while (stSize > 0)
	{
		const ssize_t nDone = write(nFd, data, stSize);
		if (nDone < 0 && errno == EINTR) continue;
		if (nDone <= 0) return false;
		data += nDone;
		stSize -= static_cast<size_t>(nDone);
	}
	return true;
}

/// Removes `name` inside the folder `nBase` and everything under it, never
/// following a link (a link is removed, not what it points to). Best effort.
void RemoveTreeAt(int nBase, const std::string &name)
{
	struct stat st;
	if (fstatat(nBase, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
	if (!S_ISDIR(st.st_mode))
	{
		unlinkat(nBase, name.c_str(), 0);
		return;
	}
	const int nFolder = openat(nBase, name.c_str(), kFolderFlags);
	if (nFolder >= 0)
	{
		DirPtr pDir(fdopendir(nFolder));
		if (!pDir) close(nFolder);
		std::vector<std::string> children;
		while (pDir)
		{
			const dirent *pEntry = readdir(pDir.get());
			if (!pEntry) break;
			const std::string child = pEntry->d_name;
			if (child != "." && child != "..") children.push_back(child);
		}
		for (const std::string &child : children)
			if (pDir) RemoveTreeAt(dirfd(pDir.get()), child);
	}
	unlinkat(nBase, name.c_str(), AT_REMOVEDIR);
}
} // namespace

StagedInstall::Fd &StagedInstall::Fd::operator=(Fd &&other) noexcept
{
	if (this != &other)
	{
		Reset(other.m_nFd);
		other.m_nFd = -1;
	}
	return *this;
}

bool StagedInstall::Fd::Close()
{
	const int nResult = close(m_nFd);
	m_nFd = -1;
	return nResult == 0;
}

void StagedInstall::Fd::Reset(int nFd)
{
	if (m_nFd >= 0) close(m_nFd);
	m_nFd = nFd;
}

namespace
{
/// Opens the folder `path` (relative, "/"-separated; "" is `nBase` itself)
/// below `nBase` one component at a time, never following a link. With
/// `pCreated`, missing folders are made (mode 0755) and their paths appended
/// to it. Returns -1 with errno set on failure.
int OpenFolderAt(int nBase, const std::string &path, std::vector<std::string> *pCreated)
{
	int nCurrent = dup(nBase);
	if (nCurrent < 0) return -1;
	size_t stStart = 0;
	while (stStart < path.size())
	{
		size_t stSlash = path.find('/', stStart);
		if (stSlash == std::string::npos) stSlash = path.size();
		const std::string component = path.substr(stStart, stSlash - stStart);
		int nNext = openat(nCurrent, component.c_str(), kFolderFlags);
		if (nNext < 0 && errno == ENOENT && pCreated)
		{
			if (mkdirat(nCurrent, component.c_str(), kFolderMode) == 0)
			{
				pCreated->push_back(path.substr(0, stSlash));
				nNext = openat(nCurrent, component.c_str(), kFolderFlags);
				// Exactly 0755 whatever the umask; drives formatted with FAT
				// keep no modes and refuse, which is fine.
				if (nNext >= 0) static_cast<void>(fchmod(nNext, kFolderMode));
			}
		}
		const int nErr = errno;
		close(nCurrent);
		if (nNext < 0)
		{
			errno = nErr;
			return -1;
		}
		nCurrent = nNext;
		stStart = stSlash + 1;
	}
	return nCurrent;
}
} // namespace

StagedInstall::StagedInstall(const std::string &package, const std::string &driveRoot)
    : m_strPackage(package), m_strRoot(driveRoot), m_ahead(kUnpackPiece, kUnpackPieces, kUnpackThreads)
{
	while (m_strRoot.size() > 1 && m_strRoot.back() == '/')
		m_strRoot.pop_back();
}

StagedInstall::~StagedInstall()
{
	RemoveStaging();
}

std::string StagedInstall::DrivePath(const std::string &relative) const
{
	return m_strRoot + "/korvel" + (relative.empty() ? std::string() : "/" + relative);
}

void StagedInstall::Fail(const std::string &message)
{
	RemoveStaging();
	throw std::runtime_error(message);
}

void StagedInstall::RemoveStaging()
{
	m_ahead.Stop();
	m_lstWritten.clear();
	m_new.Reset();
	m_old.Reset();
	m_staging.Reset();
	if (m_korvel.IsOpen()) RemoveTreeAt(m_korvel.Get(), kStagingFolderName);
}

void StagedInstall::Prepare()
{
	if (!m_zip.Open(m_strPackage)) throw std::runtime_error(kOpenFailed + m_strPackage);
	std::string error;
	if (!ZipListEntries(m_zip.Get(), m_lstEntries, error)) throw std::runtime_error(kUnzipFailed + error);
	CheckEntries();
	if (!ZipCheckExpansion(m_lstEntries, error))
		throw std::runtime_error("The drive-software package " + m_strPackage + " was refused: " + error);

	Fd root(open(m_strRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!root.IsOpen())
		throw std::runtime_error("Cannot open the drive at " + m_strRoot + ": " + ErrnoText(errno));
	// Every Korvel drive has its korvel folder, so one that is missing is
	// never made: the drive was unplugged or unmounted after it was listed,
	// and its path is now an empty folder on the computer's own disk.
	const int nKorvel = openat(root.Get(), "korvel", kFolderFlags);
	if (nKorvel < 0 && errno == ENOENT)
		throw std::runtime_error("The drive at " + m_strRoot +
		                         " holds no korvel folder (it may have been unplugged)" + kNotChanged);
	if (nKorvel < 0)
		throw std::runtime_error("Cannot use the folder " + DrivePath("") + " (" + ErrnoText(errno) +
		                         "; a link is not followed)" + kNotChanged);
	m_korvel.Reset(nKorvel);

	// An install cut short (the drive was pulled) leaves its staging folder.
	RemoveTreeAt(m_korvel.Get(), kStagingFolderName);
	CheckTargets();
	CheckFreeSpace();

	if (mkdirat(m_korvel.Get(), kStagingFolderName, kFolderMode) != 0)
		Fail("Cannot create the folder " + DrivePath(kStagingFolderName) + ": " + ErrnoText(errno) +
		     kNotChanged);
	m_staging.Reset(openat(m_korvel.Get(), kStagingFolderName, kFolderFlags));
	if (m_staging.IsOpen() && mkdirat(m_staging.Get(), kNewFolder, kFolderMode) == 0 &&
	    mkdirat(m_staging.Get(), kOldFolder, kFolderMode) == 0)
	{
		m_new.Reset(openat(m_staging.Get(), kNewFolder, kFolderFlags));
		m_old.Reset(openat(m_staging.Get(), kOldFolder, kFolderFlags));
	}
	if (!m_new.IsOpen() || !m_old.IsOpen())
		Fail("Cannot create the folder " + DrivePath(kStagingFolderName) + ": " + ErrnoText(errno) +
		     kNotChanged);
	if (!m_ahead.Start(m_strPackage, m_lstEntries)) Fail(kOpenFailed + m_strPackage);
}

void StagedInstall::CheckEntries()
{
	const std::string korvel = kKorvelPrefix;
	const std::string staging = kStagingFolderName;
	for (const KivZipEntry &entry : m_lstEntries)
	{
		if (entry.name.compare(0, korvel.size(), korvel) != 0)
			throw std::runtime_error("The drive-software package " + m_strPackage + " holds " + entry.name +
			                         ", which is outside the korvel folder");
		const std::string relative = Relative(entry);
		if (relative == staging || relative.compare(0, staging.size() + 1, staging + "/") == 0)
			throw std::runtime_error("The drive-software package " + m_strPackage + " holds " + entry.name +
			                         ", a name the installer uses itself");
	}
}

void StagedInstall::CheckFreeSpace()
{
	struct statvfs st;
	if (fstatvfs(m_korvel.Get(), &st) != 0)
		throw std::runtime_error("Cannot read the free space of the drive at " + m_strRoot + ": " +
		                         ErrnoText(errno));
	// Every file takes whole blocks (clusters on FAT and exFAT drives, which
	// can be far larger than the 4 KB of ext4).
	const uint64_t uBlock = st.f_frsize > kBlock ? static_cast<uint64_t>(st.f_frsize) : kBlock;
	uint64_t uNeeded = kSpaceMargin;
	for (const KivZipEntry &entry : m_lstEntries)
	{
		const uint64_t uBlocks = entry.uncompressedSize / uBlock + (entry.uncompressedSize % uBlock ? 1 : 0);
		// Sizes are bounded by ZipCheckExpansion, so this cannot overflow.
		uNeeded += (uBlocks + 1) * uBlock;
	}
	m_uRequired = uNeeded;
	const uint64_t uFree = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
	if (uFree < uNeeded)
		throw std::runtime_error("Not enough free space on the drive at " + m_strRoot +
		                         ": the drive software needs " + Megabytes(uNeeded) + ", " +
		                         Megabytes(uFree) + " are free" + kNotChanged);
}

void StagedInstall::CheckTargets()
{
	for (const KivZipEntry &entry : m_lstEntries)
	{
		const std::string path = Relative(entry);
		if (path.empty()) continue;
		// Every existing folder on the way must be a real folder; what is
		// missing will be created.
		const std::string folders = entry.IsFolder() ? path : Parent(path);
		Fd current(dup(m_korvel.Get()));
		size_t stStart = 0;
		bool bMissing = false;
		while (!bMissing && current.IsOpen() && stStart < folders.size())
		{
			size_t stSlash = folders.find('/', stStart);
			if (stSlash == std::string::npos) stSlash = folders.size();
			const std::string component = folders.substr(stStart, stSlash - stStart);
			struct stat st;
			if (fstatat(current.Get(), component.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
			{
				bMissing = true;
				break;
			}
			if (!S_ISDIR(st.st_mode))
				Fail("Cannot install " + entry.name + ": " + DrivePath(folders.substr(0, stSlash)) +
				     " is a link or a file, not a folder" + kNotChanged);
			current.Reset(openat(current.Get(), component.c_str(), kFolderFlags));
			stStart = stSlash + 1;
		}
		if (bMissing || entry.IsFolder() || !current.IsOpen()) continue;
		struct stat st;
		if (fstatat(current.Get(), Leaf(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
			Fail("Cannot install " + entry.name + ": " + DrivePath(path) + " is a folder" + kNotChanged);
	}
}

bool StagedInstall::StageNext()
{
	if (!m_new.IsOpen()) throw std::runtime_error("The drive-software install was not prepared");
	if (m_stNext >= m_lstEntries.size()) return false;
	if (!GoOn(0)) Fail(StoppedMessage(m_strRoot));
	const size_t stIndex = m_stNext++;
	StageEntry(stIndex);
	if (m_stNext == m_lstEntries.size() || m_uWrittenBytes >= kBatchBytes ||
	    m_lstWritten.size() >= kBatchFiles)
		FlushAndVerifyWritten();
	return true;
}

void StagedInstall::StageEntry(size_t stIndex)
{
	const KivZipEntry &entry = m_lstEntries[stIndex];
	const std::string path = Relative(entry);
	if (path.empty()) return;

	const std::string folder = entry.IsFolder() ? path : Parent(path);
	std::vector<std::string> created;
	Fd parent(OpenFolderAt(m_new.Get(), folder, &created));
	if (!parent.IsOpen())
		Fail("Cannot create the folder " +
		     DrivePath(std::string(kStagingFolderName) + "/" + kNewFolder +
		               (folder.empty() ? "" : "/" + folder)) +
		     ": " + ErrnoText(errno) + kNotChanged);
	for (const std::string &made : created)
		m_setStagedFolders.insert(made);
	if (entry.IsFolder()) return;

	const mode_t mode = (entry.unixMode > 0 && (entry.unixMode & 0111)) ? kExecutableMode : kFileMode;
	Fd file(
	    openat(parent.Get(), Leaf(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
	if (!file.IsOpen())
	{
		if (errno == EEXIST) Fail(kUnzipFailed + entry.name + " appears twice inside .zip file");
		Fail("Unable to write to file " + DrivePath(path) + ": " + ErrnoText(errno) + kNotChanged);
	}
	static_cast<void>(fchmod(file.Get(), mode));

	int nWriteErr = 0;
	KivZipReadResult result = KivZipReadResult::Ok;
	for (;;)
	{
		const char *data = nullptr;
		size_t stSize = 0;
		result = m_ahead.Next(stIndex, data, stSize);
		if (result != KivZipReadResult::Ok || stSize == 0) break;
		if (!GoOn(stSize))
		{
			nWriteErr = ECANCELED;
			result = KivZipReadResult::SinkFailed;
			break;
		}
		if (!WriteAll(file.Get(), data, stSize))
		{
			nWriteErr = errno;
			result = KivZipReadResult::SinkFailed;
			break;
		}
	}
	switch (result)
	{
	case KivZipReadResult::Damaged:
		Fail(kUnzipFailed + kZipReadFailed);
		break;
	case KivZipReadResult::WrongSize:
		Fail(kUnzipFailed + entry.name + kZipWrongEntrySize);
		break;
	case KivZipReadResult::SinkFailed:
		Fail("Unable to write to file " + DrivePath(path) + ": " + ErrnoText(nWriteErr) + kNotChanged);
		break;
	case KivZipReadResult::Ok:
		break;
	}
	// The drive starts writing the file now; the batch's flush then mostly
	// waits for writes already under way.
	static_cast<void>(sync_file_range(file.Get(), 0, 0, SYNC_FILE_RANGE_WRITE));
	Written written;
	written.stEntry = stIndex;
	written.path = path;
	written.parent = std::move(parent);
	written.file = std::move(file);
	m_lstWritten.push_back(std::move(written));
	m_uWrittenBytes += entry.uncompressedSize;
}

void StagedInstall::FlushAndVerifyWritten()
{
	// One flush for the batch: the files' data and records reach the drive
	// in a few journal commits instead of one per file.
	for (Written &written : m_lstWritten)
	{
		// A failing close can be the first report of lost data.
		if (fsync(written.file.Get()) != 0 || !written.file.Close())
			Fail("Unable to write to file " + DrivePath(written.path) + ": " + ErrnoText(errno) +
			     kNotChanged);
	}
	for (const Written &written : m_lstWritten)
	{
		if (m_writtenHook) m_writtenHook(written.parent.Get(), Leaf(written.path), written.path);
		VerifyStaged(written.parent.Get(), m_lstEntries[written.stEntry], written.path);
	}
	m_lstWritten.clear();
	m_uWrittenBytes = 0;
}

void StagedInstall::VerifyStaged(int nFolder, const KivZipEntry &entry, const std::string &path)
{
	// USB flash drives fail silently: what is read back must be what the
	// archive holds, read from the drive itself. Where the file system
	// allows, the file is read past the system's cache (straight from the
	// drive into the buffer); otherwise its pages are dropped from the cache
	// first (they are clean after the flush).
	const std::string leaf = Leaf(path);
	auto openCached = [&]
	{
		Fd cached(openat(nFolder, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
		if (!cached.IsOpen())
			Fail("Unable to read back the file " + DrivePath(path) +
			     " written to the drive: " + ErrnoText(errno) + kMayBeFailing + kNotChanged);
		static_cast<void>(posix_fadvise(cached.Get(), 0, 0, POSIX_FADV_DONTNEED));
		static_cast<void>(posix_fadvise(cached.Get(), 0, 0, POSIX_FADV_SEQUENTIAL));
		return cached;
	};
	Fd file(openat(nFolder, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_DIRECT));
	bool bDirect = file.IsOpen();
	if (!bDirect) file = openCached();
	uLong uCrc = crc32(0L, Z_NULL, 0);
	uint64_t uTotal = 0;
	// Uncached reads need a buffer aligned to the drive's blocks.
	m_readBack.resize(kReadBackBlock + kReadBackAlign);
	const uintptr_t uAddress = reinterpret_cast<uintptr_t>(m_readBack.data());
	unsigned char *pBlock = m_readBack.data() + (kReadBackAlign - uAddress % kReadBackAlign) % kReadBackAlign;
	for (;;)
	{
		const ssize_t nRead = read(file.Get(), pBlock, kReadBackBlock);
		if (nRead < 0 && errno == EINTR) continue;
		if (nRead < 0 && errno == EINVAL && bDirect)
		{
			// This file system refuses uncached reads after all: start over
			// through the cache.
			bDirect = false;
			file = openCached();
			uCrc = crc32(0L, Z_NULL, 0);
			uTotal = 0;
			continue;
		}
		if (nRead < 0)
			Fail("Unable to read back the file " + DrivePath(path) +
			     " written to the drive: " + ErrnoText(errno) + kMayBeFailing + kNotChanged);
		if (nRead == 0) break;
		if (!GoOn(0)) Fail(StoppedMessage(m_strRoot));
		uCrc = crc32_z(uCrc, pBlock, static_cast<size_t>(nRead));
		uTotal += static_cast<uint64_t>(nRead);
	}
	if (uTotal != entry.uncompressedSize || static_cast<uint32_t>(uCrc) != entry.crc)
	{
		char szText[128];
		snprintf(szText, sizeof(szText), " (%llu bytes, CRC-32 %08x; written: %llu bytes, CRC-32 %08x)",
		         static_cast<unsigned long long>(uTotal), static_cast<unsigned>(uCrc),
		         static_cast<unsigned long long>(entry.uncompressedSize), static_cast<unsigned>(entry.crc));
		Fail("The file " + DrivePath(path) + " read back from the drive differs from what was written" +
		     szText + kMayBeFailing + kNotChanged);
	}
}

void StagedInstall::FlushStagedFolders()
{
	// The folder entries must be on the drive too, or a file could vanish
	// with its folder's unflushed record.
	for (const std::string &folder : m_setStagedFolders)
	{
		Fd fd(OpenFolderAt(m_new.Get(), folder, nullptr));
		if (!fd.IsOpen() || fsync(fd.Get()) != 0)
			Fail("Unable to write the folder " +
			     DrivePath(std::string(kStagingFolderName) + "/" + kNewFolder + "/" + folder) + ": " +
			     ErrnoText(errno) + kNotChanged);
	}
	if (fsync(m_new.Get()) != 0 || fsync(m_staging.Get()) != 0)
		Fail("Unable to write the folder " + DrivePath(kStagingFolderName) + ": " + ErrnoText(errno) +
		     kNotChanged);
}

void StagedInstall::Commit()
{
	if (!m_new.IsOpen() || m_stNext < m_lstEntries.size())
		throw std::runtime_error("The drive-software install was not staged");
	FlushAndVerifyWritten();
	FlushStagedFolders();
	CheckTargets();
	for (const KivZipEntry &entry : m_lstEntries)
	{
		const std::string path = Relative(entry);
		if (path.empty()) continue;
		try
		{
			MoveIntoPlace(entry, path);
		}
		catch (const std::runtime_error &e)
		{
			Undo();
			Fail(e.what() + std::string(kPutBack));
		}
	}
	// The files must be on the drive before its manifest names the new version.
	if (syncfs(m_korvel.Get()) != 0)
	{
		const int nErr = errno;
		Undo();
		Fail("Unable to write the drive software to the drive at " + m_strRoot + ": " + ErrnoText(nErr) +
		     kPutBack);
	}
	RemoveStaging();
}

void StagedInstall::MoveIntoPlace(const KivZipEntry &entry, const std::string &path)
{
	std::vector<std::string> created;
	const std::string folder = entry.IsFolder() ? path : Parent(path);
	Fd target(OpenFolderAt(m_korvel.Get(), folder, &created));
	const int nErr = errno;
	for (const std::string &made : created)
	{
		Move move;
		move.path = made;
		move.bFolder = true;
		m_lstMoves.push_back(move);
	}
	if (!target.IsOpen())
		throw std::runtime_error("Cannot create the folder " + DrivePath(folder) + ": " + ErrnoText(nErr));
	if (entry.IsFolder()) return;

	Fd staged(OpenFolderAt(m_new.Get(), folder, nullptr));
	if (!staged.IsOpen())
		throw std::runtime_error("Cannot read the staged file for " + DrivePath(path) + ": " +
		                         ErrnoText(errno));
	const std::string leaf = Leaf(path);
	Move move;
	move.path = path;
	struct stat st;
	if (fstatat(target.Get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
	{
		// The old file, or a link as it is (never what it points to), goes
		// aside so that a failure can put it back.
		move.stBackup = m_lstMoves.size();
		const std::string backup = UToStr(move.stBackup);
		if (renameat(target.Get(), leaf.c_str(), m_old.Get(), backup.c_str()) != 0)
			throw std::runtime_error("Unable to replace " + DrivePath(path) + ": " + ErrnoText(errno));
		move.bReplaced = true;
		m_lstMoves.push_back(move);
		if (renameat(staged.Get(), leaf.c_str(), target.Get(), leaf.c_str()) != 0)
			throw std::runtime_error("Unable to replace " + DrivePath(path) + ": " + ErrnoText(errno));
		return;
	}
	if (renameat(staged.Get(), leaf.c_str(), target.Get(), leaf.c_str()) != 0)
		throw std::runtime_error("Unable to write to file " + DrivePath(path) + ": " + ErrnoText(errno));
	m_lstMoves.push_back(move);
}

void StagedInstall::Undo()
{
	for (auto it = m_lstMoves.rbegin(); it != m_lstMoves.rend(); ++it)
	{
		Fd parent(OpenFolderAt(m_korvel.Get(), Parent(it->path), nullptr));
		if (!parent.IsOpen()) continue;
		const std::string leaf = Leaf(it->path);
		if (it->bFolder)
			unlinkat(parent.Get(), leaf.c_str(), AT_REMOVEDIR);
		else if (it->bReplaced)
			// Puts the old file back over the new one in one step (or back
			// into its empty place when the new one never arrived).
			renameat(m_old.Get(), UToStr(it->stBackup).c_str(), parent.Get(), leaf.c_str());
		else
			unlinkat(parent.Get(), leaf.c_str(), 0);
	}
	m_lstMoves.clear();
	syncfs(m_korvel.Get());
}

void StagedInstall::Run()
{
	Prepare();
	while (StageNext())
	{
	}
	Commit();
}
