/*
 * Checks disc image files in the background: it finds the ".ldimg" files in the "disc" folder
 * under a drive root and verifies each one on a worker thread. Start resets the shared progress
 * and launches the thread. Run lists, sorts and totals the images, then calls CheckImage for each
 * one; CheckImage reads the container once and adds a summary line for each damaged image.
 * m_progress is shared with callers through GetProgress and is only touched under m_mutex. The
 * worker reads the atomic m_bStop at each image and at each piece of a read, so Cancel and the
 * destructor take effect quickly.
 */
#include "DiscVerifier.h"

#include "kiv_container.h"
#include "kiv_numstr.h"
#include "kiv_stream.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace
{
/// Bytes read at a time; a cancel is seen after at most one piece.
constexpr uint64_t kPiece = 1024 * 1024;
// The match is case-sensitive, and the name must be longer than the extension, so a file named
// just ".ldimg" is skipped.
const char kImageExtension[] = ".ldimg";
} // namespace

DiscVerifier::DiscVerifier() : m_mutex(CreateThreadMutex()) {}

DiscVerifier::~DiscVerifier()
{
	// Setting the stop flag first makes the worker leave after its current piece, so the join that
	// follows does not wait for a whole run.
	m_bStop = true;
	Join();
}

void DiscVerifier::Join()
{
	if (!m_bThread) return;
	ThreadJoin(m_hThread);
	m_bThread = false;
}

bool DiscVerifier::Start(const std::wstring &driveRoot)
{
	{
		auto lock = CreateThreadMutexSafe(m_mutex);
		// bRunning is cleared only by the worker as its last step, so a finished thread can still
		// need the Join below.
		if (m_progress.bRunning) return false;
	}
	Join(); // the last run has ended; its thread is collected here
	std::string strRoot;
	// Falls back to WStrToStr when the UTF-8 conversion fails.
	if (!TryWStrToUtf8(driveRoot, strRoot)) strRoot = WStrToStr(driveRoot);
	m_strRoot = strRoot;
	m_bStop = false;
	{
		auto lock = CreateThreadMutexSafe(m_mutex);
		m_progress = DiscVerifyProgress();
		m_progress.bRunning = true;
	}
	// m_strRoot and m_bStop are written before the thread exists, so the worker reads them without
	// the lock.
	m_bThread = ThreadCreate(m_hThread, &DiscVerifier::ThreadMain, this);
	if (!m_bThread)
	{
		auto lock = CreateThreadMutexSafe(m_mutex);
		// Undoes the running flag so that a later Start is not refused.
		m_progress.bRunning = false;
		return false;
	}
	return true;
}

void DiscVerifier::Cancel()
{
	m_bStop = true;
}

DiscVerifyProgress DiscVerifier::GetProgress()
{
	auto lock = CreateThreadMutexSafe(m_mutex);
	return m_progress;
}

void *DiscVerifier::ThreadMain(void *pArg)
{
	static_cast<DiscVerifier *>(pArg)->Run();
	return nullptr;
}

