#include "Updater.h"

#include "BackgroundJob.h"
#include "CachePackages.h"
#include "CtrlFile.h"
#include "DownloadResume.h"
#include "IConfig.h"
#include "ICtrlFile.h"
#include "IDownloader.h"
#include "IFileUtil.h"
#include "IManifest.h"
#include "IPlatform.h"
#include "IUpdaterState.h"
#include "IUpdaterUtil.h"
#include "IVersion.h"
#include "IWorker.h"
#include "MessageText.h"
#include "kiv_numstr.h"
#include "kiv_process.h"
#include "kiv_stream.h"
#include "kiv_thread.h"

#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <set>
#include <stdexcept>

namespace
{
const char kThinkErrorPrefix[] = "Error during Think() : ";
const char kNotAvailableYet[] = "Not available yet, I'm working on it.";
const char kUnknownDownloadState[] = "Unknown download state";
const char kNoProcess[] = "Trying to instantiate KivProcess failed";
const char kUpdaterFailedToStart[] = "ERROR : updater failed to start!\n";
/// A digest that never equals a published one: the cached package could not be hashed.
const char kUnhashableMarker[] = "asdf";
const wchar_t kManagerUpdateFolder[] = L"/update_manager";
/// What an unpacked manager update must hold: the script that installs it at
/// exit and the program it installs.
const wchar_t kUpdateScript[] = L"update.sh";
const wchar_t kManagerProgram[] = L"korvel-manager";
/// Pause before the drive-software download is tried again after its start failed.
const uint32_t kLauncherRetryMs = 5000;
/// How long the updates panel tells which drives were just updated.
const uint32_t kRecentUpdateMs = 6000;

/// "v" + major.minor.build of a control-file entry.
std::string EntryVersionText(const CtrlEntry &entry)
{
	return "v" + IToStr(entry.major) + "." + IToStr(entry.minor) + "." + IToStr(entry.build);
}

/// Removes a folder and everything in it; a missing folder is no failure.
/// Links inside are removed, never followed.
bool RemoveFolder(const std::wstring &path)
{
	std::string utf8;
	if (!TryWStrToUtf8(path, utf8)) return false;
	std::error_code ec;
	std::filesystem::remove_all(utf8, ec);
	return !ec;
}

/// Hexadecimal texts compared without regard to letter case.
bool SameHex(const std::string &a, const std::string &b)
{
	return StrToUpper(a) == StrToUpper(b);
}
} // namespace

std::shared_ptr<UpdaterInjected> CreateUpdaterInjected()
{
	return KivMakeShared<UpdaterInjected>();
}

Updater::Updater(UpdaterInjected *pInjected) : m_pInjected(pInjected) {}

int Updater::GetChannel()
{
	return m_pInjected->pConfig->GetUseStableBuilds() ? CTRL_CHANNEL_STABLE : CTRL_CHANNEL_DEV;
}

void Updater::Think()
{
	try
	{
		ThinkSteps();
	}
	catch (const std::exception &e)
	{
		m_pInjected->pWorker->AddError(std::string(kThinkErrorPrefix) + e.what());
	}
}

void Updater::ThinkSteps()
{
	if (m_iLauncherCheckDone == 0 && LauncherRetryDue())
	{
		int status = GetStatus(UPDATE_KIND_LAUNCHER);
		if (status == STATUS_UNAVAILABLE)
			m_iLauncherCheckDone = 1;
		else if (status == STATUS_AVAILABLE)
		{
			// A start that fails is tried again, but not on every tick, so a
			// cache folder that cannot be written does not flood the error list.
			m_uLauncherRetryTick = ::GetTicks();
			m_bLauncherRetryPending = true;
			StartLauncherDownload();
			m_bLauncherRetryPending = false;
			m_iLauncherCheckDone = 1;
		}
	}

	ProcessDownloadRecord(UPDATE_KIND_MANAGER);
	ProcessDownloadRecord(UPDATE_KIND_LAUNCHER);

	if (m_bTidyPackages && m_iLauncherCheckDone != 0 && m_pInjected->pWorker->GetCtrlFile())
	{
		m_bTidyPackages = false;
		TidyCachePackages();
	}

	// Every record is polled to its end, also one whose drive has left the
	// worker's list since its install started: its job ends with the drive
	// gone, and the record must go with it.
	const std::set<std::wstring> roots = m_pInjected->pWorker->GetDriveRoots();
	for (const std::wstring &path : InstallPaths(roots))
		ProcessInstallRecord(path, path.empty() || roots.count(path) != 0);
}

