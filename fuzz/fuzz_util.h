#pragma once

// Helpers shared by the fuzz harnesses: a failed property stops the run with
// a message (libFuzzer then saves the input), and a scratch folder that lives
// as long as the harness process.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

/// Stops the run with the message: the input broke a property of the reader.
[[noreturn]] inline void FuzzFail(const char *szFormat, ...)
{
	va_list args;
	va_start(args, szFormat);
	std::fputs("FUZZ PROPERTY FAILED: ", stderr);
	std::vfprintf(stderr, szFormat, args);
	std::fputc('\n', stderr);
	va_end(args);
	std::abort();
}

#define FUZZ_CHECK(condition, ...)                                                                           \
	do                                                                                                       \
	{                                                                                                        \
		if (!(condition)) FuzzFail(__VA_ARGS__);                                                             \
	} while (0)

/// Removes a file or a folder with everything in it (never follows links).
inline void FuzzRemoveTree(const std::string &strPath)
{
	struct stat st;
	if (lstat(strPath.c_str(), &st) != 0) return;
	if (S_ISDIR(st.st_mode))
	{
		chmod(strPath.c_str(), 0700);
		if (DIR *pDir = opendir(strPath.c_str()))
		{
			while (dirent *pEntry = readdir(pDir))
			{
				if (std::strcmp(pEntry->d_name, ".") == 0 || std::strcmp(pEntry->d_name, "..") == 0) continue;
				FuzzRemoveTree(strPath + "/" + pEntry->d_name);
			}
			closedir(pDir);
		}
		rmdir(strPath.c_str());
		return;
	}
	unlink(strPath.c_str());
}

/// A private folder under $TMPDIR (or /tmp), removed when the process ends.
class FuzzScratch
{
public:
	FuzzScratch()
	{
		const char *szTmp = std::getenv("TMPDIR");
		std::string strTemplate = std::string(szTmp && *szTmp ? szTmp : "/tmp") + "/korvel-fuzz-XXXXXX";
		if (!mkdtemp(&strTemplate[0])) FuzzFail("cannot create a scratch folder in %s", strTemplate.c_str());
		m_strPath = strTemplate;
	}
	~FuzzScratch() { FuzzRemoveTree(m_strPath); }
	FuzzScratch(const FuzzScratch &) = delete;
	FuzzScratch &operator=(const FuzzScratch &) = delete;

	const std::string &Path() const { return m_strPath; }
	std::string File(const std::string &strName) const { return m_strPath + "/" + strName; }

private:
	std::string m_strPath;
};

/// Writes the bytes to `strPath`, replacing the file.
inline void FuzzWriteFile(const std::string &strPath, const void *pData, size_t uSize)
{
	FILE *pFile = std::fopen(strPath.c_str(), "wb");
	if (!pFile) FuzzFail("cannot write %s", strPath.c_str());
	if (uSize > 0 && std::fwrite(pData, 1, uSize, pFile) != uSize)
		FuzzFail("cannot write %s", strPath.c_str());
	std::fclose(pFile);
}
