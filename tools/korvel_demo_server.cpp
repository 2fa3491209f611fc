// korvel-demo-server: a small static HTTP/1.1 file server for the demo world.
// It plays the update server and the disc database server on this machine:
// it serves the files of one folder by path, listening on 127.0.0.1 only.
//
//   korvel-demo-server --root FOLDER [--port N] [--port-file FILE] [--quiet]
//
// GET and HEAD only. Replies carry Content-Length, Last-Modified (the file's
// modification time) and an ETag; a request whose If-None-Match names the
// current ETag, or (without If-None-Match) whose If-Modified-Since is not
// older than the file, gets 304 Not Modified. Paths holding "..", "." or a
// backslash segment, and paths that resolve (through links) outside the
// folder, are refused with 403; anything else that is not a regular file is
// 404. One thread per connection; SIGINT and SIGTERM end the server cleanly.
//
// With --port 0 (the default) the system picks a free port. The first line on
// standard output is "Listening on http://127.0.0.1:PORT/"; --port-file also
// writes the bare port number to a file.
//
// Exit status: 0 stopped by a signal, 1 wrong usage, 2 the socket or the
// folder cannot be set up.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace
{

const int kExitOk = 0;
const int kExitUsage = 1;
const int kExitSetup = 2;

const char kUsage[] = "Usage: korvel-demo-server --root FOLDER [--port N] [--port-file FILE] [--quiet]\n"
                      "  --root FOLDER     folder whose files are served by path\n"
                      "  --port N          TCP port on 127.0.0.1 (default 0: any free port)\n"
                      "  --port-file FILE  also write the port number to FILE\n"
                      "  --quiet           do not log requests on standard error\n";

// Limits that keep a misbehaving client from holding the server.
const size_t kMaxHeaderBytes = 16384;
const int kIdleTimeoutMs = 10000;
const int kPollSliceMs = 100;
const size_t kFileChunk = 65536;

std::atomic<bool> g_bStop(false);

void OnSignal(int)
{
	g_bStop = true;
}

/// Closes a descriptor when it goes.
class Fd
{
public:
	explicit Fd(int fd = -1) : m_fd(fd) {}
	~Fd()
	{
		if (m_fd >= 0) close(m_fd);
	}
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;
	int get() const { return m_fd; }

private:
	int m_fd;
};

struct Options
{
	std::string strRoot;
	int iPort = 0;
	std::string strPortFile;
	bool bQuiet = false;
};

bool ParsePort(const char *szText, int &iPort)
{
	if (!szText || !*szText || std::strlen(szText) > 5) return false;
	long lValue = 0;
	for (const char *p = szText; *p; ++p)
	{
		if (*p < '0' || *p > '9') return false;
		lValue = lValue * 10 + (*p - '0');
	}
	if (lValue > 65535) return false;
	iPort = static_cast<int>(lValue);
	return true;
}

/// 0 to run, -1 after --help, kExitUsage on a mistake (reported).
int ParseArguments(int argc, char **argv, Options &options)
{
	for (int i = 1; i < argc; ++i)
	{
		const std::string strArg = argv[i];
		const char *szValue = i + 1 < argc ? argv[i + 1] : nullptr;
		if (strArg == "--help" || strArg == "-h")
		{
			std::fputs(kUsage, stdout);
			return -1;
		}
		if (strArg == "--quiet")
		{
			options.bQuiet = true;
			continue;
		}
		bool bOk = szValue != nullptr;
		if (strArg == "--root" && bOk)
			options.strRoot = szValue;
		else if (strArg == "--port" && bOk)
			bOk = ParsePort(szValue, options.iPort);
		else if (strArg == "--port-file" && bOk)
			options.strPortFile = szValue;
		else if (strArg != "--root" && strArg != "--port" && strArg != "--port-file")
		{
			std::fprintf(stderr, "korvel-demo-server: unknown option %s\n%s", strArg.c_str(), kUsage);
			return kExitUsage;
		}
		if (!bOk)
		{
			std::fprintf(stderr, "korvel-demo-server: %s needs a valid value\n%s", strArg.c_str(), kUsage);
			return kExitUsage;
		}
		++i;
	}
	if (options.strRoot.empty())
	{
		std::fprintf(stderr, "korvel-demo-server: --root is required\n%s", kUsage);
		return kExitUsage;
	}
	return 0;
}

std::string Lower(std::string text)
{
	for (char &c : text)
		if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
	return text;
}

std::string Trim(const std::string &text)
{
	const size_t uStart = text.find_first_not_of(" \t");
	if (uStart == std::string::npos) return std::string();
	const size_t uEnd = text.find_last_not_of(" \t");
	return text.substr(uStart, uEnd - uStart + 1);
}

/// A time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string HttpDate(time_t t)
{
	struct tm parts;
	gmtime_r(&t, &parts);
	static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
	static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
	                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
	char szText[64];
	std::snprintf(szText, sizeof(szText), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday % 7],
	              parts.tm_mday, kMonths[parts.tm_mon % 12], parts.tm_year + 1900, parts.tm_hour,
	              parts.tm_min, parts.tm_sec);
	return szText;
}