bool Updater::LauncherRetryDue()
{
	return !m_bLauncherRetryPending || GetElapsed(m_uLauncherRetryTick) >= kLauncherRetryMs;
}

void Updater::ProcessDownloadRecord(int kind)
{
	IUpdaterState *pState = m_pInjected->pUpdaterState;
	DownloadRecord *pRecord = pState->FindDownload(kind);
	if (!pRecord) return;

	switch (pRecord->state)
	{
	case DOWNLOAD_VERIFIED:
		if (kind == UPDATE_KIND_MANAGER)
		{
			InstallRecord install;
			install.source = pRecord->file;
			install.destination = m_pInjected->pFileUtil->GetCacheFolder() + kManagerUpdateFolder;
			// An earlier unpacked update must not lend its files to this one.
			if (!RemoveFolder(install.destination))
				throw std::runtime_error("Unable to remove the earlier manager update " +
				                         WStrToStr(install.destination));
			install.state = INSTALL_PENDING;
			pState->SetInstall(std::wstring(), install);
		}
		else
		{
			m_pInjected->pUpdaterUtil->WriteCacheManifest();
			m_strPackageDigest.clear();
			m_pDigestJob.reset();
			m_bTidyPackages = true; // the package it replaces is no longer needed
		}
		pState->RemoveDownload(kind);
		break;
	case DOWNLOAD_FAILED:
	{
		pRecord->fileStream.reset();
		pRecord->pFileStream = nullptr;
		// A download broken off while receiving keeps what it received for
		// the next attempt, when the server named its file's version.
		const bool bKeep = pRecord->bKeepPartial && pRecord->bResumeSaved;
		const std::wstring file = pRecord->file;
		pState->RemoveDownload(kind);
		if (!bKeep)
		{
			RemoveResumeInfo(file);
			if (m_pInjected->pFileUtil->FileExists(file)) m_pInjected->pFileUtil->DeleteFile(file);
		}
		break;
	}
	case DOWNLOAD_DOWNLOADING:
	case DOWNLOAD_DOWNLOADED:
	{
		const bool bReceiving = pRecord->state == DOWNLOAD_DOWNLOADING && pRecord->pDownloader;
		if (bReceiving && !pRecord->bResumeSaved) SaveResumeInfo(*pRecord);
		m_pInjected->pUpdaterUtil->ProcessDownload(*pRecord);
		if (bReceiving && pRecord->state == DOWNLOAD_FAILED) pRecord->bKeepPartial = true;
		if (pRecord->pDownloader && !pRecord->bResumeSaved) SaveResumeInfo(*pRecord);
		if (pRecord->state == DOWNLOAD_VERIFIED) RemoveResumeInfo(pRecord->file);
		break;
	}
	default:
		break;
	}
}

void Updater::TidyCachePackages()
{
	// Without published drive software nothing tells which package is current;
	// the cached one stays rather than guessing.
	ICtrlFile *pCtrl = m_pInjected->pWorker->GetCtrlFile();
	if (!pCtrl || pCtrl->GetLauncherEntry(GetChannel()).url.empty()) return;

	const std::wstring cacheFolder = m_pInjected->pFileUtil->GetCacheFolder();
	std::set<std::wstring> keep;
	// The control package and its download belong to the worker's fetch.
	const std::string strCtrlPackageUrl = GetCtrlUrl(*m_pInjected->pConfig) + kCtrlPackageExtension;
	keep.insert(cacheFolder + L"/" + StrToWStr(StripDirectory(strCtrlPackageUrl)));
	keep.insert(cacheFolder + L"/" + StrToWStr(kCtrlTempPackageName));
	// The current drive software goes onto every drive that needs it.
	keep.insert(m_pInjected->pUpdaterUtil->GetLauncherPackagePath());
	// A resumable partial download of the published manager waits for its next attempt.
	const CtrlEntry &manager = pCtrl->GetManagerEntry(GetChannel(), m_pInjected->pPlatform->GetPlatform());
	if (!manager.url.empty())
	{
		const std::wstring partial = cacheFolder + L"/" + StrToWStr(StripDirectory(manager.url));
		ResumeInfo info;
		if (ReadResumeInfo(partial, info) && info.url == manager.url) keep.insert(partial);
	}

	IUpdaterState *pState = m_pInjected->pUpdaterState;
	for (int kind : {UPDATE_KIND_MANAGER, UPDATE_KIND_LAUNCHER})
		if (const DownloadRecord *pRecord = pState->FindDownload(kind)) keep.insert(pRecord->file);
	for (const std::wstring &path : pState->GetInstallPaths())
		if (const InstallRecord *pRecord = pState->FindInstall(path)) keep.insert(pRecord->source);

	::RemoveUnneededPackages(cacheFolder, keep);
}

