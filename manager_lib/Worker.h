#pragma once

// The background worker: one thread that finds Korvel drives among the
// mounted volumes, identifies their disc images, hears Korvel board
// broadcasts and follows the log of the board the user selected, and a second
// one that fetches the control file and the disc database once at start-up.
// Everything they learn is published in tables guarded by one mutex and read
// through IWorker.

#include "IWorker.h"
#include "KivDeleter.h"
#include "kiv_thread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class KivBlockReadStream;
class MountWatch;
class IBlockingStream;
class IConfig;
class ICtrlFile;
class IFileUtil;
class IKivFileFinder;
class IKivFindResult;
class IManifestFactory;
class IPolicyFactory;
class KivNetStream;
class KivUdpReceiver;
class kiv_client;
class kiv_socket_presenter;

/// Port on which boards broadcast and serve their log.
inline constexpr int kBoardPort = 2023;
/// The exact payload of a board's broadcast datagram (13 bytes, no terminator).
inline constexpr const char kBoardBroadcastPayload[] = "KorvelWrapper";
/// Default mount table read by drive discovery.
inline constexpr const char kDefaultMountTable[] = "/proc/self/mounts";
/// Path of the control file on the update server (the package adds ".pk3").
inline constexpr const char kControlFilePath[] = "/updates/control.json";
/// Paths of the two disc database tables on the disc database server.
inline constexpr const char kDiscNamesPath[] = "/ldimage/discids.php";
inline constexpr const char kPlayerNamesPath[] = "/ldimage/playerids.php";
/// Name of the cached copy of the disc database in the cache folder.
inline constexpr const char kDiscDatabaseCacheName[] = "discdb.json.txt";

/// User-visible messages of the worker, written once.
namespace WorkerMessage
{
inline constexpr const char kNoBroadcasts[] =
    "Unable to start listening for Korvel board broadcasts.  I won't be "
    "able to see any Korvel boards on the network.";
inline constexpr const char kUnexpectedException[] = "Unexpected exception: ";
inline constexpr const char kRefreshNotFound[] = "Unable to find requested root path to refresh it";
inline constexpr const char kSaveNotFound[] = "SavePolicy cannot find drive root";
inline constexpr const char kSaveWriteFailed[] = "Error writing policy file";
inline constexpr const char kScanImageFailed[] = "Error when trying to scan disc image: ";
inline constexpr const char kPolicyWriteFailed[] = "Unable to write policy file to disk.";
inline constexpr const char kPolicyReadFailed[] = "Error reading policy file ";
inline constexpr const char kMountTableFailed[] =
    "Unable to read the list of mounted volumes; the drives stay as they were: ";
inline constexpr const char kScanCutShort[] =
    "The scan of the drive was cut short (was it removed?); its discs are not listed: ";
inline constexpr const char kScanFailed[] = "Unable to scan the drive ";
inline constexpr const char kSaveDriveChanged[] =
    "Not saved: the drive now at this place is not the one the policy was read from: ";
inline constexpr const char kManifestFailed[] = "Error parsing manifest file: ";
inline constexpr const char kDownloadFailed[] = "Download failed from: ";
inline constexpr const char kInvalidDatabase[] = "Got invalid JSON back from server when querying for disc "
                                                 "database.  This is probably a server problem.";
// ScanImage
inline constexpr const char kOpenImageFailed[] = "Unable to open LDIMG file";
inline constexpr const char kContainerFailed[] = "Unable to create container";
inline constexpr const char kHeaderFailed[] = "container header could not be read";
inline constexpr const char kStartReadFailed[] = "start read failed";
inline constexpr const char kUnexpectedHeaderId[] = "unexpected header ID";
inline constexpr const char kVersionIdFailed[] = "read version ID blob failed";
inline constexpr const char kJsonDataFailed[] = "unexpected error reading JSON data";
inline constexpr const char kParseHeaderFailed[] =
    "Unable to parse header.  This could be because the image is "
    "encrypted and cannot be decrypted.  Error msg: ";
inline constexpr const char kVersion1Failed[] = "read version 1 ID contents failed";
inline constexpr const char kVersionUnknown[] = "version ID unknown";
// HttpGetToStream
inline constexpr const char kConnectionFailed[] = "Connection failed";
inline constexpr const char kHttpGetFailed[] = "HTTP failure when trying to GET";
inline constexpr const char kHeadersFailed[] = "Error trying to get headers via HTTP GET";
inline constexpr const char kHttpStatus[] = "HTTP GET error.  Expected result 200, but got ";
inline constexpr const char kBodyFailed[] = "Error receiving stream over HTTP";
inline constexpr const char kBodyTooLarge[] = "Reply from server is too large";
inline constexpr const char kDownloadCancelled[] = "Download cancelled";
inline constexpr const char kDownloadTooSlow[] = "The download did not finish in the time allowed: ";
inline constexpr const char kWriteFailed[] = "Unable to write the downloaded data";
} // namespace WorkerMessage

