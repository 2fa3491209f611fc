/*
 * Wraps file access in a few layers. The kiv_* functions manage a KivFile, which holds a stdio
 * stream, the size seen at open and an end flag. KivFileStream owns one KivFile and forwards to
 * these functions, closing it when destroyed. KivMemStream keeps its content, length and position
 * in memory. The wide-path functions convert to UTF-8 and then make the POSIX call, and KivFileIO
 * turns their false results into exceptions. The line helpers work over non-blocking streams
 * within a time limit, and KivReplaceFileAtomically writes a temporary file beside the target and
 * renames it over the target.
 */
#include "kiv_stream.h"

#include "kiv_numstr.h"
#include "kiv_thread.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

namespace
{
// Texts of the std::runtime_error thrown when the wrapped call reports failure.
const char kGetSizeFailed[] = "kiv_get_size failed";
const char kTellFailed[] = "kiv_tell failed";
const char kMkDirFailed[] = "MkDir failed";
const char kRmDirFailed[] = "RmDir failed";
const char kGetFreeSpaceFailed[] = "Get free space failed";
const char kDeleteFailed[] = "Delete failed";

/// Longest line ReadLine accepts. Header and trailer lines are short; a peer
/// that sends endless bytes without a line feed must not exhaust memory.
const size_t kMaxLineLength = 1024 * 1024;

/// UTF-8 form of a wide path; false when it holds an invalid code point.
bool ToUtf8Path(const std::wstring &path, std::string &out)
{
	return TryWStrToUtf8(path, out);
}

/// Closes a descriptor on scope exit unless released.
class FdCloser
{
public:
	explicit FdCloser(int fd) : m_nFd(fd) {}
	~FdCloser()
	{
		if (m_nFd >= 0) close(m_nFd);
	}
	FdCloser(const FdCloser &) = delete;
	FdCloser &operator=(const FdCloser &) = delete;
	int Get() const { return m_nFd; }
	/// Closes now and reports whether close succeeded (it can report a
	/// delayed write error).
	bool Close()
	{
		// The member is cleared before closing, so the destructor never closes the descriptor a
		// second time, even when close fails.
		int fd = m_nFd;
		m_nFd = -1;
		return close(fd) == 0;
	}

private:
	int m_nFd;
};

/// The process's file-creation mask, read without changing it (calling
/// umask() to read it would race with other threads creating files).
mode_t CurrentUmask()
{
	// Falls back to 022 when the file cannot be read or has no Umask line. The value is parsed as
	// octal, so "Umask:\t0027" gives 027; strtoul skips the tab.
	std::ifstream status("/proc/self/status");
	std::string line;
	while (std::getline(status, line))
	{
		if (line.compare(0, 6, "Umask:") == 0)
			return static_cast<mode_t>(strtoul(line.c_str() + 6, nullptr, 8));
	}
	return 022;
}

// Retries partial writes and EINTR. It fails on any other error and on a write that returns 0. A
// size of 0 succeeds without writing.
bool WriteAllFd(int fd, const void *data, size_t size)
{
	const char *p = static_cast<const char *>(data);
	while (size > 0)
	{
		ssize_t n = write(fd, p, size);
		if (n < 0)
		{
			if (errno == EINTR) continue;
			return false;
		}
		if (n == 0) return false;
		p += n;
		size -= static_cast<size_t>(n);
	}
	return true;
}
} // namespace

// ---- C-style file functions ----

KivFile *kiv_open(const std::string &path, int mode)
{
	FILE *pStream = nullptr;
	// Any mode not listed here opens the file read-only.
	switch (mode)
	{
	case KIV_OPEN_READ_WRITE:
		pStream = fopen(path.c_str(), "rb+");
		// Create the file only when it is really missing: "wb+" on a file that
		// merely could not be opened would empty it.
		if (!pStream && errno == ENOENT) pStream = fopen(path.c_str(), "wb+");
		break;
	case KIV_OPEN_WRITE:
		pStream = fopen(path.c_str(), "wb");
		break;
	case KIV_OPEN_APPEND:
		pStream = fopen(path.c_str(), "ab");
		break;
	default:
		pStream = fopen(path.c_str(), "rb");
		break;
	}
	if (!pStream) return nullptr;
	KivFile *file = new KivFile;
	file->pStream = pStream;
	// Records the size at open, then rewinds so reading starts at byte 0. When the seek to the end
	// fails, nSize is not set here.
	if (fseeko(pStream, 0, SEEK_END) == 0)
	{
		off_t size = ftello(pStream);
		file->nSize = size < 0 ? 0 : static_cast<int64_t>(size);
	}
	fseeko(pStream, 0, SEEK_SET);
	return file;
}

