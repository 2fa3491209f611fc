#include "test_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace
{
/// Longest request head the server reads before giving up on a connection.
const size_t kMaxHead = 1024 * 1024;
/// How long the server waits for a request head.
const int kHeadTimeoutMs = 10000;

// tolower on a negative char is undefined, hence the cast to unsigned char first.
std::string ToLower(std::string text)
{
	for (char &c : text)
		c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
	return text;
}

// steady_clock, so deadlines are not disturbed by changes to the wall clock.
int64_t NowMs()
{
	return std::chrono::duration_cast<std::chrono::milliseconds>(
	           std::chrono::steady_clock::now().time_since_epoch())
	    .count();
}

/// Binds a new socket of `type` to `address`:0 and returns the port the
/// system chose (0 on failure); the socket is closed again.
int FreePort(int type, uint32_t address)
{
	// The TestSocket closes the descriptor on every early return as well as at the end.
	TestSocket socket(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
	if (!socket.IsOpen()) return 0;
	struct sockaddr_in stAddress = {};
	stAddress.sin_family = AF_INET;
	stAddress.sin_addr.s_addr = htonl(address);
	if (bind(socket.Get(), reinterpret_cast<struct sockaddr *>(&stAddress), sizeof(stAddress)) != 0) return 0;
	socklen_t stLength = sizeof(stAddress);
	if (getsockname(socket.Get(), reinterpret_cast<struct sockaddr *>(&stAddress), &stLength) != 0) return 0;
	// The port stays free only until something else binds it after this socket closes.
	return ntohs(stAddress.sin_port);
}

// Example: Head("HTTP/1.1 200 OK", {"A: 1"}) gives "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n"; the trailing
// empty line ends the head.
std::string Head(const std::string &statusLine, const std::vector<std::string> &headers)
{
	std::string strHead = statusLine + "\r\n";
	for (const std::string &header : headers)
		strHead += header + "\r\n";
	return strHead + "\r\n";
}

// Chunk sizes in lower-case hexadecimal without a prefix; 26 becomes "1a".
std::string Hex(size_t value)
{
	std::ostringstream out;
	out << std::hex << value;
	return out.str();
}

/// Splits a request head into method, target, version and header lines.
void ParseHead(TestHttpRequest &request)
{
	// getline splits on LF only, so the CR of each CRLF is stripped by hand; the first empty line
	// ends the head.
	std::istringstream in(request.strHead);
	std::string strLine;
	bool bFirst = true;
	while (std::getline(in, strLine))
	{
		if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
		if (strLine.empty()) break;
		if (bFirst)
		{
			std::istringstream first(strLine);
			// A short request line leaves the missing fields empty instead of failing.
			first >> request.strMethod >> request.strPath >> request.strVersion;
			bFirst = false;
			continue;
		}
		size_t stColon = strLine.find(':');
		if (stColon == std::string::npos)
		{
			// A line without a colon is kept as a name with an empty value, so no received line is
			// dropped.
			request.lstHeaders.emplace_back(strLine, std::string());
			continue;
		}
		// Spaces and tabs after the colon are skipped, trailing ones are kept; "X:" yields an
		// empty value.
		size_t stValue = strLine.find_first_not_of(" \t", stColon + 1);
		request.lstHeaders.emplace_back(strLine.substr(0, stColon), stValue == std::string::npos
		                                                                ? std::string()
		                                                                : strLine.substr(stValue));
	}
}
} // namespace

// ---- TestSocket ----

TestSocket &TestSocket::operator=(TestSocket &&other) noexcept
{
	// Without this check, Reset would close the very descriptor that is about to be taken over.
	if (this != &other)
	{
		Reset();
		m_iFd = other.Release();
	}
	return *this;
}

int TestSocket::Release()
{
	int iFd = m_iFd;
	m_iFd = -1;
	return iFd;
}

void TestSocket::Reset()
{
	// Setting -1 afterwards makes a second Reset close nothing.
	if (m_iFd != -1) close(m_iFd);
	m_iFd = -1;
}

bool TestSocket::SendAll(const std::string &bytes) const
{
	size_t stSent = 0;
	while (stSent < bytes.size())
	{
		// MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE; a return of
		// 0 also counts as failure so the loop cannot spin.
		ssize_t iRes = send(m_iFd, bytes.data() + stSent, bytes.size() - stSent, MSG_NOSIGNAL);
		if (iRes <= 0) return false;
		stSent += static_cast<size_t>(iRes);
	}
	return true;
}

std::string TestSocket::ReceiveSome(size_t max, int timeoutMs, bool *pClosed) const
{
	if (pClosed) *pClosed = false;
	struct pollfd stPoll = {m_iFd, POLLIN, 0};
	// Time-out and poll error both return empty text with *pClosed false; only a recv result of 0
	// or less reports closed, which includes recv errors.
	if (poll(&stPoll, 1, timeoutMs) <= 0) return std::string();
	// The buffer is sized to max first and shrunk afterwards to what actually arrived.
	std::string strBytes(max, '\0');
	ssize_t iRes = recv(m_iFd, &strBytes[0], max, 0);
	if (iRes <= 0)
	{
		if (pClosed) *pClosed = true;
		return std::string();
	}
	strBytes.resize(static_cast<size_t>(iRes));
	return strBytes;
}

std::string TestSocket::ReceiveExactly(size_t count, int timeoutMs) const
{
	std::string strBytes;
	int64_t iEnd = NowMs() + timeoutMs;
	while (strBytes.size() < count)
	{
		// The deadline is for the whole call: with 1000 ms and a first read after 300 ms, the next
		// poll waits at most 700 ms.
		int64_t iLeft = iEnd - NowMs();
		if (iLeft <= 0) break;
		bool bClosed = false;
		strBytes += ReceiveSome(count - strBytes.size(), static_cast<int>(iLeft), &bClosed);
		if (bClosed) break;
	}
	return strBytes;
}

std::string TestSocket::ReceiveUntil(const std::string &terminator, int timeoutMs) const
{
	// One byte at a time, so nothing after the terminator is consumed.
	std::string strBytes;
	int64_t iEnd = NowMs() + timeoutMs;
	while (strBytes.size() < kMaxHead)
	{
		// Checked before every read, so the loop stops right after the terminator; kMaxHead caps a
		// head that never ends.
		if (strBytes.size() >= terminator.size() &&
		    strBytes.compare(strBytes.size() - terminator.size(), terminator.size(), terminator) == 0)
			break;
		int64_t iLeft = iEnd - NowMs();
		if (iLeft <= 0) break;
		bool bClosed = false;
		// A time-out returns empty text and the loop retries until the deadline passes.
		std::string strByte = ReceiveSome(1, static_cast<int>(iLeft), &bClosed);
		if (bClosed) break;
		strBytes += strByte;
	}
	return strBytes;
}

bool TestSocket::WaitForPeerClose(int timeoutMs) const
{
	int64_t iEnd = NowMs() + timeoutMs;
	for (;;)
	{
		int64_t iLeft = iEnd - NowMs();
		if (iLeft <= 0) return false;
		bool bClosed = false;
		// Bytes read here are dropped; only a close or the deadline ends the loop.
		ReceiveSome(4096, static_cast<int>(iLeft), &bClosed);
		if (bClosed) return true;
	}
}

void TestSocket::SetResetOnClose() const
{
	// l_onoff 1 with l_linger 0 makes close send a reset and discard data not yet sent.
	struct linger stLinger = {1, 0};
	setsockopt(m_iFd, SOL_SOCKET, SO_LINGER, &stLinger, sizeof(stLinger));
}

// ---- TestListener and free ports ----

TestListener::TestListener()
{
	// Moved into m_socket only after every step succeeded, so any failed step leaves IsOpen false
	// and m_iPort 0.
	TestSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
	if (!socket.IsOpen()) return;
	struct sockaddr_in stAddress = {};
	stAddress.sin_family = AF_INET;
	stAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (bind(socket.Get(), reinterpret_cast<struct sockaddr *>(&stAddress), sizeof(stAddress)) != 0) return;
	if (listen(socket.Get(), 64) != 0) return;
	socklen_t stLength = sizeof(stAddress);
	if (getsockname(socket.Get(), reinterpret_cast<struct sockaddr *>(&stAddress), &stLength) != 0) return;
	m_iPort = ntohs(stAddress.sin_port);
	m_socket = std::move(socket);
}

TestSocket TestListener::Accept(int timeoutMs)
{
	if (!m_socket.IsOpen()) return TestSocket();
	struct pollfd stPoll = {m_socket.Get(), POLLIN, 0};
	// A time-out returns an unopened TestSocket; a failing accept4 returns -1, which the
	// TestSocket treats the same way.
	if (poll(&stPoll, 1, timeoutMs) <= 0) return TestSocket();
	return TestSocket(accept4(m_socket.Get(), nullptr, nullptr, SOCK_CLOEXEC));
}

int TestFreeTcpPort()
{
	return FreePort(SOCK_STREAM, INADDR_LOOPBACK);
}

int TestFreeUdpPort()
{
	// The UDP port is probed on all local addresses, unlike the TCP port, which is probed on
	// loopback only.
	return FreePort(SOCK_DGRAM, INADDR_ANY);
}

// ---- TestHttpRequest ----

std::string TestHttpRequest::GetHeader(const std::string &name) const
{
	// Names compare without regard to case, and the first match in arrival order wins, so a
	// repeated header returns its earliest value.
	const std::string strName = ToLower(name);
	for (const auto &header : lstHeaders)
		if (ToLower(header.first) == strName) return header.second;
	return std::string();
}

bool TestHttpRequest::HasHeader(const std::string &name) const
{
	const std::string strName = ToLower(name);
	for (const auto &header : lstHeaders)
		if (ToLower(header.first) == strName) return true;
	return false;
}

// ---- TestHttpReply ----

TestHttpReply &TestHttpReply::Then(const std::string &bytes, int delayMsBefore)
{
	Piece piece;
	piece.strBytes = bytes;
	piece.iDelayMsBefore = delayMsBefore;
	lstPieces.push_back(piece);
	return *this;
}

std::string TestHttpReply::AllBytes() const
{
	std::string strBytes;
	for (const Piece &piece : lstPieces)
		strBytes += piece.strBytes;
	return strBytes;
}

TestHttpReply TestHttpReply::Raw(const std::string &bytes)
{
	TestHttpReply reply;
	reply.Then(bytes);
	return reply;
}

// Content-Length always comes first, ahead of the extra headers, and counts the body's bytes.
TestHttpReply TestHttpReply::Fixed(const std::string &body, const std::string &statusLine,
                                   const std::vector<std::string> &extraHeaders)
{
	std::vector<std::string> headers{"Content-Length: " + std::to_string(body.size())};
	headers.insert(headers.end(), extraHeaders.begin(), extraHeaders.end());
	return Raw(Head(statusLine, headers) + body);
}

TestHttpReply TestHttpReply::NoLength(const std::string &body, const std::string &statusLine,
                                      const std::vector<std::string> &extraHeaders)
{
	return Raw(Head(statusLine, extraHeaders) + body);
}

TestHttpReply TestHttpReply::Chunked(const std::string &body, const std::vector<size_t> &chunkSizes,
                                     const std::string &statusLine,
                                     const std::vector<std::string> &extraHeaders)
{
	std::vector<std::string> headers{"Transfer-Encoding: chunked"};
	headers.insert(headers.end(), extraHeaders.begin(), extraHeaders.end());
	TestHttpReply reply;
	reply.Then(Head(statusLine, headers));
	size_t stOffset = 0;
	size_t stIndex = 0;
	while (stOffset < body.size())
	{
		// Example: a 10-byte body with sizes {4, 0} gives a 4-byte chunk, then 0 is raised to 1
		// and that last size repeats, so six 1-byte chunks follow. With {} the whole rest is one
		// chunk; an empty body yields only the head and the final chunk.
		size_t stSize = body.size() - stOffset;
		if (!chunkSizes.empty())
		{
			stSize = chunkSizes[std::min(stIndex, chunkSizes.size() - 1)];
			stSize = std::max<size_t>(1, std::min(stSize, body.size() - stOffset));
		}
		reply.Then(Hex(stSize) + "\r\n" + body.substr(stOffset, stSize) + "\r\n");
		stOffset += stSize;
		++stIndex;
	}
	// The zero-size chunk and the empty trailer end the body.
	reply.Then("0\r\n\r\n");
	return reply;
}

TestHttpReply TestHttpReply::Drip(const TestHttpReply &reply, size_t pieceSize, int delayMs)
{
	TestHttpReply drip;
	// The close and reset flags carry over and only the cut changes. Example: 10 bytes with
	// pieceSize 4 become pieces of 4, 4 and 2 bytes, each written after delayMs.
	drip.bClose = reply.bClose;
	drip.bReset = reply.bReset;
	const std::string strBytes = reply.AllBytes();
	// A piece size of 0 is raised to 1 so the loop advances.
	pieceSize = std::max<size_t>(1, pieceSize);
	for (size_t stOffset = 0; stOffset < strBytes.size(); stOffset += pieceSize)
		drip.Then(strBytes.substr(stOffset, pieceSize), delayMs);
	return drip;
}

TestHttpReply TestHttpReply::Truncated(const std::string &body, size_t bodyBytesSent,
                                       const std::string &statusLine)
{
	// Content-Length announces the whole body while only the first bodyBytesSent bytes, capped at
	// the body size, are written; the default close then ends the reply early.
	return Raw(Head(statusLine, {"Content-Length: " + std::to_string(body.size())}) +
	           body.substr(0, std::min(bodyBytesSent, body.size())));
}

TestHttpReply TestHttpReply::CloseAtOnce()
{
	// No pieces and bClose true: Serve writes nothing and closes.
	return TestHttpReply();
}

TestHttpReply TestHttpReply::Silence()
{
	TestHttpReply reply;
	// No pieces and bClose false: Serve holds the connection in its wait loop.
	reply.bClose = false;
	return reply;
}

TestHttpReply TestHttpReply::NotFound()
{
	return Fixed("not found", "HTTP/1.1 404 Not Found");
}

// ---- TestHttpServer ----

TestHttpServer::TestHttpServer()
{
	// The accept thread starts only with an open listener; otherwise m_acceptThread is not
	// joinable and Stop skips the join.
	if (m_listener.IsOpen()) m_acceptThread = std::thread(&TestHttpServer::AcceptLoop, this);
}

TestHttpServer::~TestHttpServer()
{
	Stop();
}

std::string TestHttpServer::GetUrl(const std::string &path) const
{
	return "http://127.0.0.1:" + std::to_string(GetPort()) + path;
}

void TestHttpServer::QueueReply(const TestHttpReply &reply)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	m_lstQueue.push_back(reply);
}

