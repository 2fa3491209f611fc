/*
 * Implements the file service by forwarding each call to the runtime library's global functions of
 * the same name, turning their failure returns into std::runtime_error where the interface
 * promises an exception. PathForMessage turns a wide path into text for messages.
 */
#include "FileUtil.h"

#include "Config.h"
#include "kiv_numstr.h"
#include "kiv_stream.h"

#include <stdexcept>

namespace
{
const char kMsgUnableToOpen[] = "Unable to open file";
const char kMsgDeletionFailed[] = "Deletion failed";
const char kMsgCurrentDirFailed[] = "Getting current directory failed";
} // namespace

std::shared_ptr<IBlockingStream> FileUtil::CreateFile(const std::wstring &path)
{
	// A created file always starts empty: mode 1 keeps existing content, so
	// remove any old file first. Whether that worked shows in the open below.
	if (::FileExists(path)) ::DeleteFile(path);
	return OpenFileStream(path, KIV_OPEN_READ_WRITE);
}

std::shared_ptr<IBlockingStream> FileUtil::OpenFile(const std::wstring &path)
{
	return OpenFileStream(path, KIV_OPEN_READ);
}

std::string FileUtil::ReadFile(const std::wstring &path)
{
	std::shared_ptr<IBlockingStream> pStream = OpenFileStream(path, KIV_OPEN_READ);
	if (!pStream) throw std::runtime_error(kMsgUnableToOpen);
	return ReadAll(pStream);
}

bool FileUtil::DeleteFile(const std::wstring &path)
{
	// A failure throws, so a call that returns always returns true.
	if (!::DeleteFile(path)) throw std::runtime_error(kMsgDeletionFailed);
	return true;
}

bool FileUtil::FileExists(const std::wstring &path)
{
	return ::FileExists(path);
}

std::wstring FileUtil::GetCurrentDir()
{
	std::wstring path;
	if (!::GetCurrentDir(path)) throw std::runtime_error(kMsgCurrentDirFailed);
	return path;
}

std::wstring FileUtil::GetCacheFolder()
{
	return ::GetCacheFolder();
}

std::shared_ptr<FileUtil> CreateFileUtil()
{
	return KivMakeShared<FileUtil>();
}

std::string PathForMessage(const std::wstring &path)
{
	std::string text;
	if (TryWStrToUtf8(path, text)) return text;
	// The failed conversion may have left partial text, so the fallback starts empty: each
	// character from 1 to 127 is kept and any other becomes "?", so "a", a non-ASCII letter, "b"
	// gives "a?b".
	text.clear();
	for (wchar_t c : path)
		text += (c > 0 && c < 128) ? static_cast<char>(c) : '?';
	return text;
}