KivFile *kiv_open(const std::wstring &path, int mode)
{
	std::string utf8;
	if (!ToUtf8Path(path, utf8)) return nullptr;
	return kiv_open(utf8, mode);
}

bool kiv_read(void *buffer, uint64_t length, uint64_t *pCount, KivFile *file)
{
	// Always returns true. Any short count, whether from end of file or a read error, sets bEnd,
	// which kiv_eof reports.
	size_t count = fread(buffer, 1, static_cast<size_t>(length), file->pStream);
	if (pCount) *pCount = count;
	if (count < length) file->bEnd = true;
	return true;
}

bool kiv_write(const void *data, uint64_t length, uint64_t *pCount, KivFile *file)
{
	size_t count = fwrite(data, 1, static_cast<size_t>(length), file->pStream);
	if (pCount) *pCount = count;
	return count == length;
}

bool kiv_seek(int64_t offset, int origin, KivFile *file)
{
	return fseeko(file->pStream, static_cast<off_t>(offset), origin) == 0;
}

bool kiv_tell(int64_t *pPosition, KivFile *file)
{
	off_t pos = ftello(file->pStream);
	if (pos == -1) return false;
	*pPosition = pos;
	return true;
}

bool kiv_get_size(int64_t *pSize, KivFile *file)
{
	// Measures the size by seeking to the end and back to the saved position; nSize is left
	// unchanged.
	off_t pos = ftello(file->pStream);
	if (pos == -1) return false;
	if (fseeko(file->pStream, 0, SEEK_END) != 0) return false;
	off_t end = ftello(file->pStream);
	if (end == -1) return false;
	if (fseeko(file->pStream, pos, SEEK_SET) != 0) return false;
	*pSize = end;
	return true;
}

bool kiv_truncate(int64_t length, KivFile *file)
{
	// Buffered writes must reach the descriptor before it is cut.
	fflush(file->pStream);
	// The position returns to the start whether or not the cut succeeded. nSize follows only on
	// success.
	bool bOk = ftruncate(fileno(file->pStream), static_cast<off_t>(length)) == 0;
	fseeko(file->pStream, 0, SEEK_SET);
	if (bOk) file->nSize = length;
	return bOk;
}

bool kiv_eof(const KivFile *file)
{
	return file && file->bEnd;
}

void kiv_close(KivFile *file)
{
	if (!file) return;
	if (file->pStream) fclose(file->pStream);
	delete file;
}

bool kiv_mkdir(const std::string &path)
{
	struct stat st;
	// Anything already at the path counts as success, even a non-directory. A new folder asks for
	// 0700, which the umask may narrow further.
	if (stat(path.c_str(), &st) == 0) return true;
	return mkdir(path.c_str(), 0700) == 0;
}

// ---- KivFileStream ----

KivFileStream::~KivFileStream()
{
	kiv_close(m_pFile);
}

uint64_t KivFileStream::Read(void *buffer, uint64_t length)
{
	uint64_t count = 0;
	kiv_read(buffer, length, &count, m_pFile);
	return count;
}

uint32_t KivFileStream::Write(const void *data, uint64_t length)
{
	uint64_t count = 0;
	kiv_write(data, length, &count, m_pFile);
	return static_cast<uint32_t>(count);
}

bool KivFileStream::Seek(int64_t offset, int origin)
{
	return kiv_seek(offset, origin, m_pFile);
}

bool KivFileStream::Truncate(uint64_t length)
{
	return kiv_truncate(static_cast<int64_t>(length), m_pFile);
}

uint64_t KivFileStream::GetSize()
{
	int64_t size = 0;
	if (!kiv_get_size(&size, m_pFile)) throw std::runtime_error(kGetSizeFailed);
	return static_cast<uint64_t>(size);
}

uint64_t KivFileStream::Tell()
{
	int64_t pos = 0;
	if (!kiv_tell(&pos, m_pFile)) throw std::runtime_error(kTellFailed);
	return static_cast<uint64_t>(pos);
}

