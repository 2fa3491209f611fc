// Disc scan benchmark: the worker's scan of a drive against `head -q -c 4096`
// over the same images, both on a freshly mounted volume.
//
// As root (with mkfs.ext4 and loop devices) the drives live on a
// loop-mounted ext4 volume that is unmounted and mounted again before every
// timed run, so each run starts without the volume's folders, inodes or
// blocks in memory (the volume's image file itself stays in the page cache
// of the machine, so a "disk" read costs what the block layer costs, not a
// real disk's latency). Without root the drives are plain folders and every
// run is warm.
//
// Each image is as large as a real one (1 GiB, sparse): the container
// header and the disc-ID entry at the start, a payload entry filling the
// file, and the entry table at its very end, where a real image has it, so
// the scan's read of the table costs what it really costs. The payload and
// whole-file digests are left zero (the scan never reads them).
//
//   disc_scan_bench PAIRS COUNT [COUNT...]
//
// For every count: a drive of that many images, then PAIRS pairs (the scan
// and the peer, taken in turn, the first of a pair alternating), and a row
// with the medians. The largest count is the target row (ratio >= 0.7).

#include "Config.h"
#include "FileUtil.h"
#include "Policy.h"
#include "Worker.h"
#include "bench_util.h"
#include "kiv_numstr.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <openssl/evp.h>

namespace
{

const uint64_t kImageSize = 1024ULL * 1024 * 1024;

void PutLE(unsigned char *p, uint64_t v, int n)
{
	for (int i = 0; i < n; ++i)
		p[i] = static_cast<unsigned char>(v >> (8 * i));
}

/// Writes a sparse image of kImageSize bytes with its table at the end.
bool WriteImage(const std::string &path, int index)
{
	const std::string json = "2LDI{\"d_id\": \"" + std::to_string(index % 50 + 1) +
	                         "\", \"p_ids\": [\"1\", \"2\"], \"title\": \"Benchmark disc\"}";
	const uint64_t uEntry1 = 36 + 32 + json.size();
	const uint64_t uTable = kImageSize - 16;
	const uint64_t uPayload = uTable - uEntry1 - 32;
	std::vector<unsigned char> head(static_cast<size_t>(uEntry1 + 32), 0);
	memcpy(head.data(), "1CON", 4);
	PutLE(&head[20], 2, 8);
	PutLE(&head[28], uTable, 8);
	PutLE(&head[36], json.size(), 8);
	unsigned int uLength = 0;
	EVP_Digest(json.data(), json.size(), &head[44], &uLength, EVP_md5(), nullptr);
	PutLE(&head[36 + 28], 0xF0, 4);
	memcpy(&head[36 + 32], json.data(), json.size());
	PutLE(&head[static_cast<size_t>(uEntry1)], uPayload, 8);
	PutLE(&head[static_cast<size_t>(uEntry1 + 28)], 1, 4);
	unsigned char table[16];
	PutLE(table, 36, 8);
	PutLE(table + 8, uEntry1, 8);

	const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
	if (fd < 0) return false;
	const bool bOk = pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
	                 pwrite(fd, table, sizeof(table), static_cast<off_t>(uTable)) == sizeof(table);
	close(fd);
	return bOk;
}

int Shell(const std::string &command)
{
	return std::system(("PATH=/usr/sbin:/sbin:$PATH " + command + " >/dev/null 2>&1").c_str());
}

/// The volume the drives live on.
class Volume
{
public:
	explicit Volume(const std::string &strBase)
	    : m_strImage(strBase + "/volume.img"), m_strPath(strBase + "/vol")
	{
		std::filesystem::create_directories(m_strPath);
		if (geteuid() != 0) return;
		if (Shell("truncate -s 2G '" + m_strImage + "' && mkfs.ext4 -q -F -m 0 -N 40000 '" + m_strImage +
		          "'") != 0)
			return;
		m_bMounted = Shell("mount -o loop '" + m_strImage + "' '" + m_strPath + "'") == 0;
	}
	~Volume()
	{
		if (m_bMounted) Shell("umount '" + m_strPath + "'");
	}
	/// Unmounts and mounts again: nothing of the volume stays in memory.
	bool Remount()
	{
		if (!m_bMounted) return true;
		sync();
		m_bMounted = Shell("umount '" + m_strPath + "'") == 0 &&
		             Shell("mount -o loop '" + m_strImage + "' '" + m_strPath + "'") == 0;
		return m_bMounted;
	}
	bool Mounted() const { return m_bMounted; }
	const std::string &Path() const { return m_strPath; }

private:
	std::string m_strImage;
	std::string m_strPath;
	bool m_bMounted = false;
};

} // namespace

