#pragma once

// Installing the drive software on a Korvel drive without ever leaving it
// half-installed: the package is checked, unpacked into a staging folder on
// the drive, and only then are its files moved into the drive's korvel
// folder, with the old ones put back if a move fails.

#include "UnpackAhead.h"
#include "kiv_zip.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

/// The staging folder's name inside the drive's korvel folder. Packages may
/// not use it.
extern const char kStagingFolderName[];

/// One install of a drive-software package (a zip archive whose entries all
/// lie under "korvel/") onto one drive. Every file is written through folder
/// descriptors opened without following links, so nothing outside the
/// drive's korvel folder is created or written, even when the drive holds
/// links or is taken away during the install.
///
/// The steps are Prepare, StageNext until it returns false, then Commit (Run
/// does all of them). They block on the drive and may run on any one thread
/// at a time; between steps the caller may stop and release the object. From
/// Prepare on, threads owned by the object unpack the package's entries
/// ahead of StageNext; they are stopped and joined when the install fails,
/// completes or is released. Each
/// step throws std::runtime_error with a message naming the package or the
/// drive on failure; after a failure, or when the object is released before
/// Commit finished, the staging folder is removed (as far as the drive still
/// allows) and the drive's files are as they were before.
class StagedInstall
{
public:
	/// Nothing is opened yet. `package` and `driveRoot` are UTF-8 paths.
	StagedInstall(const std::string &package, const std::string &driveRoot);
	/// Removes what is left of the staging folder.
	~StagedInstall();
	StagedInstall(const StagedInstall &) = delete;
	StagedInstall &operator=(const StagedInstall &) = delete;

	/// Opens and checks the package (entry names, every entry under korvel/,
	/// the sizes it claims against its packed size and against the drive's
	/// free space), opens the korvel folder (refusing a link, and never
	/// making one: a drive without it was unplugged), removes a
	/// staging folder an earlier install left behind and makes a new one.
	void Prepare();
	/// Writes the next entry into the staging folder; false when every entry
	/// is staged. Written files are flushed to the drive in batches (of about
	/// 32 MB, and after the last entry): once flushed, each is dropped from
	/// the system's cache and read back from the drive, and a file that does
	/// not read back with the archive's CRC-32 for that entry fails the
	/// install (the drive may be failing) before anything is moved into place.
	/// A call that completes a batch takes longer than the others.
	bool StageNext();
	/// Flushes the staging folders, then moves the staged files into the
	/// korvel folder, replacing files (or
	/// links, never what they point to) of the same name, and removes the
	/// staging folder. When a move fails, the files already moved are put
	/// back and the failure is thrown.
	void Commit();
	/// Prepare, StageNext until done, Commit.
	void Run();

	/// Bytes the drive must have free for this package (valid after Prepare).
	uint64_t GetRequiredSpace() const { return m_uRequired; }

	/// Called with the staged file's folder descriptor, its name and its path
	/// relative to the korvel folder after the file has been written and
	/// flushed, just before it is read back (files in archive order, on the
	/// thread running StageNext): lets tests damage what reached the drive,
	/// as a failing drive would.
	typedef std::function<void(int nFolderFd, const std::string &leaf, const std::string &path)> WrittenHook;
	void SetWrittenHook(WrittenHook hook) { m_writtenHook = std::move(hook); }

	/// Called from the thread running the steps with the bytes just unpacked
	/// (0 when it only asks whether to go on), at every entry and at least
	/// once per block of data; returning false stops the install at once: the
	/// step fails as any failure does and the drive stays as it was. Commit
	/// does not ask: once it has started it finishes.
	typedef std::function<bool(uint64_t uBytes)> ProgressHook;
	void SetProgressHook(ProgressHook hook) { m_progressHook = std::move(hook); }
	/// The bytes the package's entries unpack to (valid after Prepare).
	uint64_t GetTotalBytes() const { return ZipTotalUncompressed(m_lstEntries); }

private:
	/// One change made to the korvel folder by Commit, undone in reverse order.
	struct Move
	{
		std::string path;       ///< relative to the korvel folder
		bool bFolder = false;   ///< a folder Commit created
		bool bReplaced = false; ///< an old file (or link) was moved aside
		size_t stBackup = 0;    ///< its name in the backup folder
	};

	void Fail(const std::string &message);
	void CheckEntries();
	void CheckFreeSpace();
	void CheckTargets();
	void StageEntry(size_t stIndex);
	void FlushAndVerifyWritten();
	void MoveIntoPlace(const KivZipEntry &entry, const std::string &path);
	void VerifyStaged(int nFolder, const KivZipEntry &entry, const std::string &path);
	void FlushStagedFolders();
	void Undo();
	void RemoveStaging();
	std::string DrivePath(const std::string &relative) const;

	/// An open descriptor, closed by the destructor.
	class Fd
	{
	public:
		Fd() = default;
		explicit Fd(int nFd) : m_nFd(nFd) {}
		~Fd() { Reset(); }
		Fd(Fd &&other) noexcept : m_nFd(other.m_nFd) { other.m_nFd = -1; }
		Fd &operator=(Fd &&other) noexcept;
		Fd(const Fd &) = delete;
		Fd &operator=(const Fd &) = delete;
		int Get() const { return m_nFd; }
		bool IsOpen() const { return m_nFd >= 0; }
		void Reset(int nFd = -1);
		/// Closes now; false (errno set) when the close reported an error.
		bool Close();

	private:
		int m_nFd = -1;
	};

	/// A staged file written since the last flush, still open.
	struct Written
	{
		size_t stEntry = 0;
		std::string path; ///< relative to the korvel folder
		Fd parent;        ///< its folder under staging/new
		Fd file;
	};

	std::string m_strPackage;
	std::string m_strRoot;
	KivZipArchive m_zip;
	std::vector<KivZipEntry> m_lstEntries;
	size_t m_stNext = 0;
	uint64_t m_uRequired = 0;
	Fd m_korvel;  ///< the drive's korvel folder
	Fd m_staging; ///< the staging folder inside it
	Fd m_new;     ///< staging/new: the unpacked files
	Fd m_old;     ///< staging/old: files Commit moved aside
	std::vector<Move> m_lstMoves;
	/// Folders made under staging/new, relative to it, to flush before Commit.
	std::set<std::string> m_setStagedFolders;
	WrittenHook m_writtenHook;
	ProgressHook m_progressHook;
	/// False when the progress hook asked to stop.
	bool GoOn(uint64_t uBytes) { return !m_progressHook || m_progressHook(uBytes); }
	std::vector<Written> m_lstWritten;
	uint64_t m_uWrittenBytes = 0;
	std::vector<unsigned char> m_readBack;
	UnpackAhead m_ahead;
};