/// The two licensed disc images, recognised by their exact size when their
/// header cannot be read.
inline constexpr uint64_t kLicensedDragonsLairSize = 3276790593ULL;
inline constexpr uint64_t kLicensedSpaceAceSize = 3803296516ULL;
inline constexpr const char kLicensedDragonsLairName[] = "Dragon's Lair (licensed)";
inline constexpr const char kLicensedSpaceAceName[] = "Space Ace (licensed)";
inline constexpr const char kLicensedPlayerName[] = "N/A";

/// Limits of one blocking HTTP GET. Every wait is bounded, so a start without
/// network ends within seconds.
struct HttpGetLimits
{
	/// Longest time to establish the connection, in milliseconds.
	uint32_t uConnectMs = 5000;
	/// Longest time without progress while reading headers or body.
	uint32_t uStallMs = 10000;
	/// Longest time for the whole download, connect included; a server that
	/// trickles its reply fails with "The download did not finish in the time
	/// allowed: " and the URL.
	uint32_t uDeadlineMs = 60000;
	/// Largest body accepted; a longer one fails with "Reply from server is too large".
	uint64_t uMaxBytes = UINT64_MAX;
	/// When set and true, the transfer stops with "Download cancelled" within
	/// about 100 ms, wherever it waits.
	const std::atomic<bool> *pAbort = nullptr;
};

/// Downloads the body of an "http://" URL into `stream` (written from its
/// current position) and returns the reply's result code, 200 or 304. When
/// `strLastModified` or `strETag` is not empty the request is conditional and
/// a 304 reply leaves the stream untouched; after a 200 reply both hold the
/// reply's values. A reply without a length (or a
/// chunked one) is read to its end. Throws std::runtime_error on failure:
/// "Connection failed", "HTTP failure when trying to GET", "Error trying to get
/// headers via HTTP GET", "HTTP GET error.  Expected result 200, but got " +
/// code, "Error receiving stream over HTTP", and the limit messages above.
/// Blocks the calling thread; any thread may call it.
uint32_t HttpGetToStream(const std::string &strUrl, IBlockingStream &stream, std::string &strLastModified,
                         std::string &strETag, const HttpGetLimits &limits = HttpGetLimits());

/// Mount points (decoded, converted from UTF-8) of the mounted devices listed
/// in a mount table in the format of /proc/self/mounts: the lines whose device
/// starts with "/". False when the table cannot be read (a table that lists
/// no device is read fine and gives an empty list).
bool ReadMountTable(const std::string &strMountTable, std::vector<std::wstring> &lstPoints);
/// ReadMountTable's list; an unreadable table gives an empty list.
std::vector<std::wstring> ReadMountPoints(const std::string &strMountTable);
/// Decodes the octal escapes of a mount table field ("\040" is a space).
std::string DecodeMountField(const std::string &strField);
/// True when the folder holds the two directories "korvel" and "disc" (exact
/// case). Entries whose attributes cannot be read are skipped.
bool IsKorvelDrive(const std::wstring &strMountPoint);
/// The drive root of a mount point: the path with "/" appended unless it
/// already ends in "/" or "\".
std::wstring MakeDriveRoot(const std::wstring &strMountPoint);
/// The next entry of a folder walk, skipping entries whose attributes cannot
/// be read (a dangling link) or whose name is not valid UTF-8. Starts the
/// walk at `pFirstPath` when given, else continues it. Empty at the end.
std::shared_ptr<IKivFindResult> FindNextReadable(IKivFileFinder &finder, const std::wstring *pFirstPath);
/// Adjusts the record's policy to the images found: adds missing images with
/// both flags false, drops names without image, marks every remaining image
/// required, and picks the first image as default when there is none.
void ReconcilePolicy(DriveInfo &record);
/// Carries unsaved changes of a drive's policy over to the record read
/// afresh (after a RefreshDrive): when the old record's policy differs from
/// its file text and the drive's file is unchanged, the new record takes the
/// old policy object, reconciled with the images found now.
void KeepUnsavedPolicy(const DriveInfo &oldRecord, DriveInfo &newRecord);

