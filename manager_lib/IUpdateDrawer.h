#pragma once

// What the main window's updates panel talks to.

#include <set>
#include <string>

/// Texts and states of the updates panel. Main thread only; exceptions from
/// the updater pass through to the caller.
class IUpdateDrawer
{
public:
	/// True when the manager update is available, downloading or installing,
	/// or when a drive can be updated.
	virtual bool NeedsAttention() = 0;
	/// The panel text (UTF-8).
	virtual std::string GetText() = 0;
	/// True while the manager update is downloading or installing, or the
	/// drive software is being installed on a drive.
	virtual bool IsWorking() = 0;
	/// True while an install is unpacking (the manager's or a drive's): the
	/// progress is then that of the unpacking. The default has none.
	virtual bool IsInstalling() { return false; }
	/// Progress of the running download or install, 0 to 1.
	virtual double GetProgress() = 0;
	/// Whether the panel is expanded (a setting).
	virtual bool IsExpanded() = 0;
	/// Flips the expanded setting.
	virtual void ToggleExpanded() = 0;
	/// True when no download or install record exists.
	virtual bool IsIdle() = 0;
	/// "Update all": starts the update. May throw.
	virtual void UpdateAll() = 0;
	/// "Cancel": ends a running manager download or check and the installs
	/// still unpacking; the drive-software download is not touched.
	virtual void Cancel() = 0;
	/// True when a manager update waits for the program to exit.
	virtual bool NeedsRestart() = 0;
	/// Root paths of the drives whose drive software is being installed. The
	/// default has none.
	virtual std::set<std::wstring> GetDrivesBeingUpdated() { return {}; }

protected:
	virtual ~IUpdateDrawer() = default;
};
