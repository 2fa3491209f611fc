/*
 * Exercises the stream and file layer: C-style kiv_open handles, wide-path file helpers, the
 * throwing IKivFileIO wrapper, file and memory blocking streams, ReadAll, line reading and writing
 * over nonblocking streams, and atomic file replacement. Tests build their files inside TempDir
 * folders and check results by reading them back with ReadTextFile. CountingStream wraps a memory
 * stream and logs every read length, so ReadAll's chunking can be counted. The global g_script,
 * with ScriptRead, ScriptWrite and ScriptStatus, drives NonblockingStreamCallbacks with scripted
 * byte counts and statuses, so each test resets g_script before building its stream.
 */
#include "kiv_stream.h"

#include "kiv_numstr.h"
#include "kiv_thread.h"
#include "loop_mount.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
/// Names in a folder, without "." and "..".
std::vector<std::string> ListFolder(const std::string &path)
{
	std::vector<std::string> names;
	DIR *dir = opendir(path.c_str());
	// A missing or unreadable folder gives an empty list, so a comparison against expected names
	// fails instead of crashing.
	if (!dir) return names;
	while (struct dirent *entry = readdir(dir))
	{
		std::string name = entry->d_name;
		if (name != "." && name != "..") names.push_back(name);
	}
	closedir(dir);
	return names;
}

/// Blocking stream that counts the reads made on a memory stream.
class CountingStream : public IBlockingStream, public KivDeleter
{
public:
	explicit CountingStream(const std::string &content)
	    : m_pInner(CreateMemStream(content.data(), content.size()))
	{
	}
	uint64_t Read(void *buffer, uint64_t length) override
	{
		uint64_t n = m_pInner->Read(buffer, length);
		// Every read is logged, including the final short or zero-length one, so ReadAllTest can
		// count the calls.
		m_lstCounts.push_back(n);
		return n;
	}
	uint32_t Write(const void *data, uint64_t length) override { return m_pInner->Write(data, length); }
	bool Seek(int64_t offset, int origin) override { return m_pInner->Seek(offset, origin); }
	uint64_t GetSize() override { return m_pInner->GetSize(); }
	uint64_t Tell() override { return m_pInner->Tell(); }
	bool CanRead() override { return true; }
	bool CanWrite() override { return true; }
	bool CanSeek() override { return true; }
	void DeleteThis() override { delete this; }

	// Public so tests can inspect the read sizes after ReadAll returns.
	std::vector<uint64_t> m_lstCounts;

private:
	std::shared_ptr<IBlockingStream> m_pInner;
};

// Repeats a to z, e.g. size 28 gives "abcdefghijklmnopqrstuvwxyzab", so a dropped or misplaced
// chunk shows up as a content mismatch.
std::string Pattern(size_t size)
{
	std::string s(size, '\0');
	for (size_t i = 0; i < size; ++i)
		s[i] = static_cast<char>('a' + i % 26);
	return s;
}
} // namespace

// ---- C-style file functions ----

