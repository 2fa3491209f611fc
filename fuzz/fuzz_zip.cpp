// Zip extraction of damaged archives through the Unzip service, as the
// updater tests and unpacks a package: Test, then ExtractAll into a folder.
// Properties: nothing is written outside the destination folder (the
// archive sits two folders deep in a scratch tree, so an escape by ".." or an
// absolute name shows as a stray file), no link is made, and the bytes
// written add up to no more than the archive's entries declare.

#include "IUnzip.h"
#include "Unzip.h"
#include "fuzz_util.h"
#include "kiv_numstr.h"

#include <minizip/unzip.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

namespace
{

FuzzScratch g_scratch;

/// Hard bound on the bytes one input may make the extraction write.
const uint64_t kMaxWritten = 256ull * 1024 * 1024;

/// Adds up the uncompressed sizes the central directory declares (0 when the
/// archive does not open).
uint64_t DeclaredSize(const std::string &strArchive)
{
	unzFile hZip = unzOpen64(strArchive.c_str());
	if (!hZip) return 0;
	uint64_t uTotal = 0;
	for (int iResult = unzGoToFirstFile(hZip); iResult == UNZ_OK; iResult = unzGoToNextFile(hZip))
	{
		unz_file_info64 info;
		if (unzGetCurrentFileInfo64(hZip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) break;
		uTotal += info.uncompressed_size;
	}
	unzClose(hZip);
	return uTotal;
}

/// Walks `strPath`: every path found that is not allowed fails the run; the
/// sizes of regular files below the destination are added to `uWritten`.
void Walk(const std::string &strPath, const std::string &strDestination,
          const std::set<std::string> &setAllowed, uint64_t &uWritten)
{
	struct stat st;
	if (lstat(strPath.c_str(), &st) != 0) return;
	const bool bInside = strPath.compare(0, strDestination.size(), strDestination) == 0 &&
	                     (strPath.size() == strDestination.size() || strPath[strDestination.size()] == '/');
	FUZZ_CHECK(bInside || setAllowed.count(strPath), "extraction wrote outside its folder: %s",
	           strPath.c_str());
	FUZZ_CHECK(!S_ISLNK(st.st_mode), "extraction made a link: %s", strPath.c_str());
	if (S_ISREG(st.st_mode))
	{
		if (bInside) uWritten += static_cast<uint64_t>(st.st_size);
		return;
	}
	if (!S_ISDIR(st.st_mode))
		FuzzFail("extraction made something that is neither file nor folder: %s", strPath.c_str());
	DIR *pDir = opendir(strPath.c_str());
	if (!pDir) return;
	while (dirent *pEntry = readdir(pDir))
	{
		if (std::strcmp(pEntry->d_name, ".") == 0 || std::strcmp(pEntry->d_name, "..") == 0) continue;
		Walk(strPath + "/" + pEntry->d_name, strDestination, setAllowed, uWritten);
	}
	closedir(pDir);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t uSize)
{
	static std::shared_ptr<UnzipFactory> factory = CreateUnzipFactory();
	const std::string strRoot = g_scratch.File("tree");
	const std::string strDeep = strRoot + "/a/b";
	const std::string strArchive = strDeep + "/package.pk3";
	const std::string strDestination = strDeep + "/out";
	FuzzRemoveTree(strRoot);
	mkdir(strRoot.c_str(), 0700);
	mkdir((strRoot + "/a").c_str(), 0700);
	mkdir(strDeep.c_str(), 0700);
	FuzzWriteFile(strArchive, pData, uSize);

	try
	{
		std::shared_ptr<IUnzip> unzip = factory->Create(Utf8ToWStr(strArchive));
		try
		{
			unzip->Test();
		}
		catch (const std::runtime_error &)
		{
			// The updater stops here; extracting anyway shows what a damaged
			// archive can do to the folder.
		}
		unzip->ExtractAll(Utf8ToWStr(strDestination));
	}
	catch (const std::runtime_error &e)
	{
		FUZZ_CHECK(*e.what() != '\0', "a failure without a message");
	}

	uint64_t uWritten = 0;
	Walk(strRoot, strDestination, {strRoot, strRoot + "/a", strDeep, strArchive}, uWritten);
	const uint64_t uDeclared = DeclaredSize(strArchive);
	FUZZ_CHECK(uWritten <= uDeclared && uWritten <= kMaxWritten,
	           "extraction wrote %llu bytes where the archive declares %llu",
	           static_cast<unsigned long long>(uWritten), static_cast<unsigned long long>(uDeclared));
	return 0;
}
