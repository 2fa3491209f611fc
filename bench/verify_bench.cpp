// Disc-image verification benchmark: `korvel-ldimg verify` (the whole-file
// digest and every entry's digest) against `md5sum` over the same image,
// compared by the CPU time (user + system) each uses, so a second core
// helps neither.
//
//   verify_bench PAIRS KORVEL_LDIMG IMAGE
//
// PAIRS pairs (the first of a pair alternating) on a warm cache; prints the
// row with the median CPU times (target: ratio >= 0.95).

#include "bench_util.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
	if (argc != 4)
	{
		std::fprintf(stderr, "usage: verify_bench PAIRS KORVEL_LDIMG IMAGE\n");
		return 2;
	}
	const int iPairs = std::atoi(argv[1]);
	const std::string strTool = argv[2];
	const std::string strImage = argv[3];
	int iStatus = 0;
	std::vector<double> ours, theirs;
	bench::Run({"md5sum", strImage}); // warm the cache
	for (int iPair = 0; iPair < iPairs; ++iPair)
	{
		for (int iTurn = 0; iTurn < 2; ++iTurn)
		{
			const bool bOurs = (iTurn == 0) == (iPair % 2 == 0);
			const bench::RunCost cost =
			    bOurs ? bench::Run({strTool, "verify", strImage}) : bench::Run({"md5sum", strImage});
			if (!cost.bOk) iStatus = 2;
			(bOurs ? ours : theirs).push_back(cost.dCpu);
		}
	}
	const uint64_t uMiB = std::filesystem::file_size(strImage) >> 20;
	bench::RowRatio("korvel-ldimg verify (all digests), " + std::to_string(uMiB) + " MiB, CPU time vs md5sum",
	                bench::Median(ours), bench::Median(theirs), 0.95, "s CPU");
	return iStatus;
}