TEST(KivFileTest, OpenModes)
{
	TempDir dir;
	const std::string path = dir.file("f.bin");

	// Mode 0 on a missing file fails and leaves nothing behind.
	EXPECT_EQ(nullptr, kiv_open(path, KIV_OPEN_READ));
	// A failed read-only open must not create the file as a side effect.
	EXPECT_FALSE(PathExists(path));

	// Mode 1 on a missing file creates it empty.
	{
		KivFilePtr f(kiv_open(path, KIV_OPEN_READ_WRITE));
		ASSERT_NE(nullptr, f);
		EXPECT_EQ(0, f->nSize);
		uint64_t n = 0;
		EXPECT_TRUE(kiv_write("hello", 5, &n, f.get()));
		EXPECT_EQ(5u, n);
	}
	EXPECT_EQ("hello", ReadTextFile(path));

	// Mode 1 on an existing file keeps its content and starts at 0.
	{
		// Reopening must neither truncate nor append: the one-byte write at position 0 turns
		// "hello" into "Jello".
		KivFilePtr f(kiv_open(path, KIV_OPEN_READ_WRITE));
		ASSERT_NE(nullptr, f);
		EXPECT_EQ(5, f->nSize);
		int64_t pos = -1;
		EXPECT_TRUE(kiv_tell(&pos, f.get()));
		EXPECT_EQ(0, pos);
		EXPECT_TRUE(kiv_write("J", 1, nullptr, f.get()));
	}
	EXPECT_EQ("Jello", ReadTextFile(path));

	// Mode 3 appends.
	{
		KivFilePtr f(kiv_open(path, KIV_OPEN_APPEND));
		ASSERT_NE(nullptr, f);
		EXPECT_TRUE(kiv_write("!", 1, nullptr, f.get()));
	}
	EXPECT_EQ("Jello!", ReadTextFile(path));

	// An unknown mode reads; writing through it fails.
	{
		// 42 matches no KIV_OPEN_ constant, so this checks how an unknown mode is handled.
		KivFilePtr f(kiv_open(path, 42));
		ASSERT_NE(nullptr, f);
		char buf[8] = {};
		uint64_t n = 0;
		EXPECT_TRUE(kiv_read(buf, sizeof(buf), &n, f.get()));
		// "Jello!" is 6 bytes, fewer than the 8 asked for, and that short read is what sets
		// end-of-file.
		EXPECT_EQ(6u, n);
		EXPECT_TRUE(kiv_eof(f.get()));
		// stdio may accept the byte into its buffer and fail only on flush, so a failure at either
		// step passes.
		EXPECT_FALSE(kiv_write("x", 1, nullptr, f.get()) && fflush(f->pStream) == 0);
	}

	// Mode 2 truncates.
	{
		KivFilePtr f(kiv_open(path, KIV_OPEN_WRITE));
		ASSERT_NE(nullptr, f);
		EXPECT_EQ(0, f->nSize);
	}
	EXPECT_EQ("", ReadTextFile(path));

	// A wide path that is not valid text opens nothing.
	EXPECT_EQ(nullptr, kiv_open(dir.wpath() + L"/" + wchar_t(0xD800), KIV_OPEN_READ_WRITE));
	// Only f.bin remains, so the failed open created nothing.
	EXPECT_EQ(1u, ListFolder(dir.path()).size());
}

TEST(KivFileTest, ReadWriteModeNeverEmptiesAFileItCannotOpen)
{
	// Permission bits do not stop root, so the failing open could not be provoked.
	if (geteuid() == 0) GTEST_SKIP() << "root can open any file; needs an ordinary user";
	TempDir dir;
	const std::string path = dir.file("locked.bin");
	WriteTextFile(path, "precious");
	chmod(path.c_str(), 0200); // write-only: "rb+" fails, "wb+" would succeed
	// The read-write open must fail outright; the content check below shows it did not fall back
	// to an open that truncates.
	EXPECT_EQ(nullptr, kiv_open(path, KIV_OPEN_READ_WRITE));
	// Restores read access so ReadTextFile and TempDir's cleanup can work.
	chmod(path.c_str(), 0600);
	EXPECT_EQ("precious", ReadTextFile(path));
}

TEST(KivFileTest, SeekTellSizeTruncate)
{
	TempDir dir;
	const std::string path = dir.file("f.bin");
	WriteTextFile(path, "0123456789");
	KivFilePtr f(kiv_open(path, KIV_OPEN_READ_WRITE));
	ASSERT_NE(nullptr, f);
	EXPECT_EQ(10, f->nSize);

	// 3 back from the end of a 10-byte file gives position 7.
	EXPECT_TRUE(kiv_seek(-3, SEEK_END, f.get()));
	int64_t pos = 0, size = 0;
	EXPECT_TRUE(kiv_tell(&pos, f.get()));
	EXPECT_EQ(7, pos);
	EXPECT_TRUE(kiv_get_size(&size, f.get()));
	EXPECT_EQ(10, size);
	EXPECT_TRUE(kiv_tell(&pos, f.get()));
	EXPECT_EQ(7, pos); // measuring keeps the position

	// Overwrites bytes 7 and 8, giving "0123456ab9" before the cut.
	EXPECT_TRUE(kiv_write("ab", 2, nullptr, f.get()));
	EXPECT_TRUE(kiv_truncate(4, f.get())); // buffered bytes are flushed first, then cut
	EXPECT_EQ(4, f->nSize);
	EXPECT_TRUE(kiv_tell(&pos, f.get()));
	// After truncation the handle's position is at the start.
	EXPECT_EQ(0, pos);
	// Closing the handle before reading the file back from disk.
	f.reset();
	EXPECT_EQ("0123", ReadTextFile(path));
	// Closing a null handle must be harmless.
	kiv_close(nullptr);
}

