// Disc scan benchmark: builds a drive holding 1,000 disc images (each a
// container with a version 2 disc-ID header and a payload, stretched to
// 1 GiB as a sparse file so the images are as large as real ones without
// using the disk) and times the worker's scan of that drive: listing the
// "disc" folder, identifying every image from its header, reconciling and
// writing the policy. The peer in the same run is `head -q -c 4096` over
// the same images (the first 4 KiB of every file), which bounds what reading
// the image heads must cost.
//
//   disc_scan_bench [IMAGE_COUNT]      (default 1000)
//
// Target: the scan of 1,000 images finishes in under one second. Exit status
// 0 when met, 1 when not, 2 when the benchmark could not run.

#include "Config.h"
#include "FileUtil.h"
#include "Policy.h"
#include "Worker.h"
#include "kiv_container.h"
#include "kiv_numstr.h"
#include "kiv_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

const uint64_t kImageSize = 1024ULL * 1024 * 1024;

double Seconds(std::chrono::steady_clock::time_point start)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool WriteImage(const std::string &path, int index)
{
	std::shared_ptr<IBlockingStream> stream = OpenFileStream(Utf8ToWStr(path), KIV_OPEN_READ_WRITE);
	if (!stream) return false;
	std::shared_ptr<KivContainer> container = OpenContainer(stream.get(), false);
	const std::string strHeader = "2LDI{\"d_id\": \"" + std::to_string(index % 50 + 1) +
	                              "\", \"p_ids\": [\"1\", \"2\"], \"title\": \"Benchmark disc\"}";
	const std::string strPayload(4096, 'v');
	if (!container || !container->StartWrite() || !container->StartEntry(0xF0) ||
	    container->WriteEntry(strHeader.data(), strHeader.size()) != strHeader.size() ||
	    !container->EndEntry() || !container->StartEntry(1) ||
	    container->WriteEntry(strPayload.data(), strPayload.size()) != strPayload.size() ||
	    !container->Finish())
		return false;
	container.reset();
	stream.reset();
	std::error_code error;
	std::filesystem::resize_file(path, kImageSize, error);
	return !error;
}

} // namespace

int main(int argc, char **argv)
{
	const int iCount = argc > 1 ? std::atoi(argv[1]) : 1000;
	if (iCount <= 0)
	{
		std::fprintf(stderr, "usage: disc_scan_bench [IMAGE_COUNT]\n");
		return 2;
	}

	// Everything the worker touches stays in a private folder: HOME points
	// there (cache folder) and no server is reachable (loopback, closed port).
	char szTemplate[] = "/tmp/korvel-scan-bench-XXXXXX";
	if (!mkdtemp(szTemplate))
	{
		std::perror("mkdtemp");
		return 2;
	}
	const std::string strBase = szTemplate;
	setenv("HOME", strBase.c_str(), 1);
	const std::string strDrive = strBase + "/drive";
	std::filesystem::create_directories(strDrive + "/korvel");
	std::filesystem::create_directories(strDrive + "/disc");
	for (int i = 0; i < iCount; ++i)
	{
		if (!WriteImage(strDrive + "/disc/disc" + std::to_string(i) + ".ldimg", i))
		{
			std::fprintf(stderr, "cannot write image %d\n", i);
			std::filesystem::remove_all(strBase);
			return 2;
		}
	}
	{
		FILE *pMounts = std::fopen((strBase + "/mounts").c_str(), "w");
		if (pMounts) std::fclose(pMounts);
	}

	std::shared_ptr<Config> config = CreateConfig();
	config->SetDiscDatabaseUrl("http://127.0.0.1:1");
	config->SetUpdateServerUrl("http://127.0.0.1:1");
	std::shared_ptr<FileUtil> fileUtil = CreateFileUtil();
	std::shared_ptr<PolicyFactory> policyFactory = CreatePolicyFactory();
	WorkerOptions options;
	options.iBroadcastPort = 0;
	options.iBoardLogPort = 0;
	options.strMountTable = strBase + "/mounts";
	std::shared_ptr<Worker> worker = CreateWorker(config.get(), fileUtil.get(), policyFactory.get(), options);

	// The peer: the first 4 KiB of every image.
	const std::string strPeer = "head -q -c 4096 '" + strDrive + "/disc/'*.ldimg > /dev/null";
	if (std::system(strPeer.c_str()) != 0) std::fprintf(stderr, "warning: the peer command failed\n");
	auto peerStart = std::chrono::steady_clock::now();
	const int iPeer = std::system(strPeer.c_str());
	const double dPeer = Seconds(peerStart);

	const std::wstring strRoot = Utf8ToWStr(strDrive + "/");
	double dFirst = 0, dBest = 1e9;
	size_t stImages = 0;
	for (int iRun = 0; iRun < 3; ++iRun)
	{
		auto start = std::chrono::steady_clock::now();
		const DriveInfo drive = worker->ScanDrive(strRoot);
		const double d = Seconds(start);
		if (iRun == 0) dFirst = d;
		if (d < dBest) dBest = d;
		stImages = drive.discList.size();
	}
	worker.reset();
	std::filesystem::remove_all(strBase);

	std::printf("disc scan of %d images (1 GiB each, sparse): first %.3f s, best %.3f s, %zu identified\n",
	            iCount, dFirst, dBest, stImages);
	std::printf("peer `head -q -c 4096` over the same images: %.3f s%s\n", dPeer,
	            iPeer == 0 ? "" : " (failed)");
	if (dPeer > 0) std::printf("ratio scan/peer: %.2f\n", dBest / dPeer);
	const bool bMet = stImages == static_cast<size_t>(iCount) && dFirst < 1.0;
	std::printf("target (all identified, first scan under 1 s): %s\n", bMet ? "met" : "NOT met");
	return bMet ? 0 : 1;
}