void TestHttpServer::SetHandler(std::function<TestHttpReply(const TestHttpRequest &)> handler)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	m_handler = std::move(handler);
}

void TestHttpServer::ServeBody(const std::string &path, const std::string &body,
                               const std::string &lastModified, const std::string &etag)
{
	Served served;
	served.strBody = body;
	served.strLastModified = lastModified;
	served.strETag = etag;
	std::lock_guard<std::mutex> lock(m_mutex);
	m_mapServed[path] = served;
}

void TestHttpServer::ServeFile(const std::string &path, const std::string &filePath,
                               const std::string &lastModified, const std::string &etag)
{
	Served served;
	served.bFile = true;
	served.strFilePath = filePath;
	served.strLastModified = lastModified;
	served.strETag = etag;
	std::lock_guard<std::mutex> lock(m_mutex);
	m_mapServed[path] = served;
}

void TestHttpServer::RemovePath(const std::string &path)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	m_mapServed.erase(path);
}

std::vector<TestHttpRequest> TestHttpServer::GetRequests() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_lstRequests;
}

size_t TestHttpServer::GetRequestCount() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_lstRequests.size();
}

bool TestHttpServer::WaitForRequests(size_t count, int timeoutMs) const
{
	std::unique_lock<std::mutex> lock(m_mutex);
	return m_requestArrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
	                                 [&]() { return m_lstRequests.size() >= count; });
}