TEST(KivFileTest, MkdirAndWidePathFunctions)
{
	TempDir dir;
	// 0xE9 is a non-ASCII character, so the wide-to-UTF-8 conversion is exercised.
	const std::wstring sub = dir.wfile(L"sub dir ") + wchar_t(0xE9);
	EXPECT_FALSE(FileExists(sub));
	EXPECT_TRUE(MakeDir(sub));
	EXPECT_TRUE(FileExists(sub)); // a folder counts
	EXPECT_TRUE(MakeDir(sub));    // already there
	struct stat st;
	ASSERT_EQ(0, stat(WStrToUtf8(sub).c_str(), &st));
	// New folders are made readable, writable and searchable by the owner only.
	EXPECT_EQ(0700u, st.st_mode & 0777);

	const std::wstring a = sub + L"/a", b = sub + L"/b";
	WriteTextFile(WStrToUtf8(a), "content");
	EXPECT_FALSE(RemoveDir(sub));  // not empty
	EXPECT_TRUE(RenameFile(b, a)); // destination first
	EXPECT_FALSE(FileExists(a));
	EXPECT_EQ("content", ReadTextFile(WStrToUtf8(b)));
	EXPECT_TRUE(DeleteFile(b));
	// A second delete of the same file fails.
	EXPECT_FALSE(DeleteFile(b));
	EXPECT_TRUE(RemoveDir(sub));
	EXPECT_FALSE(FileExists(sub));

	// Invalid text in a path is a plain failure, never an exception.
	const std::wstring bad = dir.wfile(std::wstring(1, wchar_t(0x110000)));
	EXPECT_FALSE(FileExists(bad));
	EXPECT_FALSE(MakeDir(bad));
	EXPECT_FALSE(RemoveDir(bad));
	EXPECT_FALSE(DeleteFile(bad));
	EXPECT_FALSE(RenameFile(bad, b));
	uint64_t bytes = 0;
	EXPECT_FALSE(GetFreeSpace(bad, bytes));
	// The empty shared pointer converts to false.
	EXPECT_FALSE(OpenFileStream(bad, KIV_OPEN_WRITE));

	EXPECT_TRUE(GetFreeSpace(dir.wpath(), bytes));
	EXPECT_GT(bytes, 0u);
	EXPECT_FALSE(GetFreeSpace(dir.wfile(L"missing"), bytes));

	std::wstring cwd;
	ASSERT_TRUE(GetCurrentDir(cwd));
	char buffer[4096];
	ASSERT_NE(nullptr, getcwd(buffer, sizeof(buffer)));
	// GetCurrentDir must agree with getcwd once converted to wide text.
	EXPECT_EQ(Utf8ToWStr(buffer), cwd);
}

TEST(KivFileIOTest, ThrowsItsMessages)
{
	TempDir dir;
	// IKivFileIO turns failures into std::runtime_error with fixed messages.
	std::shared_ptr<IKivFileIO> io = CreateKivFileIO();
	// The parent "missing" does not exist, so every operation below fails.
	const std::wstring missing = dir.wfile(L"missing/deeper");
	struct Case
	{
		std::function<void()> call;
		const char *message;
	} cases[] = {
	    {[&] { io->MkDir(missing); }, "MkDir failed"},
	    {[&] { io->RmDir(missing); }, "RmDir failed"},
	    {[&] { io->GetFreeSpace(missing); }, "Get free space failed"},
	    {[&] { io->Delete(missing); }, "Delete failed"},
	};
	// Any exception other than std::runtime_error escapes the loop and fails the test as well.
	for (const Case &c : cases)
	{
		try
		{
			c.call();
			ADD_FAILURE() << "no exception, expected " << c.message;
		}
		catch (const std::runtime_error &e)
		{
			EXPECT_STREQ(c.message, e.what());
		}
	}
	// On valid paths the same calls succeed without throwing.
	io->MkDir(dir.wfile(L"made"));
	EXPECT_TRUE(io->FileExists(dir.wfile(L"made")));
	EXPECT_GT(io->GetFreeSpace(dir.wpath()), 0u);
	std::shared_ptr<IBlockingStream> s = io->OpenFile(dir.wfile(L"made/x"), KIV_OPEN_WRITE);
	ASSERT_TRUE(s);
	// Closes the stream before the file is deleted.
	s.reset();
	io->Delete(dir.wfile(L"made/x"));
	io->RmDir(dir.wfile(L"made"));
	EXPECT_FALSE(io->FileExists(dir.wfile(L"made")));
}