/// Test and tool seams of the worker. The defaults are what the program uses.
struct WorkerOptions
{
	/// UDP port on which board broadcasts are heard.
	int iBroadcastPort = kBoardPort;
	/// TCP port of a board's log service.
	int iBoardLogPort = kBoardPort;
	/// Mount table listing the mounted volumes.
	std::string strMountTable = kDefaultMountTable;
	/// Called on the worker thread after each disc image of a drive scan, with
	/// the image's path (tests use it to change the drive mid-scan).
	std::function<void(const std::wstring &)> afterImageScanned;
};

/// The background worker; see IWorker. Create it with CreateWorker, which
/// starts its threads; releasing it stops and joins them (each notices the
/// stop within about 100 ms, whatever the servers do) before anything they
/// use is released.
class Worker : public IWorker, public KivDeleter
{
public:
	/// Starts the threads at once. The collaborators are not owned and must
	/// outlive the worker. A thread that cannot be started leaves the tables empty.
	Worker(IConfig *pConfig, IFileUtil *pFileUtil, IPolicyFactory *pPolicyFactory,
	       const WorkerOptions &options = WorkerOptions());

	ICtrlFile *GetCtrlFile() override;
	std::set<std::wstring> GetDriveRoots() override;
	void RefreshDrive(const std::wstring &rootPath) override;
	DriveMap GetDrives() override;
	BoardMap GetBoards() override;
	uint32_t GetBoardsVersion() override;
	void SetRequestedBoard(const std::string &strIp) override;
	std::string TakeBoardLog() override;
	void SavePolicy(std::shared_ptr<IPolicy> policy, const std::wstring &rootPath) override;
	bool IsReady() override;
	void AddError(const std::string &strMessage) override;
	std::vector<std::string> TakeErrors() override;
	void SetChangeListener(std::function<void()> listener) override;

	void DeleteThis() override { delete this; }

	/// The settings store handed to the control-file fetch.
	IConfig *GetConfig() const { return m_pConfig; }
	/// The file-access service.
	IFileUtil *GetFileUtil() const { return m_pFileUtil; }
	/// HttpGetToStream with the default limits that also stops when the worker
	/// is being destroyed. Fetch thread only (the control-file fetch).
	uint32_t HttpGetToStream(const std::string &strUrl, IBlockingStream *pStream,
	                         std::string &strLastModified, std::string &strETag, uint64_t uMaxBytes = UINT64_MAX);

	/// Builds the record of the drive at `rootPath` (ending in "/"): lists its
	/// "disc" folder, identifies every image, loads or creates the policy and
	/// reconciles it, reads the manifest. Problems with single files go to
	/// the error list. Throws std::runtime_error naming the drive when the
	/// scan fails part-way (the folder cannot be read to its end, or the drive
	/// was removed or changed meanwhile); no policy file is written then. Called
	/// by the disc scan on the worker thread; also usable from one other
	/// thread for measurements (it takes the lock only to look names up and
	/// to read the policy file).
	DriveInfo ScanDrive(const std::wstring &rootPath);
	/// Identifies one disc image from its header. Throws std::runtime_error
	/// with the reason when the image cannot be identified.
	DiscInfo ScanImage(const std::wstring &path);

private:
	/// ScanImage over an opened image (`pStream` null: it could not be opened).
	DiscInfo ScanImageFrom(KivBlockReadStream *pStream, const std::wstring &path);

	~Worker() override;
	Worker(const Worker &) = delete;
	Worker &operator=(const Worker &) = delete;

	static void *ThreadEntry(void *pArg);
	void ThreadBody();
	void RunPass();
	static void *FetchThreadEntry(void *pArg);
	/// The start-up downloads (control file, disc database), then the ready
	/// flag; on a thread of their own so that a slow server holds up no scan.
	void FetchThreadBody();
	/// On the scan thread once the start-up downloads are done: names the
	/// listed discs again, then sets the ready flag.
	void FinishStartup();
	/// Names again the discs of the drives already listed, from their
	/// headers, after the disc database arrived.
	void RenameDiscs();
	void FetchControlFile();
	void LoadDiscDatabase();
	bool LoadCachedDiscDatabase();
	void DiscoverDrives();
	void ScanDiscs();
	void DiscoverBoards();
	void ConnectToRequestedBoard();
	void PumpBoardLog();
	void DisconnectBoard();
	void WaitForActivity();
	/// Ends the worker's wait between passes early (a board request, the stop).
	void Wake();
	std::string LookUpDiscName(uint32_t uId);
	std::string LookUpPlayerName(uint32_t uId);
	/// Calls the change listener, if any. Never with the tables' lock held.
	void NotifyChange();