void TestHttpServer::Stop()
{
	// exchange lets only the first call proceed, so the destructor after an explicit Stop returns
	// here.
	if (m_bStop.exchange(true)) return;
	// Joined first, so no new connection enters m_lstConnections while it is drained below; the
	// thread sees m_bStop within its 20 ms accept poll.
	if (m_acceptThread.joinable()) m_acceptThread.join();
	m_listener.Close();
	std::vector<std::unique_ptr<Connection>> lstConnections;
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// Wakes connections blocked in a read or held open.
		for (auto &pConnection : m_lstConnections)
			if (pConnection->iFd != -1) shutdown(pConnection->iFd, SHUT_RDWR);
		// Swapped out under the lock and joined after it is released, because each Serve thread
		// takes m_mutex as its last step and would block against a held lock.
		lstConnections.swap(m_lstConnections);
	}
	for (const auto &pConnection : lstConnections)
		if (pConnection->thread.joinable()) pConnection->thread.join();
}

bool TestHttpServer::Pause(int ms) const
{
	int64_t iEnd = NowMs() + ms;
	// Sleeps at most 5 ms per step, so a Stop is noticed within about 5 ms; a delay of 0 returns
	// true at once unless the server is stopping.
	while (!m_bStop)
	{
		int64_t iLeft = iEnd - NowMs();
		if (iLeft <= 0) return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(iLeft, 5)));
	}
	return false;
}

