#pragma once

// What lets a broken or cancelled package download go on where it stopped:
// the partial file stays in the cache folder, and a small text file beside
// it remembers which package it is the start of and the server's validator
// (ETag or Last-Modified) to send with If-Range.

#include <cstdint>
#include <memory>
#include <string>

class IBlockingStream;

/// Suffix of the file beside a partial download.
inline constexpr const wchar_t kResumeInfoSuffix[] = L".resume";

/// What is remembered beside a partial download.
struct ResumeInfo
{
	std::string url;       ///< the package's URL (UTF-8)
	std::string sha512;    ///< the package's published SHA-512
	std::string validator; ///< the server's ETag or Last-Modified of that file
};

/// Path of the file beside `file` that holds its ResumeInfo.
std::wstring ResumeInfoPath(const std::wstring &file);

/// Writes the ResumeInfo beside `file` in one step; false when it cannot.
bool WriteResumeInfo(const std::wstring &file, const ResumeInfo &info);

/// Reads the ResumeInfo beside `file`; false when there is none or it is not
/// one (three lines, none empty).
bool ReadResumeInfo(const std::wstring &file, ResumeInfo &info);

/// Removes the ResumeInfo beside `file`, if any.
void RemoveResumeInfo(const std::wstring &file);

/// Opens the partial download `file` to go on with it: only when the
/// ResumeInfo beside it names `strUrl` and `strSha512` and the file holds
/// more than 0 and fewer than `uLength` bytes. Returns the stream (read and
/// write, positioned at the end) with `uResumeFrom` set to the file's length
/// and `strIfRange` to the validator; otherwise an empty pointer, and the
/// file and its ResumeInfo are left for the caller to replace.
std::shared_ptr<IBlockingStream> OpenPartialDownload(const std::wstring &file, const std::string &strUrl,
                                                     const std::string &strSha512, uint64_t uLength,
                                                     uint64_t &uResumeFrom, std::string &strIfRange);
