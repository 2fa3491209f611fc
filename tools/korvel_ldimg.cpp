// korvel-ldimg: creates, shows and verifies disc images (.ldimg containers).
//
//   korvel-ldimg create OUTPUT (--json TEXT | --json-file FILE | --v1 A B)
//                       [[--id N] PAYLOAD ...]
//   korvel-ldimg show IMAGE
//   korvel-ldimg verify [--file-only] IMAGE
//
// An image starts with the disc-ID header entry (ID 0xF0): "2LDI" followed by
// a JSON object (version 2) or "1LDI" followed by three 32-bit numbers
// (version 1). Payload files follow as further entries.
//
// Exit status: 0 success, 1 wrong usage, 2 a file cannot be read or written
// or is not a disc image, 3 the image is damaged (a digest does not match).

#include "kiv_container.h"
#include "kiv_numstr.h"
#include "kiv_stream.h"

#include <jansson.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

const int kExitOk = 0;
const int kExitUsage = 1;
const int kExitFile = 2;
const int kExitDamaged = 3;

const uint32_t kDiscIdEntry = 0xF0;
const uint32_t kDiscIdVersion2 = 0x49444C32; // "2LDI"
const uint32_t kDiscIdVersion1 = 0x49444C31; // "1LDI"
const uint32_t kDefaultPayloadId = 1;
const uint64_t kCopyChunk = 4194304;
// Verification reads in pieces that stay in the processor's cache between
// the read and the digests.
const uint64_t kVerifyChunk = 262144;
// The disc-ID header is decoded from at most this many bytes.
const uint64_t kMaxDiscIdBytes = 16777216;

const char kUsage[] = "Usage:\n"
                      "  korvel-ldimg create OUTPUT (--json TEXT | --json-file FILE | --v1 A B)\n"
                      "                      [[--id N] PAYLOAD ...]\n"
                      "      Writes a disc image: the disc-ID header (version 2 from a JSON object,\n"
                      "      version 1 from two numbers), then one entry per payload file.\n"
                      "      --id sets the entry ID of the payload files that follow (default 1).\n"
                      "  korvel-ldimg show IMAGE\n"
                      "      Prints the header, the entries and the decoded disc-ID header.\n"
                      "  korvel-ldimg verify [--file-only] IMAGE\n"
                      "      Checks the whole-file digest and every entry's digest in one read of the\n"
                      "      file. --file-only checks the whole-file digest alone, which\n"
                      "      finds any changed byte but not an image written with wrong entry digests.\n"
                      "Numbers may be decimal or hexadecimal with 0x.\n";

// A failure that ends the program with a message and an exit status.
struct ToolError : std::runtime_error
{
	ToolError(int nStatus, const std::string &message) : std::runtime_error(message), m_nStatus(nStatus) {}
	int m_nStatus;
};

struct JsonDecref
{
	void operator()(json_t *pJson) const { json_decref(pJson); }
};
typedef std::unique_ptr<json_t, JsonDecref> JsonPtr;

uint32_t ParseU32(const std::string &text, const char *what)
{
	errno = 0;
	char *pEnd = nullptr;
	const unsigned long long uValue = strtoull(text.c_str(), &pEnd, 0);
	if (text.empty() || text[0] == '-' || *pEnd != '\0' || errno != 0 || uValue > UINT32_MAX)
		throw ToolError(kExitUsage, std::string("Invalid ") + what + ": " + text);
	return static_cast<uint32_t>(uValue);
}

std::string Plural(uint64_t uCount, const char *one, const char *many)
{
	return UToStr(uCount) + " " + (uCount == 1 ? one : many);
}

std::string Hex(const unsigned char *pBytes, size_t stCount)
{
	return BytesToHex(pBytes, stCount);
}

std::string HexId(uint32_t uId)
{
	return "0x" + UToStr(uId, 16, 2);
}

void PutLE32(std::string &out, uint32_t uValue)
{
	for (int i = 0; i < 4; ++i)
		out.push_back(static_cast<char>((uValue >> (8 * i)) & 0xFF));
}

uint32_t GetLE32(const unsigned char *pBytes)
{
	return static_cast<uint32_t>(pBytes[0]) | (static_cast<uint32_t>(pBytes[1]) << 8) |
	       (static_cast<uint32_t>(pBytes[2]) << 16) | (static_cast<uint32_t>(pBytes[3]) << 24);
}

