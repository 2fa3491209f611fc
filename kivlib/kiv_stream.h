#pragma once

// Streams and files: the C-style file record and functions, the wide-path
// file-system functions, blocking (seekable) and non-blocking stream
// interfaces with their file, memory and test implementations, the line and
// whole-stream helpers, and atomic file replacement.

#include "KivDeleter.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

// ---- C-style file functions (narrow UTF-8 paths) ----

/// Open modes of kiv_open and OpenFileStream.
enum KivOpenMode
{
	KIV_OPEN_READ = 0,       ///< "rb"
	KIV_OPEN_READ_WRITE = 1, ///< "rb+" when the file exists, else "wb+" (created)
	KIV_OPEN_WRITE = 2,      ///< "wb": truncates or creates
	KIV_OPEN_APPEND = 3,     ///< "ab"
};

/// Open file record: the buffered stream, the size measured at open, and the
/// end flag (set when a read returned fewer bytes than asked for). A plain C
/// record: the minizip callbacks read its fields directly.
struct KivFile
{
	FILE *pStream = nullptr;
	int64_t nSize = 0;
	bool bEnd = false;
};

/// Opens `path` in `mode` (see KivOpenMode; other values read). Measures the
/// size and leaves the position at 0. Returns null on failure. Close with kiv_close.
KivFile *kiv_open(const std::string &path, int mode);
/// Wide-path form; null also when the path cannot be converted to UTF-8.
KivFile *kiv_open(const std::wstring &path, int mode);
/// Reads up to `length` bytes, stores the count in *pCount (may be null),
/// sets the end flag on a short read. Always returns true.
bool kiv_read(void *buffer, uint64_t length, uint64_t *pCount, KivFile *file);
/// Writes `length` bytes, stores the count in *pCount (may be null). True
/// when all bytes were written.
bool kiv_write(const void *data, uint64_t length, uint64_t *pCount, KivFile *file);
/// Moves the position; origin 0 start, 1 current, 2 end.
bool kiv_seek(int64_t offset, int origin, KivFile *file);
/// Stores the current position in *pPosition.
bool kiv_tell(int64_t *pPosition, KivFile *file);
/// Measures the current length (the position is kept) into *pSize.
bool kiv_get_size(int64_t *pSize, KivFile *file);
/// Truncates (or extends) the file to `length`, then seeks to the start
/// whatever happened. Returns whether the truncation worked.
bool kiv_truncate(int64_t length, KivFile *file);
/// Whether a read came back short since the file was opened.
bool kiv_eof(const KivFile *file);
/// Closes the stream and frees the record; null is ignored.
void kiv_close(KivFile *file);
/// True when something named `path` exists; otherwise creates a folder
/// (mode 0700) and returns whether that worked.
bool kiv_mkdir(const std::string &path);

/// Closes a KivFile; lets std::unique_ptr own one.
struct KivFileCloser
{
	void operator()(KivFile *file) const { kiv_close(file); }
};
/// Owning pointer to an open KivFile.
typedef std::unique_ptr<KivFile, KivFileCloser> KivFilePtr;

// ---- Blocking (seekable) streams ----

/// Seekable byte stream whose calls complete at once. Implementations also
/// derive from KivDeleter and are handed out in shared pointers.
class IBlockingStream
{
public:
	/// Reads up to `length` bytes at the position and advances; returns the count.
	virtual uint64_t Read(void *buffer, uint64_t length) = 0;
	/// Writes at the position and advances; returns the count written.
	virtual uint32_t Write(const void *data, uint64_t length) = 0;
	/// Moves the position; origin 0 start, 1 current, 2 end.
	virtual bool Seek(int64_t offset, int origin) = 0;
	/// Length of the content. File streams throw std::runtime_error
	/// "kiv_get_size failed" when it cannot be measured.
	virtual uint64_t GetSize() = 0;
	/// Current position. File streams throw std::runtime_error "kiv_tell failed".
	virtual uint64_t Tell() = 0;
	/// Whether Read is supported.
	virtual bool CanRead() = 0;
	/// Whether Write is supported.
	virtual bool CanWrite() = 0;
	/// Whether Seek, GetSize and Tell are supported.
	virtual bool CanSeek() = 0;
	/// Cuts the content to `length` bytes and moves the position to the
	/// start. Returns false when the stream cannot (the default).
	virtual bool Truncate(uint64_t /*length*/) { return false; }

protected:
	virtual ~IBlockingStream() = default;
};

/// IBlockingStream over an owned KivFile, closed by the destructor.
class KivFileStream : public IBlockingStream, public KivDeleter
{
public:
	/// Takes ownership of an open file record (not null).
	explicit KivFileStream(KivFile *file) : m_pFile(file) {}

	uint64_t Read(void *buffer, uint64_t length) override;
	uint32_t Write(const void *data, uint64_t length) override;
	bool Seek(int64_t offset, int origin) override;
	uint64_t GetSize() override;
	uint64_t Tell() override;
	bool CanRead() override { return true; }
	bool CanWrite() override { return true; }
	bool CanSeek() override { return true; }
	bool Truncate(uint64_t length) override;
	void DeleteThis() override { delete this; }