bool KivFileStream::Sync()
{
	// fsync only sees bytes already handed to the descriptor, so the stdio buffer has to be
	// flushed first.
	if (fflush(m_pFile->pStream) != 0) return false;
	return fsync(fileno(m_pFile->pStream)) == 0;
}

// ---- KivMemStream ----

uint64_t KivMemStream::Read(void *buffer, uint64_t length)
{
	// A position at or past the end yields 0 bytes and never underflows. With length 10, position
	// 7 and a request of 5, count is 3 and the position becomes 10.
	uint64_t available = m_uPosition < m_uLength ? m_uLength - m_uPosition : 0;
	uint64_t count = length < available ? length : available;
	if (count > 0) memcpy(buffer, m_strContent.data() + m_uPosition, static_cast<size_t>(count));
	m_uPosition += count;
	return count;
}

uint32_t KivMemStream::Write(const void *data, uint64_t length)
{
	// Overwrites in place. With "abcdef", position 2 and "XY", the erase gives "abef" and the
	// insert gives "abXYef", at position 4. A write at position 5 of "XYZ" gives "abcdeXYZ",
	// length 8. A position past the end is first padded with zero bytes.
	const size_t pos = static_cast<size_t>(m_uPosition);
	if (pos < m_strContent.size())
		m_strContent.erase(pos, static_cast<size_t>(length));
	else if (pos > m_strContent.size())
		m_strContent.resize(pos, '\0');
	m_strContent.insert(pos, static_cast<const char *>(data), static_cast<size_t>(length));
	m_uPosition += length;
	m_uLength = m_strContent.size();
	return static_cast<uint32_t>(length);
}

bool KivMemStream::Truncate(uint64_t length)
{
	// Grows with zero bytes or cuts, then rewinds to 0, matching kiv_truncate.
	m_strContent.resize(static_cast<size_t>(length), '\0');
	m_uLength = m_strContent.size();
	m_uPosition = 0;
	return true;
}

bool KivMemStream::Seek(int64_t offset, int origin)
{
	uint64_t base;
	// Origin 0 counts from the start and 2 from the end; any other value counts from the current
	// position.
	if (origin == 0)
		base = 0;
	else if (origin == 2)
		base = m_uLength;
	else
		base = m_uPosition;
	// Gets the size of a negative offset without negating it, so INT64_MIN cannot overflow. With
	// base 5, offset -5 gives 5, which is not above 5, so the position becomes 0; offset -6 gives
	// 6 and is refused. Positive offsets may move past the end.
	if (offset < 0 && static_cast<uint64_t>(-(offset + 1)) + 1 > base) return false;
	m_uPosition = base + static_cast<uint64_t>(offset);
	return true;
}

std::shared_ptr<IBlockingStream> CreateMemStream()
{
	return KivMakeShared<KivMemStream>();
}

std::shared_ptr<IBlockingStream> CreateMemStream(const void *data, uint64_t length)
{
	std::shared_ptr<IBlockingStream> stream = KivMakeShared<KivMemStream>();
	// An empty pointer is returned when the reported count differs from length. Otherwise the
	// stream is rewound so that reads start at the copied bytes.
	if (stream->Write(data, length) != length) return std::shared_ptr<IBlockingStream>();
	stream->Seek(0, 0);
	return stream;
}

// ---- Wide-path file-system functions ----

bool FileExists(const std::wstring &path)
{
	// True only when the file opens for reading, so an existing unreadable file counts as absent.
	KivFilePtr file(kiv_open(path, KIV_OPEN_READ));
	return file != nullptr;
}

bool PathIsMissing(const std::wstring &path)
{
	std::string utf8;
	if (!ToUtf8Path(path, utf8)) return false;
	struct stat st;
	// lstat does not follow links, so a dangling link counts as present. Errors other than ENOENT,
	// such as a denied search, also give false, as does a failed conversion.
	return lstat(utf8.c_str(), &st) != 0 && errno == ENOENT;
}

bool MakeDir(const std::wstring &path)
{
	std::string utf8;
	return ToUtf8Path(path, utf8) && kiv_mkdir(utf8);
}

bool RemoveDir(const std::wstring &path)
{
	std::string utf8;
	return ToUtf8Path(path, utf8) && rmdir(utf8.c_str()) == 0;
}

bool DeleteFile(const std::wstring &path)
{
	std::string utf8;
	return ToUtf8Path(path, utf8) && unlink(utf8.c_str()) == 0;
}

