/*
 * Test helpers built on POSIX file and environment calls. They provide a temporary folder made
 * with mkdtemp and deleted recursively through descriptors, whole-file reads and writes that throw
 * std::runtime_error, a recursive snapshot of a tree into a sorted map, and a guard that sets one
 * environment variable and restores it afterwards. RemoveTree and the TempDir destructor share
 * RemoveAt. SnapshotTree uses ReadTextFile for file contents, so an unreadable file inside a
 * snapshot makes the snapshot throw.
 */
#include "test_util.h"

#include "kiv_numstr.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
/// Removes `name` inside the folder `dirFd`, descending through descriptors
/// so that trees deeper than PATH_MAX go too. Folders without search or
/// write permission are opened up first. Symbolic links are not followed.
bool RemoveAt(int dirFd, const char *name)
{
	struct stat st;
	// A name that is already gone counts as removed; any other stat failure is reported as false.
	if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
	if (!S_ISDIR(st.st_mode)) return unlinkat(dirFd, name, 0) == 0 || errno == ENOENT;

	// Adding owner read, write and search bits before opening lets readdir list the folder and
	// unlinkat remove its children, so a folder a test made read-only is still removed.
	if ((st.st_mode & 0700) != 0700) fchmodat(dirFd, name, (st.st_mode & 07777) | 0700, 0);
	int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0) return false;
	DIR *dir = fdopendir(fd);
	if (!dir)
	{
		close(fd);
		return false;
	}
	// All names are collected before any removal, so deleting entries cannot disturb the readdir
	// in progress.
	std::vector<std::string> names;
	while (struct dirent *entry = readdir(dir))
	{
		std::string child = entry->d_name;
		if (child != "." && child != "..") names.push_back(child);
	}
	bool bOk = true;
	for (const std::string &child : names)
		bOk = RemoveAt(dirfd(dir), child.c_str()) && bOk;
	closedir(dir);
	return (unlinkat(dirFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) && bOk;
}
} // namespace

TempDir::TempDir(const std::string &prefix)
{
	const char *tmp = getenv("TMPDIR");
	// An unset or empty TMPDIR falls back to /tmp.
	std::string base = (tmp && *tmp) ? tmp : "/tmp";
	std::string pattern = base + "/" + prefix + "-XXXXXX";
	// mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy
	// of the pattern.
	std::vector<char> buffer(pattern.begin(), pattern.end());
	buffer.push_back('\0');
	if (!mkdtemp(buffer.data())) throw std::runtime_error("TempDir: cannot create " + pattern);
	m_strPath = buffer.data();
}

TempDir::~TempDir()
{
	RemoveTree(m_strPath);
}

std::wstring TempDir::wpath() const
{
	return Utf8ToWStr(m_strPath);
}

bool RemoveTree(const std::string &path)
{
	// RemoveAt's own result is ignored: the answer is whether the path still exists, so a path
	// that never existed also yields true.
	RemoveAt(AT_FDCWD, path.c_str());
	return !PathExists(path);
}

void WriteTextFile(const std::string &path, const std::string &content)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	if (!out) throw std::runtime_error("WriteTextFile: cannot open " + path);
	out.write(content.data(), static_cast<std::streamsize>(content.size()));
	if (!out) throw std::runtime_error("WriteTextFile: cannot write " + path);
}

std::string ReadTextFile(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in) throw std::runtime_error("ReadTextFile: cannot open " + path);
	std::ostringstream content;
	content << in.rdbuf();
	return content.str();
}

std::map<std::string, std::string> SnapshotTree(const std::string &root, const std::string &relative)
{
	std::map<std::string, std::string> result;
	const std::string folder = relative.empty() ? root : root + "/" + relative;
	DIR *pDir = opendir(folder.c_str());
	if (!pDir) return result;
	while (const dirent *pEntry = readdir(pDir))
	{
		const std::string name = pEntry->d_name;
		if (name == "." || name == ".." || name == "lost+found" || name == "filler.bin") continue;
		const std::string rel = relative.empty() ? name : relative + "/" + name;
		const std::string path = root + "/" + rel;
		struct stat st;
		// An entry that vanishes or cannot be examined between readdir and lstat is skipped.
		if (lstat(path.c_str(), &st) != 0) continue;
		// Permission bits are written in decimal, e.g. 0644 becomes "420" and 0755 becomes "493".
		const std::string mode = std::to_string(st.st_mode & 07777);
		if (S_ISLNK(st.st_mode))
		{
			char target[4096];
			ssize_t n = readlink(path.c_str(), target, sizeof(target));
			// readlink does not NUL-terminate, so only the n bytes it returns are used; on failure
			// the recorded target is empty.
			result[rel] = "link " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
		}
		else if (S_ISDIR(st.st_mode))
		{
			result[rel] = "folder " + mode;
			// The relative path is passed down, so keys stay relative to the first root, e.g.
			// "a/b/c".
			for (const auto &item : SnapshotTree(root, rel))
				result.insert(item);
		}
		else
			result[rel] = "file " + mode + " " + ReadTextFile(path);
	}
	closedir(pDir);
	return result;
}

bool PathExists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

std::string ThrownMessage(const std::function<void()> &action)
{
	try
	{
		action();
	}
	catch (const std::runtime_error &e)
	{
		return e.what();
	}
	// Exceptions not derived from std::runtime_error pass through to the caller.
	return "";
}

ScopedEnv::ScopedEnv(const char *name, const char *value) : m_strName(name)
{
	// The old value is copied now because the pointer getenv returns may no longer be valid after
	// the setenv below.
	const char *old = getenv(name);
	m_bHadOld = old != nullptr;
	if (old) m_strOld = old;
	if (value)
		setenv(name, value, 1);
	else
		unsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
	if (m_bHadOld)
		setenv(m_strName.c_str(), m_strOld.c_str(), 1);
	else
		unsetenv(m_strName.c_str());
}
