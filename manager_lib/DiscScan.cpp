// The disc scan of the worker: builds the record of every newly found drive
// (its disc images identified from their headers, its policy loaded or
// created and reconciled, its manifest) and publishes the drive table.

#include "Worker.h"

#include "DriveIdentity.h"
#include "FileUtil.h"
#include "DiscOrder.h"
#include "IFileUtil.h"
#include "IManifest.h"
#include "IPolicy.h"
#include "MessageText.h"
#include "kiv_block_reader.h"
#include "kiv_container.h"
#include "kiv_file_finder.h"
#include "kiv_json.h"
#include "kiv_numstr.h"
#include "kiv_stream.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <set>
#include <stdexcept>

namespace
{

/// Entry ID of the disc-ID header, the first entry of an image.
constexpr uint32_t kDiscHeaderEntryId = 0xF0;
/// Version IDs of the disc-ID header ("2LDI" and "1LDI" in file order).
constexpr uint32_t kDiscHeaderVersion2 = 0x49444C32;
constexpr uint32_t kDiscHeaderVersion1 = 0x49444C31;
/// Largest version 2 header text that is read; a longer one is treated as
/// unreadable (as an enciphered header is) instead of being held in memory.
constexpr uint64_t kMaxHeaderJsonBytes = 1024ULL * 1024;

uint32_t ReadLE32(const unsigned char *p)
{
	return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
	       (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool EndsWith(const std::wstring &str, const std::wstring &suffix)
{
	return str.size() >= suffix.size() && str.compare(str.size() - suffix.size(), suffix.size(), suffix) == 0;
}

uint32_t ParseId(const kiv_json_ptr &node)
{
	return StrToU(WStrToUtf8(AsString(node)->GetValue()), 10);
}

/// The images of one scan on their way from being opened to being
/// identified (see ScanDrive). Items leave in the order they came.
class ImagePipeline
{
public:
	struct Item
	{
		std::wstring path;
		std::shared_ptr<KivBlockReadStream> stream; // null: could not be opened
	};
	typedef std::function<void(Item &)> Identify;

	explicit ImagePipeline(Identify identify) : m_identify(std::move(identify)) {}

	/// Opens the image and asks for its head; moves the items before it on.
	void Add(const std::wstring &path)
	{
		Item item;
		item.path = path;
		item.stream = OpenBlockReadStream(path);
		if (item.stream) item.stream->Prefetch(0, KivBlockReadStream::kBlockSize);
		m_items.push_back(std::move(item));
		// The item that has waited kHeadDepth steps has its head in memory by now.
		if (m_items.size() > kHeadDepth) AskTable(m_items[m_items.size() - 1 - kHeadDepth]);
		if (m_items.size() > kDepth) Leave();
	}

	/// Identifies everything still on its way.
	void Finish()
	{
		for (size_t i = m_items.size() > kHeadDepth ? m_items.size() - kHeadDepth : 0; i < m_items.size();
		     ++i)
			AskTable(m_items[i]);
		while (!m_items.empty())
			Leave();
	}

private:
	/// Images whose reads are under way at once.
	static constexpr size_t kDepth = 32;
	/// Of those, the ones still waiting for their head.
	static constexpr size_t kHeadDepth = 16;

	/// Reads the head (one read) and asks for the entry table it names.
	static void AskTable(Item &item)
	{
		if (!item.stream) return;
		unsigned char head[kContainerHeaderSize];
		uint64_t uOffset = 0, uLength = 0;
		if (item.stream->Read(head, sizeof(head)) == sizeof(head) &&
		    ContainerTableExtent(head, sizeof(head), uOffset, uLength))
			item.stream->Prefetch(uOffset, uLength);
		item.stream->Seek(0, 0);
	}

	void Leave()
	{
		Item item = std::move(m_items.front());
		m_items.pop_front();
		m_identify(item);
	}

	Identify m_identify;
	std::deque<Item> m_items;
};

} // namespace

DiscInfo Worker::ScanImage(const std::wstring &path)
{
	std::shared_ptr<KivBlockReadStream> stream = OpenBlockReadStream(path);
	return ScanImageFrom(stream.get(), path);
}

DiscInfo Worker::ScanImageFrom(KivBlockReadStream *stream, const std::wstring &path)
{
	// The image's head and its entry table, at the far end of the file, are
	// read in a few positioned reads; the rest of the image is never touched.
	if (!stream) throw std::runtime_error(WorkerMessage::kOpenImageFailed);
	std::shared_ptr<KivContainer> container = OpenContainer(stream, false);
	if (!container) throw std::runtime_error(WorkerMessage::kContainerFailed);
	if (!container->ReadHeader()) throw std::runtime_error(WorkerMessage::kHeaderFailed);
	uint32_t uEntryId = 0;
	if (!container->StartRead(uEntryId)) throw std::runtime_error(WorkerMessage::kStartReadFailed);
	if (uEntryId != kDiscHeaderEntryId) throw std::runtime_error(WorkerMessage::kUnexpectedHeaderId);

	unsigned char version[4];
	if (container->Read(version, sizeof(version)) < sizeof(version))
		throw std::runtime_error(WorkerMessage::kVersionIdFailed);

	DiscInfo info;
	const uint32_t uVersion = ReadLE32(version);
	if (uVersion == kDiscHeaderVersion2)
	{
		const uint64_t uEntrySize = container->GetEntrySize();
		const uint64_t uTextSize = uEntrySize > sizeof(version) ? uEntrySize - sizeof(version) : 0;
		kiv_json_doc doc;
		kiv_json_ptr root;
		std::string strParseError;
		if (uTextSize > kMaxHeaderJsonBytes)
		{
			strParseError = "header too large";
		}
		else
		{
			std::string strText(static_cast<size_t>(uTextSize), '\0');
			if (container->Read(&strText[0], uTextSize) != uTextSize)
				throw std::runtime_error(WorkerMessage::kJsonDataFailed);
			try
			{
				root = doc.Parse(strText.data(), strText.size());
				if (!root) strParseError = doc.GetLastError();
			}
			catch (const std::exception &e)
			{
				// A key or string that is not valid UTF-8.
				strParseError = e.what();
			}
		}

		if (!root)
		{
			const uint64_t uFileSize = stream->GetSize();
			if (uFileSize == kLicensedDragonsLairSize)
				info.discName = kLicensedDragonsLairName;
			else if (uFileSize == kLicensedSpaceAceSize)
				info.discName = kLicensedSpaceAceName;
			else
				throw std::runtime_error(WorkerMessage::kParseHeaderFailed + strParseError);
			info.playerNames.push_back(kLicensedPlayerName);
		}
		else
		{
			const kiv_json_map mapMembers = AsObject(root)->GetMap();
			auto itDisc = mapMembers.find(L"d_id");
			if (itDisc != mapMembers.end()) info.discName = LookUpDiscName(ParseId(itDisc->second));
			auto itPlayers = mapMembers.find(L"p_ids");
			if (itPlayers != mapMembers.end())
			{
				for (const kiv_json_ptr &item : AsArray(itPlayers->second)->GetItems())
					info.playerNames.push_back(LookUpPlayerName(ParseId(item)));
			}
		}
	}
	else if (uVersion == kDiscHeaderVersion1)
	{
		unsigned char body[12];
		if (container->Read(body, sizeof(body)) < sizeof(body))
			throw std::runtime_error(WorkerMessage::kVersion1Failed);
		info.discName = "Older " + UToStr(ReadLE32(body)) + "x" + UToStr(ReadLE32(body + 4)) + " disc";
	}
	else
	{
		throw std::runtime_error(WorkerMessage::kVersionUnknown);
	}

	info.fileName = GetFileName(path);
	return info;
}

std::string Worker::LookUpDiscName(uint32_t uId)
{
	auto lock = CreateThreadMutexSafe(m_pMutex);
	auto it = m_mapDiscNames.find(uId);
	return it == m_mapDiscNames.end() ? std::string() : it->second;
}

std::string Worker::LookUpPlayerName(uint32_t uId)
{
	auto lock = CreateThreadMutexSafe(m_pMutex);
	auto it = m_mapPlayerNames.find(uId);
	return it == m_mapPlayerNames.end() ? std::string() : it->second;
}

namespace
{
/// The next entry of a drive's disc folder; a folder that cannot be read to
/// its end fails the drive's scan.
std::shared_ptr<IKivFindResult> NextDiscFolderEntry(IKivFileFinder &finder, const std::wstring &rootPath)
{
	try
	{
		return FindNextReadable(finder, nullptr);
	}
	catch (const KivFolderReadError &e)
	{
		throw std::runtime_error(WorkerMessage::kScanFailed + PathForMessage(rootPath) + ": " + e.what());
	}
}
} // namespace

DriveInfo Worker::ScanDrive(const std::wstring &rootPath)
{
	DriveInfo record;
	record.rootPath = rootPath;
	record.policy = m_pPolicyFactory->CreateDefaultPolicy();
	if (!ReadDriveIdentity(rootPath, record.identity))
		throw std::runtime_error(WorkerMessage::kScanCutShort + PathForMessage(rootPath));
	// True while the drive that the scan started on is still mounted at the root.
	auto driveUnchanged = [&]
	{
		DriveIdentity now;
		return ReadDriveIdentity(rootPath, now) && now == record.identity;
	};

	const std::wstring strDiscFolder = rootPath + Utf8ToWStr(kDriveDiscFolder);
	const std::wstring strPolicyName = Utf8ToWStr(kPolicyFileName);
	const std::wstring strPolicyPath = strDiscFolder + L"/" + strPolicyName;
	const std::wstring strExtension = Utf8ToWStr(kDiscImageExtension);

	// Images are identified in folder order through a short pipeline: each
	// is opened and its head asked for, then (some images later) its head is
	// read and its entry table asked for, then (later again) it is
	// identified. The reads of several images are thus under way at once
	// instead of one after the other.
	ImagePipeline pipeline(
	    [this, &record, &rootPath, &driveUnchanged](ImagePipeline::Item &item)
	    {
		    std::string strError;
		    bool bFailed = false;
		    try
		    {
			    record.discList.push_back(ScanImageFrom(item.stream.get(), item.path));
		    }
		    catch (const std::exception &e)
		    {
			    strError = e.what();
			    bFailed = true;
		    }
		    // An image that fails because the drive went away ends the scan
		    // with one message instead of one per remaining image. Images
		    // opened ahead can still be read after the drive was unmounted,
		    // so the drive is checked after every image, not only on failure.
		    if (!driveUnchanged())
			    throw std::runtime_error(WorkerMessage::kScanCutShort + PathForMessage(rootPath));
		    if (bFailed) AddError(std::string(WorkerMessage::kScanImageFailed) + strError);
		    if (m_options.afterImageScanned) m_options.afterImageScanned(item.path);
	    });
	std::shared_ptr<IKivFileFinder> finder = CreateKivFileFinder();
	std::shared_ptr<IKivFindResult> entry;
	try
	{
		entry = FindNextReadable(*finder, &strDiscFolder);
	}
	catch (const KivFolderReadError &e)
	{
		throw std::runtime_error(WorkerMessage::kScanFailed + PathForMessage(rootPath) + ": " + e.what());
	}
	for (; entry; entry = NextDiscFolderEntry(*finder, rootPath))
	{
		if (m_bQuit) break;
		if (entry->IsDirectory()) continue;
		const std::wstring strName = entry->GetName();
		if (EndsWith(strName, strExtension))
		{
			pipeline.Add(strDiscFolder + L"/" + strName);
			continue;
		}
		if (strName != strPolicyName) continue;

		// Read under the lock: SavePolicy replaces the file under the same lock.
		std::string strProblem;
		{
			auto lock = CreateThreadMutexSafe(m_pMutex);
			std::shared_ptr<IBlockingStream> stream = OpenFileStream(strPolicyPath, KIV_OPEN_READ);
			if (!stream)
			{
				strProblem = std::string("Unable to open file (") + std::strerror(errno) + ")";
			}
			else
			{
				try
				{
					record.policy = m_pPolicyFactory->CreatePolicy(ReadAll(stream));
				}
				catch (const std::exception &e)
				{
					strProblem = e.what();
				}
			}
		}
		// A broken file leaves the default policy, reconciled below like any
		// other; the file itself stays as it is until the user saves.
		if (!strProblem.empty())
			AddError(WorkerMessage::kPolicyReadFailed + PathForMessage(strPolicyPath) + ": " + strProblem);
	}

	if (!m_bQuit) pipeline.Finish();

	// The same order on every drive and run, whatever order the folder lists
	// them in; the default disc of a new drive is the first of it.
	SortDiscList(record.discList);

	// A scan cut short by the worker's destruction is dropped by the caller;
	// do not write a policy file from a partial image list.
	if (m_bQuit) return record;
	// A listing that ended because the drive was removed or swapped looks
	// like a complete one; it must not be published or given a policy file.
	if (!driveUnchanged()) throw std::runtime_error(WorkerMessage::kScanCutShort + PathForMessage(rootPath));

	record.policyText = record.policy->ToJson();
	ReconcilePolicy(record);

	// Only a policy file that does not exist at all is created; one that
	// exists but cannot be read is the user's and stays until they save.
	if (PathIsMissing(strPolicyPath))
	{
		const std::string strText = record.policy->ToJson();
		if (KivReplaceFileAtomically(strPolicyPath, strText))
			record.policyText = strText;
		else
			AddError(WorkerMessage::kPolicyWriteFailed);
	}

	const std::wstring strManifestPath =
	    rootPath + Utf8ToWStr(kDriveSoftwareFolder) + L"/" + Utf8ToWStr(kManifestFileName);
	if (m_pFileUtil->FileExists(strManifestPath))
	{
		try
		{
			record.manifest = m_manifestFactory->CreateFromText(m_pFileUtil->ReadFile(strManifestPath));
		}
		catch (const std::exception &e)
		{
			AddError(NameTarget(std::string(WorkerMessage::kManifestFailed) + e.what(),
			                    PathForMessage(strManifestPath)));
		}
	}
	return record;
}

void Worker::ScanDiscs()
{
	std::set<std::wstring> setRoots;
	std::map<std::wstring, DriveIdentity> mapIdentities;
	std::map<std::wstring, DriveIdentity> mapKnown;
	{
		auto lock = CreateThreadMutexSafe(m_pMutex);
		setRoots = m_setDriveRoots;
		mapIdentities = m_mapRootIdentities;
		for (const auto &drive : m_mapDrives)
			mapKnown[drive.first] = drive.second.identity;
	}

	DriveMap mapNew;
	// Records of drives that are no longer what is mounted at their root.
	std::set<std::wstring> setStale;
	for (const std::wstring &strRoot : setRoots)
	{
		if (m_bQuit) return;
		auto itKnown = mapKnown.find(strRoot);
		auto itIdentity = mapIdentities.find(strRoot);
		const bool bSameDrive = itIdentity != mapIdentities.end() && itKnown != mapKnown.end() &&
		                        itKnown->second == itIdentity->second;
		if (bSameDrive) continue;
		// Another drive at a known root (a swap at the same mount point) is
		// scanned afresh; the old drive's record goes whatever the scan gives.
		if (itKnown != mapKnown.end()) setStale.insert(strRoot);
		try
		{
			mapNew[strRoot] = ScanDrive(strRoot);
			m_mapFailedScans.erase(strRoot);
		}
		catch (const std::exception &e)
		{
			// Nothing of a scan that failed part-way is published. The next
			// scan tries again; the message comes once per drive.
			const DriveIdentity identity =
			    itIdentity != mapIdentities.end() ? itIdentity->second : DriveIdentity();
			auto itFailed = m_mapFailedScans.find(strRoot);
			if (itFailed == m_mapFailedScans.end() || itFailed->second != identity) AddError(e.what());
			m_mapFailedScans[strRoot] = identity;
		}
	}
	if (m_bQuit) return;
	for (auto it = m_mapFailedScans.begin(); it != m_mapFailedScans.end();)
		it = setRoots.count(it->first) ? std::next(it) : m_mapFailedScans.erase(it);

	// Publish by adding the new records and dropping the vanished drives
	// rather than by replacing the whole table with the copy, so that a
	// SavePolicy or RefreshDrive made while the scan ran is not undone.
	bool bChanged = !mapNew.empty() || !setStale.empty();
	{
		auto lock = CreateThreadMutexSafe(m_pMutex);
		for (const std::wstring &strRoot : setStale)
			m_mapDrives.erase(strRoot);
		for (auto &drive : mapNew)
			m_mapDrives[drive.first] = drive.second;
		for (auto it = m_mapDrives.begin(); it != m_mapDrives.end();)
		{
			if (setRoots.count(it->first))
			{
				++it;
				continue;
			}
			it = m_mapDrives.erase(it);
			bChanged = true;
		}
	}
	// A scan that found the drives it already knew changes nothing.
	if (bChanged) NotifyChange();
}

void ReconcilePolicy(DriveInfo &record)
{
	DiscPolicyMap mapDiscs = record.policy->GetDiscs();
	std::set<std::wstring> setPresent;
	for (const DiscInfo &disc : record.discList)
	{
		setPresent.insert(disc.fileName);
		mapDiscs.insert(std::make_pair(disc.fileName, DiscPolicy()));
	}
	for (auto it = mapDiscs.begin(); it != mapDiscs.end();)
	{
		if (setPresent.count(it->first))
		{
			it->second.isRequired = true;
			++it;
		}
		else
		{
			it = mapDiscs.erase(it);
		}
	}
	if (record.policy->GetDefault().empty() && !record.discList.empty())
		record.policy->SetDefault(record.discList.front().fileName);
	record.policy->SetDiscs(mapDiscs);
}