// Takes the new name first, then the old one.
bool RenameFile(const std::wstring &newPath, const std::wstring &oldPath)
{
	std::string strNew, strOld;
	if (!ToUtf8Path(newPath, strNew) || !ToUtf8Path(oldPath, strOld)) return false;
	return rename(strOld.c_str(), strNew.c_str()) == 0;
}

bool GetCurrentDir(std::wstring &path)
{
	char *cwd = getcwd(nullptr, 0);
	if (!cwd) return false;
	std::string utf8(cwd);
	free(cwd);
	return TryUtf8ToWStr(utf8, path);
}

bool GetFreeSpace(const std::wstring &path, uint64_t &bytes)
{
	std::string utf8;
	if (!ToUtf8Path(path, utf8)) return false;
	struct statvfs st;
	if (statvfs(utf8.c_str(), &st) != 0) return false;
	// f_bavail counts only the blocks available to unprivileged users; each is f_frsize bytes.
	bytes = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
	return true;
}

std::shared_ptr<IBlockingStream> OpenFileStream(const std::wstring &path, int mode)
{
	KivFile *file = kiv_open(path, mode);
	if (!file) return std::shared_ptr<IBlockingStream>();
	return KivMakeShared<KivFileStream>(file);
}

// ---- Non-blocking streams ----

uint32_t NonblockingStreamTester::Read(void *buffer, uint32_t length, uint32_t)
{
	// Serves a fixed buffer and ignores the time limit. The status becomes CLOSED once a non-empty
	// request finds no byte left.
	uint32_t available = m_uSize - m_uPosition;
	uint32_t count = length < available ? length : available;
	if (count > 0) memcpy(buffer, m_pData + m_uPosition, count);
	m_uPosition += count;
	m_nStatus = (count > 0 || length == 0) ? KIV_STREAM_OK : KIV_STREAM_CLOSED;
	return count;
}

// ---- Stream helpers ----

std::string ReadAll(IBlockingStream *stream)
{
	std::string out;
	if (!stream) return out;
	char chunk[4096];
	for (;;)
	{
		uint64_t n = stream->Read(chunk, sizeof(chunk));
		out.append(chunk, static_cast<size_t>(n));
		// The first short read ends the loop, so a stream that returns fewer bytes before its real
		// end is cut off there.
		if (n < sizeof(chunk)) break;
	}
	return out;
}

std::string ReadAll(const std::shared_ptr<IBlockingStream> &stream)
{
	return ReadAll(stream.get());
}

namespace
{
/// Writes `length` bytes, retrying partial writes; 0 when all went out.
int WriteWithin(INonblockingStream *stream, const char *data, uint32_t length, uint32_t timeoutMs)
{
	// The limit covers all attempts together. After a timeout status it skips the bytes already
	// written and retries the rest. A timeoutMs of 0 never enters the loop and gives
	// KIV_STREAM_TIMEOUT.
	uint32_t start = GetTicks();
	while (GetElapsed(start) < timeoutMs)
	{
		uint32_t written = stream->Write(data, length, timeoutMs);
		if (written >= length) return KIV_STREAM_OK;
		int status = stream->GetStatus();
		if (status != KIV_STREAM_OK && status != KIV_STREAM_TIMEOUT) return status;
		SleepMs(1);
		data += written;
		length -= written;
	}
	return KIV_STREAM_TIMEOUT;
}
} // namespace

int WriteLine(INonblockingStream *stream, const void *data, uint32_t length, uint32_t timeoutMs)
{
	int status = WriteWithin(stream, static_cast<const char *>(data), length, timeoutMs);
	if (status != KIV_STREAM_OK) return status;
	// The CRLF terminator gets its own time budget, separate from the data.
	return WriteWithin(stream, "\r\n", 2, timeoutMs);
}

int ReadLine(INonblockingStream *stream, std::string &line, uint32_t timeoutMs)
{
	line.clear();
	for (;;)
	{
		char byte = 0;
		// Reads one byte per call, so nothing past the line feed is consumed. Dropping a final
		// '\r' lets both LF and CRLF endings through.
		uint32_t count = stream->Read(&byte, 1, timeoutMs);
		int status = stream->GetStatus();
		if (status != KIV_STREAM_OK) return status;
		// "Ok" without a byte means nothing came in time; never append a
		// byte that was not read.
		if (count == 0) return KIV_STREAM_TIMEOUT;
		if (byte == '\n')
		{
			if (!line.empty() && line.back() == '\r') line.pop_back();
			return KIV_STREAM_OK;
		}
		// On reaching the limit, line keeps the first kMaxLineLength bytes read.
		if (line.size() >= kMaxLineLength) return KIV_STREAM_ERROR;
		line.push_back(byte);
	}
}

