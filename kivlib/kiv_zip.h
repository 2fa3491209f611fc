#pragma once

// Reading zip archives (software packages): testing every entry, extracting a
// whole archive into a folder, and extracting one entry into memory. Each
// open archive holds one descriptor of the archive file: the zip reader reads
// its directory through a buffer, and entry data is read from it directly in
// large pieces.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class KivBuffer;
struct z_stream_s;

/// Texts of the zip failures that callers name in their own messages.
inline constexpr const char kZipFailedPrefix[] = "Unzipping failed: ";
inline constexpr const char kZipReadFailed[] = "Error reading from .zip file. It may be corrupt.";
inline constexpr const char kZipWrongEntrySize[] = " inside .zip file does not unpack to the size it records";
/// The archive cannot be opened as a zip archive.
inline constexpr const char kZipOpenFailed[] = "Unable to open zip file (it may have errors)";
/// The error text of an extraction stopped through its progress function.
inline constexpr const char kZipExtractionStopped[] = "The extraction was stopped before it finished";

/// An open archive (defined in kiv_zip.cpp).
struct KivZipState;
/// The archive handle; null when no archive is open. Open with ZipOpen, close
/// with ZipClose (or let a KivZipArchive own it). One handle is used by one
/// thread at a time; threads that read the same archive at once open it each.
typedef KivZipState *KivZipHandle;

/// Closes `handle` if one is open, then opens the archive at `path` (UTF-8)
/// into it. Returns true when the archive could be opened (its central
/// directory was found); otherwise the handle is null.
bool ZipOpen(KivZipHandle &handle, const std::string &path);

/// Closes the archive if one is open and sets the handle to null.
void ZipClose(KivZipHandle &handle);

/// Decompresses every entry from the first. Returns true when the walk reached
/// the end of the entry list and no entry's data failed to decompress. An
/// entry that cannot be opened is passed over. An archive that claims more
/// than ZipCheckExpansion allows fails without being decompressed.
bool ZipTest(KivZipHandle handle);

/// Extracts every entry into the folder `destination` (created if missing;
/// new folders get mode 0755). An archive whose entries claim more than the
/// expansion bound below fails before anything is created, and an entry whose
/// data runs past its recorded size fails.
/// Before anything is created, every entry name is checked: an empty name or
/// one that could reach outside the folder (absolute, a "..", "." or empty
/// component, a backslash, a control character, a name too long to read)
/// fails. Then every folder is created and write access to every target file
/// is checked (missing files are created empty); only when all of that worked
/// is any data written. At most one target file is open at a time. On failure
/// returns false with the first failure's message in `error` (without the
/// "Unzipping failed: " prefix); `error` is "(no error)" on success.
bool ZipExtractAll(KivZipHandle handle, const std::string &destination, std::string &error);

/// How far an extraction got: the bytes of entry data written so far and the
/// bytes all entries unpack to. Called once the entries are listed and
/// checked (with 0 written), at every entry, and after every block of data
/// written (at most kZipReadPiece bytes); returning false stops the
/// extraction. Called on the extracting thread.
typedef std::function<bool(uint64_t uWritten, uint64_t uTotal)> KivZipProgress;

/// Results of ZipExtractAll with a progress function.
enum class KivZipExtractResult
{
	Done,
	Failed,
	/// The progress function returned false.
	Stopped,
};

/// ZipExtractAll that reports its progress to `progress` (may be empty) and
/// stops when it returns false. A stopped extraction removes the files and
/// folders it created (a file that existed before keeps what was written to
/// it so far) and sets `error` to kZipExtractionStopped.
KivZipExtractResult ZipExtractAll(KivZipHandle handle, const std::string &destination, std::string &error,
                                  const KivZipProgress &progress);

/// Finds the entry called `name` (compared without regard to case) and
/// stores the uncompressed size the archive records for it in `size`,
/// without reading its data. Returns false when the entry is missing.
bool ZipGetEntrySize(KivZipHandle handle, const std::string &name, uint64_t &size);

/// Reads the entry called `name` (compared without regard to case) into
/// `buffer`. Returns false when the entry is missing, cannot be opened, is
/// larger than a KivBuffer can hold, records a size above `maxSize` (checked
/// before anything is read), or does not decompress to its recorded size
/// (reading stops as soon as the data runs past it).
bool ZipExtractToBuffer(KivZipHandle handle, const std::string &name, KivBuffer &buffer,
                        uint64_t maxSize = UINT32_MAX);

/// One entry of an archive as its central directory records it.
struct KivZipEntry
{
	/// The entry's name; a folder's ends in "/".
	std::string name;
	/// The size the entry says its data unpacks to.
	uint64_t uncompressedSize = 0;
	/// The size of its packed data in the archive.
	uint64_t compressedSize = 0;
	/// The CRC-32 of the unpacked data.
	uint32_t crc = 0;
	/// Permission bits (0777 part) when the archive was made on a Unix-like
	/// system; -1 otherwise.
	int unixMode = -1;
	/// Where the entry is recorded in the archive (for ZipReadEntry).
	uint64_t posInCentralDir = 0;
	uint64_t fileIndex = 0;

