#include "Worker.h"

#include "MountWatch.h"

#include "CtrlFile.h"
#include "FileUtil.h"
#include "IConfig.h"
#include "IFileUtil.h"
#include "IPolicy.h"
#include "Manifest.h"
#include "kiv_file_finder.h"
#include "kiv_net.h"
#include "kiv_numstr.h"
#include "kiv_stream.h"
#include "kiv_udp.h"

#include <chrono>
#include <fstream>
#include <stdexcept>

namespace
{

/// Wait between passes while a board's log is followed or a requested board
/// is still to be connected; bounds how late the board's data, a retry or a
/// new request is handled.
constexpr uint32_t kIdleWaitMs = 100;
/// Interval between periodic scans: a scan runs when more than this has
/// passed since the end of the previous one.
constexpr uint32_t kScanIntervalMs = 2000;
/// Consecutive unreadable entries after which a folder walk gives up (guards
/// against a finder that would not move past a bad entry).
constexpr int kMaxBadEntries = 4096;

bool EndsWithSeparator(const std::wstring &str)
{
	return !str.empty() && (str.back() == L'/' || str.back() == L'\\');
}

} // namespace

// ---- Folder walks ----

std::shared_ptr<IKivFindResult> FindNextReadable(IKivFileFinder &finder, const std::wstring *pFirstPath)
{
	bool bFirst = pFirstPath != nullptr;
	for (int iBad = 0; iBad < kMaxBadEntries; ++iBad)
	{
		try
		{
			if (bFirst && pFirstPath)
			{
				bFirst = false;
				return finder.FindFirst(*pFirstPath);
			}
			return finder.FindNext();
		}
		catch (const KivFolderReadError &)
		{
			// The folder itself: no later entry can be read either.
			throw;
		}
		catch (const std::exception &)
		{
			// An entry whose attributes cannot be read (a link loop, a
			// folder without permission) or whose name is not valid UTF-8:
			// the finder has moved past it, so go on with the next one.
		}
	}
	return std::shared_ptr<IKivFindResult>();
}

// ---- Drive discovery helpers ----

std::string DecodeMountField(const std::string &strField)
{
	std::string strOut;
	strOut.reserve(strField.size());
	for (size_t i = 0; i < strField.size(); ++i)
	{
		const char c = strField[i];
		if (c == '\\' && i + 3 < strField.size())
		{
			const char a = strField[i + 1], b = strField[i + 2], d = strField[i + 3];
			if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && d >= '0' && d <= '7')
			{
				strOut.push_back(static_cast<char>(((a - '0') << 6) | ((b - '0') << 3) | (d - '0')));
				i += 3;
				continue;
			}
		}
		strOut.push_back(c);
	}
	return strOut;
}

std::vector<std::wstring> ReadMountPoints(const std::string &strMountTable)
{
	std::vector<std::wstring> lstPoints;
	if (!ReadMountTable(strMountTable, lstPoints)) lstPoints.clear();
	return lstPoints;
}

bool ReadMountTable(const std::string &strMountTable, std::vector<std::wstring> &lstPoints)
{
	lstPoints.clear();
	std::ifstream file(strMountTable);
	if (!file) return false;
	std::string strLine;
	while (std::getline(file, strLine))
	{
		// device mount-point type options dump pass; fields are separated by
		// single blanks and blanks inside a field are written as \040.
		const size_t stDeviceEnd = strLine.find(' ');
		if (stDeviceEnd == std::string::npos || stDeviceEnd == 0) continue;
		if (strLine[0] != '/') continue;
		const size_t stPointStart = stDeviceEnd + 1;
		size_t stPointEnd = strLine.find(' ', stPointStart);
		if (stPointEnd == std::string::npos) stPointEnd = strLine.size();
		const std::string strPoint =
		    DecodeMountField(strLine.substr(stPointStart, stPointEnd - stPointStart));
		if (strPoint.empty() || strPoint[0] != '/') continue;
		std::wstring strWide;
		if (!TryUtf8ToWStr(strPoint, strWide)) continue;
		lstPoints.push_back(strWide);
	}
	// The loop ends at the end of the table or at a read error.
	return !file.bad();
}

