// Runs the built korvel-demo-server against a temporary folder and talks to
// it over a raw TCP socket on 127.0.0.1: files by path, the validators and
// 304 replies, refused paths that would leave the folder, several requests on
// one connection, and a clean stop on SIGTERM.

#include "test_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace
{

const std::string kTool = KORVEL_BINARY_DIR "/tools/korvel-demo-server";

/// The server as a child process; stopped with SIGTERM when the object goes.
class ServerProcess
{
public:
	explicit ServerProcess(const std::string &root)
	{
		int fds[2];
		if (pipe(fds) != 0) return;
		m_pid = fork();
		if (m_pid == 0)
		{
			dup2(fds[1], 1);
			close(fds[0]);
			close(fds[1]);
			execl(kTool.c_str(), kTool.c_str(), "--root", root.c_str(), "--port", "0", "--quiet",
			      static_cast<char *>(nullptr));
			_exit(127);
		}
		close(fds[1]);
		// The first line names the port: "Listening on http://127.0.0.1:PORT/".
		std::string line;
		pollfd entry{fds[0], POLLIN, 0};
		char c;
		while (line.find('\n') == std::string::npos && poll(&entry, 1, 5000) > 0 && read(fds[0], &c, 1) == 1)
			line.push_back(c);
		close(fds[0]);
		const std::string prefix = "Listening on http://127.0.0.1:";
		if (line.compare(0, prefix.size(), prefix) == 0) m_iPort = std::atoi(line.c_str() + prefix.size());
	}
	~ServerProcess() { Stop(); }
	ServerProcess(const ServerProcess &) = delete;
	ServerProcess &operator=(const ServerProcess &) = delete;

	int port() const { return m_iPort; }

	/// Sends SIGTERM and waits up to `timeoutMs`; the exit status, or -1 when
	/// it did not exit in time (it is then killed).
	int Stop(int timeoutMs = 5000)
	{
		if (m_pid <= 0) return -1;
		kill(m_pid, SIGTERM);
		int status = 0;
		for (int waited = 0; waited < timeoutMs; waited += 10)
		{
			if (waitpid(m_pid, &status, WNOHANG) == m_pid)
			{
				m_pid = -1;
				return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		kill(m_pid, SIGKILL);
		waitpid(m_pid, &status, 0);
		m_pid = -1;
		return -1;
	}

private:
	pid_t m_pid = -1;
	int m_iPort = 0;
};

/// A TCP connection to 127.0.0.1:port.
class Connection
{
public:
	explicit Connection(int iPort)
	{
		m_fd = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in address{};
		address.sin_family = AF_INET;
		address.sin_port = htons(static_cast<uint16_t>(iPort));
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
		{
			close(m_fd);
			m_fd = -1;
		}
	}
	~Connection()
	{
		if (m_fd >= 0) close(m_fd);
	}
	Connection(const Connection &) = delete;
	Connection &operator=(const Connection &) = delete;

	bool ok() const { return m_fd >= 0; }
	bool Send(const std::string &text) const
	{
		return send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
	}
	/// Everything received until the server closes or 5 s pass.
	std::string ReadToClose() const
	{
		std::string text;
		ReadWhile([&]() { return true; }, text);
		return text;
	}
	/// Reads until `text` holds a whole reply head and `bodyBytes` after it.
	std::string ReadReply(size_t bodyBytes) const
	{
		std::string text;
		ReadWhile(
		    [&]()
		    {
			    const size_t uEnd = text.find("\r\n\r\n");
			    return uEnd == std::string::npos || text.size() < uEnd + 4 + bodyBytes;
		    },
		    text);
		return text;
	}

private:
	template <class More> void ReadWhile(More more, std::string &text) const
	{
		pollfd entry{m_fd, POLLIN, 0};
		char buffer[4096];
		while (more() && poll(&entry, 1, 5000) > 0)
		{
			const ssize_t n = recv(m_fd, buffer, sizeof(buffer), 0);
			if (n <= 0) break;
			text.append(buffer, static_cast<size_t>(n));
		}
	}

	int m_fd = -1;
};

struct Reply
{
	int iStatus = 0;
	std::map<std::string, std::string> headers; // names in lower case
	std::string strBody;

	/// The header's value, empty when the reply has none.
	std::string Header(const std::string &name) const
	{
		const auto it = headers.find(name);
		return it == headers.end() ? std::string() : it->second;
	}
};

Reply ParseReply(const std::string &text)
{
	Reply reply;
	const size_t uEnd = text.find("\r\n\r\n");
	if (text.compare(0, 9, "HTTP/1.1 ") != 0 || uEnd == std::string::npos) return reply;
	reply.iStatus = std::atoi(text.c_str() + 9);
	size_t uLine = text.find("\r\n") + 2;
	while (uLine < uEnd)
	{
		const size_t uNext = text.find("\r\n", uLine);
		const std::string header = text.substr(uLine, uNext - uLine);
		const size_t uColon = header.find(':');
		std::string name = header.substr(0, uColon);
		for (char &c : name)
			c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
		reply.headers[name] = header.substr(header.find_first_not_of(' ', uColon + 1));
		uLine = uNext + 2;
	}
	reply.strBody = text.substr(uEnd + 4);
	return reply;
}

class KorvelDemoServer : public ::testing::Test
{
protected:
	void SetUp() override
	{
		if (access(kTool.c_str(), X_OK) != 0) GTEST_SKIP() << "korvel-demo-server is not built: " << kTool;
		mkdir(m_root.file("updates").c_str(), 0755);
		mkdir(m_root.file("folder with space").c_str(), 0755);
		WriteTextFile(m_root.file("updates/control.json.pk3"), m_strPackage);
		WriteTextFile(m_root.file("folder with space/discids.php"), "{\"1\":\"Disc\"}");
		WriteTextFile(m_outside.file("secret.txt"), "secret");
		ASSERT_EQ(0, symlink(m_outside.file("secret.txt").c_str(), m_root.file("escape").c_str()));
		ASSERT_EQ(0, symlink(m_outside.path().c_str(), m_root.file("escape-dir").c_str()));
		m_pServer.reset(new ServerProcess(m_root.path()));
		ASSERT_GT(m_pServer->port(), 0) << "the server did not report its port";
	}

	/// One request on a fresh connection that the server closes afterwards.
	Reply Fetch(const std::string &method, const std::string &target, const std::string &extraHeaders = "")
	{
		Connection connection(m_pServer->port());
		EXPECT_TRUE(connection.ok());
		EXPECT_TRUE(connection.Send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
		                            extraHeaders + "Connection: close\r\n\r\n"));
		return ParseReply(connection.ReadToClose());
	}

	TempDir m_root{"korvel demo root"};
	TempDir m_outside{"korvel-demo-outside"};
	std::string m_strPackage = std::string("PK\x03\x04 package bytes \0 with a NUL", 32);
	std::unique_ptr<ServerProcess> m_pServer;
};

TEST_F(KorvelDemoServer, ServesFilesWithLengthAndValidators)
{
	Reply reply = Fetch("GET", "/updates/control.json.pk3");
	EXPECT_EQ(200, reply.iStatus);
	EXPECT_EQ(m_strPackage, reply.strBody);
	EXPECT_EQ(std::to_string(m_strPackage.size()), reply.Header("content-length"));
	EXPECT_EQ("close", reply.Header("connection"));
	EXPECT_FALSE(reply.Header("etag").empty());
	struct stat st;
	ASSERT_EQ(0, stat(m_root.file("updates/control.json.pk3").c_str(), &st));
	char szDate[64];
	struct tm parts;
	gmtime_r(&st.st_mtime, &parts);
	strftime(szDate, sizeof(szDate), "%a, %d %b %Y %H:%M:%S GMT", &parts);
	EXPECT_EQ(szDate, reply.Header("last-modified"));

	// An escaped space names the folder with a space in its name.
	reply = Fetch("GET", "/folder%20with%20space/discids.php");
	EXPECT_EQ(200, reply.iStatus);
	EXPECT_EQ("{\"1\":\"Disc\"}", reply.strBody);
	EXPECT_EQ("application/json", reply.Header("content-type"));

	// HEAD: the same head, no body.
	reply = Fetch("HEAD", "/updates/control.json.pk3");
	EXPECT_EQ(200, reply.iStatus);
	EXPECT_EQ(std::to_string(m_strPackage.size()), reply.Header("content-length"));
	EXPECT_EQ("", reply.strBody);
}

TEST_F(KorvelDemoServer, ConditionalRequestsGetNotModifiedUntilTheFileChanges)
{
	const Reply first = Fetch("GET", "/updates/control.json.pk3");
	const std::string etag = first.Header("etag");
	const std::string lastModified = first.Header("last-modified");

	struct Case
	{
		const char *szName;
		std::string strHeaders;
		int iStatus;
	};
	const std::vector<Case> cases = {
	    {"matching entity tag", "If-None-Match: " + etag + "\r\n", 304},
	    {"tag among others", "If-None-Match: \"other\", " + etag + "\r\n", 304},
	    {"weak form of the tag", "If-None-Match: W/" + etag + "\r\n", 304},
	    {"other tag", "If-None-Match: \"other\"\r\n", 200},
	    {"same date", "If-Modified-Since: " + lastModified + "\r\n", 304},
	    {"older date", "If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT\r\n", 200},
	    {"unreadable date", "If-Modified-Since: yesterday\r\n", 200},
	    // A tag that does not match wins over a date that would.
	    {"other tag, same date", "If-None-Match: \"other\"\r\nIf-Modified-Since: " + lastModified + "\r\n",
	     200},
	};
	for (const Case &c : cases)
	{
		const Reply reply = Fetch("GET", "/updates/control.json.pk3", c.strHeaders);
		EXPECT_EQ(c.iStatus, reply.iStatus) << c.szName;
		if (c.iStatus == 304)
		{
			EXPECT_EQ("", reply.strBody) << c.szName;
			EXPECT_EQ(etag, reply.Header("etag")) << c.szName;
		}
		else
			EXPECT_EQ(m_strPackage, reply.strBody) << c.szName;
	}

	// A republished file gets a new tag, and the old one no longer matches.
	WriteTextFile(m_root.file("updates/control.json.pk3"), "new package");
	const Reply changed = Fetch("GET", "/updates/control.json.pk3", "If-None-Match: " + etag + "\r\n");
	EXPECT_EQ(200, changed.iStatus);
	EXPECT_EQ("new package", changed.strBody);
	EXPECT_NE(etag, changed.Header("etag"));
}

TEST_F(KorvelDemoServer, RefusesPathsOutsideTheFolder)
{
	struct Case
	{
		const char *szTarget;
		int iStatus;
	};
	const std::vector<Case> cases = {
	    {"/../korvel-demo-outside/secret.txt", 403},
	    {"/updates/../updates/control.json.pk3", 403},
	    {"/updates/%2e%2e/%2E%2E/etc/passwd", 403},
	    {"/updates/..%2f..%2fetc%2fpasswd", 403},
	    {"/..\\..\\etc\\passwd", 403},
	    {"/./updates/control.json.pk3", 403},
	    {"http://127.0.0.1/updates/control.json.pk3", 403},
	    {"/escape", 403},                // a link to a file outside
	    {"/escape-dir/secret.txt", 403}, // through a linked folder outside
	    {"/updates/control.json.pk3%00.txt", 403},
	    {"/missing.txt", 404},
	    {"/updates", 404}, // folders are not listed
	    {"/", 404},
	};
	for (const Case &c : cases)
	{
		const Reply reply = Fetch("GET", c.szTarget);
		EXPECT_EQ(c.iStatus, reply.iStatus) << c.szTarget;
		EXPECT_EQ(std::string::npos, reply.strBody.find("secret")) << c.szTarget;
	}
}

TEST_F(KorvelDemoServer, OtherMethodsAndMalformedRequests)
{
	EXPECT_EQ(405, Fetch("POST", "/updates/control.json.pk3").iStatus);
	EXPECT_EQ(405, Fetch("DELETE", "/updates/control.json.pk3").iStatus);

	Connection garbage(m_pServer->port());
	ASSERT_TRUE(garbage.ok());
	ASSERT_TRUE(garbage.Send("this is not HTTP\r\n\r\n"));
	EXPECT_EQ(400, ParseReply(garbage.ReadToClose()).iStatus);

	// A head that never ends is cut off instead of filling the memory.
	Connection endless(m_pServer->port());
	ASSERT_TRUE(endless.ok());
	endless.Send("GET / HTTP/1.1\r\n");
	bool bCutOff = false;
	for (int i = 0; i < 64 && !bCutOff; ++i)
		bCutOff = !endless.Send("X-Filler: " + std::string(1000, 'x') + "\r\n");
	const Reply reply = ParseReply(endless.ReadToClose());
	EXPECT_TRUE(bCutOff || reply.iStatus == 431);
}

TEST_F(KorvelDemoServer, KeepsTheConnectionForSeveralRequests)
{
	Connection connection(m_pServer->port());
	ASSERT_TRUE(connection.ok());
	// Two requests sent at once, then a third: each reply in order.
	ASSERT_TRUE(connection.Send("GET /updates/control.json.pk3 HTTP/1.1\r\nHost: x\r\n\r\n"
	                            "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n"));
	Reply reply = ParseReply(connection.ReadReply(m_strPackage.size()));
	EXPECT_EQ(200, reply.iStatus);
	EXPECT_EQ("keep-alive", reply.Header("connection"));
	const std::string rest = reply.strBody.substr(m_strPackage.size());
	reply.strBody.resize(m_strPackage.size());
	EXPECT_EQ(m_strPackage, reply.strBody);
	// The second reply may have come with the first.
	const std::string second =
	    rest.find("404 Not Found\n") == std::string::npos ? rest + connection.ReadReply(0) : rest;
	EXPECT_EQ(404, ParseReply(second).iStatus);

	ASSERT_TRUE(
	    connection.Send("HEAD /updates/control.json.pk3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
	EXPECT_EQ(200, ParseReply(connection.ReadToClose()).iStatus);
}

TEST_F(KorvelDemoServer, StopsPromptlyOnSigtermWithAnIdleConnectionOpen)
{
	Connection idle(m_pServer->port());
	ASSERT_TRUE(idle.ok());
	ASSERT_TRUE(idle.Send("GET /updates/control.json.pk3 HTTP/1.1\r\n")); // half a request
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	// Stop gives up (and reports -1) when the server is not gone within 3 s.
	EXPECT_EQ(0, m_pServer->Stop(3000));
}

} // namespace
