#include "kiv_file_finder.h"

#include "kiv_numstr.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

// A failing close of a folder handle is a programming error; it stops the
// program in every build type, naming the function, this source file and
// the condition.
#define KIV_FINDER_ASSERT(cond, function)                                                                    \
	do                                                                                                       \
	{                                                                                                        \
		if (!(cond)) KivFinderAssertFail(#cond, function, __LINE__);                                         \
	} while (0)

namespace
{

[[noreturn]] void KivFinderAssertFail(const char *condition, const char *function, int line)
{
	fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", "kiv_file_finder", line, function, condition);
	fflush(stderr);
	abort();
}

/// The system's text for an error number (GNU and XSI strerror_r differ).
std::string ErrorText(int error)
{
	char buffer[80] = {0};
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
	return strerror_r(error, buffer, sizeof(buffer));
#else
	if (strerror_r(error, buffer, sizeof(buffer)) != 0) return "Unknown error " + IToStr(int32_t(error));
	return buffer;
#endif
}

bool IsDotEntry(const char *name)
{
	return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

} // namespace

std::shared_ptr<IKivFindResult> CreateKivFindResult(const std::wstring &name, bool bIsDirectory)
{
	return std::shared_ptr<IKivFindResult>(new KivFindResult(name, bIsDirectory), KivDeleter::deleter());
}

std::shared_ptr<IKivFileFinder> CreateKivFileFinder()
{
	return std::shared_ptr<IKivFileFinder>(new KivFileFinder(), KivDeleter::deleter());
}

KivFileFinder::~KivFileFinder()
{
	Shutdown();
}

void KivFileFinder::Shutdown()
{
	if (m_bOpen)
	{
		const int i = closedir(m_hDir);
		KIV_FINDER_ASSERT(i == 0, "Shutdown");
		m_hDir = nullptr;
	}
	m_bOpen = false;
}

std::shared_ptr<IKivFindResult> KivFileFinder::FindFirst(const std::wstring &path)
{
	Shutdown();
	if (!TryWStrToUtf8(path, m_strPath)) return std::shared_ptr<IKivFindResult>();
	m_hDir = opendir(m_strPath.c_str());
	if (!m_hDir) return std::shared_ptr<IKivFindResult>();
	m_bOpen = true;
	return FindNext();
}

std::shared_ptr<IKivFindResult> KivFileFinder::FindNext()
{
	if (!m_bOpen) return std::shared_ptr<IKivFindResult>();
	for (;;)
	{
		errno = 0;
		const struct dirent *entry = readdir(m_hDir);
		if (!entry)
		{
			const int error = errno;
			if (error == 0) return std::shared_ptr<IKivFindResult>();
			throw KivFolderReadError("Unable to read folder: " + ErrorText(error));
		}
		if (IsDotEntry(entry->d_name)) continue;

		const std::string entryPath = m_strPath + "/" + entry->d_name;
		struct stat st;
		if (stat(entryPath.c_str(), &st) != 0)
		{
			const int error = errno;
			// A symbolic link whose target is missing is still an entry of
			// this folder; it is reported as a non-directory so that one stale
			// link does not hide every other entry of the folder.
			struct stat linkSt;
			const bool bDangling = (error == ENOENT || error == ELOOP) &&
			                       lstat(entryPath.c_str(), &linkSt) == 0 && S_ISLNK(linkSt.st_mode);
			if (!bDangling) throw std::runtime_error("stat failed with error: " + ErrorText(error));
			return CreateKivFindResult(Utf8ToWStr(entry->d_name), false);
		}
		return CreateKivFindResult(Utf8ToWStr(entry->d_name), (st.st_mode & S_IFMT) == S_IFDIR);
	}
}
