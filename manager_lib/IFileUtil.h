#pragma once

// File access handed to components, so that tests can substitute it.

#include <memory>
#include <string>

class IBlockingStream;

/// File-access service. Stateless; any thread may call it. All paths are wide.
class IFileUtil
{
public:
	/// Deletes the file if it exists, then creates it empty for reading and
	/// writing. Returns an empty pointer (no exception) when it cannot be
	/// created. The file closes when the last pointer goes.
	virtual std::shared_ptr<IBlockingStream> CreateFile(const std::wstring &path) = 0;
	/// Opens the file read-only; an empty pointer when it cannot be opened.
	virtual std::shared_ptr<IBlockingStream> OpenFile(const std::wstring &path) = 0;
	/// The whole content, bytes as they are. Throws std::runtime_error
	/// "Unable to open file" when it cannot be opened.
	virtual std::string ReadFile(const std::wstring &path) = 0;
	/// Deletes the file and returns true. Throws std::runtime_error
	/// "Deletion failed" when it cannot be deleted (a missing file included).
	virtual bool DeleteFile(const std::wstring &path) = 0;
	/// True when the path can be opened for reading (a folder counts).
	virtual bool FileExists(const std::wstring &path) = 0;
	/// The process's current folder. Throws std::runtime_error
	/// "Getting current directory failed" when it cannot be read.
	virtual std::wstring GetCurrentDir() = 0;
	/// The cache folder, created when missing. Throws std::runtime_error
	/// "Could not create Korvel cache folder" when it cannot be created.
	virtual std::wstring GetCacheFolder() = 0;

protected:
	virtual ~IFileUtil() = default;
};
