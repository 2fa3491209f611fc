#pragma once

// Zip extraction behind interfaces, so that the update utility and its tests
// can be handed a substitute.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

/// One open zip archive. Test and ExtractAll may be called in any order and
/// more than once; each starts again from the first entry. One thread at a time.
class IUnzip
{
public:
	/// Decompresses every entry. Returns true; throws std::runtime_error
	/// "Zip file has one or more errors" when an entry fails to decompress.
	virtual bool Test() = 0;
	/// Extracts every entry into `destination` (created if missing). Throws
	/// std::runtime_error "Unzipping failed: " + the reason; nothing is
	/// written when an entry name is unsafe or a target cannot be written.
	virtual void ExtractAll(const std::wstring &destination) = 0;

	/// Told the bytes written so far and the bytes the archive unpacks to:
	/// at the start, at every entry and after every block written; returns
	/// false to stop the extraction.
	typedef std::function<bool(uint64_t uWritten, uint64_t uTotal)> Progress;
	/// ExtractAll that reports its progress and can be stopped. Returns true
	/// when every entry was extracted, false when `progress` stopped it: the
	/// files and folders it created are removed again (a file that existed
	/// before keeps what was written to it so far). Failures throw as above.
	virtual bool ExtractAll(const std::wstring &destination, const Progress &progress) = 0;

protected:
	virtual ~IUnzip() = default;
};

/// Makes IUnzip objects.
class IUnzipFactory
{
public:
	/// Opens the archive at `path`. The result is owned by the caller (shared
	/// pointer with KivDeleter::deleter) and keeps the archive open until it is
	/// released. Throws std::runtime_error "Unable to open zip file (it may
	/// have errors)" when the file cannot be opened as a zip archive.
	virtual std::shared_ptr<IUnzip> Create(const std::wstring &path) = 0;

protected:
	virtual ~IUnzipFactory() = default;
};