bool IsKorvelDrive(const std::wstring &strMountPoint)
{
	std::shared_ptr<IKivFileFinder> finder = CreateKivFileFinder();
	bool bKorvel = false;
	bool bDisc = false;
	const std::wstring strKorvel = Utf8ToWStr(kDriveSoftwareFolder);
	const std::wstring strDisc = Utf8ToWStr(kDriveDiscFolder);
	try
	{
		for (std::shared_ptr<IKivFindResult> entry = FindNextReadable(*finder, &strMountPoint); entry;
		     entry = FindNextReadable(*finder, nullptr))
		{
			if (!entry->IsDirectory()) continue;
			const std::wstring strName = entry->GetName();
			if (strName == strKorvel) bKorvel = true;
			if (strName == strDisc) bDisc = true;
			if (bKorvel && bDisc) return true;
		}
	}
	catch (const KivFolderReadError &)
	{
		// A volume whose top folder cannot be read is not used as a drive.
	}
	return false;
}

std::wstring MakeDriveRoot(const std::wstring &strMountPoint)
{
	if (EndsWithSeparator(strMountPoint)) return strMountPoint;
	return strMountPoint + L"/";
}

// ---- Worker ----

Worker::Worker(IConfig *pConfig, IFileUtil *pFileUtil, IPolicyFactory *pPolicyFactory,
               const WorkerOptions &options)
    : m_mutex(CreateThreadMutex()), m_pConfig(pConfig), m_pFileUtil(pFileUtil),
      m_pPolicyFactory(pPolicyFactory), m_manifestFactory(CreateManifestFactory()),
      m_boardClient(CreateClient()), m_options(options), m_listenerMutex(CreateThreadMutex())
{
	m_pMutex = m_mutex.get();
	m_pListenerMutex = m_listenerMutex.get();
	m_bThreadStarted = ThreadCreate(m_thread, &Worker::ThreadEntry, this);
	// A mount or unmount is looked at at once; the periodic scan stays for
	// what the table does not report (and for systems without the notice).
	m_mountWatch.reset(new MountWatch(m_options.strMountTable,
	                                  [this]
	                                  {
		                                  m_bMountsChanged = true;
		                                  Wake();
	                                  }));
	m_bFetchThreadStarted = ThreadCreate(m_fetchThread, &Worker::FetchThreadEntry, this);
}

Worker::~Worker()
{
	// Every wait of both threads checks the flag at least every 100 ms.
	m_mountWatch.reset();
	m_bQuit = true;
	Wake();
	if (m_bFetchThreadStarted) ThreadJoin(m_fetchThread);
	if (m_bThreadStarted) ThreadJoin(m_thread);
}

void *Worker::ThreadEntry(void *pArg)
{
	static_cast<Worker *>(pArg)->ThreadBody();
	return nullptr;
}

void Worker::ThreadBody()
{
	m_receiver = CreateUdpReceiver(m_options.iBroadcastPort);
	m_pReceiver = m_receiver.get();
	if (!m_pReceiver) AddError(WorkerMessage::kNoBroadcasts);

	while (!m_bQuit)
	{
		try
		{
			RunPass();
		}
		catch (const std::exception &e)
		{
			AddError(std::string(WorkerMessage::kUnexpectedException) + e.what());
		}
		if (m_bQuit) break;
		WaitForActivity();
	}

	// The connection and the receiver belong to this thread; close them here.
	DisconnectBoard();
	m_pReceiver = nullptr;
	m_receiver.reset();
}