	/// Flushes buffered writes and asks the system to put them on the disk.
	bool Sync();

private:
	~KivFileStream() override;
	KivFileStream(const KivFileStream &) = delete;
	KivFileStream &operator=(const KivFileStream &) = delete;

	KivFile *m_pFile;
};

/// IBlockingStream over a growable byte string. Writes overwrite at the
/// position; seeking past the end is allowed and a later write fills the gap
/// with zero bytes.
class KivMemStream : public IBlockingStream, public KivDeleter
{
public:
	uint64_t Read(void *buffer, uint64_t length) override;
	uint32_t Write(const void *data, uint64_t length) override;
	bool Seek(int64_t offset, int origin) override;
	uint64_t GetSize() override { return m_uLength; }
	uint64_t Tell() override { return m_uPosition; }
	bool CanRead() override { return true; }
	bool CanWrite() override { return true; }
	bool CanSeek() override { return true; }
	bool Truncate(uint64_t length) override;
	void DeleteThis() override { delete this; }

	/// The whole content.
	const std::string &GetContent() const { return m_strContent; }

private:
	~KivMemStream() override = default;

	uint64_t m_uPosition = 0;
	uint64_t m_uLength = 0;
	std::string m_strContent;
};

/// A new, empty memory stream.
std::shared_ptr<IBlockingStream> CreateMemStream();
/// A new memory stream holding a copy of the bytes, positioned at 0; empty
/// pointer if the bytes could not all be written.
std::shared_ptr<IBlockingStream> CreateMemStream(const void *data, uint64_t length);

// ---- Wide-path file-system functions (false when the path is not valid text) ----

/// True when the path can be opened for reading (a folder counts).
bool FileExists(const std::wstring &path);
/// True only when nothing at all exists at the path (the system says "no such
/// file or directory"). A file that exists but cannot be read is not missing.
bool PathIsMissing(const std::wstring &path);
/// As kiv_mkdir.
bool MakeDir(const std::wstring &path);
/// Removes an empty folder.
bool RemoveDir(const std::wstring &path);
/// Unlinks a file.
bool DeleteFile(const std::wstring &path);
/// Renames the file at `oldPath` to `newPath` (destination first).
bool RenameFile(const std::wstring &newPath, const std::wstring &oldPath);
/// The process's current folder; false when it cannot be read or converted.
bool GetCurrentDir(std::wstring &path);
/// Bytes available to unprivileged users on the volume holding `path`.
bool GetFreeSpace(const std::wstring &path, uint64_t &bytes);
/// Opens a file (modes as kiv_open) as a KivFileStream; empty pointer on failure.
std::shared_ptr<IBlockingStream> OpenFileStream(const std::wstring &path, int mode);

// ---- Non-blocking streams ----

/// Status codes of INonblockingStream (and of the socket functions).
enum KivStreamStatus
{
	KIV_STREAM_OK = 0,
	KIV_STREAM_ERROR = 1,
	KIV_STREAM_TIMEOUT = 2,
	KIV_STREAM_CLOSED = 3,
};

/// Byte stream whose reads and writes take a time limit and leave a status
/// (KivStreamStatus). Implementations also derive from KivDeleter.
class INonblockingStream
{
public:
	/// Waits up to `timeoutMs` for data and reads what is there (at most `length`).
	virtual uint32_t Read(void *buffer, uint32_t length, uint32_t timeoutMs) = 0;
	/// True when a read would not have to wait (data waiting, or closed). Never waits.
	virtual bool IsReadReady() = 0;
	/// Waits up to `timeoutMs` until data can be sent and sends what it can.
	virtual uint32_t Write(const void *data, uint32_t length, uint32_t timeoutMs) = 0;
	/// Status left by the last Read or Write.
	virtual int GetStatus() = 0;

protected:
	virtual ~INonblockingStream() = default;
};

/// Test double: reads from a fixed memory block (not owned), accepts no
/// writes. Like a socket, a read that delivers bytes leaves status 0 (also
/// when it took the last byte); a read at the end leaves 3 (closed).
class NonblockingStreamTester : public INonblockingStream, public KivDeleter
{
public:
	/// The block must outlive the object.
	NonblockingStreamTester(const void *data, uint32_t size)
	    : m_pData(static_cast<const unsigned char *>(data)), m_uSize(size),
	      m_nStatus(size > 0 ? KIV_STREAM_OK : KIV_STREAM_CLOSED)
	{
	}

	uint32_t Read(void *buffer, uint32_t length, uint32_t timeoutMs) override;
	bool IsReadReady() override { return m_uPosition < m_uSize; }
	uint32_t Write(const void *, uint32_t, uint32_t) override { return 0; }
	int GetStatus() override { return m_nStatus; }
	void DeleteThis() override { delete this; }

private:
	const unsigned char *m_pData;
	uint32_t m_uSize;
	uint32_t m_uPosition = 0;
	int m_nStatus;
};