void Updater::ProcessInstallRecord(const std::wstring &path, bool bMounted)
{
	IUpdaterState *pState = m_pInjected->pUpdaterState;
	InstallRecord *pRecord = pState->FindInstall(path);
	if (!pRecord) return;

	switch (pRecord->state)
	{
	case INSTALL_FAILED:
		// A manager update that failed to unpack leaves nothing half-made.
		if (path.empty()) RemoveFolder(pRecord->destination);
		pState->RemoveInstall(path);
		break;
	case INSTALL_PENDING:
		m_pInjected->pUpdaterUtil->ProcessInstall(*pRecord);
		// Checked in the same step, before the window can see "needs restart".
		if (path.empty() && pRecord->state == INSTALL_INSTALLED) CheckManagerUpdate(*pRecord);
		break;
	case INSTALL_INSTALLED:
		// The manager's record stays until exit, when update.sh takes over.
		if (path.empty()) break;
		FinishDriveInstall(path, bMounted);
		break;
	default:
		break;
	}
}

void Updater::FinishDriveInstall(const std::wstring &path, bool bMounted)
{
	// The record ends here whatever follows, so a failure is reported once.
	m_pInjected->pUpdaterState->RemoveInstall(path);
	m_pInjected->pUpdaterUtilHelper->Invalidate();
	if (!bMounted)
	{
		// Whatever is at the path now is not the drive that was updated: its
		// manifest keeps the old version, so the update is offered again.
		m_pInjected->pWorker->AddError(kMsgDriveGoneStart + WStrToUtf8(path) + kMsgDriveGoneEnd);
		return;
	}
	// The manifest is written only now that every file is on the drive.
	try
	{
		m_pInjected->pUpdaterUtil->WriteManifest(path + L"/" + Utf8ToWStr("korvel"));
	}
	catch (const std::exception &e)
	{
		m_pInjected->pWorker->AddError(kThinkErrorPrefix + NameTarget(e.what(), WStrToUtf8(path)));
		m_pInjected->pWorker->RefreshDrive(path);
		return;
	}
	if (ICtrlFile *pCtrl = m_pInjected->pWorker->GetCtrlFile())
		m_lstRecentUpdates.emplace_back("The Korvel drive at " + WStrToUtf8(path) + " was updated to " +
		                                    EntryVersionText(pCtrl->GetLauncherEntry(GetChannel())) + ".",
		                                ::GetTicks());
	m_pInjected->pWorker->RefreshDrive(path);
}

void Updater::CheckManagerUpdate(const InstallRecord &record)
{
	std::string strMissing;
	for (const wchar_t *szName : {kUpdateScript, kManagerProgram})
	{
		std::string utf8;
		if (!TryWStrToUtf8(record.destination + L"/" + szName, utf8) ||
		    !std::filesystem::is_regular_file(utf8))
			strMissing += (strMissing.empty() ? "" : " and ") + WStrToUtf8(szName);
	}
	if (strMissing.empty()) return;

	// Not installable: nothing is left for update.sh, and the window stays.
	const std::string strMessage = "The manager update " + WStrToStr(record.source) + " holds no " +
	                               strMissing + "; it cannot be installed";
	const std::wstring source = record.source;
	RemoveFolder(record.destination);
	m_pInjected->pUpdaterState->RemoveInstall(std::wstring());
	m_pInjected->pWorker->AddError(strMessage);
	if (m_pInjected->pFileUtil->FileExists(source)) m_pInjected->pFileUtil->DeleteFile(source);
}

