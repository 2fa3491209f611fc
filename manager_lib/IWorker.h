#pragma once

// The background worker behind an interface: the drives, discs and boards it
// has found, the board log, and the application-wide list of error messages.

#include "DriveIdentity.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class ICtrlFile;
class IManifest;
class IPolicy;

/// Name of the folder of a Korvel drive that holds the device's software.
inline constexpr const char kDriveSoftwareFolder[] = "korvel";
/// Name of the folder of a Korvel drive that holds the disc images and the policy.
inline constexpr const char kDriveDiscFolder[] = "disc";
/// Extension of disc image files (compared case-sensitively).
inline constexpr const char kDiscImageExtension[] = ".ldimg";

/// One disc image found on a drive.
struct DiscInfo
{
	/// File name of the image, without folder.
	std::wstring fileName;
	/// The disc's display name (UTF-8); empty when the disc database lacks it.
	std::string discName;
	/// Names of the players (machines) the disc serves, in header order (UTF-8).
	std::vector<std::string> playerNames;
};

/// One scanned Korvel drive. Copies share the manifest and policy objects.
struct DriveInfo
{
	/// The drive's root path, ending in "/".
	std::wstring rootPath;
	/// True while the drive waits to be read afresh (RefreshDrive): the record
	/// is the one from before, kept so that the drive stays listed.
	bool rescanPending = false;
	/// The disc images of the drive's "disc" folder, in directory order.
	std::vector<DiscInfo> discList;
	/// The drive's manifest; empty when the drive has none or it did not parse.
	std::shared_ptr<IManifest> manifest;
	/// The drive's disc policy; never empty for a scanned drive.
	std::shared_ptr<IPolicy> policy;
	/// The policy's JSON text as loaded from the drive or last saved; differs
	/// from policy->ToJson() while there are unsaved changes.
	std::string policyText;
	/// What was mounted at the root when it was scanned; a save goes only to
	/// that same drive.
	DriveIdentity identity;
};

/// Drives by root path, in key order.
typedef std::map<std::wstring, DriveInfo> DriveMap;
/// Boards by IPv4 address (dotted text) to the tick value when last heard.
typedef std::map<std::string, uint32_t> BoardMap;

/// The background worker. Every operation takes the worker's lock for its
/// whole body and returns a copy, so each is a consistent snapshot; any thread
/// may call them (in practice the main thread).
class IWorker
{
public:
	/// The control file, or null until its fetch succeeded. The object lives
	/// as long as the worker and never changes.
	virtual ICtrlFile *GetCtrlFile() = 0;
	/// Root paths (each ending in "/") of the Korvel drives found by the last
	/// drive discovery.
	virtual std::set<std::wstring> GetDriveRoots() = 0;
	/// Has the next periodic scan scan the drive again from scratch. Until it
	/// has, GetDrives keeps listing the drive's old record, marked with
	/// rescanPending (while the drive stays mounted). Throws
	/// std::runtime_error "Unable to find requested root path to refresh it"
	/// when the drive has no record.
	virtual void RefreshDrive(const std::wstring &rootPath) = 0;
	/// Copy of the scanned drives.
	virtual DriveMap GetDrives() = 0;
	/// Copy of the boards heard recently.
	virtual BoardMap GetBoards() = 0;
	/// Change counter of the board table: grows with every insertion and removal.
	virtual uint32_t GetBoardsVersion() = 0;
	/// Asks the worker to follow the log of the board at that address.
	virtual void SetRequestedBoard(const std::string &strIp) = 0;
	/// The log text received since the last call, emptied by the call.
	virtual std::string TakeBoardLog() = 0;
	/// Writes the drive's own policy (the record's, not the argument, which is
	/// unused) to its "disc/policy.json.txt", replacing the file in one step.
	/// Throws std::runtime_error "SavePolicy cannot find drive root" for a
	/// drive without record and "Error writing policy file" when the file
	/// cannot be written whole (the old file then stays as it was).
	virtual void SavePolicy(std::shared_ptr<IPolicy> policy, const std::wstring &rootPath) = 0;
	/// True once the start-up downloads (control file and disc database) have
	/// finished and the drives listed so far carry the disc database's names.
	/// Drives are listed from the start, before the worker is ready.
	virtual bool IsReady() = 0;
	/// Appends a user-visible message to the error list.
	virtual void AddError(const std::string &strMessage) = 0;
	/// All pending messages, oldest first; the list is emptied.
	virtual std::vector<std::string> TakeErrors() = 0;
	/// Registers the function called after every change a window could show
	/// (drives found or dropped, a policy saved, boards heard for the first
	/// time or expired, an error added, board log text received, the first
	/// pass finished, the control file published), so that a window can
	/// refresh at once instead of polling often. It is called on whichever
	/// thread made the change (the worker's or the caller of AddError,
	/// RefreshDrive or SavePolicy), never while the worker's tables are
	/// locked, and not when a step changed nothing. It must be cheap and
	/// thread-safe and must not call the worker. An empty function clears
	/// it: once the call returns, the previous function is never called
	/// again. Any thread. The default implementation ignores the function
	/// (a worker that never reports changes).
	virtual void SetChangeListener(std::function<void()> listener) { (void)listener; }

protected:
	virtual ~IWorker() = default;
};
