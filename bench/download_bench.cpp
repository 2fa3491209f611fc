// Download throughput of the Downloader against curl, in one run, from the
// same loopback HTTP server. The Downloader is driven the way the main
// window's 1 ms timer drives it: Think, then wait for the next tick.
//
// Usage: download_bench [size-in-MB (default 100)] [rounds (default 3)]
// Prints each round and the ratio of the best throughputs; exits 1 when the
// Downloader reaches less than half of curl's throughput.

#include "Downloader.h"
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
	explicit LoopbackServer(const std::string &body) : m_strBody(body)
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
			const std::string head =
			    "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(m_strBody.size()) +
			    "\r\nConnection: close\r\n\r\n";
			SendAll(fd, head.data(), head.size());
			SendAll(fd, m_strBody.data(), m_strBody.size());
			close(fd);
		}
	}

	static void SendAll(int fd, const char *p, size_t size)
	{
		while (size > 0)
		{
			const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
			if (n <= 0) return;
			p += n;
			size -= static_cast<size_t>(n);
		}
	}

	std::string m_strBody;
	int m_iListen = -1;
	int m_iPort = 0;
	std::atomic<bool> m_bStop{false};
	std::thread m_thread;
};

double Seconds(std::chrono::steady_clock::time_point start)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

off_t FileSize(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

/// Seconds curl takes to fetch the URL into the file; negative on failure.
double RunCurl(const std::string &url, const std::string &out)
{
	std::vector<std::string> args = {"curl", "-s", "-S", "-o", out, url};
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(&a[0]);
	argv.push_back(nullptr);
	const auto start = std::chrono::steady_clock::now();
	pid_t pid = 0;
	if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
	int status = 0;
	waitpid(pid, &status, 0);
	const double s = Seconds(start);
	return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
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
	const double s = Seconds(start);
	return static_cast<uint64_t>(FileSize(out)) == size ? s : -1;
}

} // namespace

int main(int argc, char **argv)
{
	const uint64_t uMegabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
	const int iRounds = argc > 2 ? std::atoi(argv[2]) : 3;
	const uint64_t uSize = uMegabytes * 1024 * 1024;
	net_init();

	std::string body(uSize, '\0');
	for (uint64_t i = 0; i < uSize; ++i)
		body[i] = static_cast<char>((i * 2654435761u) >> 13);
	LoopbackServer server(body);
	const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/package.pk3";

	char dirTemplate[] = "/tmp/korvel-download-bench-XXXXXX";
	if (!mkdtemp(dirTemplate))
	{
		std::perror("mkdtemp");
		return 2;
	}
	const std::string curlOut = std::string(dirTemplate) + "/curl.pk3";
	const std::string ourOut = std::string(dirTemplate) + "/downloader.pk3";

	std::printf("Downloading %llu MB from %s, %d rounds\n", static_cast<unsigned long long>(uMegabytes),
	            url.c_str(), iRounds);
	double dBestCurl = 1e30;
	double dBestOurs = 1e30;
	for (int i = 0; i < iRounds; ++i)
	{
		const double c = RunCurl(url, curlOut);
		const double o = RunDownloader(url, ourOut, uSize);
		if (c < 0 || o < 0)
		{
			std::fprintf(stderr, "round %d failed (curl %.3f s, Downloader %.3f s)\n", i + 1, c, o);
			unlink(curlOut.c_str());
			unlink(ourOut.c_str());
			rmdir(dirTemplate);
			return 2;
		}
		std::printf("round %d: curl %7.1f MB/s   Downloader %7.1f MB/s\n", i + 1, uMegabytes / c,
		            uMegabytes / o);
		dBestCurl = std::min(dBestCurl, c);
		dBestOurs = std::min(dBestOurs, o);
	}
	unlink(curlOut.c_str());
	unlink(ourOut.c_str());
	rmdir(dirTemplate);

	const double dRatio = dBestCurl / dBestOurs;
	std::printf("best: curl %.1f MB/s, Downloader %.1f MB/s, ratio %.2f (target at least 0.50)\n",
	            uMegabytes / dBestCurl, uMegabytes / dBestOurs, dRatio);
	return dRatio >= 0.5 ? 0 : 1;
}