void Updater::StartDownload(int kind, const CtrlEntry &entry, const std::wstring &path)
{
	// The published length bounds the reply, whether or not the server announces one.
	const uint64_t uLength = entry.length > 0 ? static_cast<uint64_t>(entry.length) : 0;

	// A download of this package that was broken off or cancelled (also in an
	// earlier run) goes on where it stopped.
	uint64_t uResumeFrom = 0;
	std::string strIfRange;
	std::shared_ptr<IBlockingStream> pStream =
	    OpenPartialDownload(path, entry.url, entry.sha512, uLength, uResumeFrom, strIfRange);
	if (!pStream)
	{
		RemoveResumeInfo(path);
		pStream = m_pInjected->pFileUtil->CreateFile(path);
	}
	if (!pStream) throw std::runtime_error("Unable to create file: " + WStrToStr(path));

	DownloadRecord record;
	record.downloader =
	    uResumeFrom != 0
	        ? m_pInjected->pDownloaderFactory->CreateResuming(pStream.get(), entry.url, kUpdaterUserAgent,
	                                                          uLength, uResumeFrom, strIfRange)
	        : m_pInjected->pDownloaderFactory->Create(pStream.get(), entry.url, kUpdaterUserAgent, uLength);
	record.pDownloader = record.downloader.get();
	record.url = entry.url;
	record.resumedFrom = uResumeFrom;
	// Resuming, the validator beside the file is the one in use.
	record.bResumeSaved = uResumeFrom != 0;
	record.file = path;
	record.fileStream = pStream;
	record.pFileStream = pStream.get();
	record.state = DOWNLOAD_DOWNLOADING;
	record.sha512 = entry.sha512;
	record.length = static_cast<uint64_t>(entry.length);
	record.url = entry.url;
	m_pInjected->pUpdaterState->SetDownload(kind, record);
}

void Updater::SaveResumeInfo(DownloadRecord &record)
{
	const std::string strValidator = record.pDownloader->GetValidator();
	if (strValidator.empty()) return;
	ResumeInfo info;
	info.url = record.url;
	info.sha512 = record.sha512;
	info.validator = strValidator;
	record.bResumeSaved = WriteResumeInfo(record.file, info);
}

void Updater::StartLauncherDownload()
{
	ICtrlFile *pCtrl = m_pInjected->pWorker->GetCtrlFile();
	if (!pCtrl) return;
	std::wstring path = m_pInjected->pUpdaterUtil->GetLauncherPackagePath();
	StartDownload(UPDATE_KIND_LAUNCHER, pCtrl->GetLauncherEntry(GetChannel()), path);
}

bool Updater::ManagerDiffers()
{
	// A channel that publishes no manager for this platform (no package URL)
	// offers nothing, whatever version its empty entry reads as.
	ICtrlFile *pCtrl = m_pInjected->pWorker->GetCtrlFile();
	if (!pCtrl || pCtrl->GetManagerEntry(GetChannel(), m_pInjected->pPlatform->GetPlatform()).url.empty())
		return false;
	return m_pInjected->pUpdaterUtil->IsDifferentVersion(UPDATE_KIND_MANAGER, *m_pInjected->pVersion);
}

bool Updater::IsPackagedInstall()
{
	if (m_iPackaged == 0)
	{
		const std::wstring marker = m_pInjected->pFileUtil->GetCurrentDir() + L"/" + kPackagedMarkerName;
		m_iPackaged = m_pInjected->pFileUtil->FileExists(marker) ? 2 : 1;
	}
	return m_iPackaged == 2;
}

bool Updater::ManagerUpdateOffered()
{
	// The package manager updates a packaged copy; replacing its files here
	// would fight it.
	return ManagerDiffers() && !IsPackagedInstall();
}

std::string Updater::GetManagerNotice()
{
	if (!ManagerDiffers() || !IsPackagedInstall()) return std::string();
	const CtrlEntry &entry = m_pInjected->pWorker->GetCtrlFile()->GetManagerEntry(
	    GetChannel(), m_pInjected->pPlatform->GetPlatform());
	return kMsgPackagedManagerStart + std::string("v") + IToStr(entry.major) + "." + IToStr(entry.minor) +
	       "." + IToStr(entry.build) + kMsgPackagedManagerEnd;
}

