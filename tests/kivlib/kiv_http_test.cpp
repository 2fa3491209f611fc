/*
 * Tests the HTTP/1.1 client made by CreateHttp, running over a kiv_client TCP stream to the
 * in-process TestHttpServer or to a raw TestListener socket. A request starts with StartGet,
 * StartHead or StartPost, and POST bodies then go through WritePostData or WritePostString.
 * ReadHeaders is called until it stops answering 2; the getters then hold the status, length and
 * validators, and ReadBody or ReadBodyString drain the body. The tests rely on these answers: 0
 * for progress, 1 for failure, 2 when the time-out ran out with nothing complete, and 3 once a
 * body is complete.
 */
#include "kiv_http.h"

#include "kiv_net.h"
#include "kiv_numstr.h"
#include "kiv_stream.h"
#include "kiv_thread.h"
#include "test_http_server.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace
{
// This bounds every wait, including the loops that poll with a time-out of 0, so a hung client
// fails the test instead of blocking it.
const uint32_t kPatienceMs = 5000;
// Sent as User-Agent; the expected request heads below spell it out.
const char kAgent[] = "KorvelManager";

/// A random body, so that lost or reordered bytes show.
std::string RandomBody(size_t size, unsigned seed)
{
	// Seeded, so a given seed yields the same bytes on every run and a mismatch can be reproduced.
	std::mt19937 random(seed);
	std::string body(size, '\0');
	for (char &c : body)
		c = static_cast<char>(random() & 0xFF);
	return body;
}

/// A TCP connection from a kiv_client to a port on 127.0.0.1 with its stream.
struct ClientConnection
{
	kiv_client client;
	std::shared_ptr<KivNetStream> stream;

	bool Open(int port)
	{
		// Connect answers 0 on success. Any other answer, or a null stream, counts as no
		// connection.
		if (client.Connect("127.0.0.1", port, kPatienceMs) != 0) return false;
		stream = client.CreateStream();
		return stream != nullptr;
	}
};

/// What a whole exchange produced.
struct Exchange
{
	// -1 means ReadHeaders never ran because the connection failed. iBody likewise stays -1 unless
	// the headers answered 0.
	int iHeaders = -1;
	uint32_t uCode = 0;
	uint64_t uLength = 0;
	std::string strLastModified;
	std::string strETag;
	int iBody = -1;
	std::string strBody;
};

/// Calls ReadHeaders until it stops answering 2 (or patience runs out).
int ReadHeadersUntilDone(Ikiv_http &http, uint32_t timeoutMs)
{
	uint32_t uStart = GetTicks();
	int iResult = 2;
	// The loop is bounded by kPatienceMs rather than timeoutMs. With timeoutMs 0 it therefore
	// polls until the head is complete, and after kPatienceMs it returns the last 2.
	while (iResult == 2 && GetElapsed(uStart) < kPatienceMs)
		iResult = http.ReadHeaders(timeoutMs);
	return iResult;
}

/// Calls ReadBody with a buffer of `bufferSize` until it answers neither 0
/// nor 2, collecting the bytes; each call asks for at most `bufferSize`.
int ReadBodyUntilDone(Ikiv_http &http, size_t bufferSize, uint32_t timeoutMs, std::string &body)
{
	std::vector<char> buffer(bufferSize);
	uint32_t uStart = GetTicks();
	for (;;)
	{
		// Preset to a value no call should leave behind, so the checks below catch a ReadBody that
		// does not write its count.
		uint32_t uDelivered = 12345;
		int iResult =
		    http.ReadBody(buffer.data(), static_cast<uint32_t>(buffer.size()), &uDelivered, timeoutMs);
		if (iResult == 0)
		{
			// An answer of 0 hands over between 0 and bufferSize bytes.
			EXPECT_LE(uDelivered, bufferSize);
			body.append(buffer.data(), uDelivered);
			continue;
		}
		// Every other answer must deliver nothing.
		EXPECT_EQ(0u, uDelivered);
		// Only 2 is retried, and only within kPatienceMs. The answers 1 and 3 end the read at
		// once.
		if (iResult != 2 || GetElapsed(uStart) >= kPatienceMs) return iResult;
	}
}

/// Runs a GET against the server's next reply and reads it to the end.
Exchange RunGet(TestHttpServer &server, size_t bufferSize = 1024, uint32_t timeoutMs = kPatienceMs)
{
	Exchange result;
	ClientConnection connection;
	// A failed connection returns the defaults, and the callers' expectations then reject them.
	if (!connection.Open(server.GetPort())) return result;
	std::shared_ptr<Ikiv_http> http = CreateHttp(connection.stream.get(), kAgent);
	// The path is always /file; ServeBody and the handler test below depend on it.
	EXPECT_EQ(0, http->StartGet(server.GetHost(), "/file", true, kPatienceMs, "", ""));
	result.iHeaders = ReadHeadersUntilDone(*http, timeoutMs);
	result.uCode = http->GetResultCode();
	result.uLength = http->GetContentLength();
	result.strLastModified = http->GetLastModified();
	result.strETag = http->GetETag();
	// The body is read only after a complete head, since ReadBody follows ReadHeaders.
	if (result.iHeaders == 0) result.iBody = ReadBodyUntilDone(*http, bufferSize, timeoutMs, result.strBody);
	return result;
}

/// Runs a GET against exactly `reply` bytes.
Exchange RunGetRaw(const std::string &reply, size_t bufferSize = 1024)
{
	TestHttpServer server;
	server.QueueReply(TestHttpReply::Raw(reply));
	return RunGet(server, bufferSize);
}
} // namespace

