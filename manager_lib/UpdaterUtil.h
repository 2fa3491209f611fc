#pragma once

#include "IUpdaterUtil.h"
#include "KivDeleter.h"

#include <cstdint>
#include <functional>

class BackgroundJobControl;
class IConfig;
class IFileUtil;
class IManifestFactory;
class IPlatform;
class ITimer;
class IUnzipFactory;
class IUpdaterState;
class IWorker;
struct CtrlEntry;

/// IUpdaterUtil over the components it is given (none owned).
class UpdaterUtil : public IUpdaterUtil, public KivDeleter
{
public:
	UpdaterUtil(IWorker *pWorker, IManifestFactory *pManifestFactory, IUnzipFactory *pUnzipFactory,
	            IUpdaterState *pState, IPlatform *pPlatform, IFileUtil *pFileUtil, ITimer *pTimer,
	            IConfig *pConfig);

	bool IsDifferentVersion(int kind, const IVersion &version) override;
	void Reserved() override;
	void ProcessDownload(DownloadRecord &record) override;
	void ProcessInstall(InstallRecord &record) override;
	double GetProgress(const DownloadRecord &record) override;
	std::shared_ptr<IManifest> GetCachedManifest() override;
	void WriteCacheManifest() override;
	void WriteManifest(const std::wstring &folder) override;
	void WriteManifestFile(const std::wstring &path, const IManifest &manifest) override;
	std::wstring GetLauncherPackagePath() override;
	std::string HashFile(const std::wstring &path) override;
	std::shared_ptr<BackgroundJob> StartHashFile(const std::wstring &path) override;

	/// Called on a job's thread after each block that a download check, a
	/// digest or an install has processed. Lets tests hold a job part-way
	/// (the hook must return once the job's stop is requested). Set it
	/// before the jobs start; they take a copy.
	typedef std::function<void(const BackgroundJobControl &control)> BlockHook;
	void SetBlockHook(BlockHook hook) { m_blockHook = std::move(hook); }

	void DeleteThis() override { delete this; }

private:
	~UpdaterUtil() override = default;

	/// The control file's entry for the kind in the current channel; throws
	/// "Control file has not been loaded yet" without a control file.
	const CtrlEntry &GetEntry(int kind);
	/// One step of a download; throws on failure.
	void StepDownload(DownloadRecord &record);
	/// Starts the unpacking of a pending install on a job.
	std::shared_ptr<BackgroundJob> StartInstall(const InstallRecord &record);

	IWorker *m_pWorker;
	IManifestFactory *m_pManifestFactory;
	IUnzipFactory *m_pUnzipFactory;
	IUpdaterState *m_pState;
	IPlatform *m_pPlatform;
	IFileUtil *m_pFileUtil;
	// Handed over with the other collaborators; no step of the utility reads
	// the time yet.
	[[maybe_unused]] ITimer *m_pTimer;
	IConfig *m_pConfig;
	std::shared_ptr<IManifest> m_pCachedManifest;
	BlockHook m_blockHook;
};

/// IUpdaterUtilHelper: the drives to update, rebuilt at most every 3000 ms.
class UpdaterUtilHelper : public IUpdaterUtilHelper, public KivDeleter
{
public:
	UpdaterUtilHelper(ITimer *pTimer, IUpdaterUtil *pUtil, IWorker *pWorker);

	std::vector<std::wstring> GetDrivesToUpdate() override;
	void Invalidate() override { m_uLastRebuild = 0; }

	void DeleteThis() override { delete this; }

private:
	~UpdaterUtilHelper() override = default;

	ITimer *m_pTimer;
	IUpdaterUtil *m_pUtil;
	IWorker *m_pWorker;
	uint32_t m_uLastRebuild = 0;
	std::vector<std::wstring> m_lstDrives;
};

/// Makes the update utility (collaborators not owned).
std::shared_ptr<IUpdaterUtil> CreateUpdaterUtil(IWorker *pWorker, IManifestFactory *pManifestFactory,
                                                IUnzipFactory *pUnzipFactory, IPlatform *pPlatform,
                                                IFileUtil *pFileUtil, ITimer *pTimer, IUpdaterState *pState,
                                                IConfig *pConfig);

/// Makes the drive-list helper (collaborators not owned).
std::shared_ptr<IUpdaterUtilHelper> CreateUpdaterUtilHelper(ITimer *pTimer, IUpdaterUtil *pUtil,
                                                            IWorker *pWorker);
