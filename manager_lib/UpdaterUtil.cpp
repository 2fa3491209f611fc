#include "UpdaterUtil.h"

#include "BackgroundJob.h"
#include "FileUtil.h"
#include "IConfig.h"
#include "ICtrlFile.h"
#include "IDownloader.h"
#include "IFileUtil.h"
#include "IManifest.h"
#include "IPlatform.h"
#include "ITimer.h"
#include "IUnzip.h"
#include "IUpdaterState.h"
#include "IWorker.h"
#include "MessageText.h"
#include "OpenSslHandles.h"
#include "StagedInstall.h"
#include "Version.h"
#include "kiv_numstr.h"
#include "kiv_stream.h"

#include <openssl/evp.h>

#include <exception>
#include <stdexcept>
#include <vector>

namespace
{
const char kManifestNotFound[] = "Manifest was not found";
const char kDigestMismatch[] = "SHA512 of downloaded file does not match expected SHA512";
const char kCannotCreateManifest[] = "Unable to create manifest file";
const char kNoCtrlFile[] = "Control file has not been loaded yet";
const char kCannotHash[] = "Cannot open file to perform SHA512 hash";
const char kUnpackingStopped[] = "The unpacking was stopped before it finished: ";
const size_t kSha512Size = 64;
/// Reads of the digests: large enough to cost few calls, small enough that a
/// stop is seen within a few milliseconds.
const size_t kDigestBlock = 1024 * 1024;

/// Incremental SHA-512 with an owned OpenSSL context.
class Sha512
{
public:
	Sha512() : m_pCtx(EVP_MD_CTX_new())
	{
		if (!m_pCtx || EVP_DigestInit_ex(m_pCtx.get(), EVP_sha512(), nullptr) != 1)
			throw std::runtime_error("SHA512 is not available");
	}
	void Update(const void *data, size_t length) { EVP_DigestUpdate(m_pCtx.get(), data, length); }
	std::vector<unsigned char> Final()
	{
		std::vector<unsigned char> digest(kSha512Size);
		unsigned int length = 0;
		EVP_DigestFinal_ex(m_pCtx.get(), digest.data(), &length);
		digest.resize(length);
		return digest;
	}

private:
	MdCtxPtr m_pCtx;
};

/// Feeds the stream from its current position into `sha` in blocks, up to
/// `uLimit` bytes or to its end, whichever comes first; `uRead` gets the
/// bytes read. With a job's control, the work is reported and a stop ends
/// the read early (false).
bool DigestBlocks(IBlockingStream &stream, uint64_t uLimit, Sha512 &sha, uint64_t &uRead,
                  BackgroundJobControl *pControl, const UpdaterUtil::BlockHook &hook)
{
	std::vector<unsigned char> buffer(kDigestBlock);
	uRead = 0;
	while (uRead < uLimit)
	{
		if (pControl && pControl->IsStopRequested()) return false;
		const uint64_t uWant = uLimit - uRead < buffer.size() ? uLimit - uRead : buffer.size();
		const uint64_t uGot = stream.Read(buffer.data(), uWant);
		sha.Update(buffer.data(), static_cast<size_t>(uGot));
		uRead += uGot;
		if (pControl)
		{
			pControl->AddDone(uGot);
			if (hook) hook(*pControl);
		}
		if (uGot < uWant) break;
	}
	return true;
}

/// SHA-512 of a whole file as lower-case hexadecimal text.
std::string HashFileBlocks(const std::wstring &path, BackgroundJobControl *pControl,
                           const UpdaterUtil::BlockHook &hook)
{
	std::shared_ptr<IBlockingStream> pStream = OpenFileStream(path, 0);
	if (!pStream) throw std::runtime_error(kCannotHash + std::string(": ") + PathForMessage(path));
	if (pControl) pControl->SetTotal(pStream->GetSize());
	Sha512 sha;
	uint64_t uRead = 0;
	if (!DigestBlocks(*pStream, UINT64_MAX, sha, uRead, pControl, hook)) return std::string();
	std::vector<unsigned char> digest = sha.Final();
	return BytesToHex(digest.data(), digest.size());
}

/// The control file's 64-bit numbers are compared in their low 32 bits.
bool SameLow32(int64_t published, int32_t installed)
{
	return static_cast<uint32_t>(published) == static_cast<uint32_t>(installed);
}
} // namespace

