/*
 * Tests zip reading and extraction against real files. Archives are written with minizip or the
 * shared helpers, sometimes patched byte by byte afterwards. They are then opened with
 * KivZipArchive or ZipOpen and passed to ZipListEntries, ZipReadEntry, KivZipEntryReader,
 * ZipExtractAll, ZipTest or ZipExtractToBuffer. Results are checked by reading the extracted files
 * back or by comparing directory snapshots. ReadOnlyFile and OpenFileLimit change a file or the
 * process for one scope and undo it in their destructors, so later cleanup and tests are
 * unaffected.
 */
#include "kiv_zip.h"

#include "kiv_numstr.h"
#include "loop_mount.h"
#include "test_util.h"
#include "test_zip.h"

#include <gtest/gtest.h>

#include <minizip/zip.h>
#include <zlib.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace
{

// One archive member for WriteZip. The tests give folders a name ending in '/' and empty data.
struct Entry
{
	std::string strName;
	std::string strData;
	bool bStored; // no compression, so data bytes can be damaged in place
};

// Writes a zip archive with the given entries, in order, through the zip
// library's own writer.
void WriteZip(const std::string &path, const std::vector<Entry> &entries)
{
	// APPEND_STATUS_CREATE starts a new archive at `path`. An ASSERT failure inside this void
	// helper returns only from WriteZip; the failure is still recorded, but the calling test goes
	// on with a partial archive.
	zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
	ASSERT_NE(zf, nullptr);
	for (const Entry &entry : entries)
	{
		zip_fileinfo info = {};
		// Method 0 and level 0 write a stored entry whose bytes appear verbatim in the file, which
		// is what PatchFile relies on. Otherwise the data is deflated at the default level.
		ASSERT_EQ(zipOpenNewFileInZip64(zf, entry.strName.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
		                                entry.bStored ? 0 : Z_DEFLATED,
		                                entry.bStored ? 0 : Z_DEFAULT_COMPRESSION, 0),
		          ZIP_OK);
		// Entries with empty data get no write call and are closed at size zero.
		if (!entry.strData.empty())
		{
			ASSERT_EQ(
			    zipWriteInFileInZip(zf, entry.strData.data(), static_cast<unsigned>(entry.strData.size())),
			    ZIP_OK);
		}
		ASSERT_EQ(zipCloseFileInZip(zf), ZIP_OK);
	}
	ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
}

// Replaces the first occurrence of `from` in the file by `to` (same length).
void PatchFile(const std::string &path, const std::string &from, const std::string &to)
{
	std::string content = ReadTextFile(path);
	// Only the first match is replaced. Because `to` has the same length, every offset recorded in
	// the archive stays valid.
	const size_t stAt = content.find(from);
	ASSERT_NE(stAt, std::string::npos) << "pattern not in " << path;
	content.replace(stAt, from.size(), to);
	WriteTextFile(path, content);
}

std::string PrintableName(const std::string &name)
{
	std::string out;
	for (unsigned char c : name)
		out += c < 0x20 ? "\\x" + std::to_string(c) : std::string(1, static_cast<char>(c));
	return out.size() > 80 ? out.substr(0, 80) + "..." : out;
}

std::string Extract(const std::string &zipPath, const std::string &destination, bool &bOk)
{
	KivZipArchive zip;
	EXPECT_TRUE(zip.Open(zipPath));
	// The preset "untouched" shows whether ZipExtractAll wrote the error at all. After success the
	// tests expect "(no error)".
	std::string error = "untouched";
	bOk = ZipExtractAll(zip.Get(), destination, error);
	return error;
}

// Makes a file unwritable for this process: mode 0444, and for root (whom
// permission bits do not stop) the immutable attribute, removed again at the end.
class ReadOnlyFile
{
public:
	// Mode 0444 stops other users. For root, the immutable flag is set through the descriptor kept
	// in m_nFd, and the destructor uses the same descriptor to clear it.
	explicit ReadOnlyFile(const std::string &path) : m_strPath(path)
	{
		chmod(path.c_str(), 0444);
		if (geteuid() != 0) return;
		m_nFd = open(path.c_str(), O_RDONLY);
		int nFlags = 0;
		if (m_nFd >= 0 && ioctl(m_nFd, FS_IOC_GETFLAGS, &nFlags) == 0)
		{
			nFlags |= FS_IMMUTABLE_FL;
			m_bImmutable = ioctl(m_nFd, FS_IOC_SETFLAGS, &nFlags) == 0;
		}
	}
	// Clears the immutable flag before restoring mode 0644, so the temporary folder's cleanup can
	// remove the file. The flag is cleared only if setting it succeeded.
	~ReadOnlyFile()
	{
		if (m_bImmutable)
		{
			int nFlags = 0;
			ioctl(m_nFd, FS_IOC_GETFLAGS, &nFlags);
			nFlags &= ~FS_IMMUTABLE_FL;
			ioctl(m_nFd, FS_IOC_SETFLAGS, &nFlags);
		}
		if (m_nFd >= 0) close(m_nFd);
		chmod(m_strPath.c_str(), 0644);
	}
	ReadOnlyFile(const ReadOnlyFile &) = delete;
	ReadOnlyFile &operator=(const ReadOnlyFile &) = delete;
	/// True when the file really cannot be opened for writing now.
	bool Effective() const { return access(m_strPath.c_str(), W_OK) != 0 || m_bImmutable; }

private:
	std::string m_strPath;
	// Stays -1 for a non-root process, which never opens the file.
	int m_nFd = -1;
	bool m_bImmutable = false;
};

// Lowers the soft limit of open descriptors for the scope.
class OpenFileLimit
{
public:
	explicit OpenFileLimit(rlim_t uLimit)
	{
		// m_bSet ends true only if both reading and lowering the limit succeed, and only then does
		// the destructor put the saved limit back.
		m_bSet = getrlimit(RLIMIT_NOFILE, &m_old) == 0;
		rlimit lowered = m_old;
		// Only the soft limit changes; the hard limit is kept from m_old.
		lowered.rlim_cur = uLimit;
		m_bSet = m_bSet && setrlimit(RLIMIT_NOFILE, &lowered) == 0;
	}
	~OpenFileLimit()
	{
		if (m_bSet) setrlimit(RLIMIT_NOFILE, &m_old);
	}
	OpenFileLimit(const OpenFileLimit &) = delete;
	OpenFileLimit &operator=(const OpenFileLimit &) = delete;
	bool ok() const { return m_bSet; }

private:
	rlimit m_old{};
	bool m_bSet = false;
};

TEST(KivZip, ExtractsFoldersAndFilesAndReplacesLongerFiles)
{
	TempDir dir;
	const std::string zipPath = dir.file("package.pk3");
	const std::string big(300000, 'q'); // several copy buffers
	WriteZip(zipPath, {{"dir/", "", false},
	                   {"dir/a.txt", "alpha", false},
	                   {"dir/sub/b.bin", big, false},
	                   {"top.txt", "new", true},
	                   {"empty.txt", "", false}});
	const std::string out = dir.file("out folder");
	ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
	// The old top.txt is longer than "new". Reading back exactly "new" later shows the file is
	// truncated, not overwritten in place.
	WriteTextFile(out + "/top.txt", "a much longer old content that must vanish");

	bool bOk = false;
	EXPECT_EQ(Extract(zipPath, out, bOk), "(no error)");
	ASSERT_TRUE(bOk);
	EXPECT_EQ(ReadTextFile(out + "/dir/a.txt"), "alpha");
	EXPECT_EQ(ReadTextFile(out + "/dir/sub/b.bin"),
	          big); // parent folder made although the archive lists none
	EXPECT_EQ(ReadTextFile(out + "/top.txt"), "new");
	EXPECT_EQ(ReadTextFile(out + "/empty.txt"), "");

	// A second run over the same folder gives the same result.
	EXPECT_EQ(Extract(zipPath, out, bOk), "(no error)");
	EXPECT_TRUE(bOk);
	EXPECT_EQ(ReadTextFile(out + "/dir/a.txt"), "alpha");
}

TEST(KivZip, ExtractionCreatesTheDestinationFolder)
{
	TempDir dir;
	WriteZip(dir.file("p.zip"), {{"a.txt", "x", false}});
	bool bOk = false;
	Extract(dir.file("p.zip"), dir.file("new"), bOk);
	EXPECT_TRUE(bOk);
	EXPECT_EQ(ReadTextFile(dir.file("new/a.txt")), "x");
}

TEST(KivZip, ReadOnlyTargetStopsExtractionBeforeAnyDataIsWritten)
{
	TempDir dir;
	const std::string zipPath = dir.file("p.zip");
	WriteZip(zipPath, {{"a.txt", "new a", false},
	                   {"b.txt", "new b", false},
	                   {"x.bin", "new x", false},
	                   {"z/", "", false},
	                   {"z/c.txt", "new c", false}});
	const std::string out = dir.file("out");
	ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
	WriteTextFile(out + "/a.txt", "old a");
	WriteTextFile(out + "/x.bin", "old x");
	ReadOnlyFile readOnly(out + "/x.bin");
	// Skipped where neither the permission bits nor the immutable flag stop writing, as with root
	// on a file system without that flag.
	if (!readOnly.Effective()) GTEST_SKIP() << "cannot make a file read-only here";

	// The expectations below describe a check pass over the entries in order. a.txt exists and
	// keeps its content, b.txt is created empty, x.bin fails, and z/ after it is never reached.
	bool bOk = true;
	const std::string error = Extract(zipPath, out, bOk);
	EXPECT_FALSE(bOk);
	EXPECT_EQ(error, "Unable to obtain write access to " + out + "/x.bin");
	EXPECT_EQ(ReadTextFile(out + "/a.txt"), "old a"); // existing file keeps its content
	EXPECT_EQ(ReadTextFile(out + "/b.txt"), "");      // created by the check, still empty
	EXPECT_EQ(ReadTextFile(out + "/x.bin"), "old x");
	EXPECT_FALSE(PathExists(out + "/z")); // the check stopped at x.bin
}

TEST(KivZip, UnsafeEntryNamesFailBeforeAnythingIsCreated)
{
	// Covers absolute paths, parent steps, backslashes, "." components, empty components, control
	// characters and a 600-character name.
	const std::vector<std::string> unsafeNames = {
	    "/tmp/abs.txt", "../up.txt",           "a/../../up.txt", "a/..", "..",        "a\\b.txt",
	    "./a.txt",      "a/./b.txt",           "a//b.txt",       "//",   "tab\tname", "line\nname",
	    "a/../",        std::string(600, 'n'),
	};
	for (const std::string &name : unsafeNames)
	{
		SCOPED_TRACE(PrintableName(name));
		TempDir dir;
		const std::string zipPath = dir.file("p.zip");
		// The unsafe name comes after two safe entries, so extraction that created entries as it
		// went would leave first/ behind.
		WriteZip(zipPath, {{"first/", "", false}, {"first/ok.txt", "ok", false}, {name, "evil", false}});
		const std::string out = dir.file("inner/out");
		ASSERT_EQ(mkdir(dir.file("inner").c_str(), 0755), 0);

		bool bOk = true;
		const std::string error = Extract(zipPath, out, bOk);
		EXPECT_FALSE(bOk);
		EXPECT_EQ(error.rfind("Unsafe file name inside .zip file: ", 0), 0u) << error;
		// The name is looked for in the message only when it is short and has no tab or newline;
		// other names are left out of this check.
		if (name.size() < 100 && name.find_first_of("\t\n") == std::string::npos)
		{
			EXPECT_NE(error.find(name), std::string::npos) << error;
		}
		EXPECT_FALSE(PathExists(out)); // not even the destination or the safe entries
		// "../up.txt" would land at inner/up.txt when extracted into inner/out; dir/up.txt is one
		// level higher still.
		EXPECT_FALSE(PathExists(dir.file("inner/up.txt")));
		EXPECT_FALSE(PathExists(dir.file("up.txt")));
	}
}

TEST(KivZip, ArchivesThatClaimTooMuchOrRunPastTheirSizesAreRefused)
{
	TempDir dir;
	// 64 MiB of zeros packed into about 64 KB.
	WriteZeroBomb(dir.file("bomb.zip"), "zeros.bin", 64);
	bool bOk = true;
	std::string error = Extract(dir.file("bomb.zip"), dir.file("out1"), bOk);
	EXPECT_FALSE(bOk);
	// 64 MiB is 64 × 1024 × 1024 = 67108864 bytes, the figure the message must start with. The
	// destination folder must not even be created.
	EXPECT_EQ(error.rfind("The .zip file claims to unpack to 67108864 bytes from ", 0), 0u) << error;
	EXPECT_FALSE(PathExists(dir.file("out1")));
	KivZipArchive bomb;
	ASSERT_TRUE(bomb.Open(dir.file("bomb.zip")));
	EXPECT_FALSE(ZipTest(bomb.Get()));

	// An entry that records 1000 bytes (and their checksum) but holds 200000.
	const std::string data(200000, 'x');
	zipFile zf = OpenZip(dir.file("lie.zip"));
	// The entry holds 200000 deflated bytes but records a size of 1000 and the checksum of only
	// the first 1000. A reader that trusts the record alone would see a consistent entry.
	AddRawEntry(zf, "lie.txt", RawDeflate(data), 1000,
	            crc32(0L, reinterpret_cast<const Bytef *>(data.data()), 1000));
	ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
	KivZipArchive zip;
	ASSERT_TRUE(zip.Open(dir.file("lie.zip")));
	std::vector<KivZipEntry> entries;
	ASSERT_TRUE(ZipListEntries(zip.Get(), entries, error)) << error;
	ASSERT_EQ(entries.size(), 1u);
	uint64_t uHanded = 0;
	EXPECT_EQ(ZipReadEntry(zip.Get(), entries[0],
	                       [&](const char *, size_t stSize)
	                       {
		                       uHanded += stSize;
		                       return true;
	                       }),
	          KivZipReadResult::WrongSize);
	// At most the 1000 recorded bytes may reach the sink before WrongSize ends the read.
	EXPECT_LE(uHanded, 1000u);
	WriteTextFile(dir.file("lie.txt"), "old content");
	EXPECT_FALSE(ZipExtractAll(zip.Get(), dir.path(), error));
	// lie.txt starts with 11 bytes of old content. Afterwards it may hold at most the 1000
	// recorded bytes, never the full 200000.
	EXPECT_LE(ReadTextFile(dir.file("lie.txt")).size(), 1000u);
}

TEST(KivZip, ListingGivesSizesModesAndReadingChecksTheData)
{
	TempDir dir;
	WritePackage(dir.file("p.zip"),
	             {{"bin/", "", 0755}, {"bin/run", "#!/bin/sh\n", 0755}, {"a.txt", "alpha", 0600}});
	KivZipArchive zip;
	ASSERT_TRUE(zip.Open(dir.file("p.zip")));
	std::vector<KivZipEntry> entries;
	std::string error;
	ASSERT_TRUE(ZipListEntries(zip.Get(), entries, error)) << error;
	ASSERT_EQ(entries.size(), 3u);
	EXPECT_TRUE(entries[0].IsFolder());
	EXPECT_EQ(entries[1].name, "bin/run");
	EXPECT_EQ(entries[1].unixMode, 0755);
	EXPECT_EQ(entries[2].unixMode, 0600);
	EXPECT_EQ(entries[2].uncompressedSize, 5u);
	// The listed sizes are small, so the expansion check passes here, unlike the bomb above.
	EXPECT_TRUE(ZipCheckExpansion(entries, error));
	std::string read;
	EXPECT_EQ(ZipReadEntry(zip.Get(), entries[2],
	                       [&](const char *data, size_t stSize)
	                       {
		                       read.append(data, stSize);
		                       return true;
	                       }),
	          KivZipReadResult::Ok);
	EXPECT_EQ(read, "alpha");
	// A sink that returns false ends the read with SinkFailed, even for a healthy entry.
	EXPECT_EQ(ZipReadEntry(zip.Get(), entries[1], [](const char *, size_t) { return false; }),
	          KivZipReadResult::SinkFailed);

	// Extracted folders are 0755 (less the umask), not private to the owner.
	const mode_t oldMask = umask(022);
	ASSERT_TRUE(ZipExtractAll(zip.Get(), dir.file("out"), error)) << error;
	umask(oldMask);
	struct stat st;
	ASSERT_EQ(stat(dir.file("out/bin").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(KivZip, EmptyNameFailsAndRootEntryIsPassedOver)
{
	TempDir dir;
	WriteZip(dir.file("empty.zip"), {{"a.txt", "a", false}, {"", "nameless", false}});
	bool bOk = true;
	EXPECT_EQ(Extract(dir.file("empty.zip"), dir.file("out1"), bOk), "Empty filename inside .zip file");
	EXPECT_FALSE(bOk);
	// a.txt comes before the nameless entry yet is not created, so names are checked before
	// anything is written.
	EXPECT_FALSE(PathExists(dir.file("out1/a.txt")));

	// A lone "/" entry is passed over, while "/tmp/abs.txt" above is rejected.
	WriteZip(dir.file("root.zip"), {{"/", "", false}, {"a.txt", "a", false}});
	EXPECT_EQ(Extract(dir.file("root.zip"), dir.file("out2"), bOk), "(no error)");
	EXPECT_TRUE(bOk);
	EXPECT_EQ(ReadTextFile(dir.file("out2/a.txt")), "a");
}

TEST(KivZip, ThousandsOfFilesExtractUnderALowOpenFileLimit)
{
	TempDir dir;
	std::vector<Entry> entries;
	// 1100 files against a limit of 64 descriptors: the extraction can only pass if it does not
	// hold the files open together.
	for (int i = 0; i < 1100; ++i)
		entries.push_back({"f/" + std::to_string(i) + ".txt", "file " + std::to_string(i), true});
	WriteZip(dir.file("many.zip"), entries);

	KivZipArchive zip;
	ASSERT_TRUE(zip.Open(dir.file("many.zip")));
	std::string error;
	bool bOk = false;
	{
		// The inner block restores the limit before the files are read back.
		OpenFileLimit limit(64);
		ASSERT_TRUE(limit.ok());
		bOk = ZipExtractAll(zip.Get(), dir.file("out"), error);
	}
	ASSERT_TRUE(bOk) << error;
	EXPECT_EQ(ReadTextFile(dir.file("out/f/0.txt")), "file 0");
	EXPECT_EQ(ReadTextFile(dir.file("out/f/1099.txt")), "file 1099");
}

TEST(KivZip, UnreachableFirstEntryIsATraversalError)
{
	TempDir dir;
	const std::string zipPath = dir.file("p.zip");
	WriteZip(zipPath, {{"a.txt", "a", false}});
	PatchFile(zipPath, std::string("PK\x01\x02", 4), "XXXX"); // central directory record of the first entry
	bool bOk = true;
	EXPECT_EQ(Extract(zipPath, dir.file("out"), bOk), "Unknown error while traversing .zip file");
	EXPECT_FALSE(bOk);
	KivZipArchive zip;
	ASSERT_TRUE(zip.Open(zipPath));
	// The same damage also makes ZipTest fail.
	EXPECT_FALSE(ZipTest(zip.Get()));
}

TEST(KivZip, DamagedDataFailsTestAndExtraction)
{
	TempDir dir;
	const std::string payload = "0123456789abcdefghijklmnopqrstuvwxyz";
	// Stored data with one byte changed: it still "decompresses", only the
	// checksum tells.
	WriteZip(dir.file("stored.zip"), {{"ok.txt", "fine", false}, {"bad.txt", payload, true}});
	// Changes only the last letter, 'z' to 'Z'. The stored data appears verbatim, so the first
	// match is the entry's data.
	PatchFile(dir.file("stored.zip"), payload, "0123456789abcdefghijklmnopqrstuvwxyZ");
	// Deflated data broken in the middle of its stream.
	std::string text;
	for (int i = 0; i < 2000; ++i)
		text += "line " + std::to_string(i * 7919 % 1000) + "\n";
	WriteZip(dir.file("deflated.zip"), {{"bad.txt", text, false}});
	std::string raw = ReadTextFile(dir.file("deflated.zip"));
	// Same-length damage to bytes 60 through 119 of the file; the size and offsets stay intact.
	for (size_t i = 60; i < 120; ++i)
		raw[i] = static_cast<char>(raw[i] ^ 0x5A);
	WriteTextFile(dir.file("deflated.zip"), raw);

	for (const char *name : {"stored.zip", "deflated.zip"})
	{
		SCOPED_TRACE(name);
		KivZipArchive zip;
		ASSERT_TRUE(zip.Open(dir.file(name)));
		EXPECT_FALSE(ZipTest(zip.Get()));
		std::string error;
		EXPECT_FALSE(ZipExtractAll(zip.Get(), dir.file(std::string("out-") + name), error));
		// Both kinds of damage must give this one message.
		EXPECT_EQ(error, "Error reading from .zip file. It may be corrupt.");
		KivBuffer buffer;
		EXPECT_FALSE(ZipExtractToBuffer(zip.Get(), "bad.txt", buffer));
	}

	// The same text and payload, undamaged, pass ZipTest. This shows the failures above come from
	// the damage alone.
	WriteZip(dir.file("good.zip"), {{"a.txt", text, false}, {"b.txt", payload, true}});
	KivZipArchive good;
	ASSERT_TRUE(good.Open(dir.file("good.zip")));
	EXPECT_TRUE(ZipTest(good.Get()));
}

TEST(KivZip, ExtractToBufferFindsEntriesWithoutRegardToCase)
{
	TempDir dir;
	WriteZip(dir.file("ctrl.pk3"), {{"CONTROL.JSON", "{\"a\":1}", false}, {"empty", "", false}});
	KivZipArchive zip;
	ASSERT_TRUE(zip.Open(dir.file("ctrl.pk3")));
	KivBuffer buffer;
	// A lowercase request finds "CONTROL.JSON". The zero-length entry also succeeds, with length
	// 0.
	ASSERT_TRUE(ZipExtractToBuffer(zip.Get(), "control.json", buffer));
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(buffer.Data()), buffer.Length()), "{\"a\":1}");
	ASSERT_TRUE(ZipExtractToBuffer(zip.Get(), "EMPTY", buffer));
	EXPECT_EQ(buffer.Length(), 0u);
	EXPECT_FALSE(ZipExtractToBuffer(zip.Get(), "missing.json", buffer));
}

TEST(KivZip, OpenFailsForFilesThatAreNotArchivesAndCloseResets)
{
	TempDir dir;
	WriteTextFile(dir.file("text.pk3"), "this is not a zip archive at all");
	WriteTextFile(dir.file("empty.pk3"), "");
	KivZipHandle handle = nullptr;
	// A failed open must leave the handle null, whether the file is text, empty or missing.
	EXPECT_FALSE(ZipOpen(handle, dir.file("text.pk3")));
	EXPECT_EQ(handle, nullptr);
	EXPECT_FALSE(ZipOpen(handle, dir.file("empty.pk3")));
	EXPECT_FALSE(ZipOpen(handle, dir.file("missing.pk3")));

	WriteZip(dir.file("ok.zip"), {{"a", "b", false}});
	ASSERT_TRUE(ZipOpen(handle, dir.file("ok.zip")));
	// Opening again into a handle that is already open succeeds.
	EXPECT_TRUE(ZipOpen(handle, dir.file("ok.zip"))); // reopening closes the first handle
	ZipClose(handle);
	EXPECT_EQ(handle, nullptr);
	// ZipClose sets the handle to null, so the second call has nothing to close.
	ZipClose(handle); // closing twice is harmless
}

TEST(KivZip, WriteFailureOnAFullVolumeIsReported)
{
	if (!LoopMount::Available()) GTEST_SKIP() << LoopMount::UnavailableReason();
	TempDir dir;
	std::string incompressible;
	uint32_t uSeed = 12345;
	// 400000 seeded, deterministic bytes that deflate cannot shrink much, so extracting them needs
	// about that much free space.
	for (int i = 0; i < 400000; ++i)
	{
		uSeed = uSeed * 1103515245u + 12345u;
		incompressible.push_back(static_cast<char>(uSeed >> 24));
	}
	WriteZip(dir.file("p.zip"), {{"big.bin", incompressible, false}});
	// A 4 × 1024 × 1024 byte loop volume. FillUp takes its free space so the write must fail, and
	// ReleaseFill gives it back at the end.
	LoopMount volume(4 * 1024 * 1024);
	ASSERT_TRUE(volume.ok()) << volume.error();
	ASSERT_TRUE(volume.FillUp());

	bool bOk = true;
	EXPECT_EQ(Extract(dir.file("p.zip"), volume.path(), bOk),
	          "Unable to write to file " + volume.path() + "/big.bin");
	EXPECT_FALSE(bOk);
	volume.ReleaseFill();
}

// Adds a stored entry whose bytes, recorded size and checksum the caller chooses.
void AddStoredRaw(zipFile zf, const std::string &name, const std::string &bytes, uint64_t uSize,
                  unsigned long uCrc)
{
	zip_fileinfo info = {};
	// Method 0, level 0, raw 1: the bytes go in exactly as given, and zipCloseFileInZipRaw64
	// records the caller's uSize and uCrc. This lets a test build an entry whose record disagrees
	// with its data.
	ASSERT_EQ(zipOpenNewFileInZip2_64(zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, 0, 0, 1, 0),
	          ZIP_OK);
	ASSERT_EQ(zipWriteInFileInZip(zf, bytes.data(), static_cast<unsigned>(bytes.size())), ZIP_OK);
	ASSERT_EQ(zipCloseFileInZipRaw64(zf, uSize, uCrc), ZIP_OK);
}

unsigned long Crc(const std::string &data)
{
	return crc32(0L, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size()));
}

std::string Noise(size_t size, uint32_t uSeed)
{
	std::string out;
	for (size_t i = 0; i < size; ++i)
	{
		uSeed = uSeed * 1103515245u + 12345u;
		// Each step advances the seed and takes its top byte modulo 16, giving letters 'a' to 'p'.
		// The result compresses, but not to nothing.
		out.push_back(static_cast<char>('a' + (uSeed >> 24) % 16)); // compresses, but not to nothing
	}
	return out;
}

TEST(KivZip, TheEntryReaderGivesEveryEntryWholeWhateverThePieceSize)
{
	TempDir dir;
	const std::vector<Entry> entries = {
	    {"stored.bin", Noise(70000, 1), true},
	    {"deflated.txt", Noise(200000, 2), false},
	    {"zeros.bin", std::string(1024 * 1024, '\0'), false}, // far more out than in
	    {"empty-stored", "", true},
	    {"empty-deflated", "", false},
	};
	WriteZip(dir.file("p.zip"), entries);
	KivZipArchive zip;
	ASSERT_TRUE(zip.Open(dir.file("p.zip")));
	std::vector<KivZipEntry> listed;
	std::string error;
	ASSERT_TRUE(ZipListEntries(zip.Get(), listed, error)) << error;
	ASSERT_EQ(listed.size(), entries.size());
	// Pieces of 1 byte, an odd 4095 bytes, and 1 << 20 = 1048576 bytes, which is at least the size
	// of every entry.
	for (const size_t stPiece : {size_t(1), size_t(4095), size_t(1) << 20})
	{
		for (size_t i = 0; i < entries.size(); ++i)
		{
			SCOPED_TRACE(entries[i].strName + " in pieces of " + std::to_string(stPiece));
			KivZipEntryReader reader(zip.Get(), listed[i]);
			std::vector<char> buffer(stPiece);
			std::string read;
			size_t stCount = 0;
			KivZipReadResult result;
			// The loop ends on the first result other than Ok, or when a read gives zero bytes,
			// which marks the end.
			while ((result = reader.Read(buffer.data(), buffer.size(), stCount)) == KivZipReadResult::Ok &&
			       stCount > 0)
				read.append(buffer.data(), stCount);
			EXPECT_EQ(result, KivZipReadResult::Ok);
			EXPECT_TRUE(read == entries[i].strData) << read.size() << " bytes read";
			// The end stays the end.
			EXPECT_EQ(reader.Read(buffer.data(), buffer.size(), stCount), KivZipReadResult::Ok);
			EXPECT_EQ(stCount, 0u);
		}
	}
}

TEST(KivZip, EntriesWhoseDataDisagreesWithTheirRecordFailWithoutHandingOnMore)
{
	TempDir dir;
	const std::string data = Noise(5000, 3);
	const std::string deflated = RawDeflate(data);
	struct Case
	{
		const char *what;
		std::function<void(zipFile)> add;
		uint64_t uRecorded;
		KivZipReadResult expected;
	};
	// The data is 5000 bytes. The cases record 1000 (too few), 9000 (too many), the right size
	// with a false checksum, half the deflated stream, and 5001. Size mismatches must give
	// WrongSize, while a false checksum or a cut stream must give Damaged.
	const std::vector<Case> cases = {
	    {"stored, longer than recorded",
	     [&](zipFile zf) { AddStoredRaw(zf, "e", data, 1000, Crc(data.substr(0, 1000))); }, 1000,
	     KivZipReadResult::WrongSize},
	    {"stored, shorter than recorded", [&](zipFile zf) { AddStoredRaw(zf, "e", data, 9000, Crc(data)); },
	     9000, KivZipReadResult::WrongSize},
	    {"stored, wrong checksum", [&](zipFile zf) { AddStoredRaw(zf, "e", data, data.size(), 12345); },
	     data.size(), KivZipReadResult::Damaged},
	    {"deflated, packed data cut short",
	     [&](zipFile zf)
	     { AddRawEntry(zf, "e", deflated.substr(0, deflated.size() / 2), data.size(), Crc(data)); },
	     data.size(), KivZipReadResult::Damaged},
	    {"deflated, shorter than recorded",
	     [&](zipFile zf) { AddRawEntry(zf, "e", deflated, data.size() + 1, Crc(data)); }, data.size() + 1,
	     KivZipReadResult::WrongSize},
	};
	for (const Case &c : cases)
	{
		SCOPED_TRACE(c.what);
		const std::string path = dir.file(std::string(c.what) + ".zip");
		zipFile zf = OpenZip(path);
		c.add(zf);
		ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
		KivZipArchive zip;
		ASSERT_TRUE(zip.Open(path));
		std::vector<KivZipEntry> entries;
		std::string error;
		ASSERT_TRUE(ZipListEntries(zip.Get(), entries, error)) << error;
		ASSERT_EQ(entries.size(), 1u);
		uint64_t uHanded = 0;
		EXPECT_EQ(ZipReadEntry(zip.Get(), entries[0],
		                       [&](const char *, size_t stSize)
		                       {
			                       uHanded += stSize;
			                       return true;
		                       }),
		          c.expected);
		// Whatever the failure, the sink never gets more than the recorded size.
		EXPECT_LE(uHanded, c.uRecorded);
	}
}

// An extraction that reports every step and stops once `uStopAt` bytes are
// written (never when it is UINT64_MAX); the reports go to `calls`.
KivZipExtractResult ExtractStoppingAt(const std::string &zipPath, const std::string &destination,
                                      uint64_t uStopAt, std::vector<std::pair<uint64_t, uint64_t>> &calls,
                                      std::string &error)
{
	KivZipArchive zip;
	EXPECT_TRUE(zip.Open(zipPath));
	return ZipExtractAll(zip.Get(), destination, error,
	                     [&](uint64_t uWritten, uint64_t uTotal)
	                     {
		                     calls.emplace_back(uWritten, uTotal);
		                     // Reporting continues while uWritten is below uStopAt. With uStopAt
		                     // 0, the first report (0 < 0 is false) already stops the extraction.
		                     // UINT64_MAX never stops it.
		                     return uStopAt == UINT64_MAX || uWritten < uStopAt;
	                     });
}

TEST(KivZip, ExtractionReportsItsProgressAndAStopTakesAwayWhatItCreated)
{
	TempDir dir;
	const std::string zipPath = dir.file("package.pk3");
	const std::string first = Noise(600000, 4);
	const std::string second = Noise(300000, 5);
	WriteZip(zipPath, {{"keep/", "", false},
	                   {"keep/new.bin", first, false},
	                   {"sub/deep/a.bin", second, false},
	                   {"old.txt", "new", false}});
	// 600000 + 300000 + 3 = 900003 bytes. The keep/ folder adds nothing to the total.
	const uint64_t uTotal = first.size() + second.size() + 3;

	// Let through, the progress climbs from 0 to the whole in blocks.
	{
		std::vector<std::pair<uint64_t, uint64_t>> calls;
		std::string error;
		ASSERT_EQ(ExtractStoppingAt(zipPath, dir.file("whole"), UINT64_MAX, calls, error),
		          KivZipExtractResult::Done)
		    << error;
		EXPECT_EQ(ReadTextFile(dir.file("whole/sub/deep/a.bin")), second);
		ASSERT_GE(calls.size(), 4u);
		EXPECT_EQ(calls.front(), std::make_pair(uint64_t(0), uTotal));
		EXPECT_EQ(calls.back(), std::make_pair(uTotal, uTotal));
		for (size_t i = 1; i < calls.size(); ++i)
		{
			EXPECT_EQ(calls[i].second, uTotal);
			EXPECT_GE(calls[i].first, calls[i - 1].first);
			// Progress never goes backwards, and each step adds at most kZipReadPiece bytes.
			EXPECT_LE(calls[i].first - calls[i - 1].first, kZipReadPiece);
		}
	}

	// Stopped before anything, in the first file, and in the second: what
	// was there before is all that is left.
	const struct
	{
		const char *szCase;
		uint64_t uStopAt;
	} cases[] = {{"at the start", 0}, {"in the first file", 1}, {"in the second file", first.size() + 1}};
	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.szCase);
		const std::string out = dir.file(std::string("out ") + c.szCase);
		ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
		ASSERT_EQ(mkdir((out + "/keep").c_str(), 0755), 0);
		WriteTextFile(out + "/keep/mine.txt", "the user's");
		WriteTextFile(out + "/old.txt", "old content");
		// The snapshot includes the user's keep/mine.txt and the old old.txt, which must survive
		// the stop unchanged.
		const std::map<std::string, std::string> before = SnapshotTree(out);

		std::vector<std::pair<uint64_t, uint64_t>> calls;
		std::string error;
		EXPECT_EQ(ExtractStoppingAt(zipPath, out, c.uStopAt, calls, error), KivZipExtractResult::Stopped);
		EXPECT_EQ(error, kZipExtractionStopped);
		ASSERT_FALSE(calls.empty());
		// The last report is at or past the stop point, but below 900003, so the extraction really
		// stopped early.
		EXPECT_GE(calls.back().first, c.uStopAt);
		EXPECT_LT(calls.back().first, uTotal);
		EXPECT_EQ(SnapshotTree(out), before);

		// Into a folder that did not exist, the folder goes too.
		calls.clear();
		EXPECT_EQ(ExtractStoppingAt(zipPath, out + "/fresh", c.uStopAt, calls, error),
		          KivZipExtractResult::Stopped);
		EXPECT_FALSE(PathExists(out + "/fresh"));

		// Nothing stands in the way of the next extraction.
		bool bOk = false;
		// A full extraction afterwards must succeed. It keeps the user's file and replaces
		// old.txt.
		EXPECT_EQ(Extract(zipPath, out, bOk), "(no error)");
		EXPECT_TRUE(bOk);
		EXPECT_EQ(ReadTextFile(out + "/keep/new.bin"), first);
		EXPECT_EQ(ReadTextFile(out + "/keep/mine.txt"), "the user's");
		EXPECT_EQ(ReadTextFile(out + "/old.txt"), "new");
	}
}

} // namespace