/// Parses an HTTP date in the preferred form; false when it is not one.
bool ParseHttpDate(const std::string &text, time_t &t)
{
	struct tm parts;
	std::memset(&parts, 0, sizeof(parts));
	const char *szEnd = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
	if (!szEnd || *szEnd != '\0') return false;
	t = timegm(&parts);
	return t != static_cast<time_t>(-1);
}

/// Decodes %XX escapes; false on a bad escape or an escaped NUL.
bool PercentDecode(const std::string &text, std::string &decoded)
{
	decoded.clear();
	for (size_t i = 0; i < text.size(); ++i)
	{
		if (text[i] != '%')
		{
			decoded.push_back(text[i]);
			continue;
		}
		if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
		    !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
			return false;
		const int iValue = static_cast<int>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
		if (iValue == 0) return false;
		decoded.push_back(static_cast<char>(iValue));
		i += 2;
	}
	return true;
}

enum class PathResult
{
	Ok,
	Refused,
	NotFound
};

/// Maps a request target to a file below `root` (a resolved absolute path).
/// Refuses anything that could name a place outside the folder: parent or
/// current segments, backslashes, control characters, and names that
/// resolve through links to somewhere else.
PathResult ResolveTarget(const std::string &root, const std::string &target, std::string &file)
{
	if (target.empty() || target[0] != '/') return PathResult::Refused;
	std::string path = target.substr(0, target.find_first_of("?#"));
	std::string decoded;
	if (!PercentDecode(path, decoded)) return PathResult::Refused;

	std::string relative;
	size_t uStart = 0;
	while (uStart <= decoded.size())
	{
		size_t uEnd = decoded.find('/', uStart);
		if (uEnd == std::string::npos) uEnd = decoded.size();
		const std::string segment = decoded.substr(uStart, uEnd - uStart);
		uStart = uEnd + 1;
		if (segment.empty()) continue;
		if (segment == "." || segment == ".." || segment.find('\\') != std::string::npos)
			return PathResult::Refused;
		for (char c : segment)
			if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return PathResult::Refused;
		relative += "/" + segment;
	}
	if (relative.empty()) return PathResult::NotFound;

	char szResolved[PATH_MAX];
	if (!realpath((root + relative).c_str(), szResolved)) return PathResult::NotFound;
	const std::string resolved = szResolved;
	if (resolved.compare(0, root.size(), root) != 0 || resolved.size() <= root.size() ||
	    (root != "/" && resolved[root.size()] != '/'))
		return PathResult::Refused;
	file = resolved;
	return PathResult::Ok;
}

std::string ContentType(const std::string &file)
{
	const size_t uDot = file.find_last_of('.');
	const std::string ext = uDot == std::string::npos ? std::string() : Lower(file.substr(uDot + 1));
	// The disc database tables are JSON although their names end in .php.
	if (ext == "json" || ext == "php") return "application/json";
	if (ext == "txt") return "text/plain; charset=utf-8";
	if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
	if (ext == "zip") return "application/zip";
	return "application/octet-stream";
}

std::string MakeETag(const struct stat &st)
{
	char szTag[96];
	std::snprintf(szTag, sizeof(szTag), "\"%llx-%llx-%lx\"", static_cast<unsigned long long>(st.st_size),
	              static_cast<unsigned long long>(st.st_mtim.tv_sec),
	              static_cast<unsigned long>(st.st_mtim.tv_nsec));
	return szTag;
}

/// True when an If-None-Match value names `etag` ("*" names every file);
/// weak tags compare like strong ones, as for GET.
bool EtagMatches(const std::string &header, const std::string &etag)
{
	size_t uStart = 0;
	while (uStart <= header.size())
	{
		size_t uEnd = header.find(',', uStart);
		if (uEnd == std::string::npos) uEnd = header.size();
		std::string candidate = Trim(header.substr(uStart, uEnd - uStart));
		uStart = uEnd + 1;
		if (candidate == "*") return true;
		if (candidate.compare(0, 2, "W/") == 0) candidate = candidate.substr(2);
		if (candidate == etag) return true;
	}
	return false;
}