// ---- KivFileIO ----

std::shared_ptr<IBlockingStream> KivFileIO::OpenFile(const std::wstring &path, int mode)
{
	// Forwards to the free functions, which report failure as false; the void members throw
	// instead.
	return OpenFileStream(path, mode);
}

bool KivFileIO::FileExists(const std::wstring &path)
{
	return ::FileExists(path);
}

void KivFileIO::MkDir(const std::wstring &path)
{
	if (!MakeDir(path)) throw std::runtime_error(kMkDirFailed);
}

void KivFileIO::RmDir(const std::wstring &path)
{
	if (!RemoveDir(path)) throw std::runtime_error(kRmDirFailed);
}

uint64_t KivFileIO::GetFreeSpace(const std::wstring &path)
{
	uint64_t bytes = 0;
	if (!::GetFreeSpace(path, bytes)) throw std::runtime_error(kGetFreeSpaceFailed);
	return bytes;
}

void KivFileIO::Delete(const std::wstring &path)
{
	if (!DeleteFile(path)) throw std::runtime_error(kDeleteFailed);
}

std::shared_ptr<IKivFileIO> CreateKivFileIO()
{
	return KivMakeShared<KivFileIO>();
}

// ---- Atomic replacement ----

bool KivReplaceFileAtomically(const std::string &path, const void *data, size_t size)
{
	// "/tmp/a.txt" splits into "/tmp" and "a.txt", "a.txt" into "." and itself, and "/a" into "/"
	// and "a". "dir/" leaves an empty name and is refused.
	if (path.empty()) return false;
	const size_t slash = path.find_last_of('/');
	const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
	const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
	if (name.empty()) return false;

	// The new file takes the old one's permission bits, or those a newly
	// created file would get.
	mode_t mode;
	struct stat st;
	if (stat(path.c_str(), &st) == 0)
	{
		// A directory or device at the path is refused. stat follows links, so a link to a regular
		// file passes, and the rename then replaces the link itself while its target stays as it
		// was.
		if (!S_ISREG(st.st_mode)) return false;
		mode = st.st_mode & 07777;
	}
	else
		mode = 0666 & ~CurrentUmask();

	// The temporary file lives in the target's folder so that the rename
	// stays on one file system and is atomic.
	std::string tempPath = folder + "/." + name + ".tmp-XXXXXX";
	std::vector<char> pattern(tempPath.begin(), tempPath.end());
	pattern.push_back('\0');
	// mkostemp fills in the X characters with a unique name and creates the file exclusively.
	// O_CLOEXEC keeps started programs from inheriting it.
	FdCloser fd(mkostemp(pattern.data(), O_CLOEXEC));
	if (fd.Get() < 0) return false;
	tempPath = pattern.data();

	// Permission bits are best effort: drives formatted with FAT or exFAT
	// cannot store them and refuse the change.
	static_cast<void>(fchmod(fd.Get(), mode));
	// The content is synced before the rename, so the name never points at unwritten data.
	bool bOk = WriteAllFd(fd.Get(), data, size) && fsync(fd.Get()) == 0;
	// close can report a delayed write error. Close is called even after a failed write, so the
	// descriptor is closed before the temporary file is unlinked.
	bOk = fd.Close() && bOk;
	if (bOk) bOk = rename(tempPath.c_str(), path.c_str()) == 0;
	if (!bOk)
	{
		unlink(tempPath.c_str());
		return false;
	}
	// Make the rename itself durable; the content is in place either way.
	int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dirFd >= 0)
	{
		fsync(dirFd);
		close(dirFd);
	}
	return true;
}

bool KivReplaceFileAtomically(const std::wstring &path, const void *data, size_t size)
{
	std::string utf8;
	if (!ToUtf8Path(path, utf8)) return false;
	return KivReplaceFileAtomically(utf8, data, size);
}

bool KivReplaceFileAtomically(const std::wstring &path, const std::string &content)
{
	return KivReplaceFileAtomically(path, content.data(), content.size());
}

bool KivReplaceFileAtomically(const std::string &path, const std::string &content)
{
	return KivReplaceFileAtomically(path, content.data(), content.size());
}
