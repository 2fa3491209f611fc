#pragma once

// The book of update work in progress: running downloads and pending or
// finished installs.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class BackgroundJob;
class IBlockingStream;
class IDownloader;

/// Download kinds: the key of a download record.
enum UpdateKind
{
	UPDATE_KIND_MANAGER = 0,
	UPDATE_KIND_LAUNCHER = 1
};

/// Download states of a DownloadRecord.
enum DownloadState
{
	DOWNLOAD_DOWNLOADING = 0,
	DOWNLOAD_DOWNLOADED = 1,
	DOWNLOAD_VERIFIED = 2,
	DOWNLOAD_FAILED = 3
};

/// Install states of an InstallRecord.
enum InstallState
{
	INSTALL_PENDING = 0,
	INSTALL_INSTALLED = 1,
	INSTALL_FAILED = 2
};

/// Status codes the updater reports for the manager and the drive software.
enum UpdaterStatus
{
	STATUS_CHECKING = 0,
	STATUS_UNAVAILABLE = 1,
	STATUS_AVAILABLE = 2,
	STATUS_DOWNLOADING = 3,
	STATUS_NEEDS_RESTART = 4,
	STATUS_INSTALLING = 5,
	STATUS_INSTALLED = 6,
	STATUS_ERROR = 7
};

/// The name of a status code as the updates panel shows it; every code that
/// is not listed is "error".
std::string GetStatusName(int status);

/// One download: plain record, copied into and out of the store.
struct DownloadRecord
{
	/// The running download; empty once the download is over.
	std::shared_ptr<IDownloader> downloader;
	/// The same object, used for the calls.
	IDownloader *pDownloader = nullptr;
	/// Full path of the file the package is written to.
	std::wstring file;
	/// The open file; empty once the file has been verified.
	std::shared_ptr<IBlockingStream> fileStream;
	/// The same object, used for the calls.
	IBlockingStream *pFileStream = nullptr;
	/// One of DownloadState.
	int32_t state = DOWNLOAD_DOWNLOADING;
	/// Expected SHA-512 of the package, hexadecimal, from the control file.
	std::string sha512;
	/// Expected size of the package in bytes, from the control file.
	uint64_t length = 0;
	/// Where the package is downloaded from (UTF-8).
	std::string url;
	/// Bytes the file held when this download resumed it; 0 for a whole download.
	uint64_t resumedFrom = 0;
	/// The server's validator has been written beside the file, so a broken
	/// or cancelled download can be resumed.
	bool bResumeSaved = false;
	/// The download failed while receiving (not at the file checks), so the
	/// file is a resumable start of the package.
	bool bKeepPartial = false;
	/// The length and SHA-512 check of a downloaded file (state 1), which
	/// runs on a thread of its own; empty before it starts and once it ended.
	/// Releasing the record's last copy stops and joins it.
	std::shared_ptr<BackgroundJob> job;
};

/// One install: unpack `source` (a zip archive) into `destination`.
struct InstallRecord
{
	std::wstring source;
	/// The manager's update folder, or the root of the drive whose korvel
	/// folder receives the drive software.
	std::wstring destination;
	/// UPDATE_KIND_MANAGER: plain extraction into the folder;
	/// UPDATE_KIND_LAUNCHER: the staged install onto a drive.
	int32_t kind = UPDATE_KIND_MANAGER;
	/// One of InstallState.
	int32_t state = INSTALL_PENDING;
	/// The unpacking of a pending install, on a thread of its own; empty
	/// before it starts and once it ended. Releasing the record's last copy
	/// stops and joins it (the drive stays as it was).
	std::shared_ptr<BackgroundJob> job;
};

/// In-memory store of update records. Main thread only; no locks.
class IUpdaterState
{
public:
	/// The stored record of the kind, or null. The pointer is valid until the
	/// same kind is set or removed again.
	virtual DownloadRecord *FindDownload(int kind) = 0;
	/// Stores a copy of the record, replacing an existing one.
	virtual void SetDownload(int kind, const DownloadRecord &record) = 0;
	/// Removes the record. Throws std::runtime_error "Key cannot be found".
	virtual void RemoveDownload(int kind) = 0;
	/// The install record of a drive root path (empty path: the manager), or null.
	virtual InstallRecord *FindInstall(const std::wstring &path) = 0;
	/// Stores a copy of the record, replacing an existing one.
	virtual void SetInstall(const std::wstring &path, const InstallRecord &record) = 0;
	/// Removes the record. Throws std::runtime_error "Key cannot be found".
	virtual void RemoveInstall(const std::wstring &path) = 0;
	/// The paths of every install record, in order (the manager's, empty,
	/// first), whether or not their drive is still mounted.
	virtual std::vector<std::wstring> GetInstallPaths() = 0;
	/// True when any download or install record exists.
	virtual bool IsBusy() = 0;
	/// Whether the update utility's cached cache-folder manifest is valid.
	virtual bool IsManifestCached() = 0;
	/// Sets the manifest-cached flag.
	virtual void SetManifestCached(bool bCached) = 0;

protected:
	virtual ~IUpdaterState() = default;
};
