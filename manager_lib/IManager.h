#pragma once

// The facade through which the main window sees drives and boards: the
// worker's tables plus the one selection of the sidebar.

#include "IWorker.h"

#include <cstdint>
#include <string>

/// Drives, boards and the sidebar selection (one drive or one board, never
/// both). Main thread only; holds no lock of its own.
class IManager
{
public:
	/// Copy of the worker's drive table.
	virtual DriveMap GetDrives() = 0;
	/// Has the worker write the selected drive's policy to the drive. Throws
	/// std::runtime_error "No USB disk is inserted or worker thread is still
	/// gathering data" without a selected drive, and passes on the worker's
	/// "SavePolicy cannot find drive root" and "Error writing policy file".
	virtual void SavePolicy() = 0;
	/// CRC-32 over the drives' root paths and disc names, the selected drive
	/// and the worker's readiness; changes whenever the drive list must be redrawn.
	virtual uint32_t GetDrivesChecksum() = 0;
	/// Validates the selection (see below), then returns the selected drive's
	/// root path, or empty. A vanished selection is cleared; with nothing
	/// selected the first drive, else the first board, becomes selected.
	virtual std::wstring GetSelectedDrive() = 0;
	/// Selects a drive (and no board). Throws std::runtime_error "Requested
	/// drive path can not be found" for a path without record (nothing changes).
	virtual void SelectDrive(const std::wstring &strRootPath) = 0;
	/// Copy of the worker's board table.
	virtual BoardMap GetBoards() = 0;
	/// Validates the selection as GetSelectedDrive does, then returns the
	/// selected board's address, or empty.
	virtual std::string GetSelectedBoard() = 0;
	/// Selects a board (and no drive) and has the worker follow its log.
	/// Throws std::runtime_error "Requested IP address can not be found" for
	/// an address not in the board table (nothing changes).
	virtual void SelectBoard(const std::string &strIp) = 0;
	/// CRC-32 over the board table's change counter and the selected board.
	virtual uint32_t GetBoardsChecksum() = 0;

protected:
	virtual ~IManager() = default;
};
