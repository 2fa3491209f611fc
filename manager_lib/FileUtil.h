#pragma once

// The file-access service over the runtime library's file functions.

#include "IFileUtil.h"
#include "KivDeleter.h"

#include <memory>
#include <string>

/// IFileUtil over the runtime library's file functions and the cache folder
/// of the settings store. No state. Create it with CreateFileUtil.
class FileUtil : public IFileUtil, public KivDeleter
{
public:
	std::shared_ptr<IBlockingStream> CreateFile(const std::wstring &path) override;
	std::shared_ptr<IBlockingStream> OpenFile(const std::wstring &path) override;
	std::string ReadFile(const std::wstring &path) override;
	bool DeleteFile(const std::wstring &path) override;
	bool FileExists(const std::wstring &path) override;
	std::wstring GetCurrentDir() override;
	std::wstring GetCacheFolder() override;

	void DeleteThis() override { delete this; }

private:
	~FileUtil() override = default;
};

/// Makes the file-access service.
std::shared_ptr<FileUtil> CreateFileUtil();

/// A path as it appears in a message: UTF-8, with "?" for any character that
/// cannot be converted.
std::string PathForMessage(const std::wstring &path);