ManifestNotFoundException::ManifestNotFoundException() : std::runtime_error(kManifestNotFound) {}

UpdaterUtil::UpdaterUtil(IWorker *pWorker, IManifestFactory *pManifestFactory, IUnzipFactory *pUnzipFactory,
                         IUpdaterState *pState, IPlatform *pPlatform, IFileUtil *pFileUtil, ITimer *pTimer,
                         IConfig *pConfig)
    : m_pWorker(pWorker), m_pManifestFactory(pManifestFactory), m_pUnzipFactory(pUnzipFactory),
      m_pState(pState), m_pPlatform(pPlatform), m_pFileUtil(pFileUtil), m_pTimer(pTimer), m_pConfig(pConfig)
{
}

const CtrlEntry &UpdaterUtil::GetEntry(int kind)
{
	ICtrlFile *pCtrl = m_pWorker->GetCtrlFile();
	if (!pCtrl) throw std::runtime_error(kNoCtrlFile);
	int channel = m_pConfig->GetUseStableBuilds() ? CTRL_CHANNEL_STABLE : CTRL_CHANNEL_DEV;
	if (kind == UPDATE_KIND_LAUNCHER) return pCtrl->GetLauncherEntry(channel);
	return pCtrl->GetManagerEntry(channel, m_pPlatform->GetPlatform());
}

bool UpdaterUtil::IsDifferentVersion(int kind, const IVersion &version)
{
	if (!m_pWorker->GetCtrlFile()) return false;
	const CtrlEntry &entry = GetEntry(kind);
	return !SameLow32(entry.major, version.GetMajor()) || !SameLow32(entry.minor, version.GetMinor()) ||
	       !SameLow32(entry.build, version.GetBuild());
}

void UpdaterUtil::Reserved()
{
	throw std::runtime_error("TODO");
}

void UpdaterUtil::StepDownload(DownloadRecord &record)
{
	if (record.state == DOWNLOAD_DOWNLOADING)
	{
		if (!record.pDownloader) return;
		record.pDownloader->Think();
		uint64_t total = record.pDownloader->GetTotalBytes();
		if (total != 0 && total == record.pDownloader->GetBytesReceived())
		{
			record.downloader.reset();
			record.pDownloader = nullptr;
			record.state = DOWNLOAD_DOWNLOADED;
		}
		return;
	}
	if (record.state != DOWNLOAD_DOWNLOADED) return;
	if (record.job)
	{
		if (!record.job->IsDone()) return;
		std::shared_ptr<BackgroundJob> pJob;
		pJob.swap(record.job);
		if (pJob->GetOutcome() != BackgroundJob::Outcome::Succeeded)
			throw std::runtime_error(pJob->GetError());
		record.state = DOWNLOAD_VERIFIED;
		return;
	}
	if (!record.pFileStream) return;

	uint64_t size = record.pFileStream->GetSize();
	if (size != record.length)
		throw std::runtime_error("Length of the downloaded file (" + UToStr(size) +
		                         ") does not match expected length (" + UToStr(record.length) +
		                         "): " + PathForMessage(record.file));

	// The digest is read on a job of its own, which takes over the stream the
	// download wrote (or opens the file when the record holds no owner of it).
	std::vector<unsigned char> expected;
	HexToBytes(record.sha512, expected);
	const std::string strDigestMismatch = kDigestMismatch + std::string(": ") + PathForMessage(record.file);
	std::shared_ptr<IBlockingStream> pStream = record.fileStream.get() == record.pFileStream
	                                               ? record.fileStream
	                                               : std::shared_ptr<IBlockingStream>();
	const std::wstring file = record.file;
	const uint64_t uLength = record.length;
	const BlockHook hook = m_blockHook;
	record.fileStream.reset();
	record.pFileStream = nullptr;
	record.job = KivMakeShared<BackgroundJob>(
	    [pStream, file, uLength, expected, strDigestMismatch, hook](BackgroundJobControl &control)
	    {
		    std::shared_ptr<IBlockingStream> pRead = pStream ? pStream : OpenFileStream(file, 0);
		    if (!pRead || !pRead->Seek(0, SEEK_SET)) throw std::runtime_error(strDigestMismatch);
		    control.SetTotal(uLength);
		    Sha512 sha;
		    uint64_t uRead = 0;
		    if (!DigestBlocks(*pRead, uLength, sha, uRead, &control, hook)) return std::string();
		    if (uRead != uLength || sha.Final() != expected) throw std::runtime_error(strDigestMismatch);
		    return std::string();
	    });
}