// ---- Requests ----

TEST(KivHttpRequest, ConditionalGetIsWrittenByteForByte)
{
	TestHttpServer server;
	server.QueueReply(TestHttpReply::Fixed("x"));
	ClientConnection connection;
	ASSERT_TRUE(connection.Open(server.GetPort()));
	std::shared_ptr<Ikiv_http> http = CreateHttp(connection.stream.get(), kAgent);
	EXPECT_EQ(0, http->StartGet("updates.example", "/updates/control.json.pk3", true, kPatienceMs,
	                            "Mon, 01 Jan 2024 10:00:00 GMT", "\"abc\""));
	ASSERT_TRUE(server.WaitForRequests(1, kPatienceMs));
	// Both validators pass through unchanged into If-Modified-Since and If-None-Match, true adds
	// Connection: close, and the head ends with an empty line.
	EXPECT_EQ("GET /updates/control.json.pk3 HTTP/1.1\r\n"
	          "Host: updates.example\r\n"
	          "User-Agent: KorvelManager\r\n"
	          "Cache-Control: no-cache\r\n"
	          "Connection: close\r\n"
	          "If-Modified-Since: Mon, 01 Jan 2024 10:00:00 GMT\r\n"
	          "If-None-Match: \"abc\"\r\n"
	          "\r\n",
	          server.GetRequests()[0].strHead);
}

// Extra headers follow User-Agent sorted by name, whatever order the caller gave them in. The
// boolean variants add Cache-Control: no-cache, add Connection: close only when asked, and leave
// out a validator header whose string is empty.
TEST(KivHttpRequest, HeadersFollowTheirFixedOrder)
{
	struct Case
	{
		const char *name;
		std::function<int(Ikiv_http &)> start;
		const char *expected;
	};
	const Case cases[] = {
	    {"GET with extra headers in name order",
	     [](Ikiv_http &http) {
		     return http.StartGet("h", "/p", kPatienceMs, KivHttpHeaders{{"Zeta", "1"}, {"Alpha", "2"}});
	     },
	     "GET /p HTTP/1.1\r\nHost: h\r\nUser-Agent: KorvelManager\r\nAlpha: 2\r\nZeta: 1\r\n\r\n"},
	    {"conditional GET without close or conditions",
	     [](Ikiv_http &http) { return http.StartGet("h", "/p", false, kPatienceMs, "", ""); },
	     "GET /p HTTP/1.1\r\nHost: h\r\nUser-Agent: KorvelManager\r\nCache-Control: no-cache\r\n\r\n"},
	    {"HEAD with an entity tag only",
	     [](Ikiv_http &http) { return http.StartHead("h", "/p", true, kPatienceMs, "", "e1"); },
	     "HEAD /p HTTP/1.1\r\nHost: h\r\nUser-Agent: KorvelManager\r\nCache-Control: no-cache\r\n"
	     "Connection: close\r\nIf-None-Match: e1\r\n\r\n"},
	};
	for (const Case &c : cases)
	{
		TestHttpServer server;
		// An empty fixed reply is enough, since only the request head is compared.
		server.QueueReply(TestHttpReply::Fixed(""));
		ClientConnection connection;
		ASSERT_TRUE(connection.Open(server.GetPort()));
		std::shared_ptr<Ikiv_http> http = CreateHttp(connection.stream.get(), kAgent);
		EXPECT_EQ(0, c.start(*http)) << c.name;
		ASSERT_TRUE(server.WaitForRequests(1, kPatienceMs)) << c.name;
		EXPECT_EQ(c.expected, server.GetRequests()[0].strHead) << c.name;
	}
}

TEST(KivHttpRequest, PostSendsTheAnnouncedBody)
{
	TestHttpServer server;
	server.QueueReply(TestHttpReply::Fixed("done"));
	ClientConnection connection;
	ASSERT_TRUE(connection.Open(server.GetPort()));
	std::shared_ptr<Ikiv_http> http = CreateHttp(connection.stream.get(), kAgent);
	const std::string body = "name=value&x=1";
	// Content-Length is the announced size, 14 here, and comes before Cache-Control.
	EXPECT_EQ(0, http->StartPost("h", "/form", body.size(), true, kPatienceMs, "", ""));
	EXPECT_EQ(3, http->WritePostString(body, kPatienceMs)); // exactly the announced length
	// After the announced 14 bytes, more data is refused with 3, and strBody below shows none of
	// it reached the server.
	EXPECT_EQ(3, http->WritePostData("more", 4, nullptr, kPatienceMs));
	ASSERT_TRUE(server.WaitForRequests(1, kPatienceMs));
	TestHttpRequest request = server.GetRequests()[0];
	EXPECT_EQ("POST /form HTTP/1.1\r\nHost: h\r\nUser-Agent: KorvelManager\r\nContent-Length: 14\r\n"
	          "Cache-Control: no-cache\r\nConnection: close\r\n\r\n",
	          request.strHead);
	EXPECT_EQ(body, request.strBody);
	ASSERT_EQ(0, ReadHeadersUntilDone(*http, kPatienceMs));
	std::string reply;
	EXPECT_EQ(3, http->ReadBodyString(reply, kPatienceMs));
	EXPECT_EQ("done", reply);
}

