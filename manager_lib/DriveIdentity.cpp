#include "DriveIdentity.h"

#include "kiv_numstr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <cstring>

namespace
{
// Linux 6.8 and later report a mount ID that is never reused; older systems
// ignore the request and report the plain one, which a new mount may reuse.
#ifndef STATX_MNT_ID_UNIQUE
constexpr unsigned kStatxMountIdUnique = 0x4000U;
#else
constexpr unsigned kStatxMountIdUnique = STATX_MNT_ID_UNIQUE;
#endif
} // namespace

bool ReadDriveIdentity(const std::wstring &root, DriveIdentity &identity)
{
	std::string path;
	if (!TryWStrToUtf8(root, path) || path.empty()) return false;

	struct statx stx;
	std::memset(&stx, 0, sizeof(stx));
	if (statx(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_MNT_ID | kStatxMountIdUnique,
	          &stx) != 0)
		return false;
	struct statfs fs;
	std::memset(&fs, 0, sizeof(fs));
	if (statfs(path.c_str(), &fs) != 0) return false;

	DriveIdentity result;
	result.uDevice = makedev(stx.stx_dev_major, stx.stx_dev_minor);
	result.uInode = stx.stx_ino;
	if (stx.stx_mask & (STATX_MNT_ID | kStatxMountIdUnique)) result.uMountId = stx.stx_mnt_id;
	uint32_t fsid[2];
	static_assert(sizeof(fsid) == sizeof(fs.f_fsid), "f_fsid is two 32-bit values");
	std::memcpy(fsid, &fs.f_fsid, sizeof(fsid));
	result.uFileSystemId = (static_cast<uint64_t>(fsid[0]) << 32) | fsid[1];
	identity = result;
	return true;
}