int main(int argc, char **argv)
{
	if (argc < 3)
	{
		std::fprintf(stderr, "usage: disc_scan_bench PAIRS COUNT [COUNT...]\n");
		return 2;
	}
	const int iPairs = std::atoi(argv[1]);
	std::vector<int> counts;
	for (int i = 2; i < argc; ++i)
		counts.push_back(std::atoi(argv[i]));

	char szTemplate[] = "/tmp/korvel-scan-bench-XXXXXX";
	if (!mkdtemp(szTemplate))
	{
		std::perror("mkdtemp");
		return 2;
	}
	const std::string strBase = szTemplate;
	setenv("HOME", strBase.c_str(), 1);
	int iStatus = 0;
	{
		Volume volume(strBase);
		std::printf("# disc scan: %s\n", volume.Mounted()
		                                     ? "loop-mounted ext4 volume, mounted afresh before every run"
		                                     : "plain folder, warm (not root: no fresh mounts)");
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
		std::shared_ptr<Worker> worker =
		    CreateWorker(config.get(), fileUtil.get(), policyFactory.get(), options);

		for (size_t c = 0; c < counts.size(); ++c)
		{
			const int iCount = counts[c];
			const std::string strDrive = volume.Path() + "/drive" + std::to_string(iCount);
			std::filesystem::create_directories(strDrive + "/korvel");
			std::filesystem::create_directories(strDrive + "/disc");
			std::vector<std::string> peer = {"head", "-q", "-c", "4096"};
			for (int i = 0; i < iCount; ++i)
			{
				const std::string path = strDrive + "/disc/disc" + std::to_string(i) + ".ldimg";
				if (!WriteImage(path, i))
				{
					std::fprintf(stderr, "cannot write %s\n", path.c_str());
					return 2;
				}
				peer.push_back(path);
			}
			const std::wstring strRoot = Utf8ToWStr(strDrive + "/");
			// A first scan writes the drive's policy file; the timed ones find it.
			if (worker->ScanDrive(strRoot).discList.size() != static_cast<size_t>(iCount))
			{
				std::fprintf(stderr, "the scan did not identify every image\n");
				return 2;
			}

			std::vector<double> ours, theirs;
			for (int iPair = 0; iPair < iPairs; ++iPair)
			{
				for (int iTurn = 0; iTurn < 2; ++iTurn)
				{
					if (!volume.Remount())
					{
						std::fprintf(stderr, "cannot mount the volume again\n");
						return 2;
					}
					if ((iTurn == 0) == (iPair % 2 == 0))
					{
						const auto start = std::chrono::steady_clock::now();
						const size_t stFound = worker->ScanDrive(strRoot).discList.size();
						ours.push_back(bench::Seconds(start));
						if (stFound != static_cast<size_t>(iCount)) iStatus = 2;
					}
					else
					{
						const bench::RunCost cost = bench::Run(peer);
						if (!cost.bOk) iStatus = 2;
						theirs.push_back(cost.dWall);
					}
				}
			}
			const std::string what = "Disc scan, " + std::to_string(iCount) + " images (fresh mount)";
			if (c + 1 == counts.size())
				bench::RowRatio(what + " vs head -c 4096", bench::Median(ours), bench::Median(theirs), 0.7);
			else
				bench::RowInfo(what + " vs head -c 4096", bench::Median(ours), bench::Median(theirs));
		}
	}
	std::filesystem::remove_all(strBase);
	return iStatus;
}
