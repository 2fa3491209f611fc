#pragma once

// What a mounted drive is, as opposed to where it is mounted. Desktop
// automounters mount every drive with the same label at the same path, so a
// path alone cannot tell a swapped drive from the one that was there before.

#include <cstdint>
#include <string>

/// The identity of the volume mounted at a drive root: the device and mount
/// of its root folder and the file system's own ID. Two readings are equal
/// only for the same mounted volume.
struct DriveIdentity
{
	/// Device number of the root folder (st_dev).
	uint64_t uDevice = 0;
	/// Inode number of the root folder.
	uint64_t uInode = 0;
	/// The mount's ID; one that is never reused where the system offers it.
	uint64_t uMountId = 0;
	/// The file system's ID as the system reports it (for ext4 it derives
	/// from the volume's UUID, so it differs between drives on one device).
	uint64_t uFileSystemId = 0;

	bool operator==(const DriveIdentity &other) const
	{
		return uDevice == other.uDevice && uInode == other.uInode && uMountId == other.uMountId &&
		       uFileSystemId == other.uFileSystemId;
	}
	bool operator!=(const DriveIdentity &other) const { return !(*this == other); }
};

/// Reads the identity of what is mounted at `root` now. False when the root
/// cannot be examined (it is gone, or its path is not valid text).
bool ReadDriveIdentity(const std::wstring &root, DriveIdentity &identity);
