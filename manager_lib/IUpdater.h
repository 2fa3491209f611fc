#pragma once

// Update orchestration: what can be updated, and the steps that do it.

#include <string>
#include <vector>

/// Runs the update work of the manager. Main thread only: the main window's
/// timer calls Think, the update drawer and the window ask the queries.
class IUpdater
{
public:
	/// One bounded step of all update work. Never throws: failures go to the
	/// worker's error list as "Error during Think() : " + text.
	virtual void Think() = 0;
	/// Status code (UpdaterStatus) of kind 0 (manager) or 1 (drive software).
	/// Throws std::runtime_error "Unknown download state" for a corrupt record.
	virtual int GetStatus(int kind) = 0;
	/// Lines for the expanded updates panel (UTF-8).
	virtual std::vector<std::string> GetUpdateLines() = 0;
	/// Starts the manager download, or else the drive installs. Throws on failure.
	virtual void StartUpdate() = 0;
	/// Progress of the running download, 0 to 1; without one, the bytes
	/// unpacked so far over the bytes to unpack of the running installs.
	virtual double GetDownloadProgress() = 0;
	/// True when drives can receive the cached drive software.
	virtual bool AnyDriveNeedsUpdate() = 0;
	/// Replaces the arguments the relaunched manager is given.
	virtual void SetRelaunchArgs(const std::vector<std::wstring> &args) = 0;
	/// Starts update.sh when a manager update has been unpacked.
	virtual void RunPendingSelfUpdate() = 0;
	/// Ends a running manager download or its check: the record is removed,
	/// so the status returns to available. The partial file stays for the
	/// next attempt to resume when the server named its version; otherwise
	/// it is deleted. Also ends the installs that are still unpacking: the
	/// manager's (its folder and package are removed) and the drives' (each
	/// drive keeps the drive software it had). Waits only for the background
	/// jobs to stop. Does nothing when neither runs.
	virtual void CancelUpdate() = 0;
	/// True while an install is unpacking: the manager's or a drive's.
	virtual bool IsInstalling() { return false; }
	/// A line for the updates area about the manager itself that is not an
	/// offer: a newer manager published for a copy that the system's package
	/// manager installed (and updates). Empty when there is nothing to say.
	virtual std::string GetManagerNotice() { return std::string(); }
	/// Lines about drives updated in the last few seconds (UTF-8): "The
	/// Korvel drive at " + path + " was updated to " + version + ".". The
	/// default has none.
	virtual std::vector<std::string> GetRecentUpdateLines() { return {}; }

protected:
	virtual ~IUpdater() = default;
};