void UpdaterUtil::ProcessDownload(DownloadRecord &record)
{
	try
	{
		StepDownload(record);
	}
	catch (const std::exception &e)
	{
		record.state = DOWNLOAD_FAILED;
		// Which server failed, when the message does not say.
		m_pWorker->AddError(NameTarget(e.what(), record.url));
	}
}

void UpdaterUtil::ProcessInstall(InstallRecord &record)
{
	if (record.state != INSTALL_PENDING) return;
	try
	{
		if (!record.job)
		{
			record.job = StartInstall(record);
			return;
		}
		if (!record.job->IsDone()) return;
		std::shared_ptr<BackgroundJob> pJob;
		pJob.swap(record.job);
		switch (pJob->GetOutcome())
		{
		case BackgroundJob::Outcome::Succeeded:
			record.state = INSTALL_INSTALLED;
			return;
		case BackgroundJob::Outcome::Stopped:
			throw std::runtime_error(kUnpackingStopped + PathForMessage(record.source));
		default:
			throw std::runtime_error(pJob->GetError());
		}
	}
	catch (const std::exception &e)
	{
		record.state = INSTALL_FAILED;
		m_pWorker->AddError(e.what());
	}
}

std::shared_ptr<BackgroundJob> UpdaterUtil::StartInstall(const InstallRecord &record)
{
	const BlockHook hook = m_blockHook;
	if (record.kind == UPDATE_KIND_LAUNCHER)
	{
		const std::string strPackage = WStrToUtf8(record.source);
		const std::string strRoot = WStrToUtf8(record.destination);
		return KivMakeShared<BackgroundJob>(
		    [strPackage, strRoot, hook](BackgroundJobControl &control)
		    {
			    // Checked while it is unpacked: every entry's checksum is
			    // compared as it is staged, before anything on the drive changes.
			    StagedInstall install(strPackage, strRoot);
			    install.SetProgressHook(
			        [&control, &hook](uint64_t uBytes)
			        {
				        control.AddDone(uBytes);
				        if (uBytes != 0 && hook) hook(control);
				        return !control.IsStopRequested();
			        });
			    install.Prepare();
			    control.SetTotal(install.GetTotalBytes());
			    while (install.StageNext())
			    {
			    }
			    // Stopped once everything is staged: the staging folder goes
			    // with the object and the drive keeps its files. Commit itself
			    // is short and always finishes once started.
			    if (control.IsStopRequested()) return std::string();
			    install.Commit();
			    return std::string();
		    });
	}
	// Every entry's size and checksum are checked as it is extracted (a
	// separate test pass would inflate the whole archive twice); a damaged
	// package fails here and its folder is removed. The archive is opened
	// here, so that a package that is no zip fails at once.
	std::shared_ptr<IUnzip> pUnzip = m_pUnzipFactory->Create(record.source);
	const std::wstring destination = record.destination;
	return KivMakeShared<BackgroundJob>(
	    [pUnzip, destination, hook](BackgroundJobControl &control)
	    {
		    // Stopped, the extraction takes away what it unpacked.
		    uint64_t uReported = 0;
		    pUnzip->ExtractAll(destination,
		                       [&control, &hook, &uReported](uint64_t uWritten, uint64_t uTotal)
		                       {
			                       control.SetTotal(uTotal);
			                       control.AddDone(uWritten - uReported);
			                       if (uWritten != uReported && hook) hook(control);
			                       uReported = uWritten;
			                       return !control.IsStopRequested();
		                       });
		    return std::string();
	    });
}

double UpdaterUtil::GetProgress(const DownloadRecord &record)
{
	if (!record.pDownloader) return 1.0;
	uint64_t total = record.pDownloader->GetTotalBytes();
	// A reply without a length shows its progress against the published length.
	if (total == 0) total = record.length;
	if (total == 0) return 0.0;
	return static_cast<double>(record.pDownloader->GetBytesReceived()) / static_cast<double>(total);
}