	KivThreadHandle m_thread{};
	bool m_bThreadStarted = false;
	KivThreadHandle m_fetchThread{};
	bool m_bFetchThreadStarted = false;
	/// Set by the fetch thread when its downloads are done (the names tables
	/// published); the scan thread then runs FinishStartup.
	std::atomic<bool> m_bStartupFetched{false};
	std::shared_ptr<KivThreadMutex> m_mutex;
	KivThreadMutex *m_pMutex = nullptr;
	std::atomic<bool> m_bQuit{false};
	IConfig *m_pConfig;
	std::shared_ptr<ICtrlFile> m_ctrlFile;
	ICtrlFile *m_pCtrlFile = nullptr;
	IFileUtil *m_pFileUtil;
	IPolicyFactory *m_pPolicyFactory;
	std::shared_ptr<IManifestFactory> m_manifestFactory;
	uint32_t m_uLastScanTicks = 0;
	bool m_bScanned = false;
	std::shared_ptr<KivUdpReceiver> m_receiver;
	KivUdpReceiver *m_pReceiver = nullptr;
	std::shared_ptr<kiv_client> m_boardClient;
	std::shared_ptr<kiv_socket_presenter> m_boardPresenter;
	std::shared_ptr<KivNetStream> m_boardStream;
	KivNetStream *m_pBoardStream = nullptr;
	std::string m_strCurrentBoardIp;
	std::string m_strLastConnectIp;
	uint32_t m_uLastConnectTicks = 0;
	/// A connection to m_strLastConnectIp is being made by m_boardClient.
	bool m_bBoardConnecting = false;
	uint32_t m_uBoardConnectStartTicks = 0;
	bool m_bReady = false;
	std::set<std::wstring> m_setDriveRoots;
	/// What was mounted at each drive root when discovery last looked.
	std::map<std::wstring, DriveIdentity> m_mapRootIdentities;
	/// Worker thread only: whether the mount table was unreadable last time,
	/// and the drives whose last scan failed (reported once per drive).
	bool m_bMountTableFailed = false;
	std::map<std::wstring, DriveIdentity> m_mapFailedScans;
	std::map<uint32_t, std::string> m_mapDiscNames;
	std::map<uint32_t, std::string> m_mapPlayerNames;
	DriveMap m_mapDrives;
	/// Records of drives dropped by RefreshDrive, listed until the rescan
	/// publishes their new record or the drive goes.
	DriveMap m_mapRescanning;
	std::vector<std::string> m_lstErrors;
	BoardMap m_mapBoards;
	uint32_t m_uBoardsVersion = 0;
	std::string m_strRequestedBoardIp;
	std::string m_strBoardLog;
	WorkerOptions m_options;
	/// Guards the change listener only (never taken together with m_pMutex),
	/// and is held during each call so that clearing the listener waits for
	/// a call under way.
	std::shared_ptr<KivThreadMutex> m_listenerMutex;
	KivThreadMutex *m_pListenerMutex = nullptr;
	std::function<void()> m_changeListener;
	/// The wait between passes without a board connection, and what ends it early.
	std::mutex m_wakeMutex;
	std::condition_variable m_wakeCondition;
	bool m_bWakeRequested = false;
	/// Set when the mount table changed since the worker last looked at it.
	std::atomic<bool> m_bMountsChanged{false};
	/// Wakes the worker when a volume is mounted or unmounted; released
	/// first in the destructor.
	std::unique_ptr<MountWatch> m_mountWatch;
};

/// Makes the worker (its thread starts at once) with the board ports given.
std::shared_ptr<Worker> CreateWorker(IConfig *pConfig, IFileUtil *pFileUtil, IPolicyFactory *pPolicyFactory,
                                     int iBroadcastPort = kBoardPort, int iBoardLogPort = kBoardPort);
/// Makes the worker with every seam given.
std::shared_ptr<Worker> CreateWorker(IConfig *pConfig, IFileUtil *pFileUtil, IPolicyFactory *pPolicyFactory,
                                     const WorkerOptions &options);