// ---- KivFileStream ----

TEST(KivFileStreamTest, ShortReadsAndQueries)
{
	TempDir dir;
	WriteTextFile(dir.file("ten"), "0123456789");
	std::shared_ptr<IBlockingStream> s = OpenFileStream(dir.wfile(L"ten"), KIV_OPEN_READ);
	ASSERT_TRUE(s);
	// A stream opened read-only still reports all three capabilities.
	EXPECT_TRUE(s->CanRead() && s->CanWrite() && s->CanSeek());
	char buf[16];
	EXPECT_EQ(10u, s->Read(buf, 16));
	EXPECT_EQ(0u, s->Read(buf, 16));
	EXPECT_EQ(10u, s->GetSize());
	EXPECT_EQ(10u, s->Tell());
	// Origin 0 counts from the start, as in SeekBounds below.
	EXPECT_TRUE(s->Seek(2, 0));
	EXPECT_EQ(3u, s->Read(buf, 3));
	EXPECT_EQ("234", std::string(buf, 3));
	// Moving 100 back from position 5 would land before the start, so the seek fails.
	EXPECT_FALSE(s->Seek(-100, 1));

	EXPECT_FALSE(OpenFileStream(dir.wfile(L"missing"), KIV_OPEN_READ));

	std::shared_ptr<IBlockingStream> w = OpenFileStream(dir.wfile(L"new"), KIV_OPEN_WRITE);
	ASSERT_TRUE(w);
	// Write reports the bytes written; Tell and GetSize then both reflect them.
	EXPECT_EQ(5u, w->Write("abcde", 5));
	EXPECT_EQ(5u, w->Tell());
	EXPECT_EQ(5u, w->GetSize());
	w.reset(); // closes
	EXPECT_EQ("abcde", ReadTextFile(dir.file("new")));
}

TEST(ReadAllTest, StopsAtTheFirstShortRead)
{
	// Sizes around the 4096-byte chunk: none, a few, one short, exactly one, and two full plus 3.
	for (size_t size : {size_t(0), size_t(10), size_t(4095), size_t(4096), size_t(8195)})
	{
		const std::string content = Pattern(size);
		std::shared_ptr<CountingStream> s = KivMakeShared<CountingStream>(content);
		EXPECT_EQ(content, ReadAll(s.get())) << size;
		// Whole chunks, then one short read (a 4096-byte file needs a read of 0).
		EXPECT_EQ(size / 4096 + 1, s->m_lstCounts.size()) << size;
		EXPECT_LT(s->m_lstCounts.back(), 4096u);
	}
	TempDir dir;
	const std::string big = Pattern(8195);
	WriteTextFile(dir.file("big"), big);
	// ReadAll also takes the shared pointer that OpenFileStream returns.
	EXPECT_EQ(big, ReadAll(OpenFileStream(dir.wfile(L"big"), KIV_OPEN_READ)));
}

// ---- KivMemStream ----