int Updater::GetStatus(int kind)
{
	ICtrlFile *pCtrl = m_pInjected->pWorker->GetCtrlFile();
	if (!pCtrl) return STATUS_CHECKING;

	IUpdaterState *pState = m_pInjected->pUpdaterState;
	if (const DownloadRecord *pRecord = pState->FindDownload(kind))
	{
		switch (pRecord->state)
		{
		case DOWNLOAD_DOWNLOADING:
		case DOWNLOAD_DOWNLOADED:
		case DOWNLOAD_VERIFIED:
			return STATUS_DOWNLOADING;
		case DOWNLOAD_FAILED:
			return STATUS_ERROR;
		default:
			throw std::runtime_error(kUnknownDownloadState);
		}
	}

	IUpdaterUtil *pUtil = m_pInjected->pUpdaterUtil;
	if (kind == UPDATE_KIND_MANAGER)
	{
		if (const InstallRecord *pInstall = pState->FindInstall(std::wstring()))
		{
			if (pInstall->state == INSTALL_PENDING) return STATUS_INSTALLING;
			if (pInstall->state == INSTALL_INSTALLED) return STATUS_NEEDS_RESTART;
			return STATUS_ERROR;
		}
		return ManagerUpdateOffered() ? STATUS_AVAILABLE : STATUS_UNAVAILABLE;
	}

	// A control file that publishes no drive software has nothing to offer.
	if (pCtrl->GetLauncherEntry(GetChannel()).url.empty()) return STATUS_UNAVAILABLE;

	std::shared_ptr<IManifest> pManifest;
	try
	{
		pManifest = pUtil->GetCachedManifest();
	}
	catch (const ManifestNotFoundException &)
	{
		return STATUS_AVAILABLE;
	}
	if (pUtil->IsDifferentVersion(UPDATE_KIND_LAUNCHER, *pManifest->GetVersion())) return STATUS_AVAILABLE;

	// Read on a job of its own (the package can be hundreds of megabytes);
	// until it is known the drive software is still being checked.
	if (!PackageDigestKnown()) return STATUS_CHECKING;
	const CtrlEntry &entry = pCtrl->GetLauncherEntry(GetChannel());
	return SameHex(m_strPackageDigest, entry.sha512) ? STATUS_UNAVAILABLE : STATUS_AVAILABLE;
}

bool Updater::PackageDigestKnown()
{
	if (!m_strPackageDigest.empty()) return true;
	IUpdaterUtil *pUtil = m_pInjected->pUpdaterUtil;
	try
	{
		if (!m_pDigestJob) m_pDigestJob = pUtil->StartHashFile(pUtil->GetLauncherPackagePath());
		if (!m_pDigestJob->IsDone()) return false;
		const bool bHashed = m_pDigestJob->GetOutcome() == BackgroundJob::Outcome::Succeeded;
		m_strPackageDigest = bHashed ? m_pDigestJob->GetResult() : std::string(kUnhashableMarker);
	}
	catch (const std::exception &)
	{
		m_strPackageDigest = kUnhashableMarker;
	}
	m_pDigestJob.reset();
	return true;
}

std::vector<std::string> Updater::GetUpdateLines()
{
	ICtrlFile *pCtrl = m_pInjected->pWorker->GetCtrlFile();
	if (!pCtrl) return {kNotAvailableYet};

	std::vector<std::string> lines;
	if (GetStatus(UPDATE_KIND_MANAGER) != STATUS_UNAVAILABLE)
	{
		const CtrlEntry &entry = pCtrl->GetManagerEntry(GetChannel(), m_pInjected->pPlatform->GetPlatform());
		lines.push_back("Korvel Manager is at " + m_pInjected->pVersion->ToString() +
		                " and can be updated to v" + IToStr(entry.major) + "." + IToStr(entry.minor) + "." +
		                IToStr(entry.build));
	}
	const std::string strNotice = GetManagerNotice();
	if (!strNotice.empty()) lines.push_back(strNotice);
	const std::vector<std::wstring> lstDrives = m_pInjected->pUpdaterUtilHelper->GetDrivesToUpdate();
	const DriveMap drives = lstDrives.empty() ? DriveMap() : m_pInjected->pWorker->GetDrives();
	const std::string strNew = EntryVersionText(pCtrl->GetLauncherEntry(GetChannel()));
	for (const std::wstring &path : lstDrives)
	{
		lines.push_back("The Korvel drive at " + WStrToUtf8(path) + " can be updated.");
		// What it has and what it would get.
		const auto it = drives.find(path);
		const std::string strOld = it != drives.end() && it->second.manifest
		                               ? it->second.manifest->GetVersion()->ToString()
		                               : std::string("no drive software");
		lines.push_back("    It has " + strOld + "; " + strNew + " would be installed.");
	}
	const std::string strAge = CtrlAgeLine(pCtrl->GetIssued(), static_cast<int64_t>(std::time(nullptr)));
	if (!strAge.empty()) lines.push_back(strAge);
	return lines;
}