uint64_t GetLE64(const unsigned char *pBytes)
{
	return static_cast<uint64_t>(GetLE32(pBytes)) | (static_cast<uint64_t>(GetLE32(pBytes + 4)) << 32);
}

std::shared_ptr<IBlockingStream> OpenStream(const std::string &path, int nMode)
{
	KivFile *pFile = kiv_open(path, nMode);
	if (pFile == nullptr) return std::shared_ptr<IBlockingStream>();
	return KivMakeShared<KivFileStream>(pFile);
}

std::string ReadWholeFile(const std::string &path)
{
	std::shared_ptr<IBlockingStream> pStream = OpenStream(path, KIV_OPEN_READ);
	if (!pStream) throw ToolError(kExitFile, "Cannot open " + path);
	return ReadAll(pStream);
}

// Checks that the text is what the disc scan can read: a JSON object whose
// optional "d_id" is a string and whose optional "p_ids" is an array of strings.
void CheckDiscIdJson(const std::string &text)
{
	json_error_t error;
	JsonPtr pRoot(json_loadb(text.data(), text.size(), 0, &error));
	if (!pRoot) throw ToolError(kExitUsage, std::string("The disc-ID JSON does not parse: ") + error.text);
	if (!json_is_object(pRoot.get())) throw ToolError(kExitUsage, "The disc-ID JSON must be an object");
	json_t *pDiscId = json_object_get(pRoot.get(), "d_id");
	if (pDiscId && !json_is_string(pDiscId))
		throw ToolError(kExitUsage, "\"d_id\" must be a string holding a decimal number");
	json_t *pPlayers = json_object_get(pRoot.get(), "p_ids");
	if (!pPlayers) return;
	if (!json_is_array(pPlayers)) throw ToolError(kExitUsage, "\"p_ids\" must be an array of strings");
	for (size_t i = 0; i < json_array_size(pPlayers); ++i)
		if (!json_is_string(json_array_get(pPlayers, i)))
			throw ToolError(kExitUsage, "\"p_ids\" must be an array of strings");
}

struct Payload
{
	std::string strPath;
	uint32_t uId;
};

// Removes a half-written output file unless told that it is complete.
class TempFileGuard
{
public:
	explicit TempFileGuard(const std::string &path) : m_strPath(path) {}
	~TempFileGuard()
	{
		if (!m_bKeep) unlink(m_strPath.c_str());
	}
	TempFileGuard(const TempFileGuard &) = delete;
	TempFileGuard &operator=(const TempFileGuard &) = delete;
	void Keep() { m_bKeep = true; }

private:
	std::string m_strPath;
	bool m_bKeep = false;
};

void WriteWhole(IBlockingStream &stream, const std::string &bytes, const std::string &output)
{
	if (!bytes.empty() && stream.Write(bytes.data(), bytes.size()) != bytes.size())
		throw ToolError(kExitFile, "Cannot write " + output);
}