TEST(KivMemStreamTest, OverwriteAndGapRules)
{
	std::shared_ptr<IBlockingStream> s = CreateMemStream();
	EXPECT_EQ(2u, s->Write("ab", 2));
	EXPECT_TRUE(s->Seek(0, 0));
	// Overwriting at 0 replaces 'a' and leaves the size at 2.
	EXPECT_EQ(1u, s->Write("X", 1));
	EXPECT_EQ(2u, s->GetSize());
	EXPECT_TRUE(s->Seek(0, 0));
	EXPECT_EQ("Xb", ReadAll(s));

	// Writing past the end of the content replaces the tail and grows.
	EXPECT_TRUE(s->Seek(1, 0));
	// From position 1, "YZW" overwrites 'b' and appends two bytes, giving size 4.
	EXPECT_EQ(3u, s->Write("YZW", 3));
	EXPECT_EQ(4u, s->GetSize());
	EXPECT_TRUE(s->Seek(0, 0));
	EXPECT_EQ("XYZW", ReadAll(s));

	std::shared_ptr<IBlockingStream> gap = CreateMemStream();
	// Seeking past the end is allowed.
	EXPECT_TRUE(gap->Seek(5, 0));
	EXPECT_EQ(0u, gap->GetSize()); // seeking alone does not grow it
	char buf[8];
	// Reading beyond the content returns nothing.
	EXPECT_EQ(0u, gap->Read(buf, sizeof(buf)));
	// Writing at 5 fills positions 0 to 4 with zero bytes first.
	EXPECT_EQ(1u, gap->Write("z", 1));
	EXPECT_EQ(6u, gap->GetSize());
	EXPECT_EQ(6u, gap->Tell());
	EXPECT_TRUE(gap->Seek(0, 0));
	EXPECT_EQ(std::string("\0\0\0\0\0z", 6), ReadAll(gap));
}

TEST(KivMemStreamTest, SeekBounds)
{
	std::shared_ptr<IBlockingStream> s = CreateMemStream("ab", 2);
	ASSERT_TRUE(s);
	EXPECT_EQ(0u, s->Tell());
	struct Case
	{
		int64_t offset;
		int origin;
		bool ok;
		uint64_t position; // where the stream is afterwards
	} cases[] = {
	    {-1, 0, false, 0}, {1, 0, true, 1},  {-3, 2, false, 1}, {-2, 2, true, 0},
	    {3, 2, true, 5},   {-5, 1, true, 0}, {-1, 1, false, 0}, {10, 1, true, 10},
	};
	// Cases run in order on one stream, each from where the last left it: failed seeks keep the
	// position, e.g. -3 from the end of 2 bytes would be -1 and stays at 1, while 3 from the end
	// reaches 5, past the content.
	for (const Case &c : cases)
	{
		EXPECT_EQ(c.ok, s->Seek(c.offset, c.origin)) << c.offset << " from " << c.origin;
		EXPECT_EQ(c.position, s->Tell()) << c.offset << " from " << c.origin;
	}
	// Seeks, including those past the end, never change the size.
	EXPECT_EQ(2u, s->GetSize());
}

// ---- ReadLine / WriteLine ----

