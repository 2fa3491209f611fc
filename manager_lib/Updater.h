#pragma once

#include "IUpdater.h"
#include "KivDeleter.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

class BackgroundJob;
class IConfig;
class IDownloaderFactory;
class IFileUtil;
class IPlatform;
class IUpdaterState;
struct DownloadRecord;
class IUpdaterUtil;
class IUpdaterUtilHelper;
class IVersion;
class IWorker;
struct CtrlEntry;
struct InstallRecord;

/// The collaborators the application hands to the updater (none owned).
class UpdaterInjected : public KivDeleter
{
public:
	IConfig *pConfig = nullptr;
	IWorker *pWorker = nullptr;
	IVersion *pVersion = nullptr;
	IUpdaterUtil *pUpdaterUtil = nullptr;
	IUpdaterUtilHelper *pUpdaterUtilHelper = nullptr;
	IDownloaderFactory *pDownloaderFactory = nullptr;
	IFileUtil *pFileUtil = nullptr;
	IPlatform *pPlatform = nullptr;
	IUpdaterState *pUpdaterState = nullptr;

	void DeleteThis() override { delete this; }

private:
	~UpdaterInjected() override = default;
};

/// Makes an empty bundle; the caller fills its fields.
std::shared_ptr<UpdaterInjected> CreateUpdaterInjected();

/// User agent of package downloads.
inline constexpr const char kUpdaterUserAgent[] = "KorvelManager";
/// File beside the program that the Debian package installs: the package
/// manager installed this copy and updates it, so it offers no self-update.
inline constexpr const wchar_t kPackagedMarkerName[] = L"korvel-manager.packaged";
/// The notice of a newer manager for a packaged copy: the start, the version
/// ("v1.0.21"), then the end.
inline constexpr const char kMsgPackagedManagerStart[] = "Korvel Manager ";
inline constexpr const char kMsgPackagedManagerEnd[] =
    " is published. This copy was installed by the system's package manager, which updates it.";

/// The error of a drive that went away before its install was recorded on
/// it: the start, the drive's path, then the end.
inline constexpr const char kMsgDriveGoneStart[] = "The Korvel drive at ";
inline constexpr const char kMsgDriveGoneEnd[] =
    " went away before its update was finished; the update is offered again when the drive is back.";

/// IUpdater over the injected collaborators.
class Updater : public IUpdater, public KivDeleter
{
public:
	explicit Updater(UpdaterInjected *pInjected);

	void Think() override;
	int GetStatus(int kind) override;
	std::vector<std::string> GetUpdateLines() override;
	void StartUpdate() override;
	double GetDownloadProgress() override;
	bool AnyDriveNeedsUpdate() override;
	void SetRelaunchArgs(const std::vector<std::wstring> &args) override;
	void RunPendingSelfUpdate() override;
	void CancelUpdate() override;
	bool IsInstalling() override;
	std::string GetManagerNotice() override;
	std::vector<std::string> GetRecentUpdateLines() override;

	void DeleteThis() override { delete this; }

private:
	~Updater() override = default;

	void ThinkSteps();
	void StartLauncherDownload();
	/// Creates the package file and a download record of the kind for it.
	void StartDownload(int kind, const CtrlEntry &entry, const std::wstring &path);
	void ProcessDownloadRecord(int kind);
	/// Writes the reply's validator beside the record's file once the
	/// headers are in, so a broken download can be resumed.
	void SaveResumeInfo(DownloadRecord &record);
	/// One step of the install record of `path`; `bMounted` is false for a
	/// drive that has left the worker's list.
	void ProcessInstallRecord(const std::wstring &path, bool bMounted);
	/// After a drive's install: records the new version in the drive's
	/// manifest (only while the drive is mounted) and removes the record,
	/// reporting a failure once.
	void FinishDriveInstall(const std::wstring &path, bool bMounted);
	/// After a manager update was unpacked: unless it holds update.sh and the
	/// manager program, reports it, removes the unpacked folder, the package
	/// and the install record (so the window does not close for a restart).
	void CheckManagerUpdate(const InstallRecord &record);
	int GetChannel();
	/// True when the control file publishes a manager for this platform and
	/// channel whose version differs from the running one.
	bool ManagerUpdateOffered();
	/// Whether the marker of a packaged install lies beside the program.
	bool IsPackagedInstall();
	/// The published manager differs from the running one.
	bool ManagerDiffers();
	/// False while a failed start of the drive-software download is pausing.
	bool LauncherRetryDue();
	/// The cached package's digest, started on a job when it is not known;
	/// false while the job runs.
	bool PackageDigestKnown();
	/// The manager's download, as CancelUpdate ends it.
	void CancelManagerDownload();
	/// The keys of the install records: the manager's (empty), every drive
	/// root in the worker's order, then the paths of records whose drive has
	/// left the worker's list.
	std::vector<std::wstring> InstallPaths();
	std::vector<std::wstring> InstallPaths(const std::set<std::wstring> &roots);
	/// Bytes unpacked over bytes to unpack, across the running installs.
	double GetInstallProgress();
	/// Removes the packages in the cache folder that neither the current
	/// drive software nor a pending download or install needs.
	void TidyCachePackages();

	UpdaterInjected *m_pInjected;
	int m_iLauncherCheckDone = 0;
	std::string m_strPackageDigest;
	/// The digest of the cached drive-software package while it is computed.
	std::shared_ptr<BackgroundJob> m_pDigestJob;
	bool m_bLauncherRetryPending = false;
	uint32_t m_uLauncherRetryTick = 0;
	std::vector<std::wstring> m_lstRelaunchArgs;
	/// The cache folder is tidied on the first Think after the launcher
	/// check, and again whenever a new drive-software package was verified.
	bool m_bTidyPackages = true;
	/// Whether the running manager was installed by the package manager
	/// (0 not yet looked at, 1 no, 2 yes).
	int m_iPackaged = 0;
	/// Drives updated lately: the line telling so and when it happened.
	std::vector<std::pair<std::string, uint32_t>> m_lstRecentUpdates;
};

/// Makes the updater over the bundle (not owned; it must outlive the updater).
std::shared_ptr<IUpdater> CreateUpdater(UpdaterInjected *pInjected);