int Create(const std::vector<std::string> &args)
{
	if (args.empty()) throw ToolError(kExitUsage, kUsage);
	const std::string output = args[0];
	std::string header;
	std::vector<Payload> payloads;
	uint32_t uNextId = kDefaultPayloadId;
	bool bHaveHeader = false;
	for (size_t i = 1; i < args.size(); ++i)
	{
		const std::string &arg = args[i];
		const bool bHasValue = i + 1 < args.size();
		if ((arg == "--json" || arg == "--json-file") && bHasValue && !bHaveHeader)
		{
			const std::string text = arg == "--json" ? args[++i] : ReadWholeFile(args[++i]);
			CheckDiscIdJson(text);
			PutLE32(header, kDiscIdVersion2);
			header += text;
			bHaveHeader = true;
		}
		else if (arg == "--v1" && i + 2 < args.size() && !bHaveHeader)
		{
			const uint32_t uA = ParseU32(args[i + 1], "number");
			const uint32_t uB = ParseU32(args[i + 2], "number");
			i += 2;
			PutLE32(header, kDiscIdVersion1);
			PutLE32(header, uA);
			PutLE32(header, uB);
			PutLE32(header, 0); // the third number is not used
			bHaveHeader = true;
		}
		else if (arg == "--id" && bHasValue)
			uNextId = ParseU32(args[++i], "entry ID");
		else if (arg.compare(0, 2, "--") == 0)
			throw ToolError(kExitUsage, kUsage);
		else
			payloads.push_back({arg, uNextId});
	}
	if (!bHaveHeader) throw ToolError(kExitUsage, kUsage);

	// The image is written beside the output and renamed over it when
	// complete, so a failure never leaves a half image or destroys an old one.
	const std::string temp = output + ".tmp" + UToStr(static_cast<uint32_t>(getpid()));
	unlink(temp.c_str());
	std::shared_ptr<IBlockingStream> pStream = OpenStream(temp, KIV_OPEN_READ_WRITE);
	if (!pStream) throw ToolError(kExitFile, "Cannot create " + output);
	TempFileGuard guard(temp);
	{
		std::shared_ptr<KivContainer> pContainer = OpenContainer(pStream.get(), false);
		if (!pContainer || !pContainer->StartWrite() || !pContainer->StartEntry(kDiscIdEntry))
			throw ToolError(kExitFile, "Cannot write " + output);
		std::shared_ptr<IBlockingStream> pEntry = CreateContainerStream(pContainer.get());
		WriteWhole(*pEntry, header, output);
		if (!pContainer->EndEntry()) throw ToolError(kExitFile, "Cannot write " + output);

		std::vector<unsigned char> buffer(kCopyChunk);
		for (const Payload &payload : payloads)
		{
			std::shared_ptr<IBlockingStream> pIn = OpenStream(payload.strPath, KIV_OPEN_READ);
			if (!pIn) throw ToolError(kExitFile, "Cannot open " + payload.strPath);
			if (!pContainer->StartEntry(payload.uId)) throw ToolError(kExitFile, "Cannot write " + output);
			for (;;)
			{
				const uint64_t uRead = pIn->Read(buffer.data(), buffer.size());
				if (uRead > 0 && pContainer->WriteEntry(buffer.data(), uRead) != uRead)
					throw ToolError(kExitFile, "Cannot write " + output);
				if (uRead < buffer.size()) break;
			}
			if (!pContainer->EndEntry()) throw ToolError(kExitFile, "Cannot write " + output);
		}
		if (!pContainer->Finish()) throw ToolError(kExitFile, "Cannot write " + output);
	}
	KivFileStream *pFileStream = dynamic_cast<KivFileStream *>(pStream.get());
	if (pFileStream == nullptr || !pFileStream->Sync()) throw ToolError(kExitFile, "Cannot write " + output);
	pStream.reset();
	if (rename(temp.c_str(), output.c_str()) != 0) throw ToolError(kExitFile, "Cannot create " + output);
	guard.Keep();
	printf("Created %s: disc-ID header and %s\n", output.c_str(),
	       Plural(payloads.size(), "payload entry", "payload entries").c_str());
	return kExitOk;
}

// An image opened for reading with its container header read.
struct OpenImage
{
	std::shared_ptr<IBlockingStream> pStream;
	std::shared_ptr<KivContainer> pContainer;
};

OpenImage OpenForReading(const std::string &path, bool bNoVerify)
{
	OpenImage image;
	image.pStream = OpenStream(path, KIV_OPEN_READ);
	if (!image.pStream) throw ToolError(kExitFile, "Cannot open " + path);
	image.pContainer = OpenContainer(image.pStream.get(), bNoVerify);
	if (!image.pContainer || !image.pContainer->ReadHeader())
		throw ToolError(kExitFile, path + " is not a disc image, or its header or entry table is damaged");
	return image;
}

std::string JsonStringOr(json_t *pValue, const char *fallback)
{
	return json_is_string(pValue) ? json_string_value(pValue) : fallback;
}

