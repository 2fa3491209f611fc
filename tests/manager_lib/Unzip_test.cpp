/*
 * Checks the zip package reader through its factory: archives written by minizip's own writer are
 * tested and extracted, and bad inputs must fail with the exact messages the user sees. WriteZip
 * builds every archive the tests use. Each test gets an IUnzip from the factory for a wide path,
 * then calls Test and ExtractAll on it, sometimes more than once on the same object. Failures are
 * read back as exception text through ThrownMessage, so the wording of each message is part of
 * what is checked.
 */
#include "Unzip.h"

#include "test_util.h"

#include <gtest/gtest.h>

#include <minizip/zip.h>
#include <zlib.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace
{

// Writes a zip archive with the given (name, data) entries through the zip
// library's own writer; `bStored` keeps the data uncompressed.
void WriteZip(const std::string &path, const std::vector<std::pair<std::string, std::string>> &entries,
              bool bStored = false)
{
	// APPEND_STATUS_CREATE starts a new archive at `path`. A failed ASSERT inside this void helper
	// returns from the helper only, so the calling test goes on with a missing or partial archive.
	zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
	ASSERT_NE(zf, nullptr);
	for (const auto &entry : entries)
	{
		zip_fileinfo info = {};
		// Method 0 with level 0 stores an entry as-is. The damaged-package case needs this, so
		// that its payload appears verbatim in the file and can be found and altered there.
		ASSERT_EQ(zipOpenNewFileInZip64(zf, entry.first.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
		                                bStored ? 0 : Z_DEFLATED, bStored ? 0 : Z_DEFAULT_COMPRESSION, 0),
		          ZIP_OK);
		// Folder entries such as "bin/" carry no data, so no write is made for them.
		if (!entry.second.empty())
		{
			ASSERT_EQ(
			    zipWriteInFileInZip(zf, entry.second.data(), static_cast<unsigned>(entry.second.size())),
			    ZIP_OK);
		}
		ASSERT_EQ(zipCloseFileInZip(zf), ZIP_OK);
	}
	ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
}

TEST(Unzip, TestsAndExtractsAPackageMoreThanOnce)
{
	TempDir dir;
	// The trailing slash makes "bin/" a folder entry, which extraction has to create before it
	// writes "bin/run.sh".
	WriteZip(dir.file("pkg.pk3"), {{"bin/", ""}, {"bin/run.sh", "echo hi\n"}, {"manifest.json.txt", "{}"}});
	std::shared_ptr<UnzipFactory> factory = CreateUnzipFactory();
	std::shared_ptr<IUnzip> unzip = factory->Create(dir.wfile(L"pkg.pk3"));
	ASSERT_TRUE(unzip);
	EXPECT_TRUE(unzip->Test());
	unzip->ExtractAll(dir.wfile(L"drive"));
	EXPECT_EQ(ReadTextFile(dir.file("drive/bin/run.sh")), "echo hi\n");
	// A second Test after ExtractAll must still pass, so one IUnzip object can be used more than
	// once.
	EXPECT_TRUE(unzip->Test());
	// The longer text written first shows that extraction truncates: after it, the file holds
	// exactly "{}" and no leftover tail.
	WriteTextFile(dir.file("drive/manifest.json.txt"), "older and longer content");
	unzip->ExtractAll(dir.wfile(L"drive"));
	EXPECT_EQ(ReadTextFile(dir.file("drive/manifest.json.txt")), "{}");
}

TEST(Unzip, FailuresCarryTheUserMessages)
{
	TempDir dir;
	std::shared_ptr<IUnzipFactory> factory = CreateUnzipFactory();

	WriteTextFile(dir.file("not-a-zip.pk3"), "plain text, no archive");
	// A file that is not an archive and a file that does not exist both give the same message, so
	// the user is not told which of the two it was.
	EXPECT_EQ(ThrownMessage([&] { factory->Create(dir.wfile(L"not-a-zip.pk3")); }),
	          "Unable to open zip file (it may have errors)");
	EXPECT_EQ(ThrownMessage([&] { factory->Create(dir.wfile(L"missing.pk3")); }),
	          "Unable to open zip file (it may have errors)");

	WriteZip(dir.file("evil.pk3"), {{"ok.txt", "fine"}, {"../escape.txt", "evil"}});
	std::shared_ptr<IUnzip> evil = factory->Create(dir.wfile(L"evil.pk3"));
	// An entry whose name climbs out with "../" fails the whole extraction. The two checks after
	// it require that neither the escaped file nor even the "out" folder exists afterwards.
	EXPECT_EQ(ThrownMessage([&] { evil->ExtractAll(dir.wfile(L"out")); }),
	          "Unzipping failed: Unsafe file name inside .zip file: ../escape.txt");
	EXPECT_FALSE(PathExists(dir.file("escape.txt")));
	EXPECT_FALSE(PathExists(dir.file("out")));

	const std::string data = "payload bytes that will be damaged";
	WriteZip(dir.file("damaged.pk3"), {{"a.bin", data}}, true);
	std::string raw = ReadTextFile(dir.file("damaged.pk3"));
	// The stored payload is found by its own text, and 0x20 is flipped in its first byte. The
	// entry's recorded CRC then no longer matches, so Test and ExtractAll both fail with their own
	// messages.
	raw[raw.find(data)] ^= 0x20;
	WriteTextFile(dir.file("damaged.pk3"), raw);
	std::shared_ptr<IUnzip> damaged = factory->Create(dir.wfile(L"damaged.pk3"));
	EXPECT_EQ(ThrownMessage([&] { damaged->Test(); }), "Zip file has one or more errors");
	EXPECT_EQ(ThrownMessage([&] { damaged->ExtractAll(dir.wfile(L"out2")); }),
	          "Unzipping failed: Error reading from .zip file. It may be corrupt.");
}

} // namespace