void Worker::RunPass()
{
	// Drives are scanned from the start, whatever the start-up downloads do;
	// discs named before the disc database arrived are named again once it is
	// there, and only then is the worker ready.
	if (m_bStartupFetched.exchange(false)) FinishStartup();

	const bool bMountsChanged = m_bMountsChanged.exchange(false);
	if (!m_bScanned || bMountsChanged || GetElapsed(m_uLastScanTicks) > kScanIntervalMs)
	{
		try
		{
			DiscoverDrives();
			ScanDiscs();
			if (m_pReceiver) DiscoverBoards();
		}
		catch (...)
		{
			// Wait the usual interval before trying again, so that a failing
			// scan does not repeat (and report) at every pass.
			m_uLastScanTicks = GetTicks();
			m_bScanned = true;
			throw;
		}
		m_uLastScanTicks = GetTicks();
		m_bScanned = true;
	}

	std::string strRequested;
	{
		auto lock = CreateThreadMutexSafe(m_pMutex);
		strRequested = m_strRequestedBoardIp;
	}
	if (strRequested != m_strCurrentBoardIp || m_bBoardConnecting) ConnectToRequestedBoard();

	PumpBoardLog();
}

namespace
{
/// Largest control package accepted from the update server.
const uint64_t kMaxCtrlPackageBytes = 16u * 1024u * 1024u;
} // namespace

void Worker::FetchControlFile()
{
	try
	{
		const std::wstring strCacheFolder = m_pFileUtil->GetCacheFolder();
		std::shared_ptr<ICtrlFile> ctrlFile = LoadCtrlFile(
		    *m_pConfig, strCacheFolder,
		    [this](const std::string &strUrl, IBlockingStream &out, std::string &strLastModified,
		           std::string &strETag)
		    {
			    // A control package is a few kilobytes; a server that sends more
			    // must not fill the disk with temp.pk3.
			    return HttpGetToStream(strUrl, &out, strLastModified, strETag, kMaxCtrlPackageBytes);
		    },
		    [this](const std::string &strMessage) { AddError(strMessage); });
		m_ctrlFile = ctrlFile;
		{
			auto lock = CreateThreadMutexSafe(m_pMutex);
			m_pCtrlFile = m_ctrlFile.get();
		}
		if (m_ctrlFile) NotifyChange();
	}
	catch (const std::exception &e)
	{
		AddError(e.what());
	}
}

void Worker::DiscoverDrives()
{
	std::vector<std::wstring> lstPoints;
	if (!ReadMountTable(m_options.strMountTable, lstPoints))
	{
		// Nothing is known about the drives now: keep the ones listed (a
		// table that lists no drive is read fine and removes them all).
		if (!m_bMountTableFailed) AddError(WorkerMessage::kMountTableFailed + m_options.strMountTable);
		m_bMountTableFailed = true;
		return;
	}
	m_bMountTableFailed = false;

	std::set<std::wstring> setRoots;
	std::map<std::wstring, DriveIdentity> mapIdentities;
	for (const std::wstring &strPoint : lstPoints)
	{
		if (m_bQuit) return;
		if (!IsKorvelDrive(strPoint)) continue;
		const std::wstring strRoot = MakeDriveRoot(strPoint);
		DriveIdentity identity;
		// A root that cannot be examined is not a drive that can be used.
		if (!ReadDriveIdentity(strRoot, identity)) continue;
		setRoots.insert(strRoot);
		mapIdentities[strRoot] = identity;
	}

	{
		auto lock = CreateThreadMutexSafe(m_pMutex);
		m_mapRootIdentities = mapIdentities;
		if (setRoots == m_setDriveRoots) return;
		m_setDriveRoots = setRoots;
	}
	NotifyChange();
}

