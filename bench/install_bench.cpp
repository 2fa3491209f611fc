// Drive-software install benchmark: the staged install onto a drive folder
// (the package checked, every entry unpacked into the staging folder with
// its size and checksum checked on the way and flushed to the drive, then
// moved into place) against `unzip -o -q` of the same package into a folder
// of its own, in one run.
//
//   install_bench PAIRS PACKAGE
//
// PAIRS pairs (the first of a pair alternating); prints the row with the
// median times (target: ratio >= 1.0).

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
