// Drive-software install benchmark: the whole staged install (StagedInstall::Run)
// onto a drive folder against `unzip -o -q` of the same package into a
// folder of its own, in one run. Ours is timed from the start of the install
// to the end of Commit and covers: the package checks; every entry inflated
// (on the install's own unpacking thread) with its size and CRC-32 checked,
// written into the staging folder; every file flushed to the drive (in
// batches) and read back from the drive past the system's cache with its
// CRC-32 checked; the files moved into place and the file system synced.
// unzip's time is that of the whole program, which writes into the page
// cache and returns.
//
//   install_bench PAIRS PACKAGE
//
// The install folder lies beside PACKAGE (use a folder on the disk being
// measured, not a RAM-backed one). PAIRS pairs (the first of a pair
// alternating); prints the row with the median times (target: ratio >= 1.0).

#include "StagedInstall.h"
#include "bench_util.h"
#include "kiv_numstr.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
	if (argc != 3)
	{
		std::fprintf(stderr, "usage: install_bench PAIRS PACKAGE\n");
		return 2;
	}
	const int iPairs = std::atoi(argv[1]);
	const std::string strPackage = argv[2];
	const std::string strOut = std::filesystem::path(strPackage).parent_path().string() + "/install-out";
	int iStatus = 0;
	std::vector<double> ours, theirs;
	for (int iPair = 0; iPair < iPairs; ++iPair)
	{
		for (int iTurn = 0; iTurn < 2; ++iTurn)
		{
			std::filesystem::remove_all(strOut);
			if ((iTurn == 0) == (iPair % 2 == 0))
			{
				const auto start = std::chrono::steady_clock::now();
				try
				{
					std::filesystem::create_directories(strOut + "/korvel");
					StagedInstall install(strPackage, strOut);
					install.Run();
				}
				catch (const std::exception &e)
				{
					std::fprintf(stderr, "unpacking failed: %s\n", e.what());
					iStatus = 2;
				}
				ours.push_back(bench::Seconds(start));
			}
			else
			{
				const bench::RunCost cost = bench::Run({"unzip", "-o", "-q", strPackage, "-d", strOut});
				if (!cost.bOk) iStatus = 2;
				theirs.push_back(cost.dWall);
			}
		}
	}
	std::filesystem::remove_all(strOut);
	const uint64_t uMegabytes = std::filesystem::file_size(strPackage) / 1000000;
	bench::RowRatio("Drive-software install, " + std::to_string(uMegabytes) + " MB package vs unzip -o -q",
	                bench::Median(ours), bench::Median(theirs), 1.0);
	return iStatus;
}