/// Sends the whole buffer; false when the client is gone, stalls for the idle
/// time-out, or the server is stopping.
bool SendAll(int fd, const char *pData, size_t uSize)
{
	int iStalledMs = 0;
	while (uSize > 0)
	{
		if (g_bStop || iStalledMs >= kIdleTimeoutMs) return false;
		pollfd entry{fd, POLLOUT, 0};
		const int iReady = poll(&entry, 1, kPollSliceMs);
		if (iReady < 0 && errno != EINTR) return false;
		if (iReady <= 0)
		{
			iStalledMs += kPollSliceMs;
			continue;
		}
		const ssize_t iSent = send(fd, pData, uSize, MSG_NOSIGNAL | MSG_DONTWAIT);
		if (iSent < 0)
		{
			if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
			return false;
		}
		iStalledMs = 0;
		pData += iSent;
		uSize -= static_cast<size_t>(iSent);
	}
	return true;
}

struct Request
{
	std::string strMethod;
	std::string strTarget;
	std::string strVersion;
	std::string strIfNoneMatch;
	std::string strIfModifiedSince;
	bool bHasIfNoneMatch = false;
	bool bHasIfModifiedSince = false;
	bool bKeepAlive = false;
	bool bHasBody = false;
};

/// Parses the request head (without the final empty line); false when it is
/// not a well-formed HTTP/1.x request.
bool ParseRequest(const std::string &head, Request &request)
{
	size_t uLineEnd = head.find("\r\n");
	const std::string line = head.substr(0, uLineEnd);
	const size_t uSpace1 = line.find(' ');
	const size_t uSpace2 = uSpace1 == std::string::npos ? std::string::npos : line.find(' ', uSpace1 + 1);
	if (uSpace2 == std::string::npos || line.find(' ', uSpace2 + 1) != std::string::npos) return false;
	request.strMethod = line.substr(0, uSpace1);
	request.strTarget = line.substr(uSpace1 + 1, uSpace2 - uSpace1 - 1);
	request.strVersion = line.substr(uSpace2 + 1);
	if (request.strVersion != "HTTP/1.1" && request.strVersion != "HTTP/1.0") return false;
	request.bKeepAlive = request.strVersion == "HTTP/1.1";

	while (uLineEnd != std::string::npos)
	{
		const size_t uStart = uLineEnd + 2;
		uLineEnd = head.find("\r\n", uStart);
		const std::string header =
		    head.substr(uStart, uLineEnd == std::string::npos ? std::string::npos : uLineEnd - uStart);
		if (header.empty()) continue;
		const size_t uColon = header.find(':');
		if (uColon == std::string::npos || uColon == 0) return false;
		const std::string name = Lower(header.substr(0, uColon));
		const std::string value = Trim(header.substr(uColon + 1));
		if (name == "if-none-match")
		{
			request.strIfNoneMatch = value;
			request.bHasIfNoneMatch = true;
		}
		else if (name == "if-modified-since")
		{
			request.strIfModifiedSince = value;
			request.bHasIfModifiedSince = true;
		}
		else if (name == "connection")
		{
			const std::string token = Lower(value);
			if (token.find("close") != std::string::npos) request.bKeepAlive = false;
			if (token.find("keep-alive") != std::string::npos) request.bKeepAlive = true;
		}
		else if ((name == "content-length" && value != "0") || name == "transfer-encoding")
			request.bHasBody = true;
	}
	return true;
}

class Server
{
public:
	Server(const std::string &root, bool bQuiet) : m_strRoot(root), m_bQuiet(bQuiet) {}

	/// Serves one connection until it closes, stalls or the server stops.
	/// Takes over the descriptor.
	void Serve(int fd)
	{
		Fd socket(fd);
		const int iOne = 1;
		setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof(iOne));

		std::string buffer;
		for (;;)
		{
			size_t uHeadEnd = buffer.find("\r\n\r\n");
			int iIdleMs = 0;
			while (uHeadEnd == std::string::npos)
			{
				if (buffer.size() > kMaxHeaderBytes)
				{
					SendError(fd, 431, "Request Header Fields Too Large", false);
					return;
				}
				if (g_bStop || iIdleMs >= kIdleTimeoutMs) return;
				pollfd entry{fd, POLLIN, 0};
				const int iReady = poll(&entry, 1, kPollSliceMs);
				if (iReady < 0 && errno != EINTR) return;
				if (iReady <= 0)
				{
					iIdleMs += kPollSliceMs;
					continue;
				}
				char chunk[4096];
				const ssize_t iRead = recv(fd, chunk, sizeof(chunk), 0);
				if (iRead < 0 && errno == EINTR) continue;
				if (iRead <= 0) return;
				buffer.append(chunk, static_cast<size_t>(iRead));
				uHeadEnd = buffer.find("\r\n\r\n");
			}
			const std::string head = buffer.substr(0, uHeadEnd);
			buffer.erase(0, uHeadEnd + 4);

			Request request;
			if (!ParseRequest(head, request))
			{
				SendError(fd, 400, "Bad Request", false);
				return;
			}
			if (!Answer(fd, request)) return;
			// A request body is never expected; rather than skip one, close.
			if (!request.bKeepAlive || request.bHasBody) return;
		}
	}

