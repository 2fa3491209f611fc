/*
 * Tests the file helper made by CreateFileUtil on real temporary folders. It covers creating,
 * opening, reading and deleting files, checking that a path exists, reading the current folder,
 * and the cache folder under HOME. Most tests call a method and then check the result on disk with
 * the shared test helpers, so a result is judged by the file itself and not only by what the
 * method returns. ErrorOf turns a thrown std::runtime_error into its message, and ScopedCwd puts
 * back the process's current folder after a test has moved it.
 */
#include "FileUtil.h"

#include "kiv_stream.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include <unistd.h>

namespace
{
// Runs `fn` and returns the message of the std::runtime_error it throws, or "".
template <typename Fn> std::string ErrorOf(Fn fn)
{
	// Only std::runtime_error is caught here; any other exception escapes and fails the test, so
	// "" means fn returned normally.
	try
	{
		fn();
	}
	catch (const std::runtime_error &e)
	{
		return e.what();
	}
	return "";
}

// Restores the process's current folder when it goes.
class ScopedCwd
{
public:
	ScopedCwd()
	{
		char buffer[4096];
		// If getcwd fails, for example on a path longer than 4096 bytes, m_strOld stays empty and
		// the destructor does not try to change folder.
		if (getcwd(buffer, sizeof(buffer))) m_strOld = buffer;
	}
	~ScopedCwd()
	{
		// This runs on scope exit, so a test that moves into a folder and then removes it still
		// hands the next tests their starting folder.
		if (!m_strOld.empty() && chdir(m_strOld.c_str()) != 0)
			ADD_FAILURE() << "cannot return to " << m_strOld;
	}

private:
	std::string m_strOld;
};
} // namespace

TEST(FileUtil, CreateFileStartsFromAnEmptyFile)
{
	TempDir dir("korvel files");
	std::shared_ptr<FileUtil> pUtil = CreateFileUtil();
	WriteTextFile(dir.file("old.txt"), std::string(100, 'x'));

	// The file already holds 100 bytes, so a size of 0 shows that CreateFile empties an existing
	// file instead of appending to it.
	std::shared_ptr<IBlockingStream> pStream = pUtil->CreateFile(dir.wfile(L"old.txt"));
	ASSERT_TRUE(pStream);
	EXPECT_EQ(0u, pStream->GetSize());
	ASSERT_EQ(3u, pStream->Write("abc", 3));
	pStream->Seek(0, 0);
	EXPECT_EQ("abc", ReadAll(pStream));
	// The stream is dropped before the disk read, so the check sees the file after its writer is
	// gone.
	pStream.reset();
	EXPECT_EQ("abc", ReadTextFile(dir.file("old.txt")));

	// The wide name contains é, and the check below looks for its UTF-8 bytes on disk, so wide
	// names become UTF-8 paths.
	std::shared_ptr<IBlockingStream> pNew = pUtil->CreateFile(dir.wfile(L"new \u00e9.txt"));
	ASSERT_TRUE(pNew);
	EXPECT_EQ(0u, pNew->GetSize());
	EXPECT_TRUE(PathExists(dir.file("new \xC3\xA9.txt")));

	// When the parent folder is missing, CreateFile returns an empty pointer instead of throwing.
	EXPECT_FALSE(pUtil->CreateFile(dir.wfile(L"missing/x.txt")));
}

TEST(FileUtil, OpenFileIsReadOnly)
{
	TempDir dir;
	std::shared_ptr<FileUtil> pUtil = CreateFileUtil();
	WriteTextFile(dir.file("a.txt"), "content");

	std::shared_ptr<IBlockingStream> pStream = pUtil->OpenFile(dir.wfile(L"a.txt"));
	ASSERT_TRUE(pStream);
	// A write on the opened stream reports 0 bytes, and the file still reads "content" afterwards.
	EXPECT_EQ(0u, pStream->Write("zz", 2));
	EXPECT_EQ("content", ReadAll(pStream));
	pStream.reset();
	EXPECT_EQ("content", ReadTextFile(dir.file("a.txt")));

	EXPECT_FALSE(pUtil->OpenFile(dir.wfile(L"missing.txt")));
}

