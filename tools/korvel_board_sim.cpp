// korvel-board-sim: behaves like a Korvel board on the network, for tests and
// demonstrations. It announces itself with the 13-byte datagram
// "KorvelWrapper" sent to one address at an interval, and serves a text log
// over TCP to whoever connects.
//
//   korvel-board-sim [--to ADDRESS] [--port N] [--interval MS] [--count N]
//                    [--log-port N] [--log-address ADDRESS] [--log-file FILE]
//                    [--log-interval MS] [--no-log] [--payload TEXT]
//                    [--duration MS]
//
// It sends only unicast datagrams: a broadcast address is refused, and the
// socket is never allowed to broadcast.
//
// Exit status: 0 success, 1 wrong usage, 2 a socket or file cannot be set up.

#include "kiv_numstr.h"
#include "kiv_thread.h"
#include "kiv_udp.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Exit statuses returned by main: success (also after --help), bad arguments or destination, and a
// log file or socket that cannot be set up.
const int kExitOk = 0;
const int kExitUsage = 1;
const int kExitSetup = 2;

// As a char array its size includes the terminating NUL, but the std::string built from it in
// Options does not, so 13 bytes are sent.
const char kPayload[] = "KorvelWrapper";

const char kUsage[] = "Usage: korvel-board-sim [options]\n"
                      "  --to ADDRESS        where the announcements go (default 127.0.0.1);\n"
                      "                      broadcast addresses are refused\n"
                      "  --port N            UDP port of the announcements (default 2023)\n"
                      "  --interval MS       time between announcements (default 1000)\n"
                      "  --count N           stop announcing after N datagrams (default 0: never)\n"
                      "  --payload TEXT      send TEXT instead of \"KorvelWrapper\"\n"
                      "  --log-port N        TCP port of the log service (default 2023; 0: any)\n"
                      "  --log-address ADDR  address the log service listens on (default 127.0.0.1)\n"
                      "  --log-file FILE     text sent to every client when it connects\n"
                      "  --log-interval MS   time between generated log lines (default 500; 0: none)\n"
                      "  --no-log            do not serve a log\n"
                      "  --duration MS       exit after this long (default 0: run until stopped)\n";

// The signal handler writes this flag and the main loop tests it on every pass; volatile
// sig_atomic_t is the type a handler may write.
volatile std::sig_atomic_t g_bStop = 0;

void OnSignal(int)
{
	g_bStop = 1;
}

struct Options
{
	std::string strTo = "127.0.0.1";
	int iPort = 2023;
	uint32_t uIntervalMs = 1000;
	// 0 means announce without limit.
	uint32_t uCount = 0;
	std::string strPayload = kPayload;
	bool bLog = true;
	int iLogPort = 2023;
	std::string strLogAddress = "127.0.0.1";
	std::string strLogFile;
	// 0 turns off generated lines; clients still receive the greeting.
	uint32_t uLogIntervalMs = 500;
	// 0 runs until SIGINT or SIGTERM.
	uint32_t uDurationMs = 0;
};

