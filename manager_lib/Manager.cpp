/*
 * Keeps the user's current selection, either one drive or one board, on top of the worker's
 * snapshots. The selection is checked against a fresh snapshot each time it is read, and a new one
 * is chosen when it has gone. SelectDrive and SelectBoard each clear the other kind, so at most
 * one of the two is normally set. The two checksums let a window tell cheaply whether the drive or
 * board list it shows needs redrawing.
 */
#include "Manager.h"

#include "IWorker.h"

#include <zlib.h>

#include <stdexcept>

namespace
{

/// Feeds raw bytes into a running CRC-32 (zlib takes at most 4 GiB per call,
/// which every input here is far below).
uint32_t Feed(uint32_t uCrc, const void *pData, size_t stLength)
{
	// A null buffer with length 0 makes zlib return the starting CRC value, which the checksum
	// methods use to begin.
	return static_cast<uint32_t>(crc32(uCrc, static_cast<const Bytef *>(pData), static_cast<uInt>(stLength)));
}

/// Feeds a wide string as its raw 32-bit characters in machine byte order.
uint32_t FeedWide(uint32_t uCrc, const std::wstring &str)
{
	static_assert(sizeof(wchar_t) == 4, "wide characters are 32-bit code points");
	return Feed(uCrc, str.data(), str.size() * sizeof(wchar_t));
}

} // namespace

Manager::Manager(IWorker *pWorker) : m_pWorker(pWorker) {}

DriveMap Manager::GetDrives()
{
	return m_pWorker->GetDrives();
}

BoardMap Manager::GetBoards()
{
	return m_pWorker->GetBoards();
}

// Drops a selection that is missing from the latest snapshot. If nothing is left selected, it
// picks the first drive in key order, or, with no drives, the first board, and asks the worker to
// follow that board's log.
void Manager::ValidateSelection()
{
	const BoardMap mapBoards = GetBoards();
	const DriveMap mapDrives = GetDrives();
	if (!m_strSelectedBoard.empty() && mapBoards.find(m_strSelectedBoard) == mapBoards.end())
		m_strSelectedBoard.clear();
	if (!m_strSelectedDrive.empty() && mapDrives.find(m_strSelectedDrive) == mapDrives.end())
		m_strSelectedDrive.clear();
	// A surviving selection of either kind is kept as it is; drives are preferred only when
	// choosing a new one.
	if (!m_strSelectedBoard.empty() || !m_strSelectedDrive.empty()) return;
	if (!mapDrives.empty())
	{
		m_strSelectedDrive = mapDrives.begin()->first;
		return;
	}
	if (!mapBoards.empty())
	{
		m_strSelectedBoard = mapBoards.begin()->first;
		m_pWorker->SetRequestedBoard(m_strSelectedBoard);
	}
}

std::wstring Manager::GetSelectedDrive()
{
	ValidateSelection();
	return m_strSelectedDrive;
}

std::string Manager::GetSelectedBoard()
{
	ValidateSelection();
	return m_strSelectedBoard;
}

void Manager::SelectDrive(const std::wstring &strRootPath)
{
	const DriveMap mapDrives = GetDrives();
	if (mapDrives.find(strRootPath) == mapDrives.end())
		throw std::runtime_error(ManagerMessage::kDriveNotFound);
	// Selecting a drive clears the board, so only one kind stays selected.
	m_strSelectedBoard.clear();
	m_strSelectedDrive = strRootPath;
}

void Manager::SelectBoard(const std::string &strIp)
{
	const BoardMap mapBoards = m_pWorker->GetBoards();
	if (mapBoards.find(strIp) == mapBoards.end()) throw std::runtime_error(ManagerMessage::kBoardNotFound);
	m_strSelectedDrive.clear();
	m_strSelectedBoard = strIp;
	m_pWorker->SetRequestedBoard(strIp);
}

void Manager::SavePolicy()
{
	const DriveMap mapDrives = GetDrives();
	// Revalidating may pick the first drive. With no drives the selection is empty, the lookup
	// fails, and kNoDrive is thrown.
	const std::wstring strSelected = GetSelectedDrive();
	auto it = mapDrives.find(strSelected);
	if (it == mapDrives.end()) throw std::runtime_error(ManagerMessage::kNoDrive);
	m_pWorker->SavePolicy(it->second.policy, it->second.rootPath);
}

uint32_t Manager::GetDrivesChecksum()
{
	const DriveMap mapDrives = GetDrives();
	uint32_t uCrc = Feed(0, nullptr, 0);
	for (const auto &drive : mapDrives)
	{
		uCrc = FeedWide(uCrc, drive.second.rootPath);
		for (const DiscInfo &disc : drive.second.discList)
			uCrc = Feed(uCrc, disc.discName.data(), disc.discName.size());
		// The selected drive is fed once for each drive, so a new selection changes the checksum
		// only while drives exist.
		uCrc = FeedWide(uCrc, m_strSelectedDrive);
	}
	// A readiness byte makes the checksum change when the worker becomes ready, which adds the
	// disc names, even if no drive changed.
	const unsigned char uReady = m_pWorker->IsReady() ? 1 : 0;
	return Feed(uCrc, &uReady, 1);
}

uint32_t Manager::GetBoardsChecksum()
{
	uint32_t uCrc = Feed(0, nullptr, 0);
	// Board ticks are not hashed, so a board that is heard again changes nothing. Only insertions,
	// removals and a new selection do.
	const uint32_t uVersion = m_pWorker->GetBoardsVersion();
	uCrc = Feed(uCrc, &uVersion, sizeof(uVersion));
	return Feed(uCrc, m_strSelectedBoard.data(), m_strSelectedBoard.size());
}

std::shared_ptr<Manager> CreateManager(IWorker *pWorker)
{
	return KivMakeShared<Manager>(pWorker);
}
