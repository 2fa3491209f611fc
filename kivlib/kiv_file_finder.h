#pragma once

// Iterator over the entries of one folder. Entries come in the order the
// platform returns them; only "." and ".." are left out. A finder and its
// results are used by one thread at a time.

#include "KivDeleter.h"

#include <dirent.h>

#include <memory>
#include <stdexcept>
#include <string>

/// Thrown by FindNext when the folder itself cannot be read any further (an
/// I/O error, a drive that went away): the walk cannot go on, and what it
/// listed so far is not the whole folder.
class KivFolderReadError : public std::runtime_error
{
public:
	using std::runtime_error::runtime_error;
};

/// One folder entry.
class IKivFindResult
{
public:
	/// The entry's name without folder.
	virtual std::wstring GetName() const = 0;
	/// True when the entry, after following a symbolic link, is a directory.
	virtual bool IsDirectory() const = 0;

protected:
	virtual ~IKivFindResult() = default;
};

/// Walks one folder at a time; FindFirst may be called again to start over.
class IKivFileFinder
{
public:
	/// Opens `path` and returns its first entry. Empty when the folder cannot
	/// be opened (or its path not converted to UTF-8) or holds no entry
	/// besides "." and "..". Closes a folder opened before. Throws as FindNext.
	virtual std::shared_ptr<IKivFindResult> FindFirst(const std::wstring &path) = 0;
	/// The next entry; empty at the end or when no folder is open. Throws
	/// KivFolderReadError "Unable to read folder: " + the system's text when
	/// the folder cannot be read further. A
	/// dangling symbolic link is reported as an entry that is not a
	/// directory. Throws std::runtime_error "stat failed with error: " + the
	/// system's text when another entry's attributes cannot be read, and
	/// "Unable to convert from UTF8" for a name that is not UTF-8.
	virtual std::shared_ptr<IKivFindResult> FindNext() = 0;

protected:
	virtual ~IKivFileFinder() = default;
};

/// Immutable folder entry record.
class KivFindResult : public IKivFindResult, public KivDeleter
{
public:
	std::wstring GetName() const override { return m_strName; }
	bool IsDirectory() const override { return m_bIsDirectory; }
	void DeleteThis() override { delete this; }

private:
	friend std::shared_ptr<IKivFindResult> CreateKivFindResult(const std::wstring &name, bool bIsDirectory);
	KivFindResult(const std::wstring &name, bool bIsDirectory) : m_strName(name), m_bIsDirectory(bIsDirectory)
	{
	}
	~KivFindResult() override = default;

	const std::wstring m_strName;
	const bool m_bIsDirectory;
};

/// Folder walker over opendir/readdir/stat.
class KivFileFinder : public IKivFileFinder, public KivDeleter
{
public:
	std::shared_ptr<IKivFindResult> FindFirst(const std::wstring &path) override;
	std::shared_ptr<IKivFindResult> FindNext() override;
	void DeleteThis() override { delete this; }

	/// Closes the folder if one is open. A failing close stops the program.
	void Shutdown();

private:
	friend std::shared_ptr<IKivFileFinder> CreateKivFileFinder();
	KivFileFinder() = default;
	~KivFileFinder() override;
	KivFileFinder(const KivFileFinder &) = delete;
	KivFileFinder &operator=(const KivFileFinder &) = delete;

	std::string m_strPath;
	DIR *m_hDir = nullptr;
	bool m_bOpen = false;
};

/// New entry record (name without folder, directory flag).
std::shared_ptr<IKivFindResult> CreateKivFindResult(const std::wstring &name, bool bIsDirectory);
/// New finder with no folder open.
std::shared_ptr<IKivFileFinder> CreateKivFileFinder();