/// Closes a descriptor when it goes.
class Fd
{
public:
	// -1 marks an empty holder; a move leaves the source at -1, so each descriptor is closed
	// exactly once.
	explicit Fd(int fd = -1) : m_fd(fd) {}
	~Fd()
	{
		if (m_fd >= 0) close(m_fd);
	}
	Fd(Fd &&other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
	Fd &operator=(Fd &&other) noexcept
	{
		if (this != &other)
		{
			if (m_fd >= 0) close(m_fd);
			m_fd = other.m_fd;
			other.m_fd = -1;
		}
		return *this;
	}
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;
	int get() const { return m_fd; }

private:
	int m_fd;
};

// Accepts only decimal digits, at most nine of them, so the value stays below 10^9 and fits
// uint32_t. Signs, spaces and empty text are refused, e.g. "1000" gives 1000 and "1234567890" is
// refused.
bool ParseNumber(const char *szText, uint32_t &uValue)
{
	if (!szText || !*szText) return false;
	for (const char *p = szText; *p; ++p)
		if (*p < '0' || *p > '9') return false;
	if (std::strlen(szText) > 9) return false;
	uValue = StrToU(std::string(szText), 10);
	return true;
}

// Range is 1 to 65535, or 0 to 65535 when bAllowZero; a log port of 0 lets the system choose.
bool ParsePort(const char *szText, int &iPort, bool bAllowZero)
{
	uint32_t uValue = 0;
	if (!ParseNumber(szText, uValue) || uValue > 65535 || (uValue == 0 && !bAllowZero)) return false;
	iPort = static_cast<int>(uValue);
	return true;
}

/// True when `address` is a broadcast address: the limited broadcast
/// address, an address ending in .255, or the broadcast address of one of
/// this machine's interfaces.
bool IsBroadcastAddress(const in_addr &address)
{
	const uint32_t uHost = ntohl(address.s_addr);
	if (uHost == 0xFFFFFFFFu || (uHost & 0xFFu) == 0xFFu) return true;
	ifaddrs *pList = nullptr;
	// When the interfaces cannot be listed, only the two checks above apply.
	if (getifaddrs(&pList) != 0) return false;
	bool bBroadcast = false;
	for (ifaddrs *p = pList; p; p = p->ifa_next)
	{
		// Only IPv4 interfaces that report a broadcast address are compared.
		if (!p->ifa_broadaddr || !(p->ifa_flags & IFF_BROADCAST) || p->ifa_broadaddr->sa_family != AF_INET)
			continue;
		const sockaddr_in *pBroadcast = reinterpret_cast<const sockaddr_in *>(p->ifa_broadaddr);
		if (pBroadcast->sin_addr.s_addr == address.s_addr) bBroadcast = true;
	}
	freeifaddrs(pList);
	return bBroadcast;
}

int ParseArguments(int argc, char **argv, Options &options)
{
	// Returns -1 after --help, kExitUsage on bad input and kExitOk otherwise. Options are read
	// left to right, so a repeated option overrides the earlier one.
	for (int i = 1; i < argc; ++i)
	{
		const std::string strArg = argv[i];
		// The next argument is taken as the value even when it looks like an option, e.g. "--to
		// --port" sets the destination text to "--port", which main then rejects.
		const char *szValue = i + 1 < argc ? argv[i + 1] : nullptr;
		bool bTakesValue = true;
		bool bOk = true;
		if (strArg == "--help" || strArg == "-h")
		{
			std::fputs(kUsage, stdout);
			return -1;
		}
		if (strArg == "--no-log")
		{
			options.bLog = false;
			bTakesValue = false;
		}
		else if (!szValue)
			bOk = false;
		else if (strArg == "--to")
			options.strTo = szValue;
		else if (strArg == "--port")
			bOk = ParsePort(szValue, options.iPort, false);
		else if (strArg == "--interval")
			bOk = ParseNumber(szValue, options.uIntervalMs) && options.uIntervalMs > 0;
		else if (strArg == "--count")
			bOk = ParseNumber(szValue, options.uCount);
		else if (strArg == "--payload")
			options.strPayload = szValue;
		else if (strArg == "--log-port")
			bOk = ParsePort(szValue, options.iLogPort, true);
		else if (strArg == "--log-address")
			options.strLogAddress = szValue;
		else if (strArg == "--log-file")
			options.strLogFile = szValue;
		else if (strArg == "--log-interval")
			bOk = ParseNumber(szValue, options.uLogIntervalMs);
		else if (strArg == "--duration")
			bOk = ParseNumber(szValue, options.uDurationMs);
		else
		{
			std::fprintf(stderr, "korvel-board-sim: unknown option %s\n%s", strArg.c_str(), kUsage);
			return kExitUsage;
		}
		if (!bOk)
		{
			std::fprintf(stderr, "korvel-board-sim: %s needs a valid value\n%s", strArg.c_str(), kUsage);
			return kExitUsage;
		}
		// Skips the consumed value so it is not read as an option.
		if (bTakesValue) ++i;
	}
	return kExitOk;
}

/// Opens the log service's listening socket; -1 (with a message) on failure.
Fd OpenLogListener(const Options &options, int &iBoundPort)
{
	in_addr address{};
	// Only dotted IPv4 text is accepted; host names are not resolved.
	if (inet_pton(AF_INET, options.strLogAddress.c_str(), &address) != 1)
	{
		std::fprintf(stderr, "korvel-board-sim: %s is not an IPv4 address\n", options.strLogAddress.c_str());
		return Fd();
	}
	Fd listener(socket(AF_INET, SOCK_STREAM, 0));
	if (listener.get() < 0)
	{
		std::perror("korvel-board-sim: socket");
		return Fd();
	}
	const int iOne = 1;
	// SO_REUSEADDR lets a restarted simulator bind the same port while old connections are still
	// in TIME_WAIT.
	setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &iOne, sizeof(iOne));
	sockaddr_in bindAddress{};
	bindAddress.sin_family = AF_INET;
	bindAddress.sin_port = htons(static_cast<uint16_t>(options.iLogPort));
	bindAddress.sin_addr = address;
	if (bind(listener.get(), reinterpret_cast<sockaddr *>(&bindAddress), sizeof(bindAddress)) != 0 ||
	    listen(listener.get(), 8) != 0)
	{
		std::fprintf(stderr, "korvel-board-sim: cannot listen on %s:%d: %s\n", options.strLogAddress.c_str(),
		             options.iLogPort, std::strerror(errno));
		return Fd();
	}
	socklen_t len = sizeof(bindAddress);
	// Reads back the port actually bound, which differs from iLogPort only when 0 asked the system
	// to choose; main prints this port.
	getsockname(listener.get(), reinterpret_cast<sockaddr *>(&bindAddress), &len);
	iBoundPort = ntohs(bindAddress.sin_port);
	return listener;
}