void Updater::StartUpdate()
{
	ICtrlFile *pCtrl = m_pInjected->pWorker->GetCtrlFile();
	if (!pCtrl || m_pInjected->pUpdaterState->IsBusy()) return;

	IUpdaterUtil *pUtil = m_pInjected->pUpdaterUtil;
	if (ManagerUpdateOffered())
	{
		const CtrlEntry &entry = pCtrl->GetManagerEntry(GetChannel(), m_pInjected->pPlatform->GetPlatform());
		std::wstring path =
		    m_pInjected->pFileUtil->GetCacheFolder() + L"/" + StrToWStr(StripDirectory(entry.url));
		StartDownload(UPDATE_KIND_MANAGER, entry, path);
		return;
	}

	for (const std::wstring &root : m_pInjected->pUpdaterUtilHelper->GetDrivesToUpdate())
	{
		InstallRecord install;
		install.source = pUtil->GetLauncherPackagePath();
		install.destination = root;
		install.kind = UPDATE_KIND_LAUNCHER;
		install.state = INSTALL_PENDING;
		m_pInjected->pUpdaterState->SetInstall(root, install);
	}
}

double Updater::GetDownloadProgress()
{
	IUpdaterState *pState = m_pInjected->pUpdaterState;
	DownloadRecord *pRecord = pState->FindDownload(UPDATE_KIND_MANAGER);
	if (!pRecord) pRecord = pState->FindDownload(UPDATE_KIND_LAUNCHER);
	if (!pRecord) return GetInstallProgress();
	return m_pInjected->pUpdaterUtil->GetProgress(*pRecord);
}

bool Updater::AnyDriveNeedsUpdate()
{
	if (!m_pInjected->pWorker->GetCtrlFile()) return false;
	if (GetStatus(UPDATE_KIND_LAUNCHER) != STATUS_UNAVAILABLE) return false;
	return !m_pInjected->pUpdaterUtilHelper->GetDrivesToUpdate().empty();
}

void Updater::SetRelaunchArgs(const std::vector<std::wstring> &args)
{
	m_lstRelaunchArgs = args;
}

void Updater::RunPendingSelfUpdate()
{
	const InstallRecord *pInstall = m_pInjected->pUpdaterState->FindInstall(std::wstring());
	if (!pInstall || pInstall->state != INSTALL_INSTALLED) return;

	std::vector<std::wstring> args;
	args.push_back(L"/bin/bash");
	args.push_back(pInstall->destination + L"/" + kUpdateScript);
	args.push_back(L"-manager_dir");
	args.push_back(m_pInjected->pFileUtil->GetCurrentDir());
	if (!m_lstRelaunchArgs.empty())
	{
		args.push_back(L"-relaunch_args");
		args.insert(args.end(), m_lstRelaunchArgs.begin(), m_lstRelaunchArgs.end());
	}

	std::shared_ptr<IKivProcess> pProcess = CreateKivProcess();
	if (!pProcess) throw std::runtime_error(kNoProcess);
	if (!pProcess->Start(args, false, false, false)) fputs(kUpdaterFailedToStart, stderr);
	// Releasing the process object neither kills nor waits for the script,
	// which goes on while the manager finishes exiting.
}