private:
	void Log(const Request &request, int iStatus) const
	{
		if (m_bQuiet) return;
		std::lock_guard<std::mutex> lock(m_logMutex);
		std::fprintf(stderr, "korvel-demo-server: %s %s %d\n", request.strMethod.c_str(),
		             request.strTarget.c_str(), iStatus);
	}

	bool SendError(int fd, int iStatus, const char *szReason, bool bKeepAlive) const
	{
		const std::string body = std::to_string(iStatus) + " " + szReason + "\n";
		std::string reply = "HTTP/1.1 " + std::to_string(iStatus) + " " + szReason + "\r\n";
		reply += "Date: " + HttpDate(std::time(nullptr)) + "\r\n";
		reply += "Server: korvel-demo-server\r\n";
		reply += "Content-Type: text/plain; charset=utf-8\r\n";
		reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
		if (iStatus == 405) reply += "Allow: GET, HEAD\r\n";
		reply += bKeepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
		reply += body;
		return SendAll(fd, reply.data(), reply.size()) && bKeepAlive;
	}

	/// Replies to one request; false when the connection must close.
	bool Answer(int fd, const Request &request) const
	{
		const bool bKeepAlive = request.bKeepAlive && !request.bHasBody;
		const bool bHead = request.strMethod == "HEAD";
		if (request.strMethod != "GET" && !bHead)
		{
			Log(request, 405);
			return SendError(fd, 405, "Method Not Allowed", bKeepAlive);
		}
		std::string file;
		const PathResult result = ResolveTarget(m_strRoot, request.strTarget, file);
		if (result == PathResult::Refused)
		{
			Log(request, 403);
			return SendError(fd, 403, "Forbidden", bKeepAlive);
		}
		Fd input(result == PathResult::Ok ? open(file.c_str(), O_RDONLY | O_CLOEXEC) : -1);
		struct stat st;
		if (input.get() < 0 || fstat(input.get(), &st) != 0 || !S_ISREG(st.st_mode))
		{
			Log(request, 404);
			return SendError(fd, 404, "Not Found", bKeepAlive);
		}

		const std::string etag = MakeETag(st);
		const std::string lastModified = HttpDate(st.st_mtim.tv_sec);
		bool bNotModified = false;
		if (request.bHasIfNoneMatch)
			bNotModified = EtagMatches(request.strIfNoneMatch, etag);
		else if (request.bHasIfModifiedSince)
		{
			time_t since = 0;
			bNotModified = ParseHttpDate(request.strIfModifiedSince, since) && st.st_mtim.tv_sec <= since;
		}

		const int iStatus = bNotModified ? 304 : 200;
		std::string reply = bNotModified ? "HTTP/1.1 304 Not Modified\r\n" : "HTTP/1.1 200 OK\r\n";
		reply += "Date: " + HttpDate(std::time(nullptr)) + "\r\n";
		reply += "Server: korvel-demo-server\r\n";
		reply += "Last-Modified: " + lastModified + "\r\n";
		reply += "ETag: " + etag + "\r\n";
		if (!bNotModified)
		{
			reply += "Content-Type: " + ContentType(file) + "\r\n";
			reply +=
			    "Content-Length: " + std::to_string(static_cast<unsigned long long>(st.st_size)) + "\r\n";
		}
		reply += bKeepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
		Log(request, iStatus);
		if (!SendAll(fd, reply.data(), reply.size())) return false;
		if (bNotModified || bHead) return bKeepAlive;

		// Send exactly the announced length even if the file changes meanwhile.
		std::vector<char> chunk(kFileChunk);
		off_t remaining = st.st_size;
		while (remaining > 0)
		{
			if (g_bStop) return false;
			const size_t uWant =
			    static_cast<size_t>(std::min<off_t>(remaining, static_cast<off_t>(chunk.size())));
			const ssize_t iRead = read(input.get(), chunk.data(), uWant);
			if (iRead < 0 && errno == EINTR) continue;
			if (iRead <= 0) return false; // the file shrank: the client sees a short body
			if (!SendAll(fd, chunk.data(), static_cast<size_t>(iRead))) return false;
			remaining -= iRead;
		}
		return bKeepAlive;
	}

	const std::string m_strRoot;
	const bool m_bQuiet;
	mutable std::mutex m_logMutex;
};