std::shared_ptr<IManifest> UpdaterUtil::GetCachedManifest()
{
	if (m_pState->IsManifestCached() && m_pCachedManifest) return m_pCachedManifest;
	std::wstring path = m_pFileUtil->GetCacheFolder() + L"/" + Utf8ToWStr(kManifestFileName);
	if (!m_pFileUtil->FileExists(path)) throw ManifestNotFoundException();
	m_pCachedManifest = m_pManifestFactory->CreateFromText(m_pFileUtil->ReadFile(path));
	m_pState->SetManifestCached(true);
	return m_pCachedManifest;
}

void UpdaterUtil::WriteCacheManifest()
{
	WriteManifest(m_pFileUtil->GetCacheFolder());
	m_pState->SetManifestCached(false);
}

void UpdaterUtil::WriteManifest(const std::wstring &folder)
{
	const CtrlEntry &entry = GetEntry(UPDATE_KIND_LAUNCHER);
	std::shared_ptr<Version> pVersion =
	    CreateVersion(static_cast<int32_t>(entry.major), static_cast<int32_t>(entry.minor),
	                  static_cast<int32_t>(entry.build));
	std::shared_ptr<IManifest> pManifest = m_pManifestFactory->CreateFromVersion(*pVersion);
	WriteManifestFile(folder + L"/" + Utf8ToWStr(kManifestFileName), *pManifest);
}

void UpdaterUtil::WriteManifestFile(const std::wstring &path, const IManifest &manifest)
{
	// Replaced in one step: a drive pulled out mid-write keeps its old
	// manifest and is still listed as needing the update.
	if (!KivReplaceFileAtomically(path, manifest.ToText())) throw std::runtime_error(kCannotCreateManifest);
}

std::wstring UpdaterUtil::GetLauncherPackagePath()
{
	const CtrlEntry &entry = GetEntry(UPDATE_KIND_LAUNCHER);
	return m_pFileUtil->GetCacheFolder() + L"/" + StrToWStr(StripDirectory(entry.url));
}

std::string UpdaterUtil::HashFile(const std::wstring &path)
{
	return HashFileBlocks(path, nullptr, BlockHook());
}

std::shared_ptr<BackgroundJob> UpdaterUtil::StartHashFile(const std::wstring &path)
{
	const BlockHook hook = m_blockHook;
	return KivMakeShared<BackgroundJob>([path, hook](BackgroundJobControl &control)
	                                    { return HashFileBlocks(path, &control, hook); });
}

UpdaterUtilHelper::UpdaterUtilHelper(ITimer *pTimer, IUpdaterUtil *pUtil, IWorker *pWorker)
    : m_pTimer(pTimer), m_pUtil(pUtil), m_pWorker(pWorker)
{
}

std::vector<std::wstring> UpdaterUtilHelper::GetDrivesToUpdate()
{
	uint32_t now = m_pTimer->GetTicks();
	if (static_cast<uint32_t>(now - m_uLastRebuild) <= 2999) return m_lstDrives;

	std::vector<std::wstring> drives;
	DriveMap mapDrives = m_pWorker->GetDrives();
	for (const auto &item : mapDrives)
	{
		const DriveInfo &drive = item.second;
		// Just updated, its new manifest not yet read.
		if (drive.rescanPending) continue;
		if (drive.manifest)
		{
			if (m_pUtil->IsDifferentVersion(UPDATE_KIND_LAUNCHER, *drive.manifest->GetVersion()))
				drives.push_back(item.first);
			continue;
		}
		try
		{
			m_pUtil->GetCachedManifest();
			drives.push_back(item.first);
		}
		catch (const ManifestNotFoundException &)
		{
		}
	}
	m_lstDrives = drives;
	m_uLastRebuild = now;
	return m_lstDrives;
}

std::shared_ptr<IUpdaterUtil> CreateUpdaterUtil(IWorker *pWorker, IManifestFactory *pManifestFactory,
                                                IUnzipFactory *pUnzipFactory, IPlatform *pPlatform,
                                                IFileUtil *pFileUtil, ITimer *pTimer, IUpdaterState *pState,
                                                IConfig *pConfig)
{
	return KivMakeShared<UpdaterUtil>(pWorker, pManifestFactory, pUnzipFactory, pState, pPlatform, pFileUtil,
	                                  pTimer, pConfig);
}

std::shared_ptr<IUpdaterUtilHelper> CreateUpdaterUtilHelper(ITimer *pTimer, IUpdaterUtil *pUtil,
                                                            IWorker *pWorker)
{
	return KivMakeShared<UpdaterUtilHelper>(pTimer, pUtil, pWorker);
}