/// Test double forwarding Read, Write and GetStatus to plain function
/// pointers; IsReadReady is always true. `m_pUser` is free for the test.
class NonblockingStreamCallbacks : public INonblockingStream, public KivDeleter
{
public:
	typedef uint32_t (*ReadFn)(void *buffer, uint32_t length, uint32_t timeoutMs);
	typedef uint32_t (*WriteFn)(const void *data, uint32_t length, uint32_t timeoutMs);
	typedef int (*StatusFn)(NonblockingStreamCallbacks *self);

	NonblockingStreamCallbacks(ReadFn read, WriteFn write, StatusFn status, void *pUser = nullptr)
	    : m_pUser(pUser), m_pRead(read), m_pWrite(write), m_pStatus(status)
	{
	}

	uint32_t Read(void *buffer, uint32_t length, uint32_t timeoutMs) override
	{
		return m_pRead(buffer, length, timeoutMs);
	}
	bool IsReadReady() override { return true; }
	uint32_t Write(const void *data, uint32_t length, uint32_t timeoutMs) override
	{
		return m_pWrite(data, length, timeoutMs);
	}
	int GetStatus() override { return m_pStatus(this); }
	void DeleteThis() override { delete this; }

	void *m_pUser;

private:
	ReadFn m_pRead;
	WriteFn m_pWrite;
	StatusFn m_pStatus;
};

// ---- Stream helpers ----

/// Reads the stream from its position in 4096-byte chunks until a chunk comes
/// back short; returns the bytes (none for a null stream).
std::string ReadAll(IBlockingStream *stream);
/// As above, for a stream held in a shared pointer.
std::string ReadAll(const std::shared_ptr<IBlockingStream> &stream);
/// Writes the data then CR LF, retrying partial writes while the status is
/// 0 or 2, each part within `timeoutMs`. Returns 0, 2 when time ran out, or
/// the final status (1 or 3) of a failing Write.
int WriteLine(INonblockingStream *stream, const void *data, uint32_t length, uint32_t timeoutMs);
/// Reads one line byte by byte; the LF and a CR right before it are removed.
/// Returns 0, or the first non-zero status (then `line` is partial: do not use it).
int ReadLine(INonblockingStream *stream, std::string &line, uint32_t timeoutMs);

// ---- File-system operations behind an interface ----

/// The wide-path file-system functions behind an interface; the four
/// file-system operations throw std::runtime_error instead of returning false.
class IKivFileIO
{
public:
	/// As OpenFileStream.
	virtual std::shared_ptr<IBlockingStream> OpenFile(const std::wstring &path, int mode) = 0;
	/// As the free FileExists.
	virtual bool FileExists(const std::wstring &path) = 0;
	/// As MakeDir; throws "MkDir failed".
	virtual void MkDir(const std::wstring &path) = 0;
	/// As RemoveDir; throws "RmDir failed".
	virtual void RmDir(const std::wstring &path) = 0;
	/// As the free GetFreeSpace; throws "Get free space failed".
	virtual uint64_t GetFreeSpace(const std::wstring &path) = 0;
	/// As DeleteFile; throws "Delete failed".
	virtual void Delete(const std::wstring &path) = 0;

protected:
	virtual ~IKivFileIO() = default;
};

/// IKivFileIO over the free functions.
class KivFileIO : public IKivFileIO, public KivDeleter
{
public:
	std::shared_ptr<IBlockingStream> OpenFile(const std::wstring &path, int mode) override;
	bool FileExists(const std::wstring &path) override;
	void MkDir(const std::wstring &path) override;
	void RmDir(const std::wstring &path) override;
	uint64_t GetFreeSpace(const std::wstring &path) override;
	void Delete(const std::wstring &path) override;
	void DeleteThis() override { delete this; }
};

/// A new KivFileIO.
std::shared_ptr<IKivFileIO> CreateKivFileIO();

// ---- Atomic replacement ----

/// Replaces the file at `path` (UTF-8) with `size` bytes at `data` so that a
/// reader sees either the old or the new content, never a mix: writes a
/// temporary file in the same folder, flushes and syncs it, renames it over
/// the target and syncs the folder. On any failure (short write, full disk,
/// unwritable folder) returns false, removes the temporary file and leaves
/// the old file untouched. A new file gets mode 0644 less the umask; an
/// existing file keeps its permission bits.
bool KivReplaceFileAtomically(const std::string &path, const void *data, size_t size);
/// Wide-path form; false when the path cannot be converted to UTF-8.
bool KivReplaceFileAtomically(const std::wstring &path, const void *data, size_t size);
/// Convenience form taking the new content as a byte string.
bool KivReplaceFileAtomically(const std::wstring &path, const std::string &content);
/// Convenience form taking the new content as a byte string.
bool KivReplaceFileAtomically(const std::string &path, const std::string &content);