	bool IsFolder() const { return !name.empty() && name.back() == '/'; }
};

/// Lists every entry, in archive order, checking every name as
/// ZipExtractAll does. The name "/" alone is passed over. Returns false with
/// the reason in `error` (the messages of ZipExtractAll) on an empty or
/// unsafe name or when the entry list cannot be walked to its end.
bool ZipListEntries(KivZipHandle handle, std::vector<KivZipEntry> &entries, std::string &error);

/// The most an archive may unpack to, against the packed size of its data:
/// kZipMaxExpansion times it plus kZipExpansionAllowance. Ordinary files
/// compress far less; an archive that claims more is damaged or built to
/// fill the disk.
const uint64_t kZipMaxExpansion = 100;
const uint64_t kZipExpansionAllowance = 1024 * 1024;

/// The sum of the entries' unpacked sizes (saturating at UINT64_MAX).
uint64_t ZipTotalUncompressed(const std::vector<KivZipEntry> &entries);
/// True when the entries' unpacked sizes stay within the bound above;
/// otherwise false with a message naming both sizes in `error`.
bool ZipCheckExpansion(const std::vector<KivZipEntry> &entries, std::string &error);

/// Results of ZipReadEntry.
enum class KivZipReadResult
{
	Ok,
	/// The entry could not be opened, did not decompress, or failed its checksum.
	Damaged,
	/// The data went on past the size the entry records (or ended short of it).
	WrongSize,
	/// The sink returned false.
	SinkFailed,
};

/// Most bytes ZipReadEntry hands on at once.
const size_t kZipReadPiece = 256 * 1024;

/// Decompresses the entry listed by ZipListEntries and hands its data to
/// `sink` in pieces of at most kZipReadPiece bytes, checking its size and
/// CRC-32 in the same pass. Never passes on more bytes than the entry records, so an
/// entry whose data runs past its recorded size is stopped there (WrongSize);
/// the data handed on before a failure must be thrown away. Stored and
/// deflated entries are read; other methods count as damaged.
KivZipReadResult ZipReadEntry(KivZipHandle handle, const KivZipEntry &entry,
                              const std::function<bool(const char *data, size_t size)> &sink);

/// Reads the data of one entry listed by ZipListEntries in pieces the caller
/// asks for, with the checks of ZipReadEntry. The constructor uses the
/// handle (it checks the entry's local header); Read then reads the archive
/// file by position only, so it does not disturb other uses of the handle,
/// which must outlive the reader.
class KivZipEntryReader
{
public:
	KivZipEntryReader(KivZipHandle handle, const KivZipEntry &entry);
	~KivZipEntryReader();
	KivZipEntryReader(const KivZipEntryReader &) = delete;
	KivZipEntryReader &operator=(const KivZipEntryReader &) = delete;

	/// Fills `buffer` with up to `size` bytes of the entry's unpacked data
	/// and stores their number in `count`; Ok with a count of 0 once the
	/// whole entry was read and its size and CRC-32 matched. A failure
	/// (Damaged, WrongSize) comes back from every later call too, and all
	/// data read before it must be thrown away.
	KivZipReadResult Read(char *buffer, size_t size, size_t &count);

private:
	KivZipReadResult Failed(KivZipReadResult result);
	KivZipReadResult Finish();

	int m_nFd = -1;
	uint64_t m_uSize;
	uint32_t m_uCrc;
	uint64_t m_uPackedLeft;
	uint64_t m_uPackedPos = 0;
	uint64_t m_uDone = 0;
	unsigned long m_uRunningCrc;
	bool m_bStored = false;
	bool m_bEnd = false;
	KivZipReadResult m_result = KivZipReadResult::Ok;
	std::unique_ptr<z_stream_s> m_pStream;
	std::vector<char> m_packed;
};

/// Owner of one archive handle: closes it when destroyed. Not copyable.
class KivZipArchive
{
public:
	KivZipArchive() = default;
	/// Closes the archive if one is open.
	~KivZipArchive() { ZipClose(m_hZip); }
	KivZipArchive(const KivZipArchive &) = delete;
	KivZipArchive &operator=(const KivZipArchive &) = delete;

	/// As ZipOpen on the owned handle.
	bool Open(const std::string &path) { return ZipOpen(m_hZip, path); }
	/// As ZipClose on the owned handle.
	void Close() { ZipClose(m_hZip); }
	/// The owned handle (null when closed); stays owned by this object.
	KivZipHandle Get() const { return m_hZip; }
	/// True when an archive is open.
	bool IsOpen() const { return m_hZip != nullptr; }

private:
	KivZipHandle m_hZip = nullptr;
};