void ShowDiscIdHeader(OpenImage &image)
{
	KivContainer &container = *image.pContainer;
	uint32_t uId = 0;
	if (container.GetEntryCount() == 0)
	{
		printf("Disc-ID header: missing (the image has no entries)\n");
		return;
	}
	if (!container.SeekEntry(0) || !container.StartRead(uId))
	{
		printf("Disc-ID header: the first entry cannot be read\n");
		return;
	}
	if (uId != kDiscIdEntry)
	{
		printf("Disc-ID header: missing (the first entry has ID %s, not 0xF0)\n", HexId(uId).c_str());
		return;
	}
	const uint64_t uWanted = std::min(container.GetEntrySize(), kMaxDiscIdBytes);
	std::vector<unsigned char> bytes(static_cast<size_t>(uWanted));
	const uint64_t uRead = container.Read(bytes.data(), uWanted);
	bytes.resize(static_cast<size_t>(uRead));
	if (bytes.size() < 4)
	{
		printf("Disc-ID header: too short to hold a version\n");
		return;
	}
	const uint32_t uVersion = GetLE32(bytes.data());
	if (uVersion == kDiscIdVersion2)
	{
		const std::string text(bytes.begin() + 4, bytes.end());
		printf("Disc-ID header: version 2 (JSON, %zu bytes)\n", text.size());
		json_error_t error;
		JsonPtr pRoot(json_loadb(text.data(), text.size(), 0, &error));
		if (!pRoot)
		{
			printf("  JSON does not parse (the image may be enciphered): %s\n", error.text);
			return;
		}
		printf("  JSON: %s\n", text.c_str());
		if (!json_is_object(pRoot.get()))
		{
			printf("  not a JSON object\n");
			return;
		}
		json_t *pDiscId = json_object_get(pRoot.get(), "d_id");
		if (pDiscId) printf("  Disc ID: %s\n", JsonStringOr(pDiscId, "(not a string)").c_str());
		json_t *pPlayers = json_object_get(pRoot.get(), "p_ids");
		if (pPlayers && json_is_array(pPlayers))
		{
			printf("  Player IDs:");
			for (size_t i = 0; i < json_array_size(pPlayers); ++i)
				printf("%s %s", i ? "," : "",
				       JsonStringOr(json_array_get(pPlayers, i), "(not a string)").c_str());
			printf("\n");
		}
		else if (pPlayers)
			printf("  Player IDs: (not an array)\n");
		return;
	}
	if (uVersion == kDiscIdVersion1)
	{
		if (bytes.size() < 16)
		{
			printf("Disc-ID header: version 1, cut short\n");
			return;
		}
		const uint32_t uA = GetLE32(&bytes[4]);
		const uint32_t uB = GetLE32(&bytes[8]);
		const uint32_t uC = GetLE32(&bytes[12]);
		printf("Disc-ID header: version 1\n  A: %u\n  B: %u\n  C: %u\n  Shown as: Older %sx%s disc\n", uA, uB,
		       uC, UToStr(uA).c_str(), UToStr(uB).c_str());
		return;
	}
	printf("Disc-ID header: unknown version %s\n", HexId(uVersion).c_str());
}

int Show(const std::vector<std::string> &args)
{
	if (args.size() != 1) throw ToolError(kExitUsage, kUsage);
	OpenImage image = OpenForReading(args[0], true);
	KivContainer &container = *image.pContainer;
	IBlockingStream &stream = *image.pStream;

	printf("File:           %s\n", args[0].c_str());
	printf("Size:           %s bytes\n", UToStr(stream.GetSize()).c_str());
	printf("Magic:          1CON\n");
	printf("File digest:    %s\n", Hex(container.GetFileDigest(), 16).c_str());
	printf("Entries:        %s\n", UToStr(container.GetEntryCount()).c_str());
	printf("Table offset:   %s\n", UToStr(container.GetTableOffset()).c_str());
	printf("Largest entry:  %s bytes\n", UToStr(container.GetLargestEntrySize()).c_str());
	printf("%-6s %-14s %-6s %-14s %s\n", "Entry", "Offset", "ID", "Size", "Payload digest");
	for (uint64_t i = 0; i < container.GetEntryCount(); ++i)
	{
		const uint64_t uOffset = container.GetEntryOffset(i);
		unsigned char head[32];
		if (!stream.Seek(static_cast<int64_t>(uOffset), 0) || stream.Read(head, sizeof(head)) != sizeof(head))
			throw ToolError(kExitFile, "Entry " + UToStr(i) + " cannot be read");
		std::string id = HexId(GetLE32(head + 28));
		if (GetLE32(head + 24) != 0) id += " (reserved word not 0)";
		printf("%-6s %-14s %-6s %-14s %s\n", UToStr(i).c_str(), UToStr(uOffset).c_str(), id.c_str(),
		       UToStr(GetLE64(head)).c_str(), Hex(head + 8, 16).c_str());
	}
	ShowDiscIdHeader(image);
	return kExitOk;
}