void Worker::WaitForActivity()
{
	// Wake up as soon as the followed board sends something; otherwise wait a
	// little. Broadcasts queue in their socket until the next discovery step.
	if (m_boardPresenter)
	{
		net_wait(m_boardPresenter->GetSocket(), 0, kIdleWaitMs);
		return;
	}
	if (m_bBoardConnecting)
	{
		// Until the connection to the requested board is made or refused.
		std::shared_ptr<kiv_socket_presenter> connecting = m_boardClient->GetPresenter();
		if (connecting)
		{
			net_wait(connecting->GetSocket(), 1, kIdleWaitMs);
			return;
		}
	}
	bool bBoardRequested = false;
	{
		auto lock = CreateThreadMutexSafe(m_pMutex);
		bBoardRequested = !m_strRequestedBoardIp.empty();
	}
	// With no board to follow nothing is due before the next scan, so an
	// idle program wakes only for the scans; a board request and the stop
	// end the wait at once.
	uint32_t uWaitMs = kIdleWaitMs;
	if (m_bScanned && !bBoardRequested)
	{
		const uint32_t uSinceScan = GetElapsed(m_uLastScanTicks);
		uWaitMs = uSinceScan > kScanIntervalMs ? 1 : kScanIntervalMs + 1 - uSinceScan;
	}
	std::unique_lock<std::mutex> lock(m_wakeMutex);
	m_wakeCondition.wait_for(lock, std::chrono::milliseconds(uWaitMs),
	                         [this] { return m_bWakeRequested || m_bQuit; });
	m_bWakeRequested = false;
}

void Worker::Wake()
{
	{
		std::lock_guard<std::mutex> lock(m_wakeMutex);
		m_bWakeRequested = true;
	}
	m_wakeCondition.notify_one();
}

uint32_t Worker::HttpGetToStream(const std::string &strUrl, IBlockingStream *pStream,
                                 std::string &strLastModified, std::string &strETag, uint64_t uMaxBytes)
{
	if (!pStream) throw std::runtime_error(WorkerMessage::kBodyFailed);
	HttpGetLimits limits;
	limits.uMaxBytes = uMaxBytes;
	limits.pAbort = &m_bQuit;
	return ::HttpGetToStream(strUrl, *pStream, strLastModified, strETag, limits);
}

// ---- IWorker ----

ICtrlFile *Worker::GetCtrlFile()
{
	auto lock = CreateThreadMutexSafe(m_pMutex);
	return m_pCtrlFile;
}

std::set<std::wstring> Worker::GetDriveRoots()
{
	auto lock = CreateThreadMutexSafe(m_pMutex);
	return m_setDriveRoots;
}

void Worker::RefreshDrive(const std::wstring &rootPath)
{
	{
		auto lock = CreateThreadMutexSafe(m_pMutex);
		auto it = m_mapDrives.find(rootPath);
		if (it == m_mapDrives.end()) throw std::runtime_error(WorkerMessage::kRefreshNotFound);
		DriveInfo &kept = m_mapRescanning[rootPath];
		kept = it->second;
		kept.rescanPending = true;
		m_mapDrives.erase(it);
	}
	NotifyChange();
}

void KeepUnsavedPolicy(const DriveInfo &oldRecord, DriveInfo &newRecord)
{
	if (!oldRecord.policy || !newRecord.policy) return;
	if (oldRecord.policy->ToJson() == oldRecord.policyText) return;
	// Only when it is still the same drive and its file is still the one the
	// changes were made to: a drive swapped in at the same place (perhaps
	// with the same policy file) never inherits another drive's edits.
	if (newRecord.identity != oldRecord.identity) return;
	if (newRecord.policyText != oldRecord.policyText) return;
	newRecord.policy = oldRecord.policy;
	ReconcilePolicy(newRecord);
}

DriveMap Worker::GetDrives()
{
	auto lock = CreateThreadMutexSafe(m_pMutex);
	// A drive being read afresh stays listed with its old record until the
	// scan has its new one, or until it is no longer mounted.
	for (auto it = m_mapRescanning.begin(); it != m_mapRescanning.end();)
	{
		auto itNew = m_mapDrives.find(it->first);
		if (itNew != m_mapDrives.end())
		{
			KeepUnsavedPolicy(it->second, itNew->second);
			it = m_mapRescanning.erase(it);
		}
		else if (!m_setDriveRoots.count(it->first))
			it = m_mapRescanning.erase(it);
		else
			++it;
	}
	if (m_mapRescanning.empty()) return m_mapDrives;
	DriveMap drives = m_mapDrives;
	drives.insert(m_mapRescanning.begin(), m_mapRescanning.end());
	return drives;
}

