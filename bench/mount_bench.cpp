// Drive discovery benchmark: the time from a Korvel drive being mounted
// until the worker lists it (its record in GetDrives), and from its
// unmounting until the worker drops it. The worker reads the real mount
// table. Needs root (a loop-mounted ext4 volume); run it in a private mount
// namespace (bench/run-all.sh does) so no other program sees the volume.
//
//   mount_bench PAIRS
//
// Prints two rows with the medians of PAIRS mounts and unmounts (targets:
// under 50 ms each).

#include "Config.h"
#include "FileUtil.h"
#include "Policy.h"
#include "Worker.h"
#include "bench_util.h"
#include "kiv_numstr.h"
#include "kiv_thread.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

int Shell(const std::string &command)
{
	return std::system(("PATH=/usr/sbin:/sbin:$PATH " + command + " >/dev/null 2>&1").c_str());
}

std::string Ms(double dSeconds)
{
	char buffer[32];
	std::snprintf(buffer, sizeof(buffer), "%.0f ms", dSeconds * 1000);
	return buffer;
}

} // namespace

int main(int argc, char **argv)
{
	const int iPairs = argc > 1 ? std::atoi(argv[1]) : 5;
	if (geteuid() != 0)
	{
		bench::RowAbsolute("Mount -> drive in the worker's list", "not measured (needs root)", "-", "< 50 ms",
		                   false);
		return 0;
	}
	char szTemplate[] = "/tmp/korvel-mount-bench-XXXXXX";
	if (!mkdtemp(szTemplate)) return 2;
	const std::string strBase = szTemplate;
	setenv("HOME", strBase.c_str(), 1);
	const std::string strImage = strBase + "/volume.img";
	const std::string strMount = strBase + "/Korvel Drive";
	std::filesystem::create_directories(strMount);
	if (Shell("truncate -s 64M '" + strImage + "' && mkfs.ext4 -q -F -m 0 '" + strImage + "'") != 0 ||
	    Shell("mount -o loop '" + strImage + "' '" + strMount + "'") != 0)
	{
		std::fprintf(stderr, "cannot make the volume\n");
		return 2;
	}
	std::filesystem::create_directories(strMount + "/korvel");
	std::filesystem::create_directories(strMount + "/disc");
	Shell("umount '" + strMount + "'");

	std::shared_ptr<Config> config = CreateConfig();
	config->SetDiscDatabaseUrl("http://127.0.0.1:1");
	config->SetUpdateServerUrl("http://127.0.0.1:1");
	std::shared_ptr<FileUtil> fileUtil = CreateFileUtil();
	std::shared_ptr<PolicyFactory> policyFactory = CreatePolicyFactory();
	WorkerOptions options;
	options.iBroadcastPort = 0;
	options.iBoardLogPort = 0;
	std::shared_ptr<Worker> worker = CreateWorker(config.get(), fileUtil.get(), policyFactory.get(), options);
	SleepMs(3000); // the first passes (failing fetches from the closed port) are over

	const std::wstring strRoot = Utf8ToWStr(strMount + "/");
	auto listed = [&]() { return worker->GetDrives().count(strRoot) != 0; };
	// Waits (at most 10 s) until the drive's presence is `bWanted`; seconds taken.
	auto waitFor = [&](bool bWanted)
	{
		const auto start = std::chrono::steady_clock::now();
		while (listed() != bWanted && bench::Seconds(start) < 10)
			SleepMs(1);
		return bench::Seconds(start);
	};
	std::vector<double> appear, vanish;
	int iStatus = 0;
	for (int i = 0; i < iPairs; ++i)
	{
		SleepMs(static_cast<uint32_t>(300 + 137 * i)); // not in step with the periodic scan
		if (Shell("mount -o loop '" + strImage + "' '" + strMount + "'") != 0) iStatus = 2;
		appear.push_back(waitFor(true));
		SleepMs(static_cast<uint32_t>(300 + 91 * i));
		if (Shell("umount '" + strMount + "'") != 0) iStatus = 2;
		vanish.push_back(waitFor(false));
	}
	worker.reset();
	std::filesystem::remove_all(strBase);
	const double dAppear = bench::Median(appear), dVanish = bench::Median(vanish);
	char szRange[64];
	std::snprintf(szRange, sizeof(szRange), "(median; %s to %s)",
	              Ms(*std::min_element(appear.begin(), appear.end())).c_str(),
	              Ms(*std::max_element(appear.begin(), appear.end())).c_str());
	bench::RowAbsolute("Mount -> drive in the worker's list, from the mount command's end " +
	                       std::string(szRange),
	                   Ms(dAppear), "-", "< 50 ms", dAppear < 0.05);
	bench::RowAbsolute("Unmount -> drive gone from the worker's list", Ms(dVanish), "-", "< 50 ms",
	                   dVanish < 0.05);
	return iStatus;
}