void TestHttpServer::AcceptLoop()
{
	while (!m_bStop)
	{
		// The 20 ms time-out lets the loop recheck m_bStop regularly.
		TestSocket socket = m_listener.Accept(20);
		std::lock_guard<std::mutex> lock(m_mutex);
		// Joins connections that have finished, so long runs do not pile up threads.
		for (auto it = m_lstConnections.begin(); it != m_lstConnections.end();)
		{
			// bDone is Serve's last step, so this join only waits for the thread to return.
			if ((*it)->bDone)
			{
				(*it)->thread.join();
				it = m_lstConnections.erase(it);
			}
			else
				++it;
		}
		// A socket accepted after Stop began is closed by its destructor at the end of this turn.
		if (!socket.IsOpen() || m_bStop) continue;
		++m_stConnections;
		std::unique_ptr<Connection> pConnection(new Connection());
		// The raw descriptor is kept so Stop can shut it down while the Serve thread owns the
		// TestSocket.
		pConnection->iFd = socket.Get();
		Connection *pRaw = pConnection.get();
		// pRaw stays valid because m_lstConnections owns the Connection until its thread is
		// joined.
		pConnection->thread = std::thread(&TestHttpServer::Serve, this, pRaw, std::move(socket));
		m_lstConnections.push_back(std::move(pConnection));
	}
}

