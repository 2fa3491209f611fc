/*
 * Tests the folder walker made by CreateKivFileFinder against real temporary folders. FindFirst
 * opens a path and returns the first entry or null, and FindNext returns the following entries
 * until it gives null; each result carries a name and a directory flag. The helpers build folders
 * and symbolic links with POSIX calls and collect a whole walk into a map, so entry order does not
 * matter but a repeated name is caught. The tests cover empty and unopenable paths, links, reuse
 * of one finder across walks, and the runtime_error texts thrown for a failing stat and for a name
 * that is not UTF-8.
 */
#include "kiv_file_finder.h"

#include "kiv_numstr.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <string>

namespace
{

/// Every entry of a folder walk: name to IsDirectory.
std::map<std::wstring, bool> Walk(IKivFileFinder &finder, const std::wstring &path)
{
	std::map<std::wstring, bool> entries;
	// FindFirst starts the walk and each FindNext continues it. A null result ends the loop, so an
	// empty folder gives an empty map.
	for (std::shared_ptr<IKivFindResult> result = finder.FindFirst(path); result; result = finder.FindNext())
	{
		// This is checked before the insert because operator[] would silently overwrite a repeated
		// name.
		EXPECT_EQ(0u, entries.count(result->GetName())) << "entry reported twice";
		entries[result->GetName()] = result->IsDirectory();
	}
	return entries;
}

void MakeFolder(const std::string &path)
{
	// An ASSERT in a void helper only returns from the helper, so the calling test goes on after a
	// failed mkdir; the failure is still recorded.
	ASSERT_EQ(0, mkdir(path.c_str(), 0755)) << path;
}

void MakeLink(const std::string &target, const std::string &link)
{
	ASSERT_EQ(0, symlink(target.c_str(), link.c_str())) << link;
}

/// The text of the std::runtime_error that FindNext throws ("" for none).
std::string FindNextError(IKivFileFinder &finder)
{
	try
	{
		finder.FindNext();
	}
	catch (const std::runtime_error &e)
	{
		return e.what();
	}
	// An empty text means FindNext returned normally, whatever it returned.
	return "";
}

} // namespace

TEST(KivFileFinder, EmptyFolderAndFreshFinderGiveNothingAgainAndAgain)
{
	TempDir dir;
	std::shared_ptr<IKivFileFinder> finder = CreateKivFileFinder();
	// FindNext before any FindFirst must give null and keep giving null.
	EXPECT_FALSE(finder->FindNext());
	EXPECT_FALSE(finder->FindNext());
	// An empty folder makes FindFirst itself give null, and the finder stays at its end
	// afterwards.
	EXPECT_FALSE(finder->FindFirst(dir.wpath()));
	EXPECT_FALSE(finder->FindNext());
	EXPECT_FALSE(finder->FindNext());
}

TEST(KivFileFinder, SingleSubFolderThenEnd)
{
	TempDir dir;
	MakeFolder(dir.file("a"));
	std::shared_ptr<IKivFileFinder> finder = CreateKivFileFinder();
	std::shared_ptr<IKivFindResult> first = finder->FindFirst(dir.wpath());
	ASSERT_TRUE(first);
	EXPECT_EQ(L"a", first->GetName());
	EXPECT_TRUE(first->IsDirectory());
	EXPECT_FALSE(finder->FindNext());
	EXPECT_FALSE(finder->FindNext());
}

TEST(KivFileFinder, FollowsSymbolicLinksAndReportsDanglingOnesAsFiles)
{
	TempDir dir;
	MakeFolder(dir.file("korvel"));
	MakeFolder(dir.file("disc folder"));
	WriteTextFile(dir.file("game.ldimg"), "x");
	WriteTextFile(dir.file("caf\xC3\xA9.txt"), "");
	MakeLink(dir.file("korvel"), dir.file("link to folder"));
	// Relative targets resolve against the link's own folder, so this link reaches game.ldimg.
	// "loop" points at itself and cannot be followed, so the expected map counts it as a file,
	// just like "dangling".
	MakeLink("game.ldimg", dir.file("link to file"));
	MakeLink(dir.file("missing"), dir.file("dangling"));
	MakeLink("loop", dir.file("loop"));

	std::shared_ptr<IKivFileFinder> finder = CreateKivFileFinder();
	const std::map<std::wstring, bool> expected = {
	    {L"korvel", true},         {L"disc folder", true},    {L"game.ldimg", false},
	    {L"caf\u00E9.txt", false}, {L"link to folder", true}, {L"link to file", false},
	    {L"dangling", false},      {L"loop", false},
	};
	// The expected map shows that links are followed: "link to folder" is a directory and "link to
	// file" is not.
	EXPECT_EQ(expected, Walk(*finder, dir.wpath()));
	// A trailing slash gives a double slash inside the entry paths, which works.
	EXPECT_EQ(expected, Walk(*finder, dir.wpath() + L"/"));
	// The walk also starts at a link to a folder.
	EXPECT_EQ((std::map<std::wstring, bool>{}), Walk(*finder, dir.wfile(L"link to folder")));
}