BoardMap Worker::GetBoards()
{
	auto lock = CreateThreadMutexSafe(m_pMutex);
	return m_mapBoards;
}

uint32_t Worker::GetBoardsVersion()
{
	auto lock = CreateThreadMutexSafe(m_pMutex);
	return m_uBoardsVersion;
}

void Worker::SetRequestedBoard(const std::string &strIp)
{
	{
		auto lock = CreateThreadMutexSafe(m_pMutex);
		m_strRequestedBoardIp = strIp;
	}
	Wake();
}

std::string Worker::TakeBoardLog()
{
	auto lock = CreateThreadMutexSafe(m_pMutex);
	std::string strLog;
	strLog.swap(m_strBoardLog);
	return strLog;
}

void Worker::SavePolicy(std::shared_ptr<IPolicy> /*policy*/, const std::wstring &rootPath)
{
	{
		// The lock is held while the file is written, so the disc scan never
		// reads a policy file that is being replaced.
		auto lock = CreateThreadMutexSafe(m_pMutex);
		auto it = m_mapDrives.find(rootPath);
		if (it == m_mapDrives.end()) throw std::runtime_error(WorkerMessage::kSaveNotFound);

		// The policy belongs to the drive it was read from; another drive
		// mounted at the same place since must not receive it.
		DriveIdentity identity;
		if (!ReadDriveIdentity(rootPath, identity) || identity != it->second.identity)
			throw std::runtime_error(WorkerMessage::kSaveDriveChanged + PathForMessage(rootPath));

		const std::string strText = it->second.policy->ToJson();
		const std::wstring strPath =
		    MakeDriveRoot(rootPath) + Utf8ToWStr(kDriveDiscFolder) + L"/" + Utf8ToWStr(kPolicyFileName);
		if (!KivReplaceFileAtomically(strPath, strText))
			throw std::runtime_error(WorkerMessage::kSaveWriteFailed);
		it->second.policyText = strText;
	}
	NotifyChange();
}

bool Worker::IsReady()
{
	auto lock = CreateThreadMutexSafe(m_pMutex);
	return m_bReady;
}

void Worker::AddError(const std::string &strMessage)
{
	{
		auto lock = CreateThreadMutexSafe(m_pMutex);
		m_lstErrors.push_back(strMessage);
	}
	NotifyChange();
}

std::vector<std::string> Worker::TakeErrors()
{
	auto lock = CreateThreadMutexSafe(m_pMutex);
	std::vector<std::string> lstErrors;
	lstErrors.swap(m_lstErrors);
	return lstErrors;
}

void Worker::SetChangeListener(std::function<void()> listener)
{
	auto lock = CreateThreadMutexSafe(m_pListenerMutex);
	// The previous function goes with the parameter, after the lock is
	// released.
	m_changeListener.swap(listener);
}

void Worker::NotifyChange()
{
	// The lock is held during the call: SetChangeListener with an empty
	// function then waits for a call under way, after which the caller may
	// release what the old function used.
	auto lock = CreateThreadMutexSafe(m_pListenerMutex);
	if (m_changeListener) m_changeListener();
}

// ---- Creation ----

std::shared_ptr<Worker> CreateWorker(IConfig *pConfig, IFileUtil *pFileUtil, IPolicyFactory *pPolicyFactory,
                                     int iBroadcastPort, int iBoardLogPort)
{
	WorkerOptions options;
	options.iBroadcastPort = iBroadcastPort;
	options.iBoardLogPort = iBoardLogPort;
	return CreateWorker(pConfig, pFileUtil, pPolicyFactory, options);
}

std::shared_ptr<Worker> CreateWorker(IConfig *pConfig, IFileUtil *pFileUtil, IPolicyFactory *pPolicyFactory,
                                     const WorkerOptions &options)
{
	return KivMakeShared<Worker>(pConfig, pFileUtil, pPolicyFactory, options);
}
