#pragma once

// Reading zip archives (software packages): testing every entry, extracting a
// whole archive into a folder, and extracting one entry into memory. The
// archive file is read through the kiv_ file functions.

#include <cstdint>
#include <string>

class KivBuffer;

/// The archive handle (the zip reader's own handle type); null when no
/// archive is open. Open with ZipOpen, close with ZipClose (or let a
/// KivZipArchive own it).
typedef void *KivZipHandle;

/// Closes `handle` if one is open, then opens the archive at `path` (UTF-8)
/// into it. Returns true when the archive could be opened (its central
/// directory was found); otherwise the handle is null.
bool ZipOpen(KivZipHandle &handle, const std::string &path);

/// Closes the archive if one is open and sets the handle to null.
void ZipClose(KivZipHandle &handle);

/// Decompresses every entry from the first. Returns true when the walk reached
/// the end of the entry list and no entry's data failed to decompress. An
/// entry that cannot be opened is passed over.
bool ZipTest(KivZipHandle handle);

/// Extracts every entry into the folder `destination` (created if missing).
/// Before anything is created, every entry name is checked: an empty name or
/// one that could reach outside the folder (absolute, a "..", "." or empty
/// component, a backslash, a control character, a name too long to read)
/// fails. Then every folder is created and write access to every target file
/// is checked (missing files are created empty); only when all of that worked
/// is any data written. At most one target file is open at a time. On failure
/// returns false with the first failure's message in `error` (without the
/// "Unzipping failed: " prefix); `error` is "(no error)" on success.
bool ZipExtractAll(KivZipHandle handle, const std::string &destination, std::string &error);

/// Finds the entry called `name` (compared without regard to case) and
/// stores the uncompressed size the archive records for it in `size`,
/// without reading its data. Returns false when the entry is missing.
bool ZipGetEntrySize(KivZipHandle handle, const std::string &name, uint64_t &size);

/// Reads the entry called `name` (compared without regard to case) into
/// `buffer`. Returns false when the entry is missing, cannot be opened, is
/// larger than a KivBuffer can hold, records a size above `maxSize` (checked
/// before anything is read), or does not decompress to its recorded size
/// (reading stops as soon as the data runs past it).
bool ZipExtractToBuffer(KivZipHandle handle, const std::string &name, KivBuffer &buffer,
                        uint64_t maxSize = UINT32_MAX);

/// Owner of one archive handle: closes it when destroyed. Not copyable.
class KivZipArchive
{
public:
	KivZipArchive() = default;
	/// Closes the archive if one is open.
	~KivZipArchive() { ZipClose(m_hZip); }
	KivZipArchive(const KivZipArchive &) = delete;
	KivZipArchive &operator=(const KivZipArchive &) = delete;

	/// As ZipOpen on the owned handle.
	bool Open(const std::string &path) { return ZipOpen(m_hZip, path); }
	/// As ZipClose on the owned handle.
	void Close() { ZipClose(m_hZip); }
	/// The owned handle (null when closed); stays owned by this object.
	KivZipHandle Get() const { return m_hZip; }
	/// True when an archive is open.
	bool IsOpen() const { return m_hZip != nullptr; }

private:
	KivZipHandle m_hZip = nullptr;
};