TEST(FileUtil, ReadFileReturnsTheBytesAsTheyAre)
{
	TempDir dir;
	std::shared_ptr<FileUtil> pUtil = CreateFileUtil();
	// The explicit length keeps the embedded NUL and the bytes after it; building the string from
	// a plain C string would cut it at the third byte.
	const std::string bytes("\xFF\xFE\0 not UTF-8 \xC3", 16);
	WriteTextFile(dir.file("bin"), bytes);
	WriteTextFile(dir.file("empty"), "");
	const std::string large(8195, 'q');
	WriteTextFile(dir.file("large"), large);

	EXPECT_EQ(bytes, pUtil->ReadFile(dir.wfile(L"bin")));
	EXPECT_EQ("", pUtil->ReadFile(dir.wfile(L"empty")));
	EXPECT_EQ(large, pUtil->ReadFile(dir.wfile(L"large")));
	EXPECT_EQ("Unable to open file", ErrorOf([&] { pUtil->ReadFile(dir.wfile(L"missing")); }));
}

TEST(FileUtil, DeleteFileAndFileExists)
{
	TempDir dir;
	std::shared_ptr<FileUtil> pUtil = CreateFileUtil();
	WriteTextFile(dir.file("a.txt"), "x");

	EXPECT_TRUE(pUtil->FileExists(dir.wfile(L"a.txt")));
	EXPECT_TRUE(pUtil->FileExists(dir.wpath())); // a folder counts
	EXPECT_FALSE(pUtil->FileExists(dir.wfile(L"missing")));

	EXPECT_TRUE(pUtil->DeleteFile(dir.wfile(L"a.txt")));
	EXPECT_FALSE(pUtil->FileExists(dir.wfile(L"a.txt")));
	// Deleting a file that is already gone throws instead of returning false.
	EXPECT_EQ("Deletion failed", ErrorOf([&] { pUtil->DeleteFile(dir.wfile(L"a.txt")); }));
}

TEST(FileUtil, GetCurrentDirReportsTheFolderOrFails)
{
	TempDir dir("korvel cwd");
	std::shared_ptr<FileUtil> pUtil = CreateFileUtil();
	ScopedCwd restore;

	ASSERT_EQ(0, chdir(dir.path().c_str()));
	EXPECT_EQ(dir.wpath(), pUtil->GetCurrentDir());

	// A current folder that was removed cannot be read back.
	const std::string gone = dir.file("gone");
	ASSERT_EQ(0, mkdir(gone.c_str(), 0700));
	ASSERT_EQ(0, chdir(gone.c_str()));
	// After rmdir the process still sits in the removed folder, and this is the case in which
	// GetCurrentDir is expected to fail.
	ASSERT_EQ(0, rmdir(gone.c_str()));
	EXPECT_EQ("Getting current directory failed", ErrorOf([&] { pUtil->GetCurrentDir(); }));
}

TEST(FileUtil, GetCacheFolderIsTheSettingsStoresFolder)
{
	TempDir dir;
	const char *szOld = getenv("HOME");
	const std::string old = szOld ? szOld : "";
	// HOME is changed only around the single call, and ErrorOf catches any throw, so HOME is
	// restored before any check can fail.
	setenv("HOME", dir.path().c_str(), 1);
	std::wstring folder;
	const std::string error = ErrorOf([&] { folder = CreateFileUtil()->GetCacheFolder(); });
	if (szOld)
		setenv("HOME", old.c_str(), 1);
	else
		unsetenv("HOME");

	EXPECT_EQ("", error);
	// The expected folder is HOME plus /Documents/KorvelCache, and the check below shows that
	// GetCacheFolder also creates it.
	EXPECT_EQ(dir.wpath() + L"/Documents/KorvelCache", folder);
	EXPECT_TRUE(PathExists(dir.path() + "/Documents/KorvelCache"));
}
