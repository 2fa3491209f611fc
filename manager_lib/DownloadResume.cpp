/*
 * Keeps and reads the three-line ".resume" file beside a partial download, holding its URL,
 * SHA-512 and validator. OpenPartialDownload uses it to decide whether the partial file can be
 * continued, and returns it open at its end with the resume offset and If-Range value.
 * WriteResumeInfo refuses empty fields and line breaks, so that the reader's three-line split gets
 * back exactly what was written.
 */
#include "DownloadResume.h"

#include "kiv_numstr.h"
#include "kiv_stream.h"

#include <stdexcept>

namespace
{
/// Longest ResumeInfo file read: three short lines.
constexpr uint64_t kMaxResumeInfoBytes = 16 * 1024;

/// Splits `text` at line feeds.
bool SplitThreeLines(const std::string &text, std::string &a, std::string &b, std::string &c)
{
	// For example, "u\ns\nv\n" gives "u", "s" and "v"; the third line break is optional, and
	// anything after it is ignored.
	const size_t stFirst = text.find('\n');
	if (stFirst == std::string::npos) return false;
	const size_t stSecond = text.find('\n', stFirst + 1);
	if (stSecond == std::string::npos) return false;
	const size_t stThird = text.find('\n', stSecond + 1);
	a = text.substr(0, stFirst);
	b = text.substr(stFirst + 1, stSecond - stFirst - 1);
	c = text.substr(stSecond + 1, stThird == std::string::npos ? std::string::npos : stThird - stSecond - 1);
	return !a.empty() && !b.empty() && !c.empty();
}

bool HasLineBreak(const std::string &text)
{
	return text.find_first_of("\r\n") != std::string::npos;
}
} // namespace

std::wstring ResumeInfoPath(const std::wstring &file)
{
	return file + kResumeInfoSuffix;
}

bool WriteResumeInfo(const std::wstring &file, const ResumeInfo &info)
{
	// A line break in a field would shift the lines on reading, and an empty field would fail the
	// reader's check.
	if (info.url.empty() || info.sha512.empty() || info.validator.empty() || HasLineBreak(info.url) ||
	    HasLineBreak(info.sha512) || HasLineBreak(info.validator))
		return false;
	return KivReplaceFileAtomically(ResumeInfoPath(file),
	                                info.url + "\n" + info.sha512 + "\n" + info.validator + "\n");
}

bool ReadResumeInfo(const std::wstring &file, ResumeInfo &info)
{
	std::shared_ptr<IBlockingStream> stream = OpenFileStream(ResumeInfoPath(file), KIV_OPEN_READ);
	if (!stream) return false;
	try
	{
		// A size that cannot be read, or an oversized file, counts as no ResumeInfo; the cap also
		// bounds ReadAll.
		if (stream->GetSize() > kMaxResumeInfoBytes) return false;
	}
	catch (const std::exception &)
	{
		return false;
	}
	return SplitThreeLines(ReadAll(stream), info.url, info.sha512, info.validator);
}

void RemoveResumeInfo(const std::wstring &file)
{
	const std::wstring path = ResumeInfoPath(file);
	// Deleting only when the file exists makes removal without a ResumeInfo a no-op.
	if (FileExists(path)) DeleteFile(path);
}

std::shared_ptr<IBlockingStream> OpenPartialDownload(const std::wstring &file, const std::string &strUrl,
                                                     const std::string &strSha512, uint64_t uLength,
                                                     uint64_t &uResumeFrom, std::string &strIfRange)
{
	uResumeFrom = 0;
	strIfRange.clear();
	ResumeInfo info;
	// A zero uLength means the length is unknown, so nothing can be resumed; a different URL or
	// digest means the file is the start of another package.
	if (uLength == 0 || !FileExists(file) || !ReadResumeInfo(file, info) || info.url != strUrl ||
	    info.sha512 != strSha512)
		return nullptr;
	std::shared_ptr<IBlockingStream> stream = OpenFileStream(file, KIV_OPEN_READ_WRITE);
	if (!stream) return nullptr;
	try
	{
		const uint64_t uSize = stream->GetSize();
		// A file that is empty, or already at or past the expected length, is not continued; for
		// example, uLength 1000 with 400 bytes on disk gives uResumeFrom 400.
		if (uSize == 0 || uSize >= uLength || !stream->Seek(0, 2)) return nullptr;
		uResumeFrom = uSize;
	}
	catch (const std::exception &)
	{
		return nullptr;
	}
	strIfRange = info.validator;
	return stream;
}
