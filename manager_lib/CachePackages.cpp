/*
 * Removes the zip archives lying directly in the cache folder that the keep set does not name.
 * Each directory name is converted to wide text and joined as folder + "/" + name to match
 * keepPaths, and only regular files whose first four bytes carry a zip signature are unlinked. The
 * directory and each descriptor are closed by scope-bound closers on every return.
 */
#include "CachePackages.h"

#include "kiv_numstr.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace
{

struct DirCloser
{
	void operator()(DIR *pDir) const { closedir(pDir); }
};

// Closes the descriptor when the scope ends, so each early return in IsZipArchiveFile releases it;
// the -1 of a failed open is left alone.
struct FdCloser
{
	int iFd;
	~FdCloser()
	{
		if (iFd >= 0) close(iFd);
	}
};

/// True when `path` is a regular file (not a link) that starts with the
/// signature of a zip local file header or of an empty archive.
bool IsZipArchiveFile(const std::string &path)
{
	struct stat st;
	// lstat rather than stat, so a symbolic link is not a regular file and stays; O_NOFOLLOW below
	// also makes the open fail if the name has become a link since.
	if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
	FdCloser fd{open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
	if (fd.iFd < 0) return false;
	unsigned char head[4] = {0, 0, 0, 0};
	// A file shorter than four bytes, or a short read, does not count as an archive.
	if (read(fd.iFd, head, sizeof(head)) != static_cast<ssize_t>(sizeof(head))) return false;
	static const unsigned char kLocalHeader[4] = {'P', 'K', 3, 4};
	static const unsigned char kEmptyArchive[4] = {'P', 'K', 5, 6};
	return std::memcmp(head, kLocalHeader, 4) == 0 || std::memcmp(head, kEmptyArchive, 4) == 0;
}

} // namespace

std::vector<std::wstring> RemoveUnneededPackages(const std::wstring &cacheFolder,
                                                 const std::set<std::wstring> &keepPaths)
{
	std::vector<std::wstring> lstRemoved;
	std::string strFolder;
	if (!TryWStrToUtf8(cacheFolder, strFolder)) return lstRemoved;
	std::unique_ptr<DIR, DirCloser> dir(opendir(strFolder.c_str()));
	if (!dir) return lstRemoved;

	while (const dirent *pEntry = readdir(dir.get()))
	{
		const std::string strName = pEntry->d_name;
		if (strName == "." || strName == "..") continue;
		std::wstring name;
		// A name that does not convert cannot be matched against keepPaths, so it is skipped
		// rather than removed.
		if (!TryUtf8ToWStr(strName, name)) continue;
		if (keepPaths.count(cacheFolder + L"/" + name) != 0) continue;
		const std::string strPath = strFolder + "/" + strName;
		if (!IsZipArchiveFile(strPath)) continue;
		// Only names whose unlink succeeded are reported.
		if (unlink(strPath.c_str()) == 0) lstRemoved.push_back(name);
	}
	return lstRemoved;
}