TEST(KivHttpRequest, PostDataStopsAtTheAnnouncedLengthAndShortTextFails)
{
	TestHttpServer server;
	server.QueueReply(TestHttpReply::Silence());
	ClientConnection connection;
	ASSERT_TRUE(connection.Open(server.GetPort()));
	std::shared_ptr<Ikiv_http> http = CreateHttp(connection.stream.get(), kAgent);
	EXPECT_EQ(0, http->StartPost("h", "/p", 6, kPatienceMs, KivHttpHeaders()));
	uint32_t written = 0;
	// Eight bytes are offered against six announced, which answers 0 with 6 written.
	EXPECT_EQ(0, http->WritePostData("abcdefgh", 8, &written, kPatienceMs));
	EXPECT_EQ(6u, written); // never more than announced
	EXPECT_EQ(3, http->WritePostData("x", 1, &written, kPatienceMs));
	EXPECT_EQ(0u, written);

	std::shared_ptr<Ikiv_http> shortPost = CreateHttp(connection.stream.get(), kAgent);
	EXPECT_EQ(0, shortPost->StartPost("h", "/p", 10, kPatienceMs, KivHttpHeaders()));
	EXPECT_EQ(1, shortPost->WritePostString("abc", kPatienceMs)); // the text ran out first
}

TEST(KivHttpRequest, RequestThatCannotBeSentIsReported)
{
	int fds[2];
	// A connected Unix socket pair gives a stream with no server. Resetting the far end before
	// StartGet makes the request fail to send, so StartGet answers 1 and ReadHeaders then answers
	// 1 at once.
	ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
	TestSocket ours(fds[0]);
	TestSocket(fds[1]).Reset(); // the peer is gone before the request
	std::shared_ptr<KivNetStream> stream = CreateNetStream(ours.Get());
	std::shared_ptr<Ikiv_http> http = CreateHttp(stream.get(), kAgent);
	EXPECT_EQ(1, http->StartGet("h", "/p", true, 1000, "", ""));
	EXPECT_EQ(1, http->ReadHeaders(0));
}

// ---- Response headers ----