// Progress bar on the standard error stream, drawn only on a terminal.
class ProgressBar
{
public:
	ProgressBar() : m_bTerminal(isatty(STDERR_FILENO) == 1) {}
	~ProgressBar() { Done(); }
	ProgressBar(const ProgressBar &) = delete;
	ProgressBar &operator=(const ProgressBar &) = delete;

	void Update(uint64_t uDone, uint64_t uTotal)
	{
		if (!m_bTerminal) return;
		const int nPercent = uTotal == 0 ? 100 : static_cast<int>(uDone * 100 / uTotal);
		if (nPercent == m_nShown) return;
		m_nShown = nPercent;
		const int nFilled = nPercent * kWidth / 100;
		fprintf(stderr, "\rVerifying [%s%s] %3d%%", std::string(nFilled, '#').c_str(),
		        std::string(kWidth - nFilled, ' ').c_str(), nPercent);
		fflush(stderr);
	}
	void Done()
	{
		if (m_bTerminal && m_nShown >= 0) fprintf(stderr, "\n");
		m_nShown = -1;
	}

private:
	static const int kWidth = 40;
	bool m_bTerminal;
	int m_nShown = -1;
};

// Text of one damaged entry, as verify prints it.
std::string FaultText(const KivEntryFault &fault)
{
	const std::string name = "Entry " + UToStr(fault.uIndex);
	switch (fault.iKind)
	{
	case KIV_ENTRY_HEADER_DAMAGED:
		return name + ": header damaged";
	case KIV_ENTRY_CUT_SHORT:
		return name + " (ID " + HexId(fault.uId) + "): cut short";
	default:
		return name + " (ID " + HexId(fault.uId) + "): payload digest mismatch";
	}
}

int Verify(std::vector<std::string> args)
{
	const bool bFileOnly = !args.empty() && args[0] == "--file-only";
	if (bFileOnly) args.erase(args.begin());
	if (args.size() != 1) throw ToolError(kExitUsage, kUsage);
	OpenImage image = OpenForReading(args[0], true);

	// One read of the file serves the whole-file digest and, unless only
	// that is asked for, every entry's digest.
	KivVerifyReport report;
	{
		ProgressBar progress;
		const KivVerifyCallback callback = [&progress](uint64_t uDone, uint64_t uTotal)
		{
			progress.Update(uDone, uTotal);
			return true;
		};
		if (bFileOnly)
			report.bFileOk = image.pContainer->VerifyFile(callback, kVerifyChunk);
		else if (!image.pContainer->VerifyAll(callback, kVerifyChunk, report))
			throw ToolError(kExitFile, "Cannot read " + args[0]);
	}

	printf("File digest:    %s\n", report.bFileOk ? "OK" : "MISMATCH");
	for (const KivEntryFault &fault : report.lstFaults)
		printf("%s\n", FaultText(fault).c_str());
	if (report.bFileOk && report.lstFaults.empty())
	{
		if (bFileOnly)
			printf("Entry digests:  not checked (--file-only)\n");
		else
			printf("Entry digests:  OK (%s)\n",
			       Plural(image.pContainer->GetEntryCount(), "entry", "entries").c_str());
		printf("%s: OK\n", args[0].c_str());
		return kExitOk;
	}
	fprintf(stderr, "%s: DAMAGED\n", args[0].c_str());
	return kExitDamaged;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2)
	{
		fputs(kUsage, stderr);
		return kExitUsage;
	}
	const std::string command = argv[1];
	const std::vector<std::string> args(argv + 2, argv + argc);
	try
	{
		if (command == "create") return Create(args);
		if (command == "show") return Show(args);
		if (command == "verify") return Verify(args);
		if (command == "--help" || command == "-h")
		{
			fputs(kUsage, stdout);
			return kExitOk;
		}
		fputs(kUsage, stderr);
		return kExitUsage;
	}
	catch (const ToolError &e)
	{
		// Messages that already end in a newline, such as the usage text, get no second one; every
		// other message gets one added.
		fprintf(stderr, "korvel-ldimg: %s%s", e.what(), e.what()[strlen(e.what()) - 1] == '\n' ? "" : "\n");
		return e.m_nStatus;
	}
	catch (const std::exception &e)
	{
		fprintf(stderr, "korvel-ldimg: %s\n", e.what());
		return kExitFile;
	}
}