TEST(KivFileFinder, UnopenableFolderGivesNothingAndTheFinderStaysUsable)
{
	TempDir dir;
	MakeFolder(dir.file("sub"));
	WriteTextFile(dir.file("plain"), "");
	std::shared_ptr<IKivFileFinder> finder = CreateKivFileFinder();

	// Starting over while a folder is open closes it first.
	ASSERT_TRUE(finder->FindFirst(dir.wpath()));
	// A missing folder gives null and leaves nothing open, so the FindNext after it gives null as
	// well.
	EXPECT_FALSE(finder->FindFirst(dir.wfile(L"does-not-exist")));
	EXPECT_FALSE(finder->FindNext());
	// A plain file cannot be walked as a folder and also gives null.
	EXPECT_FALSE(finder->FindFirst(dir.wfile(L"plain")));
	// A wide path with one extra character must give null too, and it must not throw.
	EXPECT_FALSE(finder->FindFirst(dir.wpath() + std::wstring(1, wchar_t(0xD800))));
	EXPECT_FALSE(finder->FindNext());

	// After all these failures, the same finder still walks the real folder completely.
	EXPECT_EQ((std::map<std::wstring, bool>{{L"sub", true}, {L"plain", false}}), Walk(*finder, dir.wpath()));
}

TEST(KivFileFinder, UnreadableAttributesAndBadNamesThrow)
{
	TempDir dir;
	// A folder path close to the system's path limit: the folder opens, but
	// folder + "/" + a long entry name is too long for stat.
	std::string deep = dir.path();
	const std::string segment(200, 'd');
	// Each pass adds a 201-byte segment while more than 250 bytes remain below 3900, so the loop
	// stops with at most 250 bytes left.
	while (3900 - deep.size() > 250)
	{
		deep += "/" + segment;
		MakeFolder(deep);
	}
	// This pads the path to exactly 3900 bytes. For example, with 240 bytes left it adds "/" plus
	// 239 letters, and 3900 plus "/" plus the 250-byte name below makes 4151 bytes.
	deep += "/" + std::string(3900 - deep.size() - 1, 'e');
	MakeFolder(deep);
	const std::string longName(250, 'n');
	const int dirFd = open(deep.c_str(), O_RDONLY | O_DIRECTORY);
	ASSERT_GE(dirFd, 0);
	// Creating the file relative to the folder descriptor passes only the short name to the
	// system, so the over-long full path is never needed here.
	const int fileFd = openat(dirFd, longName.c_str(), O_CREAT | O_WRONLY, 0644);
	ASSERT_GE(fileFd, 0);
	close(fileFd);

	std::shared_ptr<IKivFileFinder> finder = CreateKivFileFinder();
	std::string error;
	try
	{
		finder->FindFirst(Utf8ToWStr(deep));
	}
	catch (const std::runtime_error &e)
	{
		error = e.what();
	}
	// FindFirst itself throws, so the attributes of the first entry are read during FindFirst, not
	// deferred to FindNext.
	EXPECT_EQ("stat failed with error: File name too long", error);
	// Cleanup goes through the folder descriptor for the same reason as the create.
	unlinkat(dirFd, longName.c_str(), 0);
	close(dirFd);

	// A name that is not UTF-8 cannot become a wide string.
	TempDir other;
	WriteTextFile(other.file("bad\xFF"), "");
	EXPECT_EQ("Unable to convert from UTF8",
	          [&]
	          {
		          try
		          {
			          finder->FindFirst(other.wpath());
		          }
		          catch (const std::runtime_error &e)
		          {
			          return std::string(e.what());
		          }
		          return std::string();
	          }());
	// After the conversion failure, FindNext throws no runtime_error.
	EXPECT_EQ("", FindNextError(*finder));
}
