// Download benchmark: the Downloader, driven the way the main window's 1 ms
// timer drives it (Think, then wait for the next tick), against curl
// fetching the same body from the same loopback HTTP server into a file.
//
//   download_bench PAIRS SIZE_MB [SIZE_MB...]
//
// For every size, PAIRS pairs (curl and the Downloader taken in turn, the
// first of a pair alternating) and a row with the median times. The size of
// 100 MB is the target row (ratio >= 0.9); the others show how cost grows.
// The server makes the body as it sends it, so large sizes need no memory.

#include "Downloader.h"
#include "bench_util.h"
#include "kiv_net.h"
#include "kiv_stream.h"
#include "kiv_thread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace
{

/// Serves one fixed body to every GET on 127.0.0.1, one connection at a time.
class LoopbackServer
{
public:
	LoopbackServer()
	{
		m_iListen = socket(AF_INET, SOCK_STREAM, 0);
		const int one = 1;
		setsockopt(m_iListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
		sockaddr_in addr = {};
		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		addr.sin_port = 0;
		if (bind(m_iListen, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
		    listen(m_iListen, 4) != 0)
		{
			std::perror("bind/listen");
			std::exit(2);
		}
		socklen_t len = sizeof(addr);
		getsockname(m_iListen, reinterpret_cast<sockaddr *>(&addr), &len);
		m_iPort = ntohs(addr.sin_port);
		m_thread = std::thread([this] { Loop(); });
	}

	~LoopbackServer()
	{
		m_bStop = true;
		shutdown(m_iListen, SHUT_RDWR);
		close(m_iListen);
		m_thread.join();
	}

	int Port() const { return m_iPort; }
	/// The length of the body the next requests get.
	void SetSize(uint64_t uSize) { m_uSize = uSize; }

private:
	void Loop()
	{
		while (!m_bStop)
		{
			const int fd = accept(m_iListen, nullptr, nullptr);
			if (fd < 0) continue;
			std::string request;
			char buffer[4096];
			while (request.find("\r\n\r\n") == std::string::npos)
			{
				const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
				if (n <= 0) break;
				request.append(buffer, static_cast<size_t>(n));
			}
			const uint64_t uSize = m_uSize;
			const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(uSize) +
			                         "\r\nConnection: close\r\n\r\n";
			SendAll(fd, head.data(), head.size());
			std::vector<char> block(1 << 20);
			for (size_t i = 0; i < block.size(); ++i)
				block[i] = static_cast<char>((i * 2654435761u) >> 13);
			for (uint64_t uSent = 0; uSent < uSize;)
			{
				const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), uSize - uSent));
				if (!SendAll(fd, block.data(), n)) break;
				uSent += n;
			}
			close(fd);
		}
	}

	static bool SendAll(int fd, const char *p, size_t size)
	{
		while (size > 0)
		{
			const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
			if (n <= 0) return false;
			p += n;
			size -= static_cast<size_t>(n);
		}
		return true;
	}

	std::atomic<uint64_t> m_uSize{0};
	int m_iListen = -1;
	int m_iPort = 0;
	std::atomic<bool> m_bStop{false};
	std::thread m_thread;
};

/// A "Vm...:" line of /proc/self/status in KiB.
long StatusKiB(const char *szKey)
{
	FILE *pFile = std::fopen("/proc/self/status", "r");
	if (!pFile) return 0;
	char line[256];
	long lValue = 0;
	while (std::fgets(line, sizeof(line), pFile))
		if (std::strncmp(line, szKey, std::strlen(szKey)) == 0) lValue = std::atol(line + std::strlen(szKey));
	std::fclose(pFile);
	return lValue;
}

off_t FileSize(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

/// Seconds the Downloader takes, driven like the window's timer; negative on failure.
double RunDownloader(const std::string &url, const std::string &out, uint64_t size)
{
	std::shared_ptr<IBlockingStream> sink =
	    OpenFileStream(std::wstring(out.begin(), out.end()), KIV_OPEN_WRITE);
	if (!sink) return -1;
	std::shared_ptr<IDownloader> dl =
	    CreateDownloaderFactory()->Create(sink.get(), url, kDownloadUserAgent, size);
	const auto start = std::chrono::steady_clock::now();
	try
	{
		while (!(dl->GetTotalBytes() != 0 && dl->GetBytesReceived() == dl->GetTotalBytes()))
		{
			dl->Think();
			SleepMs(1);
		}
	}
	catch (const std::exception &e)
	{
		std::fprintf(stderr, "Downloader failed: %s\n", e.what());
		return -1;
	}
	dl.reset();
	sink.reset(); // flushes and closes the file, as the updater does
	const double s = bench::Seconds(start);
	return static_cast<uint64_t>(FileSize(out)) == size ? s : -1;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 3)
	{
		std::fprintf(stderr, "usage: download_bench PAIRS SIZE_MB [SIZE_MB...]\n");
		return 2;
	}
	const int iPairs = std::atoi(argv[1]);
	net_init();
	LoopbackServer server;
	const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/package.pk3";

	char dirTemplate[] = "/tmp/korvel-download-bench-XXXXXX";
	if (!mkdtemp(dirTemplate))
	{
		std::perror("mkdtemp");
		return 2;
	}
	const std::string curlOut = std::string(dirTemplate) + "/curl.pk3";
	const std::string ourOut = std::string(dirTemplate) + "/downloader.pk3";
	int iStatus = 0;
	const long lRssBefore = StatusKiB("VmRSS:");
	for (int iArg = 2; iArg < argc; ++iArg)
	{
		const uint64_t uMegabytes = std::strtoull(argv[iArg], nullptr, 10);
		const uint64_t uSize = uMegabytes * 1000 * 1000;
		server.SetSize(uSize);
		std::vector<double> ours, theirs;
		for (int iPair = 0; iPair < iPairs && iStatus == 0; ++iPair)
		{
			for (int iTurn = 0; iTurn < 2; ++iTurn)
			{
				if ((iTurn == 0) == (iPair % 2 == 0))
				{
					const double o = RunDownloader(url, ourOut, uSize);
					if (o < 0) iStatus = 2;
					ours.push_back(o);
				}
				else
				{
					const bench::RunCost cost = bench::Run({"curl", "-s", "-S", "-o", curlOut, url});
					if (!cost.bOk || static_cast<uint64_t>(FileSize(curlOut)) != uSize) iStatus = 2;
					theirs.push_back(cost.dWall);
				}
				unlink(curlOut.c_str());
				unlink(ourOut.c_str());
			}
		}
		if (iStatus != 0) break;
		const std::string what = "Download of " + std::to_string(uMegabytes) + " MB through Think vs curl";
		if (uMegabytes == 100)
			bench::RowRatio(what, bench::Median(ours), bench::Median(theirs), 0.9);
		else
			bench::RowInfo(what, bench::Median(ours), bench::Median(theirs));
	}
	rmdir(dirTemplate);
	// The server's send buffer (1 MiB per connection) is counted too.
	const long lGrowth = StatusKiB("VmHWM:") - lRssBefore;
	char szGrowth[64];
	std::snprintf(szGrowth, sizeof(szGrowth), "%.1f MiB", static_cast<double>(lGrowth) / 1024);
	bench::RowAbsolute("Peak memory added while downloading (whole benchmark process)", szGrowth, "-",
	                   "keep (3.3 MiB before)", lGrowth < 8 * 1024);
	return iStatus;
}