void DiscVerifier::Run()
{
	std::string strFolder = m_strRoot;
	// Trailing slashes are trimmed, but a lone "/" is kept; for example, "E:/" becomes "E:" and
	// then "E:/disc".
	while (strFolder.size() > 1 && strFolder.back() == '/')
		strFolder.pop_back();
	strFolder += "/disc";

	// The images, by file name, and their sizes.
	std::vector<std::pair<std::string, uint64_t>> images;
	std::error_code ec;
	std::filesystem::directory_iterator it(strFolder, ec);
	// An error partway through the listing ends the loop and is reported like an unreadable
	// folder, and the images found so far are dropped.
	for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
	{
		const std::string name = it->path().filename().string();
		if (name.size() <= sizeof(kImageExtension) - 1 ||
		    name.compare(name.size() - (sizeof(kImageExtension) - 1), std::string::npos, kImageExtension) !=
		        0)
			continue;
		std::error_code ecSize;
		if (!it->is_regular_file(ecSize)) continue;
		const uint64_t uSize = it->file_size(ecSize);
		// A size that cannot be read counts as 0: the image is still checked but adds nothing to
		// the total.
		images.emplace_back(name, ecSize ? 0 : uSize);
	}
	if (ec)
	{
		auto lock = CreateThreadMutexSafe(m_mutex);
		m_progress.strError = kMsgVerifyNoDiscFolder + strFolder + ": " + ec.message();
		m_progress.bRunning = false;
		m_progress.bFinished = true;
		return;
	}
	// Pairs sort by name first, so images are checked in name order.
	std::sort(images.begin(), images.end());
	{
		auto lock = CreateThreadMutexSafe(m_mutex);
		m_progress.stImages = images.size();
		for (const auto &image : images)
			m_progress.uTotalBytes += image.second;
	}

	for (const auto &image : images)
	{
		if (m_bStop) break;
		{
			auto lock = CreateThreadMutexSafe(m_mutex);
			m_progress.strCurrent = image.first;
		}
		CheckImage(strFolder + "/" + image.first, image.first);
		auto lock = CreateThreadMutexSafe(m_mutex);
		// An image interrupted by a cancel is not counted as checked.
		if (!m_bStop) ++m_progress.stChecked;
	}

	auto lock = CreateThreadMutexSafe(m_mutex);
	// A stop that comes after the last image finished is not reported as a cancel.
	m_progress.bCancelled = m_bStop && m_progress.stChecked < m_progress.stImages;
	m_progress.strCurrent.clear();
	m_progress.bRunning = false;
	m_progress.bFinished = true;
}

void DiscVerifier::CheckImage(const std::string &path, const std::string &name)
{
	// uBase is the byte count of the earlier images; the callback adds this image's progress on
	// top of it.
	uint64_t uBase = 0;
	{
		auto lock = CreateThreadMutexSafe(m_mutex);
		uBase = m_progress.uDoneBytes;
	}
	std::vector<std::string> problems;
	std::shared_ptr<IBlockingStream> stream = OpenFileStream(Utf8ToWStr(path), KIV_OPEN_READ);
	std::shared_ptr<KivContainer> container = stream ? OpenContainer(stream.get(), true) : nullptr;
	if (!stream)
		problems.push_back(kMsgVerifyCannotOpen);
	else if (!container || !container->ReadHeader())
		problems.push_back(kMsgVerifyHeaderDamaged);
	else
	{
		// The file's digest and every entry's come from one read of the image.
		KivVerifyReport report;
		const bool bRan = container->VerifyAll(
		    [&](uint64_t uDone, uint64_t)
		    {
			    auto lock = CreateThreadMutexSafe(m_mutex);
			    m_progress.uDoneBytes = uBase + uDone;
			    // Returning false asks VerifyAll to stop; kPiece bounds how much it reads between
			    // these checks.
			    return !m_bStop;
		    },
		    kPiece, report);
		// After a cancel, no problems are recorded and uDoneBytes keeps its last callback value.
		if (m_bStop) return;
		if (!bRan || !report.bFileOk) problems.push_back(kMsgVerifyFileDigest);
		for (const KivEntryFault &fault : report.lstFaults)
		{
			const std::string entry = kMsgVerifyEntry + UToStr(fault.uIndex);
			switch (fault.iKind)
			{
			case KIV_ENTRY_HEADER_DAMAGED:
				problems.push_back(entry + ": header damaged");
				break;
			case KIV_ENTRY_CUT_SHORT:
				problems.push_back(entry + ": cut short");
				break;
			// Any other fault kind is reported as a payload mismatch.
			default:
				problems.push_back(entry + ": payload digest mismatch");
				break;
			}
		}
	}
	std::error_code ec;
	const uint64_t uSize = std::filesystem::file_size(path, ec);
	auto lock = CreateThreadMutexSafe(m_mutex);
	// Progress ends at the file's size, in line with the total taken from the listing.
	if (!ec) m_progress.uDoneBytes = uBase + uSize;
	if (problems.empty()) return;
	std::string line = name + ": ";
	for (size_t i = 0; i < problems.size(); ++i)
		line += (i ? "; " : "") + problems[i];
	m_progress.lstDamaged.push_back(line);
}

std::shared_ptr<IDiscVerifier> CreateDiscVerifier()
{
	return KivMakeShared<DiscVerifier>();
}