void TestHttpServer::Serve(Connection *pConnection, TestSocket socket)
{
	TestHttpRequest request;
	// Reads byte by byte up to the empty line, so the body bytes remain in the socket for
	// ReceiveExactly.
	request.strHead = socket.ReceiveUntil("\r\n\r\n", kHeadTimeoutMs);
	// A head cut short by a time-out, a close or kMaxHead is never parsed, recorded or answered.
	bool bComplete = request.strHead.size() >= 4 &&
	                 request.strHead.compare(request.strHead.size() - 4, 4, "\r\n\r\n") == 0;
	if (bComplete && !m_bStop)
	{
		ParseHead(request);
		size_t stBody =
		    static_cast<size_t>(strtoull(request.GetHeader("Content-Length").c_str(), nullptr, 10));
		if (stBody) request.strBody = socket.ReceiveExactly(stBody, kHeadTimeoutMs);
		// Chosen before the request is recorded, so when WaitForRequests returns, the queued reply
		// is already taken and any handler has already run.
		TestHttpReply reply = ChooseReply(request);
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_lstRequests.push_back(request);
		}
		m_requestArrived.notify_all();

		bool bOk = true;
		for (const TestHttpReply::Piece &piece : reply.lstPieces)
		{
			// A stop during a delay or a failed send ends the writing, and bOk false also skips
			// the hold-open wait.
			bOk = Pause(piece.iDelayMsBefore) && socket.SendAll(piece.strBytes);
			if (!bOk) break;
		}
		if (bOk && !reply.bClose)
		{
			// Polls in 20 ms steps, so either m_bStop or Stop's shutdown, which makes recv report
			// a close, ends the wait.
			while (!m_bStop && !socket.WaitForPeerClose(20))
			{
			}
		}
		// Set just before the Reset below closes the socket, so that close sends the reset.
		if (reply.bReset) socket.SetResetOnClose();
	}
	{
		// Under the lock, so Stop never calls shutdown on a descriptor number that is already
		// closed and perhaps reused.
		std::lock_guard<std::mutex> lock(m_mutex);
		pConnection->iFd = -1;
		socket.Reset();
	}
	// Set last, after the socket is closed, so AcceptLoop joins only a thread whose work is done.
	pConnection->bDone = true;
}

