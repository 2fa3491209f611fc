#pragma once

// Small helpers shared by the test programs: a temporary folder removed at
// the end of the test, and whole-file read and write.

#include <functional>
#include <map>
#include <string>

/// A new, empty folder under $TMPDIR (or /tmp), removed with everything in
/// it when the object goes. `prefix` becomes the start of the folder name and
/// may contain spaces.
class TempDir
{
public:
	explicit TempDir(const std::string &prefix = "korvel-test");
	~TempDir();
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;

	/// The folder's absolute path (no trailing slash).
	const std::string &path() const { return m_strPath; }
	/// The same path as a wide string.
	std::wstring wpath() const;
	/// path() + "/" + name.
	std::string file(const std::string &name) const { return m_strPath + "/" + name; }
	/// wpath() + L"/" + name.
	std::wstring wfile(const std::wstring &name) const { return wpath() + L"/" + name; }

private:
	std::string m_strPath;
};

/// Removes a file or a folder tree; true when nothing of that name remains.
bool RemoveTree(const std::string &path);
/// Writes `content` to the file at `path`, creating or emptying it. Throws
/// std::runtime_error on failure.
void WriteTextFile(const std::string &path, const std::string &content);
/// The whole content of the file at `path`. Throws std::runtime_error when
/// it cannot be read.
std::string ReadTextFile(const std::string &path);
/// What a folder tree holds, without following links: per path relative to
/// `root`, "folder <mode>", "file <mode> <content>" or "link <target>" (modes
/// in decimal). lost+found and a loop volume's filler file are left out.
std::map<std::string, std::string> SnapshotTree(const std::string &root, const std::string &relative = "");
/// True when something of that name exists (stat succeeds).
bool PathExists(const std::string &path);

/// Runs `action` and returns the text of the std::runtime_error it throws,
/// or "" when it throws nothing.
std::string ThrownMessage(const std::function<void()> &action);

/// Sets an environment variable (or unsets it, for a null value) for the
/// life of the object, then restores what was there before.
class ScopedEnv
{
public:
	ScopedEnv(const char *name, const char *value);
	ScopedEnv(const char *name, const std::string &value) : ScopedEnv(name, value.c_str()) {}
	~ScopedEnv();
	ScopedEnv(const ScopedEnv &) = delete;
	ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
	std::string m_strName;
	std::string m_strOld;
	bool m_bHadOld = false;
};
