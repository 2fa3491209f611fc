#pragma once

// The manager facade over the worker.

#include "IManager.h"
#include "KivDeleter.h"

#include <memory>
#include <string>

class IWorker;

/// User-visible messages of the manager facade, written once.
namespace ManagerMessage
{
inline constexpr const char kDriveNotFound[] = "Requested drive path can not be found";
inline constexpr const char kBoardNotFound[] = "Requested IP address can not be found";
inline constexpr const char kNoDrive[] = "No USB disk is inserted or worker thread is still gathering data";
} // namespace ManagerMessage

/// IManager over a worker it does not own. Create it with CreateManager.
class Manager : public IManager, public KivDeleter
{
public:
	/// Nothing selected. The worker must outlive the manager.
	explicit Manager(IWorker *pWorker);

	DriveMap GetDrives() override;
	void SavePolicy() override;
	uint32_t GetDrivesChecksum() override;
	std::wstring GetSelectedDrive() override;
	void SelectDrive(const std::wstring &strRootPath) override;
	BoardMap GetBoards() override;
	std::string GetSelectedBoard() override;
	void SelectBoard(const std::string &strIp) override;
	uint32_t GetBoardsChecksum() override;

	void DeleteThis() override { delete this; }

private:
	~Manager() override = default;
	Manager(const Manager &) = delete;
	Manager &operator=(const Manager &) = delete;

	void ValidateSelection();

	IWorker *m_pWorker;
	std::wstring m_strSelectedDrive;
	std::string m_strSelectedBoard;
};

/// Makes the manager facade over `pWorker` (not owned) with nothing selected.
std::shared_ptr<Manager> CreateManager(IWorker *pWorker);