void Updater::CancelUpdate()
{
	IUpdaterState *pState = m_pInjected->pUpdaterState;
	std::vector<std::wstring> lstInstalls;
	for (const std::wstring &path : InstallPaths())
	{
		InstallRecord *pInstall = pState->FindInstall(path);
		if (!pInstall || pInstall->state != INSTALL_PENDING) continue;
		// Every running install is told first, so that they wind down side by side.
		if (pInstall->job) pInstall->job->RequestStop();
		lstInstalls.push_back(path);
	}
	CancelManagerDownload();

	bool bDrives = false;
	for (const std::wstring &path : lstInstalls)
	{
		// Only the paths are kept: releasing the record (its only owner of
		// the job) joins the job, and a drive's staged install has then put
		// back everything it changed.
		const std::wstring source = pState->FindInstall(path)->source;
		const std::wstring destination = pState->FindInstall(path)->destination;
		pState->RemoveInstall(path);
		if (!path.empty())
		{
			bDrives = true;
			continue;
		}
		RemoveFolder(destination);
		if (m_pInjected->pFileUtil->FileExists(source)) m_pInjected->pFileUtil->DeleteFile(source);
	}
	if (bDrives) m_pInjected->pUpdaterUtilHelper->Invalidate();
}

void Updater::CancelManagerDownload()
{
	IUpdaterState *pState = m_pInjected->pUpdaterState;
	DownloadRecord *pRecord = pState->FindDownload(UPDATE_KIND_MANAGER);
	if (!pRecord) return;
	if (pRecord->state != DOWNLOAD_DOWNLOADING && pRecord->state != DOWNLOAD_DOWNLOADED) return;

	std::wstring file = pRecord->file;
	// What was received stays for the next attempt when it can be resumed.
	const bool bKeep = pRecord->state == DOWNLOAD_DOWNLOADING && pRecord->bResumeSaved;
	// Closes the connection and the file, and stops and joins a running check.
	pState->RemoveDownload(UPDATE_KIND_MANAGER);
	if (bKeep) return;
	RemoveResumeInfo(file);
	if (m_pInjected->pFileUtil->FileExists(file)) m_pInjected->pFileUtil->DeleteFile(file);
}

bool Updater::IsInstalling()
{
	for (const std::wstring &path : InstallPaths())
	{
		const InstallRecord *pInstall = m_pInjected->pUpdaterState->FindInstall(path);
		if (pInstall && pInstall->state == INSTALL_PENDING) return true;
	}
	return false;
}

std::vector<std::wstring> Updater::InstallPaths()
{
	return InstallPaths(m_pInjected->pWorker->GetDriveRoots());
}

std::vector<std::wstring> Updater::InstallPaths(const std::set<std::wstring> &roots)
{
	std::vector<std::wstring> paths{std::wstring()};
	paths.insert(paths.end(), roots.begin(), roots.end());
	for (const std::wstring &path : m_pInjected->pUpdaterState->GetInstallPaths())
		if (!path.empty() && roots.count(path) == 0) paths.push_back(path);
	return paths;
}

double Updater::GetInstallProgress()
{
	uint64_t uDone = 0;
	uint64_t uTotal = 0;
	for (const std::wstring &path : InstallPaths())
	{
		const InstallRecord *pInstall = m_pInjected->pUpdaterState->FindInstall(path);
		if (!pInstall || pInstall->state != INSTALL_PENDING || !pInstall->job) continue;
		uDone += pInstall->job->GetDoneBytes();
		uTotal += pInstall->job->GetTotalBytes();
	}
	if (uTotal == 0) return 0.0;
	return uDone >= uTotal ? 1.0 : static_cast<double>(uDone) / static_cast<double>(uTotal);
}

std::vector<std::string> Updater::GetRecentUpdateLines()
{
	std::vector<std::string> lines;
	for (auto it = m_lstRecentUpdates.begin(); it != m_lstRecentUpdates.end();)
	{
		if (GetElapsed(it->second) >= kRecentUpdateMs)
		{
			it = m_lstRecentUpdates.erase(it);
			continue;
		}
		lines.push_back(it->first);
		++it;
	}
	return lines;
}

std::shared_ptr<IUpdater> CreateUpdater(UpdaterInjected *pInjected)
{
	return KivMakeShared<Updater>(pInjected);
}