/// One connection's thread and whether it has finished.
struct Connection
{
	std::thread thread;
	std::shared_ptr<std::atomic<bool>> pDone;
};

/// Joins the threads whose connections have ended (all of them when `bAll`).
void Reap(std::list<Connection> &connections, bool bAll)
{
	for (auto it = connections.begin(); it != connections.end();)
	{
		if (bAll || *it->pDone)
		{
			it->thread.join();
			it = connections.erase(it);
		}
		else
			++it;
	}
}

} // namespace

int main(int argc, char **argv)
{
	Options options;
	const int iParsed = ParseArguments(argc, argv, options);
	if (iParsed < 0) return kExitOk;
	if (iParsed != 0) return iParsed;

	char szRoot[PATH_MAX];
	struct stat st;
	if (!realpath(options.strRoot.c_str(), szRoot) || stat(szRoot, &st) != 0 || !S_ISDIR(st.st_mode))
	{
		std::fprintf(stderr, "korvel-demo-server: not a folder: %s\n", options.strRoot.c_str());
		return kExitSetup;
	}

	struct sigaction action;
	std::memset(&action, 0, sizeof(action));
	action.sa_handler = OnSignal;
	sigemptyset(&action.sa_mask);
	sigaction(SIGINT, &action, nullptr);
	sigaction(SIGTERM, &action, nullptr);
	signal(SIGPIPE, SIG_IGN);

	Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
	if (listener.get() < 0)
	{
		std::fprintf(stderr, "korvel-demo-server: cannot create a socket: %s\n", std::strerror(errno));
		return kExitSetup;
	}
	const int iOne = 1;
	setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &iOne, sizeof(iOne));
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_port = htons(static_cast<uint16_t>(options.iPort));
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (bind(listener.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
	    listen(listener.get(), 16) != 0)
	{
		std::fprintf(stderr, "korvel-demo-server: cannot listen on 127.0.0.1:%d: %s\n", options.iPort,
		             std::strerror(errno));
		return kExitSetup;
	}
	socklen_t len = sizeof(address);
	getsockname(listener.get(), reinterpret_cast<sockaddr *>(&address), &len);
	const int iPort = ntohs(address.sin_port);

	if (!options.strPortFile.empty())
	{
		// Written whole under another name, then renamed, so a reader never
		// sees half a number.
		const std::string temp = options.strPortFile + ".tmp";
		FILE *pFile = std::fopen(temp.c_str(), "w");
		const bool bWritten = pFile && std::fprintf(pFile, "%d\n", iPort) > 0;
		const bool bClosed = pFile && std::fclose(pFile) == 0;
		if (!bWritten || !bClosed || std::rename(temp.c_str(), options.strPortFile.c_str()) != 0)
		{
			std::fprintf(stderr, "korvel-demo-server: cannot write %s\n", options.strPortFile.c_str());
			return kExitSetup;
		}
	}
	std::printf("Listening on http://127.0.0.1:%d/\n", iPort);
	std::fflush(stdout);

	Server server(szRoot, options.bQuiet);
	std::list<Connection> connections;
	while (!g_bStop)
	{
		Reap(connections, false);
		pollfd entry{listener.get(), POLLIN, 0};
		const int iReady = poll(&entry, 1, kPollSliceMs);
		if (iReady <= 0) continue;
		const int fd = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
		if (fd < 0)
		{
			// Out of descriptors, for example: wait rather than spin.
			if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
				std::this_thread::sleep_for(std::chrono::milliseconds(kPollSliceMs));
			continue;
		}
		Connection connection;
		connection.pDone = std::make_shared<std::atomic<bool>>(false);
		std::shared_ptr<std::atomic<bool>> pDone = connection.pDone;
		try
		{
			connection.thread = std::thread(
			    [&server, fd, pDone]()
			    {
				    server.Serve(fd);
				    *pDone = true;
			    });
		}
		catch (const std::system_error &)
		{
			close(fd);
			continue;
		}
		connections.push_back(std::move(connection));
	}
	// Every connection thread checks the stop flag at least every 100 ms.
	Reap(connections, true);
	if (!options.strPortFile.empty()) unlink(options.strPortFile.c_str());
	return kExitOk;
}