TEST(ReadLineTest, LineEndings)
{
	struct Case
	{
		std::string bytes;
		std::string line;
	} cases[] = {
	    {"ab\r\n", "ab"}, {"a\n", "a"}, {"a\rb\n", "a\rb"}, {"a\r\r\n", "a\r"},
	    {"\n", ""},       {"\r\n", ""}, {"x\ny\n", "x"},
	};
	// A line ends at '\n' and one '\r' right before it is dropped; any other '\r' stays in the
	// line, as in "a\r\r\n" giving "a\r".
	for (const Case &c : cases)
	{
		NonblockingStreamTester stream(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
		// Prefilled so the test shows ReadLine replaces the string rather than appending.
		std::string line = "junk";
		EXPECT_EQ(KIV_STREAM_OK, ReadLine(&stream, line, 100));
		EXPECT_EQ(c.line, line);
	}

	// Lines one after the other, then the end of the data is "closed".
	const std::string two = "one\r\ntwo\r\nrest";
	std::shared_ptr<NonblockingStreamTester> stream =
	    KivMakeShared<NonblockingStreamTester>(two.data(), static_cast<uint32_t>(two.size()));
	std::string line;
	EXPECT_EQ(KIV_STREAM_OK, ReadLine(stream.get(), line, 100));
	EXPECT_EQ("one", line);
	EXPECT_EQ(KIV_STREAM_OK, ReadLine(stream.get(), line, 100));
	EXPECT_EQ("two", line);
	// Still readable: "rest" is waiting.
	EXPECT_TRUE(stream->IsReadReady());
	// The data ends without a newline, so the call reports the stream as closed.
	EXPECT_EQ(KIV_STREAM_CLOSED, ReadLine(stream.get(), line, 100));
	EXPECT_EQ("rest", line); // partial: the caller must not use it
	EXPECT_FALSE(stream->IsReadReady());
	// Once the data is used up, the tester accepts no writes.
	EXPECT_EQ(0u, stream->Write("x", 1, 10));
}

namespace
{
// State of the scripted stream below; test callbacks are plain functions.
struct Script
{
	std::string input;
	size_t readPos = 0;
	// Status reported once the input is used up; each test sets it to the outcome it checks.
	int statusAfterInput = KIV_STREAM_TIMEOUT;
	std::string written;
	std::vector<uint32_t> writeLimits; // how many bytes each Write accepts, in order
	size_t writeCall = 0;
	// Status reported when a Write accepts less than it was offered.
	int writeStatus = KIV_STREAM_OK;
	int status = KIV_STREAM_OK;
	// Lets tests check the time-out passed through to each call.
	uint32_t lastTimeout = 0;
};
Script g_script;

uint32_t ScriptRead(void *buffer, uint32_t length, uint32_t timeoutMs)
{
	g_script.lastTimeout = timeoutMs;
	// Hands out one byte per call, so ReadLine has to loop until it sees the newline or a non-OK
	// status.
	if (g_script.readPos >= g_script.input.size() || length == 0)
	{
		g_script.status = g_script.statusAfterInput;
		return 0;
	}
	static_cast<char *>(buffer)[0] = g_script.input[g_script.readPos++];
	g_script.status = KIV_STREAM_OK;
	return 1;
}

uint32_t ScriptWrite(const void *data, uint32_t length, uint32_t timeoutMs)
{
	g_script.lastTimeout = timeoutMs;
	uint32_t n = length;
	// Calls beyond the scripted list accept everything offered.
	if (g_script.writeCall < g_script.writeLimits.size())
		n = std::min(n, g_script.writeLimits[g_script.writeCall]);
	++g_script.writeCall;
	g_script.written.append(static_cast<const char *>(data), n);
	// A full write reports OK; a partial one reports the scripted writeStatus.
	g_script.status = n == length ? KIV_STREAM_OK : g_script.writeStatus;
	return n;
}

int ScriptStatus(NonblockingStreamCallbacks *self)
{
	// The user pointer given to the constructor must reach each status callback.
	EXPECT_EQ(&g_script, self->m_pUser);
	return g_script.status;
}
} // namespace

TEST(ReadLineTest, FailingStreamsReturnTheirStatus)
{
	// After "partial" runs out, each status must come back from ReadLine unchanged.
	for (int status : {KIV_STREAM_TIMEOUT, KIV_STREAM_ERROR, KIV_STREAM_CLOSED})
	{
		g_script = Script();
		g_script.input = "partial";
		g_script.statusAfterInput = status;
		NonblockingStreamCallbacks stream(ScriptRead, ScriptWrite, ScriptStatus, &g_script);
		EXPECT_TRUE(stream.IsReadReady());
		std::string line;
		EXPECT_EQ(status, ReadLine(&stream, line, 25));
		// The caller's time-out is passed on to the read callback as given.
		EXPECT_EQ(25u, g_script.lastTimeout);
	}
}

TEST(ReadLineTest, EndlessLineIsAnError)
{
	// Just over 1 MiB with no newline, so ReadLine gives up with an error before the data ends.
	std::string endless(1024 * 1024 + 10, 'x');
	NonblockingStreamTester stream(endless.data(), static_cast<uint32_t>(endless.size()));
	std::string line;
	EXPECT_EQ(KIV_STREAM_ERROR, ReadLine(&stream, line, 100));
}

TEST(WriteLineTest, RetriesPartialWritesThenAddsCrLf)
{
	g_script = Script();
	// Of the 14 bytes, the scripted calls take 3, 0, 4 and 1, 8 in all; later writes are unlimited
	// and carry the other 6 and the line end.
	g_script.writeLimits = {3, 0, 4, 1};
	// Partial writes report a time-out, which WriteLine must treat as a reason to retry rather
	// than stop.
	g_script.writeStatus = KIV_STREAM_TIMEOUT;
	NonblockingStreamCallbacks stream(ScriptRead, ScriptWrite, ScriptStatus, &g_script);
	EXPECT_EQ(KIV_STREAM_OK, WriteLine(&stream, "GET / HTTP/1.1", 14, 1000));
	EXPECT_EQ("GET / HTTP/1.1\r\n", g_script.written);
	EXPECT_EQ(1000u, g_script.lastTimeout); // every Write gets the whole limit
}

TEST(WriteLineTest, AStreamThatTakesEverythingIsWrittenToEvenWithoutTime)
{
	// A zero time-out (or a thread that ran late) still offers the data once.
	g_script = Script();
	// Both limits exceed anything offered, so every write is taken whole.
	g_script.writeLimits = {100, 100};
	NonblockingStreamCallbacks stream(ScriptRead, ScriptWrite, ScriptStatus, &g_script);
	EXPECT_EQ(KIV_STREAM_OK, WriteLine(&stream, "GET / HTTP/1.1", 14, 0));
	EXPECT_EQ("GET / HTTP/1.1\r\n", g_script.written);
}

TEST(WriteLineTest, ClosedOrFailingStreamStopsBeforeCrLf)
{
	for (int status : {KIV_STREAM_CLOSED, KIV_STREAM_ERROR})
	{
		g_script = Script();
		// The first write takes "he" and reports the status; WriteLine must return it without
		// sending the rest or the line end.
		g_script.writeLimits = {2};
		g_script.writeStatus = status;
		NonblockingStreamCallbacks stream(ScriptRead, ScriptWrite, ScriptStatus, &g_script);
		EXPECT_EQ(status, WriteLine(&stream, "hello", 5, 1000));
		EXPECT_EQ("he", g_script.written);
	}
}

TEST(WriteLineTest, TimesOutWhenNothingMoves)
{
	g_script = Script();
	// Every write accepts nothing and reports a time-out, so only elapsed time can end the loop.
	g_script.writeLimits = std::vector<uint32_t>(10000, 0);
	g_script.writeStatus = KIV_STREAM_TIMEOUT;
	NonblockingStreamCallbacks stream(ScriptRead, ScriptWrite, ScriptStatus, &g_script);
	uint32_t start = GetTicks();
	EXPECT_EQ(KIV_STREAM_TIMEOUT, WriteLine(&stream, "data", 4, 30));
	// WriteLine gives up no earlier than its 30 ms limit.
	EXPECT_GE(GetElapsed(start), 30u);
	EXPECT_EQ("", g_script.written);
}

// ---- Atomic replacement ----

TEST(ReplaceFileAtomicallyTest, ReplacesAndKeepsPermissions)
{
	// A space in the folder name checks that paths are not split.
	TempDir dir("korvel atomic");
	const std::string path = dir.file("policy.json.txt");
	ASSERT_TRUE(KivReplaceFileAtomically(path, std::string("first")));
	EXPECT_EQ("first", ReadTextFile(path));
	// Permissions set here must survive the next replacement.
	chmod(path.c_str(), 0640);
	const std::string big = Pattern(100000);
	// The wide-path overload, with content large enough to need many write calls.
	ASSERT_TRUE(KivReplaceFileAtomically(Utf8ToWStr(path), big));
	EXPECT_EQ(big, ReadTextFile(path));
	struct stat st;
	ASSERT_EQ(0, stat(path.c_str(), &st));
	EXPECT_EQ(0640u, st.st_mode & 0777);
	// The pointer-and-length overload, writing empty content.
	ASSERT_TRUE(KivReplaceFileAtomically(path, "", 0));
	EXPECT_EQ("", ReadTextFile(path));
	// Only the target is left: no temporary files.
	EXPECT_EQ(std::vector<std::string>{"policy.json.txt"}, ListFolder(dir.path()));
}

// A folder, a missing parent, an unconvertible path and an empty path are all refused.
TEST(ReplaceFileAtomicallyTest, RefusesWhatItCannotReplace)
{
	TempDir dir;
	ASSERT_EQ(0, mkdir(dir.file("folder").c_str(), 0700));
	EXPECT_FALSE(KivReplaceFileAtomically(dir.file("folder"), std::string("x")));
	EXPECT_FALSE(KivReplaceFileAtomically(dir.file("missing/x"), std::string("x")));
	EXPECT_FALSE(KivReplaceFileAtomically(dir.wfile(std::wstring(1, wchar_t(0xD800))), std::string("x")));
	EXPECT_FALSE(KivReplaceFileAtomically(std::string(), std::string("x")));
	// No temporary file is left behind after any refusal.
	EXPECT_EQ(std::vector<std::string>{"folder"}, ListFolder(dir.path()));
}

TEST(ReplaceFileAtomicallyTest, UnwritableFolderKeepsOldContent)
{
	if (geteuid() == 0)
		GTEST_SKIP() << "root writes into read-only folders; the full-volume test covers root";
	TempDir dir;
	const std::string path = dir.file("config.json.txt");
	WriteTextFile(path, "old");
	// Read and search only, so no new file can be created next to the target.
	chmod(dir.path().c_str(), 0500);
	EXPECT_FALSE(KivReplaceFileAtomically(path, std::string("new")));
	// Restores write access before reading and cleanup.
	chmod(dir.path().c_str(), 0700);
	EXPECT_EQ("old", ReadTextFile(path));
	EXPECT_EQ(std::vector<std::string>{"config.json.txt"}, ListFolder(dir.path()));
}

TEST(ReplaceFileAtomicallyTest, FullVolumeKeepsOldContent)
{
	if (!LoopMount::Available())
		GTEST_SKIP() << "needs a loop-mounted volume: " << LoopMount::UnavailableReason();
	// A 4 MiB file system mounted just for this test.
	LoopMount volume(4 * 1024 * 1024, "full volume");
	ASSERT_TRUE(volume.ok()) << volume.error();
	const std::string path = volume.path() + "/manifest.json.txt";
	const std::string old = Pattern(3000);
	ASSERT_TRUE(KivReplaceFileAtomically(path, old));
	ASSERT_TRUE(volume.FillUp());

	// Larger than anything the full volume can take.
	const std::string replacement = Pattern(256 * 1024);
	// 256 KiB cannot fit, so the call fails and the old bytes must stay.
	EXPECT_FALSE(KivReplaceFileAtomically(path, replacement));
	EXPECT_EQ(old, ReadTextFile(path));
	std::vector<std::string> names = ListFolder(volume.path());
	std::sort(names.begin(), names.end());
	// No temporary file survives the failed attempt.
	EXPECT_EQ((std::vector<std::string>{"filler.bin", "lost+found", "manifest.json.txt"}), names);

	// With room again the same call works.
	volume.ReleaseFill();
	EXPECT_TRUE(KivReplaceFileAtomically(path, replacement));
	EXPECT_EQ(replacement, ReadTextFile(path));
}

// ---- Test support ----

TEST(TempDirTest, RemovesDeepAndLockedTrees)
{
	// A folder outside the tree, reached only through the symlink, must survive cleanup.
	TempDir outside;
	WriteTextFile(outside.file("keep"), "kept");
	std::string root;
	{
		TempDir dir("korvel temp dir");
		root = dir.path();
		EXPECT_NE(std::string::npos, root.find("korvel temp dir"));
		// Deeper than PATH_MAX, built through relative descriptors.
		int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
		ASSERT_GE(fd, 0);
		const std::string name(200, 'd');
		// 25 names of 200 characters make a path over 5000 bytes, beyond the usual 4096-byte
		// PATH_MAX, so cleanup cannot work through full paths.
		for (int i = 0; i < 25; ++i)
		{
			ASSERT_EQ(0, mkdirat(fd, name.c_str(), 0755));
			int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
			close(fd);
			ASSERT_GE(next, 0);
			fd = next;
		}
		close(fd);
		ASSERT_EQ(0, mkdir(dir.file("locked").c_str(), 0700));
		WriteTextFile(dir.file("locked/f"), "x");
		// A folder with no permissions, which cleanup cannot list until it restores access.
		ASSERT_EQ(0, chmod(dir.file("locked").c_str(), 0));
		// The link points outside the tree, so following it during cleanup would delete "keep".
		ASSERT_EQ(0, symlink(outside.path().c_str(), dir.file("link out").c_str()));
		EXPECT_EQ(dir.wpath(), Utf8ToWStr(root));
	}
	// The destructor removed the whole tree.
	EXPECT_FALSE(PathExists(root));
	EXPECT_EQ("kept", ReadTextFile(outside.file("keep"))); // the link was removed, not followed
}