TEST(KivHttpHeaders, ParsesStatusLengthAndValidators)
{
	// Each case runs a full GET against raw reply bytes. Whatever was parsed before a failure
	// stays readable: "closed before the headers end" still shows code 200, and "gzip content
	// coding" shows length 3.
	struct Case
	{
		const char *name;
		std::string reply;
		int headers;
		uint32_t code;
		uint64_t length;
		const char *lastModified;
		const char *etag;
	};
	// A Content-Encoding header, even identity, and a transfer coding list other than chunked
	// alone make the headers answer 1. A repeated Content-Length passes when both copies agree,
	// and blanks around the value are trimmed.
	const Case cases[] = {
	    {"plain 200", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0, 200, 5, "", ""},
	    {"304 from an HTTP/1.0 server", "HTTP/1.0 304 Not Modified\r\n\r\n", 0, 304, 0, "", ""},
	    {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 0, 404, 0, "", ""},
	    {"names in any letter case",
	     "http/1.1 200 OK\r\ncontent-length: 3\r\nlast-modified: X\r\netag: Y\r\n\r\nabc", 0, 200, 3, "X",
	     "Y"},
	    {"validators taken as received",
	     "HTTP/1.1 200 OK\r\nLast-Modified: Mon, 01 Jan 2024 10:00:00 GMT\r\nETag: W/\"v1\"\r\n"
	     "Content-Length: 2\r\n\r\nok",
	     0, 200, 2, "Mon, 01 Jan 2024 10:00:00 GMT", "W/\"v1\""},
	    {"Content-Length without the space loses its first digit",
	     "HTTP/1.1 200 OK\r\nContent-Length:123\r\n\r\n" + std::string(123, 'b'), 0, 200, 23, "", ""},
	    {"empty validators", "HTTP/1.1 200 OK\r\nETag:\r\nLast-Modified:\r\n\r\n", 0, 200, 0, "", ""},
	    {"status line without a reason", "HTTP/1.1 204\r\n\r\n", 0, 204, 0, "", ""},
	    {"the same Content-Length twice",
	     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nok", 0, 200, 2, "", ""},
	    {"blanks around the Content-Length value", "HTTP/1.1 200 OK\r\nContent-Length:  2 \t\r\n\r\nok", 0,
	     200, 2, "", ""},
	    {"names that only start like known ones",
	     "HTTP/1.1 200 OK\r\nContent-Length-Extra: x\r\nETagged: y\r\nContent-Length: 2\r\n\r\nok", 0, 200, 2,
	     "", ""},
	    {"LF-only line ends", "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", 0, 200, 2, "", ""},
	    {"unknown headers ignored", "HTTP/1.1 200 OK\r\nServer: x\r\nX-Y: z\r\nContent-Length: 1\r\n\r\n!", 0,
	     200, 1, "", ""},
	    {"gzip transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", 1, 200, 0, "", ""},
	    {"gzip before chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 1, 200, 0, "",
	     ""},
	    {"gzip content coding", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Encoding: gzip\r\n\r\nabc",
	     1, 200, 3, "", ""},
	    {"identity content coding", "HTTP/1.1 200 OK\r\ncontent-encoding: identity\r\n\r\n", 1, 200, 0, "",
	     ""},
	    {"closed before the headers end", "HTTP/1.1 200 OK\r\nContent-Le", 1, 200, 0, "", ""},
	};
	for (const Case &c : cases)
	{
		Exchange result = RunGetRaw(c.reply);
		EXPECT_EQ(c.headers, result.iHeaders) << c.name;
		EXPECT_EQ(c.code, result.uCode) << c.name;
		EXPECT_EQ(c.length, result.uLength) << c.name;
		EXPECT_EQ(c.lastModified, result.strLastModified) << c.name;
		EXPECT_EQ(c.etag, result.strETag) << c.name;
	}
}

TEST(KivHttpHeaders, MalformedFramingFails)
{
	// Each of these replies used to be read as a plausible head; now the
	// headers fail, so no caller takes what follows for a complete body.
	struct Case
	{
		const char *name;
		std::string reply;
	};
	const std::string ok = "HTTP/1.1 200 OK\r\n";
	// The status code must be exactly three digits after a single blank. A lone CR anywhere in the
	// head, a Content-Length with a sign, hex, letters, no digits or a value above 64 bits,
	// disagreeing lengths, a blank before the colon, and a folded line all make ReadHeaders answer
	// 1.
	const Case cases[] = {
	    {"a four-digit status code", "HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\nok"},
	    {"a two-digit status code", "HTTP/1.1 20 OK\r\n\r\n"},
	    {"letters before the status code", "HTTP/1.1 abc200 OK\r\n\r\n"},
	    {"two blanks before the status code", "HTTP/1.1  200 OK\r\n\r\n"},
	    {"a cut-off status line", "HTTP/1.\r\n\r\n"},
	    {"no status line", "Content-Length: 2\r\n\r\nok"},
	    {"an empty line first", "\r\nHTTP/1.1 200 OK\r\n\r\n"},
	    {"a second status line", ok + "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nok"},
	    {"a CR inside a Content-Length value", ok + "Content-Length: 1\r0\r\n\r\n0123456789"},
	    {"a CR inside a header name", ok + "Transfer-\rEncoding: chunked\r\n\r\n0\r\n\r\n"},
	    {"a CR before the empty line's LF is doubled", ok + "Content-Length: 2\r\n\r\r\nok"},
	    {"Content-Length with letters", ok + "Content-Length: 12abc\r\n\r\n"},
	    {"Content-Length with a sign", ok + "Content-Length: -5\r\n\r\n"},
	    {"Content-Length as hex", ok + "Content-Length: 0x10\r\n\r\n"},
	    {"Content-Length with no digits", ok + "Content-Length: \r\n\r\n"},
	    {"Content-Length beyond 64 bits", ok + "Content-Length: 18446744073709551617\r\n\r\n"},
	    {"two different Content-Lengths", ok + "Content-Length: 5\r\nContent-Length: 2\r\n\r\nok"},
	    {"a blank before the colon", ok + "Content-Length : 2\r\n\r\nok"},
	    {"a line without a colon", ok + "Content-Length 2\r\n\r\nok"},
	    {"a folded continuation line", ok + "X-Long: a\r\n b\r\nContent-Length: 2\r\n\r\nok"},
	};
	for (const Case &c : cases)
	{
		Exchange result = RunGetRaw(c.reply);
		EXPECT_EQ(1, result.iHeaders) << c.name;
	}
}

TEST(KivHttpBody, ContentLengthBeyond32BitsIsNotWrapped)
{
	// 2^32 + 2 read modulo 2^32 would announce two bytes, and the two bytes
	// that came would pass for the whole body.
	Exchange result = RunGetRaw("HTTP/1.1 200 OK\r\nContent-Length: 4294967298\r\n\r\nab");
	EXPECT_EQ(0, result.iHeaders);
	EXPECT_EQ(4294967298u, result.uLength);
	// The full 64-bit length is accepted in the head. The body answers 1 because the reply ends
	// after two of the announced bytes.
	EXPECT_EQ(1, result.iBody);

	Exchange largest = RunGetRaw("HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\nab");
	EXPECT_EQ(0, largest.iHeaders);
	// UINT64_MAX itself is accepted; only values above it fail, as in the framing cases.
	EXPECT_EQ(UINT64_MAX, largest.uLength);
	EXPECT_EQ(1, largest.iBody);
}

TEST(KivHttpHeaders, HeaderLineLongerThanTheBoundFails)
{
	// "X-Fill: " is 8 bytes, so the line without its CR LF is exactly kKivHttpMaxLine long. The
	// bound excludes the line end, and one byte more fails.
	const std::string atBound = "X-Fill: " + std::string(kKivHttpMaxLine - 8, 'a');
	ASSERT_EQ(kKivHttpMaxLine, atBound.size());
	Exchange fits = RunGetRaw("HTTP/1.1 200 OK\r\n" + atBound + "\r\nContent-Length: 2\r\n\r\nok");
	EXPECT_EQ(0, fits.iHeaders);
	EXPECT_EQ("ok", fits.strBody);

	Exchange tooLong = RunGetRaw("HTTP/1.1 200 OK\r\n" + atBound + "a\r\nContent-Length: 2\r\n\r\nok");
	EXPECT_EQ(1, tooLong.iHeaders);

	// A server that never ends its line is stopped at the bound, not followed forever.
	TestHttpServer server;
	TestHttpReply endless =
	    TestHttpReply::Raw("HTTP/1.1 200 OK\r\nX: " + std::string(4 * kKivHttpMaxLine, 'z'));
	// bClose false keeps the connection open after the bytes, so only the line bound can stop
	// ReadHeaders; end of stream never comes.
	endless.bClose = false;
	server.QueueReply(endless);
	EXPECT_EQ(1, RunGet(server).iHeaders);
}

TEST(KivHttpHeaders, HeadersLongerThanTheirBoundInTotalFail)
{
	// Lines of 100 bytes with their CR LF; the status line and the empty line
	// take 19 bytes.
	const std::string status = "HTTP/1.1 200 OK\r\n";
	const std::string line = "X-Fill: " + std::string(90, 'a') + "\r\n";
	std::string fits = status;
	// Adds 100-byte lines while the final empty line's 2 bytes still fit under
	// kKivHttpMaxHeaderBytes.
	while (fits.size() + line.size() + 2 <= kKivHttpMaxHeaderBytes)
		fits += line;
	// The 10 bytes are "X-Last: " and its CR LF. The padding fills the rest, so the head plus the
	// empty line is exactly kKivHttpMaxHeaderBytes, status line included.
	fits += "X-Last: " + std::string(kKivHttpMaxHeaderBytes - fits.size() - 2 - 10, 'b') + "\r\n";
	ASSERT_EQ(fits.size() + 2, kKivHttpMaxHeaderBytes);
	Exchange atBound = RunGetRaw(fits + "\r\nbody");
	EXPECT_EQ(0, atBound.iHeaders);
	EXPECT_EQ("body", atBound.strBody);

	// One more 15-byte line crosses the total bound, even though every single line is short.
	Exchange beyond = RunGetRaw(fits + "X-One-More: 1\r\n\r\nbody");
	EXPECT_EQ(1, beyond.iHeaders);
}

TEST(KivHttpHeaders, TimeoutZeroBeforeTheReplyAnswersTwoAndResumes)
{
	TestListener listener;
	ClientConnection connection;
	ASSERT_TRUE(connection.Open(listener.GetPort()));
	TestSocket server = listener.Accept(kPatienceMs);
	ASSERT_TRUE(server.IsOpen());
	std::shared_ptr<Ikiv_http> http = CreateHttp(connection.stream.get(), kAgent);
	ASSERT_EQ(0, http->StartGet("h", "/p", true, kPatienceMs, "", ""));
	server.ReceiveUntil("\r\n\r\n", kPatienceMs);

	EXPECT_EQ(2, http->ReadHeaders(0)); // nothing has arrived
	EXPECT_EQ(2, http->ReadHeaders(0));
	// Partial input is kept between calls.
	ASSERT_TRUE(server.SendAll("HTTP/1.1 20"));
	SleepMs(20);
	EXPECT_EQ(2, http->ReadHeaders(0)); // half a status line: kept, not parsed
	EXPECT_EQ(0u, http->GetResultCode());
	// As soon as the status line ends it is parsed, so the code shows 200 while the next header is
	// still cut off.
	ASSERT_TRUE(server.SendAll("0 OK\r\nContent-Le"));
	SleepMs(20);
	EXPECT_EQ(2, http->ReadHeaders(0));
	EXPECT_EQ(200u, http->GetResultCode());
	ASSERT_TRUE(server.SendAll("ngth: 4\r\n\r\nbody"));
	// The head completes in the same read that brings body bytes, and those four bytes must stay
	// available for ReadBody.
	EXPECT_EQ(0, ReadHeadersUntilDone(*http, 0));
	EXPECT_EQ(4u, http->GetContentLength());
	EXPECT_EQ(0, http->ReadHeaders(0)); // complete: the body is not read as headers
	std::string body;
	// With Content-Length 4, the body ends with 3 after four bytes. The server socket stays open,
	// so the end comes from the length, not from a close.
	EXPECT_EQ(3, ReadBodyUntilDone(*http, 64, 0, body));
	EXPECT_EQ("body", body);
}

// ---- Response body ----

TEST(KivHttpBody, FixedLengthNoLengthAndEarlyClose)
{
	const std::string body = RandomBody(10000, 1);
	struct Case
	{
		const char *name;
		TestHttpReply reply;
		int end;
		std::string expected;
	};
	const Case cases[] = {
	    {"fixed length", TestHttpReply::Fixed(body), 3, body},
	    {"no length: the close ends it", TestHttpReply::NoLength(body), 3, body},
	    {"Content-Length 0 counts as none",
	     TestHttpReply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nrest"), 3, "rest"},
	    {"closed before the announced length", TestHttpReply::Truncated(body, 4000), 1, body.substr(0, 4000)},
	    {"slow drip", TestHttpReply::Drip(TestHttpReply::Fixed(body.substr(0, 300)), 37, 2), 3,
	     body.substr(0, 300)},
	};
	for (const Case &c : cases)
	{
		TestHttpServer server;
		server.QueueReply(c.reply);
		// Time-out 0 turns each ReadBody into a poll, so the slow drip also checks that partial
		// arrivals come back as 0 or 2 and never as 1.
		Exchange result = RunGet(server, 4096, 0);
		EXPECT_EQ(0, result.iHeaders) << c.name;
		EXPECT_EQ(c.end, result.iBody) << c.name;
		// Comparing with == under EXPECT_TRUE keeps gtest from printing 10000 random bytes on
		// failure; the size is printed instead.
		EXPECT_TRUE(c.expected == result.strBody) << c.name << ": " << result.strBody.size() << " bytes";
	}
}

TEST(KivHttpBody, FailureIsStickyAndReadBodyStringReadsToTheEnd)
{
	TestHttpServer server;
	server.QueueReply(TestHttpReply::Truncated("0123456789", 3));
	ClientConnection connection;
	ASSERT_TRUE(connection.Open(server.GetPort()));
	std::shared_ptr<Ikiv_http> http = CreateHttp(connection.stream.get(), kAgent);
	ASSERT_EQ(0, http->StartGet("h", "/", true, kPatienceMs, "", ""));
	ASSERT_EQ(0, ReadHeadersUntilDone(*http, kPatienceMs));
	std::string text;
	// ReadBodyString answers 1 at the failure but still fills the text with the three bytes that
	// came before it.
	EXPECT_EQ(1, http->ReadBodyString(text, kPatienceMs));
	EXPECT_EQ("012", text);
	char c;
	// After the failure, ReadBody and ReadHeaders both answer 1.
	EXPECT_EQ(1, http->ReadBody(&c, 1, nullptr, kPatienceMs));
	EXPECT_EQ(1, http->ReadHeaders(kPatienceMs));

	const std::string body = RandomBody(3000, 2);
	TestHttpServer second;
	second.QueueReply(TestHttpReply::Fixed(body));
	ClientConnection other;
	ASSERT_TRUE(other.Open(second.GetPort()));
	std::shared_ptr<Ikiv_http> whole = CreateHttp(other.stream.get(), kAgent);
	ASSERT_EQ(0, whole->StartGet("h", "/", true, kPatienceMs, "", ""));
	ASSERT_EQ(0, ReadHeadersUntilDone(*whole, kPatienceMs));
	// text still holds "012" from above. Matching the body afterwards shows that ReadBodyString
	// replaces the text rather than appending to it.
	EXPECT_EQ(3, whole->ReadBodyString(text, kPatienceMs));
	EXPECT_TRUE(body == text);
}

TEST(KivHttpChunked, ChunksLargerThanTheBufferArriveWhole)
{
	const std::string body = RandomBody(20000, 3);
	struct Case
	{
		const char *name;
		std::string expected;
		std::vector<size_t> chunks;
		size_t buffer;
		int dripPiece; // 0: written at once
		uint32_t timeoutMs;
	};
	const Case cases[] = {
	    {"one big chunk, small buffer", body, {}, 1000, 0, kPatienceMs},
	    {"mixed sizes", body, {5000, 3, 1, 7000, 4096}, 1024, 0, kPatienceMs},
	    {"chunks of one byte", body.substr(0, 500), {1}, 7, 0, kPatienceMs},
	    {"dripped and polled with time-out 0", body.substr(0, 3000), {700, 11}, 256, 97, 0},
	};
	for (const Case &c : cases)
	{
		TestHttpServer server;
		TestHttpReply reply = TestHttpReply::Chunked(c.expected, c.chunks);
		server.QueueReply(c.dripPiece ? TestHttpReply::Drip(reply, c.dripPiece, 1) : reply);
		// Buffers smaller than a chunk make one chunk come over several ReadBody calls, each
		// capped at the buffer size.
		Exchange result = RunGet(server, c.buffer, c.timeoutMs);
		EXPECT_EQ(0, result.iHeaders) << c.name;
		// These chunked replies leave the length getter at 0.
		EXPECT_EQ(0u, result.uLength) << c.name;
		EXPECT_EQ(3, result.iBody) << c.name;
		EXPECT_EQ(c.expected.size(), result.strBody.size()) << c.name;
		EXPECT_TRUE(c.expected == result.strBody) << c.name;
	}
}

TEST(KivHttpChunked, ExtensionsTrailersAndDamagedFraming)
{
	struct Case
	{
		const char *name;
		std::string bytes;
		int end;
		const char *body; // null: not checked (a failed body's bytes are not used)
	};
	const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
	// A size line ends at its first ";" or blank, so extensions are skipped, and trailer lines
	// after the last chunk are read and dropped. The size itself must be plain hex that fits in 32
	// bits, and the data must end exactly at that size with its line end.
	const Case cases[] = {
	    {"upper-case hex and a trailer", head + "A\r\n0123456789\r\n0\r\nX-Sum: 1\r\n\r\n", 3, "0123456789"},
	    {"chunk extension is not part of the size", head + "4;name=value\r\nabcd\r\n0\r\n\r\n", 3, "abcd"},
	    {"header value in any case",
	     "HTTP/1.1 200 OK\r\ntransfer-encoding:  Chunked \t\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 3, "abc"},
	    {"data longer than its size line", head + "3\r\nabcd\r\n0\r\n\r\n", 1, nullptr},
	    {"closed inside a chunk", head + "10\r\nabc", 1, nullptr},
	    {"closed before the last chunk", head + "3\r\nabc\r\n", 1, nullptr},
	    {"blanks before an extension", head + "4 \t;x\r\nabcd\r\n0\r\n\r\n", 3, "abcd"},
	    {"LF-only line ends", head + "2\nab\n0\n\n", 3, "ab"},
	    // A damaged size line is never the last chunk, nor a smaller size.
	    {"size that is not hex", head + "3\r\nabc\r\nzz\r\n", 1, nullptr},
	    {"empty size line", head + "3\r\nabc\r\n\r\n", 1, nullptr},
	    {"size with a sign", head + "-3\r\nabc\r\n0\r\n\r\n", 1, nullptr},
	    {"size with a 0x prefix", head + "0x3\r\nabc\r\n0\r\n\r\n", 1, nullptr},
	    {"size with a blank inside", head + "1 0\r\n0123456789abcdef\r\n0\r\n\r\n", 1, nullptr},
	    {"size beyond 32 bits", head + "100000003\r\nabc\r\n0\r\n\r\n", 1, nullptr},
	    {"size beyond 64 bits", head + "10000000000000003\r\nabc\r\n0\r\n\r\n", 1, nullptr},
	    {"a CR inside the size line", head + "3\r\r\nabc\r\n0\r\n\r\n", 1, nullptr},
	    {"a CR splitting the last chunk's size", head + "3\r\nabc\r\n0\r1\r\nx\r\n0\r\n\r\n", 1, nullptr},
	};
	for (const Case &c : cases)
	{
		// A 64-byte buffer makes the "data longer than its size line" case meet the extra byte at
		// the chunk boundary rather than past the buffer.
		Exchange result = RunGetRaw(c.bytes, 64);
		EXPECT_EQ(0, result.iHeaders) << c.name;
		EXPECT_EQ(c.end, result.iBody) << c.name;
		if (c.body)
		{
			EXPECT_EQ(c.body, result.strBody) << c.name;
		}
	}
}

TEST(KivHttpChunked, StalledSizeLineWithTimeoutZeroAnswersTwoInsteadOfSpinning)
{
	TestListener listener;
	ClientConnection connection;
	ASSERT_TRUE(connection.Open(listener.GetPort()));
	TestSocket server = listener.Accept(kPatienceMs);
	ASSERT_TRUE(server.IsOpen());
	std::shared_ptr<Ikiv_http> http = CreateHttp(connection.stream.get(), kAgent);
	ASSERT_EQ(0, http->StartGet("h", "/p", true, kPatienceMs, "", ""));
	server.ReceiveUntil("\r\n\r\n", kPatienceMs);
	ASSERT_TRUE(server.SendAll("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"));
	ASSERT_EQ(0, ReadHeadersUntilDone(*http, kPatienceMs));

	char buffer[64];
	uint32_t delivered = 0;
	uint32_t start = GetTicks();
	int result = 2;
	while (result == 2 && GetElapsed(start) < kPatienceMs)
		result = http->ReadBody(buffer, sizeof(buffer), &delivered, 0);
	ASSERT_EQ(0, result); // the bytes that came are handed over, not held back
	EXPECT_EQ("ab", std::string(buffer, delivered));
	// Half a chunk has arrived and nothing more, so time-out 0 answers 2 with no bytes instead of
	// blocking or looping.
	EXPECT_EQ(2, http->ReadBody(buffer, sizeof(buffer), &delivered, 0));
	EXPECT_EQ(0u, delivered);

	// The rest of the chunk, then the stream runs dry inside the next size line.
	ASSERT_TRUE(server.SendAll("cde\r\n1"));
	std::string rest;
	start = GetTicks();
	while (rest.size() < 3 && GetElapsed(start) < kPatienceMs)
	{
		result = http->ReadBody(buffer, sizeof(buffer), &delivered, 0);
		ASSERT_TRUE(result == 0 || result == 2) << result;
		rest.append(buffer, result == 0 ? delivered : 0);
	}
	EXPECT_EQ("cde", rest);
	// The pause lets "1" arrive. Without its line end the size is incomplete, so the client
	// answers 2 and keeps the digit.
	SleepMs(20);
	EXPECT_EQ(2, http->ReadBody(buffer, sizeof(buffer), &delivered, 0));

	ASSERT_TRUE(server.SendAll("\r\nz\r\n0\r\n\r\n"));
	std::string tail;
	// The kept "1" and the new CR LF form a one-byte chunk, and the last chunk then ends the body
	// with 3.
	EXPECT_EQ(3, ReadBodyUntilDone(*http, sizeof(buffer), 0, tail));
	EXPECT_EQ("z", tail);
}

// ---- With the test server's paths ----

TEST(KivHttpServer, ConditionalGetAgainstServedBodyGives304)
{
	TestHttpServer server;
	server.ServeBody("/file", "content", "Mon, 01 Jan 2024 10:00:00 GMT", "\"v1\"");

	Exchange first = RunGet(server);
	EXPECT_EQ(200u, first.uCode);
	EXPECT_EQ("content", first.strBody);
	EXPECT_EQ("\"v1\"", first.strETag);

	ClientConnection connection;
	ASSERT_TRUE(connection.Open(server.GetPort()));
	std::shared_ptr<Ikiv_http> http = CreateHttp(connection.stream.get(), kAgent);
	// The validators from the first reply are sent back, and the server's 304 is a complete head.
	ASSERT_EQ(0, http->StartGet(server.GetHost(), "/file", true, kPatienceMs, first.strLastModified,
	                            first.strETag));
	ASSERT_EQ(0, ReadHeadersUntilDone(*http, kPatienceMs));
	EXPECT_EQ(304u, http->GetResultCode());
	EXPECT_EQ(2u, server.GetRequestCount());
	// GetHeader matches names regardless of case; the request sent If-None-Match.
	EXPECT_EQ("\"v1\"", server.GetRequests()[1].GetHeader("if-none-match"));
}

TEST(KivHttpServer, ServesFilesHeadHandlersAndUnknownPaths)
{
	const std::string filePath = std::string(KORVEL_BINARY_DIR) + "/kiv_http_test_served.bin";
	const std::string content = RandomBody(5000, 4);
	{
		std::shared_ptr<IBlockingStream> file = OpenFileStream(Utf8ToWStr(filePath), KIV_OPEN_WRITE);
		ASSERT_TRUE(file);
		ASSERT_EQ(content.size(), file->Write(content.data(), content.size()));
	}
	TestHttpServer server;
	server.ServeFile("/pkg.zip", filePath, "", "\"f1\"");

	struct Case
	{
		const char *method;
		const char *path;
		uint32_t code;
		uint64_t length;
		std::string body;
	};
	const Case cases[] = {
	    {"GET", "/pkg.zip", 200, content.size(), content},
	    {"HEAD", "/pkg.zip", 200, content.size(), ""},
	    {"GET", "/missing", 404, 9, "not found"},
	};
	for (const Case &c : cases)
	{
		ClientConnection connection;
		ASSERT_TRUE(connection.Open(server.GetPort()));
		std::shared_ptr<Ikiv_http> http = CreateHttp(connection.stream.get(), kAgent);
		if (std::string(c.method) == "HEAD")
			ASSERT_EQ(0, http->StartHead(server.GetHost(), c.path, true, kPatienceMs, "", ""));
		else
			ASSERT_EQ(0, http->StartGet(server.GetHost(), c.path, true, kPatienceMs, "", ""));
		ASSERT_EQ(0, ReadHeadersUntilDone(*http, kPatienceMs)) << c.path;
		EXPECT_EQ(c.code, http->GetResultCode()) << c.method << " " << c.path;
		EXPECT_EQ(c.length, http->GetContentLength()) << c.method << " " << c.path;
		if (std::string(c.method) == "HEAD") continue; // no body follows the head
		std::string body;
		EXPECT_EQ(3, http->ReadBodyString(body, kPatienceMs));
		EXPECT_TRUE(c.body == body) << c.path;
	}

	// From here on a handler builds each reply from the request, with its own status line.
	server.SetHandler([](const TestHttpRequest &request)
	                  { return TestHttpReply::Fixed("seen " + request.strPath, "HTTP/1.1 201 Created"); });
	Exchange handled = RunGet(server);
	EXPECT_EQ(201u, handled.uCode);
	EXPECT_EQ("seen /file", handled.strBody);

	std::vector<TestHttpRequest> requests = server.GetRequests();
	// The three table requests plus the handler's GET make four, so index 1 is the HEAD and index
	// 3 is the handler's GET.
	ASSERT_EQ(4u, requests.size());
	EXPECT_EQ("HEAD", requests[1].strMethod);
	EXPECT_EQ("/missing", requests[2].strPath);
	// The upper-case name also finds User-Agent, since lookups ignore case.
	EXPECT_EQ("KorvelManager", requests[3].GetHeader("USER-AGENT"));
	EXPECT_TRUE(requests[3].HasHeader("connection"));
	DeleteFile(Utf8ToWStr(filePath));
}