TestHttpReply TestHttpServer::ChooseReply(const TestHttpRequest &request)
{
	// The handler is copied and called outside the lock, so it may call the server's locking
	// methods itself.
	std::function<TestHttpReply(const TestHttpRequest &)> handler;
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (!m_lstQueue.empty())
		{
			// The front entry is consumed by this connection, keeping the queue first in, first
			// out.
			TestHttpReply reply = m_lstQueue.front();
			m_lstQueue.erase(m_lstQueue.begin());
			return reply;
		}
		handler = m_handler;
	}
	if (handler) return handler(request);
	return ReplyFromPath(request);
}

TestHttpReply TestHttpServer::ReplyFromPath(const TestHttpRequest &request)
{
	Served served;
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		auto it = m_mapServed.find(request.strPath);
		// Lookup is by the exact request target, including any query string.
		if (it == m_mapServed.end()) return TestHttpReply::NotFound();
		served = it->second;
	}
	if (served.bFile)
	{
		// The file is read again for each request, so a test may change it between requests.
		std::ifstream in(served.strFilePath, std::ios::binary);
		if (!in) return TestHttpReply::NotFound();
		std::ostringstream content;
		content << in.rdbuf();
		served.strBody = content.str();
	}
	std::vector<std::string> headers;
	if (!served.strLastModified.empty()) headers.push_back("Last-Modified: " + served.strLastModified);
	if (!served.strETag.empty()) headers.push_back("ETag: " + served.strETag);

	// Plain string comparison: If-None-Match is not split into a list or weak tags, and
	// If-Modified-Since is not parsed as a date; either match gives 304.
	bool bEtagMatches = !served.strETag.empty() && request.GetHeader("If-None-Match") == served.strETag;
	bool bDateMatches =
	    !served.strLastModified.empty() && request.GetHeader("If-Modified-Since") == served.strLastModified;
	if (bEtagMatches || bDateMatches)
		return TestHttpReply::NoLength("", "HTTP/1.1 304 Not Modified", headers);

	TestHttpReply reply = TestHttpReply::Fixed(served.strBody, "HTTP/1.1 200 OK", headers);
	if (request.strMethod == "HEAD")
	{
		std::string strBytes = reply.AllBytes();
		// HEAD keeps the Content-Length of the full body but cuts that many bytes off the end of
		// the already built reply.
		reply = TestHttpReply::Raw(strBytes.substr(0, strBytes.size() - served.strBody.size()));
	}
	return reply;
}