/// Sends the whole text to a client; false when the client is gone.
bool SendAll(int fd, const std::string &strText)
{
	// Each wait for writability lasts at most one second; a client that cannot accept data for
	// that long is treated as gone, so one slow reader cannot stall the loop indefinitely.
	size_t stSent = 0;
	while (stSent < strText.size())
	{
		pollfd pfd{fd, POLLOUT, 0};
		if (poll(&pfd, 1, 1000) <= 0) return false;
		// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; main also ignores SIGPIPE.
		const ssize_t n = send(fd, strText.data() + stSent, strText.size() - stSent, MSG_NOSIGNAL);
		if (n <= 0) return false;
		stSent += static_cast<size_t>(n);
	}
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	Options options;
	const int iParse = ParseArguments(argc, argv, options);
	// A negative result means --help printed the usage text, which counts as success.
	if (iParse < 0) return kExitOk;
	if (iParse != kExitOk) return iParse;

	in_addr destination{};
	if (inet_pton(AF_INET, options.strTo.c_str(), &destination) != 1)
	{
		std::fprintf(stderr, "korvel-board-sim: %s is not an IPv4 address\n", options.strTo.c_str());
		return kExitUsage;
	}
	// Checked before any socket is created, so a refused destination exits with usage status 1.
	if (IsBroadcastAddress(destination))
	{
		std::fprintf(stderr, "korvel-board-sim: refusing to send to the broadcast address %s\n",
		             options.strTo.c_str());
		return kExitUsage;
	}

	// Sent once to each client as it connects; --log-file replaces it with that file's bytes.
	std::string strGreeting = "Korvel board log (simulated)\n";
	if (!options.strLogFile.empty())
	{
		std::ifstream file(options.strLogFile, std::ios::binary);
		if (!file)
		{
			std::fprintf(stderr, "korvel-board-sim: cannot read %s\n", options.strLogFile.c_str());
			return kExitSetup;
		}
		std::ostringstream text;
		text << file.rdbuf();
		strGreeting = text.str();
	}

	// Never allowed to broadcast: the system refuses a broadcast send on it.
	std::shared_ptr<KivUdpSender> sender = CreateUdpSender(options.iPort, options.strTo, false);
	if (!sender)
	{
		std::fprintf(stderr, "korvel-board-sim: cannot create the UDP socket\n");
		return kExitSetup;
	}

	Fd listener;
	int iLogPort = 0;
	if (options.bLog)
	{
		listener = OpenLogListener(options, iLogPort);
		if (listener.get() < 0) return kExitSetup;
	}

	// The handlers only set g_bStop. The loop notices within about one poll timeout and main
	// returns, and the Fd destructors close the sockets.
	std::signal(SIGINT, OnSignal);
	std::signal(SIGTERM, OnSignal);
	std::signal(SIGPIPE, SIG_IGN);

	std::printf("korvel-board-sim: announcing to %s:%d every %u ms", options.strTo.c_str(), options.iPort,
	            options.uIntervalMs);
	if (options.bLog) std::printf("; log on %s:%d", options.strLogAddress.c_str(), iLogPort);
	std::printf("\n");
	std::fflush(stdout);

	std::vector<Fd> lstClients;
	const uint32_t uStart = GetTicks();
	uint32_t uLastAnnounce = 0;
	uint32_t uLastLogLine = GetTicks();
	uint32_t uSent = 0;
	uint32_t uLine = 0;
	// bFirst sends the first announcement on the first pass instead of timing it from the initial
	// uLastAnnounce of 0.
	bool bFirst = true;
	while (!g_bStop)
	{
		if (options.uDurationMs && GetElapsed(uStart) >= options.uDurationMs) break;

		if ((options.uCount == 0 || uSent < options.uCount) &&
		    (bFirst || GetElapsed(uLastAnnounce) >= options.uIntervalMs))
		{
			bFirst = false;
			uLastAnnounce = GetTicks();
			// Only successful sends count towards --count, so a failed send is retried after the
			// next interval.
			if (sender->Send(options.strPayload)) ++uSent;
		}

		// uLine counts up even with no clients connected, so a client that connects late may first
		// see, e.g., "board tick 7".
		if (options.bLog && options.uLogIntervalMs && GetElapsed(uLastLogLine) >= options.uLogIntervalMs)
		{
			uLastLogLine = GetTicks();
			const std::string strLine = "board tick " + UToStr(++uLine) + "\n";
			for (auto it = lstClients.begin(); it != lstClients.end();)
				it = SendAll(it->get(), strLine) ? it + 1 : lstClients.erase(it);
		}

		// The poll set is rebuilt on every pass: the listener first (if any), then one entry per
		// client in lstClients order, which the index arithmetic below relies on.
		std::vector<pollfd> lstPoll;
		if (listener.get() >= 0) lstPoll.push_back(pollfd{listener.get(), POLLIN, 0});
		for (const Fd &client : lstClients)
			lstPoll.push_back(pollfd{client.get(), POLLIN, 0});
		// The 10 ms timeout bounds how late announcements, log lines and the stop flag are
		// handled; on a timeout or an error nothing is read in this pass.
		if (poll(lstPoll.data(), lstPoll.size(), 10) <= 0) continue;

		// Only the clients polled above have an entry in lstPoll; one
		// accepted below is kept without a check in this pass.
		const size_t stPolled = lstClients.size();
		// Offset of the first client's entry in lstPoll: 1 when the listener was polled, otherwise
		// 0.
		size_t stIndex = 0;
		if (listener.get() >= 0)
		{
			if (lstPoll[0].revents & POLLIN)
			{
				Fd client(accept(listener.get(), nullptr, nullptr));
				// A new client that cannot take the whole greeting within SendAll's limits is
				// closed at once by Fd's destructor.
				if (client.get() >= 0 && SendAll(client.get(), strGreeting))
					lstClients.push_back(std::move(client));
			}
			stIndex = 1;
		}
		// A client that closed (or sent something, which a board ignores).
		std::vector<Fd> lstKeep;
		for (size_t i = 0; i < lstClients.size(); ++i)
		{
			// A client accepted in this pass lies past stPolled, has no poll entry, and is kept
			// without checking.
			const short sEvents = i < stPolled ? lstPoll[stIndex + i].revents : 0;
			if (sEvents & (POLLIN | POLLHUP | POLLERR))
			{
				char buffer[256];
				// A read of 0 bytes (orderly close) or an error drops the client. Data it sent is
				// read and discarded, up to 256 bytes per pass.
				if (recv(lstClients[i].get(), buffer, sizeof(buffer), MSG_DONTWAIT) <= 0) continue;
			}
			lstKeep.push_back(std::move(lstClients[i]));
		}
		// After the swap, lstKeep holds only the dropped clients' descriptors and moved-from -1
		// holders. It is destroyed at the end of the pass, which closes the dropped clients.
		lstClients.swap(lstKeep);
	}
	return kExitOk;
}
