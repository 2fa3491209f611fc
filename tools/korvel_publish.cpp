// korvel-publish: the update server operator's tool. It makes the signing key
// pair, packs a control text into the signed and encrypted control package
// that the manager decodes, unpacks such a package to check it, makes a
// package zip from a folder, and writes a package's entry (version, length,
// SHA-512, URL) into a control text.

#include "CtrlFile.h"
#include "OpenSslHandles.h"
#include "kiv_json.h"
#include "kiv_numstr.h"
#include "kiv_stream.h"
#include "kiv_zip.h"
#include "update_script.h"

#include <minizip/zip.h>
#include <openssl/blowfish.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// Turns a control text into the signed, encrypted control package a manager decodes, and prepares
// the package zips and control-text entries that such a text points to. main dispatches on the
// command word to one Cmd function; each parses its own arguments with ParseArgs, and failures
// travel as UsageError (exit 2, usage printed) or ToolError (exit 1). pack compresses the text
// behind a version byte and a length, encrypts it with Blowfish under a fresh random key, and uses
// the RSA private key on both that key and a digest of the text. The three results go into a zip
// through ZipWriter inside PendingOutput, so a failed run leaves no partial package; unpack hands
// those members to DecodeCtrlPackage. entry hashes a package file, edits the JSON tree and passes
// the result through CreateCtrlFile before it replaces the file.
const char kUsage[] = "Usage:\n"
                      "  korvel-publish keygen PRIVATE.pem PUBLIC.pub [--exponent 3|17]\n"
                      "      Makes a 2048-bit RSA signing key pair. PRIVATE.pem is the private key\n"
                      "      (keep it secret); PUBLIC.pub is the 257-byte public key a manager\n"
                      "      build embeds (cmake -DKORVEL_PUBLIC_KEY=PUBLIC.pub). Existing files\n"
                      "      are never overwritten.\n"
                      "  korvel-publish pack --key PRIVATE.pem CONTROL_TEXT PACKAGE.pk3 [--name NAME]\n"
                      "                       [--issued SECONDS|keep]\n"
                      "      Packs a control text into a control package. The members are named\n"
                      "      after NAME, by default the package's file name without \".pk3\"\n"
                      "      (control.json.pk3 holds control.json.key, .bf and .sig). The text must\n"
                      "      be a control text the manager accepts. The packed text gets v1's\n"
                      "      \"issued\" member: --issued SECONDS (since 1970, UTC), by default\n"
                      "      now; --issued keep packs the text as it is. A manager refuses a\n"
                      "      package issued before the newest one it has accepted.\n"
                      "      Options that make deliberately faulty packages for testing a manager:\n"
                      "      --unchecked (skip the control text check), --payload-version N,\n"
                      "      --declared-length N, --payload-key-length N.\n"
                      "  korvel-publish unpack PACKAGE.pk3 [--public PUBLIC.pub] [--name NAME]\n"
                      "      Verifies and decodes a control package as the manager does (with the\n"
                      "      public key built into this tool unless --public is given) and prints\n"
                      "      the control text.\n"
                      "  korvel-publish zip FOLDER PACKAGE.pk3\n"
                      "      Makes a package zip holding FOLDER's content (not FOLDER itself).\n"
                      "      A manager build (korvel-manager at FOLDER's top) needs update.sh\n"
                      "      beside it; when FOLDER has none, the project's own is added.\n"
                      "  korvel-publish hash PACKAGE\n"
                      "      Prints the package's lower-case SHA-512 and its length in bytes.\n"
                      "  korvel-publish entry CONTROL_TEXT PACKAGE --channel dev|stable\n"
                      "                 --platform win32|linux_x86|mac_osx|launcher\n"
                      "                 --version MAJOR.MINOR.BUILD --url http://...\n"
                      "      Writes the package's entry into the control text (created when\n"
                      "      missing) for that channel and platform, or the drive software\n"
                      "      (\"launcher\").\n";

/// The manager program and the script that installs it, at the top of a
/// manager package.
const char kManagerProgramName[] = "korvel-manager";
// CmdZip compares these names with paths relative to the folder, so only entries at the folder's
// top match.
const char kUpdateScriptName[] = "update.sh";

/// A failure the user can act on; its text is printed after "korvel-publish: ".
struct ToolError : std::runtime_error
{
	using std::runtime_error::runtime_error;
};

/// Wrong command-line use: the message is followed by the usage text.
struct UsageError : std::runtime_error
{
	using std::runtime_error::runtime_error;
};

std::string OpenSslError()
{
	// ERR_get_error takes the oldest error off this thread's OpenSSL error queue, so each call
	// reports and consumes one error; an empty queue gives the fallback text.
	const unsigned long uCode = ERR_get_error();
	if (uCode == 0) return "unknown OpenSSL error";
	char szText[256];
	ERR_error_string_n(uCode, szText, sizeof(szText));
	return szText;
}

// ---- RAII for OpenSSL and minizip ----

/// A zip archive being written. Close() finishes it; the destructor abandons
/// an unfinished archive (the caller removes the partial file).
class ZipWriter
{
public:
	// APPEND_STATUS_CREATE starts a new archive at the path, and errno is read right after the
	// failed open.
	explicit ZipWriter(const std::string &strPath)
	    : m_strPath(strPath), m_zip(zipOpen64(strPath.c_str(), APPEND_STATUS_CREATE))
	{
		if (!m_zip) throw ToolError("cannot create " + strPath + ": " + std::strerror(errno));
	}
	~ZipWriter()
	{
		// This is reached only when Close was not. Callers declare their PendingOutput before the
		// ZipWriter, so the writer is destroyed first and the pending output then removes the
		// temporary file.
		if (m_zip) zipClose(m_zip, nullptr);
	}
	ZipWriter(const ZipWriter &) = delete;
	ZipWriter &operator=(const ZipWriter &) = delete;

	/// Adds a folder entry; `name` ends in "/".
	void AddFolder(const std::string &name, time_t mtime, unsigned mode)
	{
		// A folder entry carries no data, so it is opened and closed at once.
		Open(name, mtime, mode, false);
		Finish(name);
	}

	/// Adds a file entry with the bytes read from `stream`.
	void AddFile(const std::string &name, std::istream &stream, time_t mtime, unsigned mode, bool bLarge)
	{
		Open(name, mtime, mode, bLarge);
		// Data is copied in 64 KiB pieces, so a large file is never held in memory.
		std::vector<char> buffer(1 << 16);
		while (stream)
		{
			stream.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
			// gcount also counts the final short read that sets eof, so the last piece is written
			// before the loop ends.
			const std::streamsize n = stream.gcount();
			if (n > 0 && zipWriteInFileInZip(m_zip, buffer.data(), static_cast<unsigned>(n)) != ZIP_OK)
				throw ToolError("cannot write " + name + " into " + m_strPath);
		}
		// eof and fail are the normal end of the loop; only bad means a read error.
		if (stream.bad()) throw ToolError("cannot read " + name);
		Finish(name);
	}

	/// Adds a file entry with the given bytes.
	void AddBytes(const std::string &name, const std::vector<unsigned char> &bytes)
	{
		// Members built in memory are dated now and get mode 0644.
		Open(name, std::time(nullptr), 0644, false);
		// An empty vector still gives a member, one of length zero.
		if (!bytes.empty() &&
		    zipWriteInFileInZip(m_zip, bytes.data(), static_cast<unsigned>(bytes.size())) != ZIP_OK)
			throw ToolError("cannot write " + name + " into " + m_strPath);
		Finish(name);
	}

	/// Writes the central directory and closes the archive.
	void Close()
	{
		zipFile zip = m_zip;
		// The handle is cleared before zipClose, so the destructor never closes it a second time,
		// even when zipClose fails and this throws.
		m_zip = nullptr;
		if (zipClose(zip, nullptr) != ZIP_OK) throw ToolError("cannot finish " + m_strPath);
	}

private:
	void Open(const std::string &name, time_t mtime, unsigned mode, bool bLarge)
	{
		zip_fileinfo info;
		std::memset(&info, 0, sizeof(info));
		struct tm tmLocal;
		// Zip dates have no time zone, so the modification time is stored as local time.
		localtime_r(&mtime, &tmLocal);
		info.tmz_date.tm_sec = static_cast<uInt>(tmLocal.tm_sec);
		info.tmz_date.tm_min = static_cast<uInt>(tmLocal.tm_min);
		info.tmz_date.tm_hour = static_cast<uInt>(tmLocal.tm_hour);
		info.tmz_date.tm_mday = static_cast<uInt>(tmLocal.tm_mday);
		info.tmz_date.tm_mon = static_cast<uInt>(tmLocal.tm_mon);
		// The full year goes in; e.g. 2024 is stored as tm_year 124 plus 1900.
		info.tmz_date.tm_year = static_cast<uInt>(tmLocal.tm_year + 1900);
		// Unix zip entries keep st_mode in the high 16 bits of the external attributes; e.g. mode
		// 0755 becomes 0755 << 16.
		info.external_fa = static_cast<uLong>(mode) << 16;
		// "Made by" Unix, so the permission bits in the external attributes count.
		const uLong uVersionMadeBy = (3u << 8) | 20u;
		// A negative window size gives raw deflate without a zlib header, as zip members require.
		// bLarge sets the zip64 flag for an entry of 4 GiB or more.
		if (zipOpenNewFileInZip4_64(m_zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
		                            Z_BEST_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
		                            nullptr, 0, uVersionMadeBy, 0, bLarge ? 1 : 0) != ZIP_OK)
			throw ToolError("cannot add " + name + " to " + m_strPath);
	}

	void Finish(const std::string &name)
	{
		// A failure here also covers errors from the deflate flush that ends the entry.
		if (zipCloseFileInZip(m_zip) != ZIP_OK) throw ToolError("cannot add " + name + " to " + m_strPath);
	}

	std::string m_strPath;
	zipFile m_zip = nullptr;
};

/// Writes an output through a temporary file beside it that is renamed over
/// the target only when everything worked; otherwise the temporary is removed
/// and an existing target keeps its content.
class PendingOutput
{
public:
	explicit PendingOutput(const std::string &strTarget)
	    : m_strTarget(strTarget), m_strTemp(strTarget + ".partial-" + std::to_string(getpid()))
	{
	}
	~PendingOutput()
	{
		// This runs when an exception unwinds past Commit too, so every failed write removes its
		// temporary.
		if (!m_bDone) std::remove(m_strTemp.c_str());
	}
	PendingOutput(const PendingOutput &) = delete;
	PendingOutput &operator=(const PendingOutput &) = delete;

	const std::string &TempPath() const { return m_strTemp; }

	void Commit()
	{
		// On POSIX, rename replaces an existing target in one step, so readers see either the old
		// file or the complete new one.
		if (std::rename(m_strTemp.c_str(), m_strTarget.c_str()) != 0)
			throw ToolError("cannot write " + m_strTarget + ": " + std::strerror(errno));
		// This is set only after the rename worked; when the rename fails, the destructor still
		// removes the temporary.
		m_bDone = true;
	}

private:
	std::string m_strTarget;
	std::string m_strTemp;
	bool m_bDone = false;
};

// ---- Files ----

std::vector<unsigned char> ReadFileBytes(const std::string &strPath)
{
	std::error_code ec;
	// Folders are refused here so the user gets a clear message instead of a bare read failure.
	if (fs::is_directory(strPath, ec)) throw ToolError(strPath + " is a folder, not a file");
	std::ifstream in(strPath, std::ios::binary);
	if (!in) throw ToolError("cannot read " + strPath + ": " + std::strerror(errno));
	// The extra parentheses keep this from parsing as a function declaration; the whole file is
	// read through eof.
	std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	// Reaching eof is expected; only bad marks a read error.
	if (in.bad()) throw ToolError("cannot read " + strPath);
	return bytes;
}

std::string ReadFileText(const std::string &strPath)
{
	const std::vector<unsigned char> bytes = ReadFileBytes(strPath);
	return std::string(bytes.begin(), bytes.end());
}

/// Creates a new file (never replacing one) with the given permission bits.
void WriteNewFile(const std::string &strPath, const void *data, size_t size, mode_t mode)
{
	// O_EXCL makes the open fail when the path exists, even when the file appears between an
	// earlier check and this call. The mode is applied after the umask.
	const int fd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
	if (fd < 0)
	{
		if (errno == EEXIST) throw ToolError(strPath + " already exists; it is not overwritten");
		throw ToolError("cannot create " + strPath + ": " + std::strerror(errno));
	}
	const char *p = static_cast<const char *>(data);
	size_t stLeft = size;
	bool bOk = true;
	while (stLeft > 0)
	{
		const ssize_t n = write(fd, p, stLeft);
		// A write interrupted by a signal is retried.
		if (n < 0 && errno == EINTR) continue;
		// A zero-byte write counts as failure, so the loop cannot spin forever.
		if (n <= 0)
		{
			bOk = false;
			break;
		}
		// Partial writes advance the pointer and the remaining count until everything is written.
		p += n;
		stLeft -= static_cast<size_t>(n);
	}
	// fsync runs before success is reported, so a written key has reached the disk.
	if (fsync(fd) != 0) bOk = false;
	if (close(fd) != 0) bOk = false;
	if (!bOk)
	{
		// The incomplete file is removed, so the target path stays free for the next run.
		unlink(strPath.c_str());
		throw ToolError("cannot write " + strPath + ": " + std::strerror(errno));
	}
}

// ---- Keys ----

/// Checks that a key has the form the manager embeds: a 2048-bit modulus and
/// a public exponent of 3 or 17.
void CheckKeyShape(const RSA *rsa, const std::string &strWhat)
{
	const BIGNUM *n = nullptr;
	const BIGNUM *e = nullptr;
	// Either n or e may come back null, and each is checked before it is used.
	RSA_get0_key(rsa, &n, &e, nullptr);
	if (!n || BN_num_bits(n) != 2048)
		throw ToolError(strWhat + " is not a 2048-bit RSA key (the manager embeds a 256-byte modulus)");
	if (!e || (!BN_is_word(e, 3) && !BN_is_word(e, 17)))
		throw ToolError(strWhat + " has a public exponent other than 3 or 17");
}

/// The 257-byte public form: the big-endian modulus, then the exponent byte.
std::vector<unsigned char> PublicForm(const RSA *rsa)
{
	const BIGNUM *n = nullptr;
	const BIGNUM *e = nullptr;
	RSA_get0_key(rsa, &n, &e, nullptr);
	std::vector<unsigned char> out(kCtrlPublicKeyLength);
	// BN_bn2binpad pads with leading zeros to exactly 256 bytes and fails when the modulus does
	// not fit.
	if (BN_bn2binpad(n, out.data(), static_cast<int>(kCtrlModulusLength)) !=
	    static_cast<int>(kCtrlModulusLength))
		throw ToolError("cannot write the modulus: " + OpenSslError());
	// The exponent goes in a single byte; callers run CheckKeyShape first, so it is 3 or 17.
	out[kCtrlModulusLength] = static_cast<unsigned char>(BN_get_word(e));
	return out;
}

int NoPassphrase(char *, int, int, void *)
{
	// Returning -1 makes the PEM reader fail on an encrypted key instead of asking for a
	// passphrase.
	return -1;
}

RsaPtr LoadPrivateKey(const std::string &strPath)
{
	const std::string strPem = ReadFileText(strPath);
	// The PEM text is read into memory first, so a folder or unreadable path gets ReadFileBytes'
	// messages.
	BioPtr bio(BIO_new_mem_buf(strPem.data(), static_cast<int>(strPem.size())));
	if (!bio) throw ToolError("out of memory");
	PkeyPtr pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
	if (!pkey) throw ToolError(strPath + " is not an unencrypted PEM private key (" + OpenSslError() + ")");
	// get1 returns a new reference that the RsaPtr owns, so the RSA key outlives pkey.
	RsaPtr rsa(EVP_PKEY_get1_RSA(pkey.get()));
	if (!rsa) throw ToolError(strPath + " is not an RSA private key");
	CheckKeyShape(rsa.get(), strPath);
	return rsa;
}

std::vector<unsigned char> LoadPublicForm(const std::string &strPath)
{
	std::vector<unsigned char> key = ReadFileBytes(strPath);
	if (key.size() != kCtrlPublicKeyLength)
		throw ToolError(strPath + " has " + std::to_string(key.size()) +
		                " bytes; a public key has 257 (256-byte modulus, then a one-byte exponent)");
	// The last byte is the exponent; e.g. a file whose 257th byte is 17 passes this check.
	if (key[kCtrlModulusLength] != 3 && key[kCtrlModulusLength] != 17)
		throw ToolError(strPath + " has a public exponent other than 3 or 17");
	// A zero leading byte means the modulus has fewer than 2048 bits.
	if (key[0] == 0) throw ToolError(strPath + " does not hold a 2048-bit modulus");
	return key;
}

/// One RSA block made with the private key and PKCS #1 v1.5 type 1 padding.
std::vector<unsigned char> PrivateEncrypt(RSA *rsa, const unsigned char *data, size_t size)
{
	// RSA_size is 256 for the 2048-bit keys CheckKeyShape allows. Type 1 padding needs at least 11
	// bytes, so the input may be at most 245 bytes; here it is a payload key of at most 56 bytes
	// or the DigestInfo.
	std::vector<unsigned char> out(static_cast<size_t>(RSA_size(rsa)));
	const int n = RSA_private_encrypt(static_cast<int>(size), data, out.data(), rsa, RSA_PKCS1_PADDING);
	if (n != RSA_size(rsa)) throw ToolError("RSA signing failed: " + OpenSslError());
	return out;
}

std::vector<unsigned char> Sha512(const void *data, size_t size)
{
	std::vector<unsigned char> digest(64);
	unsigned int uLength = 0;
	// Both the return code and the digest length are checked, so a short digest is never returned.
	if (EVP_Digest(data, size, digest.data(), &uLength, EVP_sha512(), nullptr) != 1 || uLength != 64)
		throw ToolError("SHA-512 failed: " + OpenSslError());
	return digest;
}

// ---- Command line ----

/// Positional arguments and "--name value" options of one command.
struct Args
{
	// Positional arguments, in command-line order.
	std::vector<std::string> lstPositional;
	// Option names without their leading "--"; a flag is stored with the value "1".
	std::map<std::string, std::string> mapOptions;

	bool Has(const std::string &name) const { return mapOptions.count(name) != 0; }
	std::string Get(const std::string &name) const
	{
		auto it = mapOptions.find(name);
		// An absent option reads as an empty string, so callers that need to know whether it was
		// given call Has.
		return it == mapOptions.end() ? std::string() : it->second;
	}
};

Args ParseArgs(int argc, char **argv, int first, const std::vector<std::string> &lstValued,
               const std::vector<std::string> &lstFlags)
{
	Args args;
	// first is 2 for every command, so the program and command names are skipped.
	for (int i = first; i < argc; ++i)
	{
		const std::string arg = argv[i];
		// A bare "--" and single-dash words count as positional arguments.
		if (arg.size() > 2 && arg.compare(0, 2, "--") == 0)
		{
			const std::string name = arg.substr(2);
			// Flags are checked first and may repeat, while a valued option given twice is an
			// error.
			if (std::find(lstFlags.begin(), lstFlags.end(), name) != lstFlags.end())
			{
				args.mapOptions[name] = "1";
				continue;
			}
			if (std::find(lstValued.begin(), lstValued.end(), name) == lstValued.end())
				throw UsageError("unknown option " + arg);
			if (i + 1 >= argc) throw UsageError("option " + arg + " needs a value");
			if (args.Has(name)) throw UsageError("option " + arg + " given twice");
			// The value is consumed even when it starts with "--", e.g. "--name --x" sets name to
			// "--x".
			args.mapOptions[name] = argv[++i];
			continue;
		}
		args.lstPositional.push_back(arg);
	}
	return args;
}

void ExpectPositional(const Args &args, size_t count, const char *szCommand)
{
	// Any surplus or missing positional argument is a usage error, so a mistyped option is never
	// taken for a file.
	if (args.lstPositional.size() != count)
		throw UsageError(std::string(szCommand) + " takes " + std::to_string(count) +
		                 " file arguments, got " + std::to_string(args.lstPositional.size()));
}

/// A whole decimal number in [lo, hi].
int64_t ParseNumber(const std::string &text, int64_t lo, int64_t hi, const std::string &strWhat)
{
	// Signs and spaces are refused, so negative numbers are rejected here. At most 18 digits keeps
	// stoll below its overflow point; e.g. "017" is accepted as 17.
	if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
		throw UsageError(strWhat + " must be a whole number, got \"" + text + "\"");
	const int64_t value = std::stoll(text);
	if (value < lo || value > hi)
		throw UsageError(strWhat + " must lie between " + std::to_string(lo) + " and " + std::to_string(hi));
	return value;
}

/// The member name of a package: --name, or the file name without ".pk3".
std::string MemberName(const Args &args, const std::string &strPackage)
{
	if (args.Has("name"))
	{
		const std::string name = args.Get("name");
		// A slash in the name would put the members in a sub-folder of the zip, so it is refused.
		if (name.empty() || name.find_first_of("/\\") != std::string::npos)
			throw UsageError("--name must be a plain file name such as control.json");
		return name;
	}
	const std::string file = StripDirectory(strPackage);
	const std::string ext = kCtrlPackageExtension;
	// E.g. "out/control.json.pk3" gives "control.json"; a name of just ".pk3" is refused because
	// nothing would remain.
	if (file.size() <= ext.size() || file.compare(file.size() - ext.size(), ext.size(), ext) != 0)
		throw UsageError(strPackage + " does not end in \".pk3\"; give the member name with --name");
	return file.substr(0, file.size() - ext.size());
}

// ---- Commands ----

int CmdKeygen(int argc, char **argv)
{
	const Args args = ParseArgs(argc, argv, 2, {"exponent"}, {});
	ExpectPositional(args, 2, "keygen");
	const std::string strPrivate = args.lstPositional[0];
	const std::string strPublic = args.lstPositional[1];
	// 17 is the default. The range check also admits values such as 5, which the next line
	// rejects.
	const int64_t exponent =
	    args.Has("exponent") ? ParseNumber(args.Get("exponent"), 3, 17, "--exponent") : 17;
	if (exponent != 3 && exponent != 17) throw UsageError("--exponent must be 3 or 17");
	// These checks fail before the slow key generation; WriteNewFile's O_EXCL still catches files
	// that appear later.
	if (fs::exists(strPrivate)) throw ToolError(strPrivate + " already exists; it is not overwritten");
	if (fs::exists(strPublic)) throw ToolError(strPublic + " already exists; it is not overwritten");

	RsaPtr rsa(RSA_new());
	BnPtr e(BN_new());
	// The conditions short-circuit, so BN_set_word and generation run only when both allocations
	// worked.
	if (!rsa || !e || BN_set_word(e.get(), static_cast<BN_ULONG>(exponent)) != 1 ||
	    RSA_generate_key_ex(rsa.get(), 2048, e.get(), nullptr) != 1)
		throw ToolError("key generation failed: " + OpenSslError());
	// This guards the 257-byte form, which needs a 256-byte modulus and a one-byte exponent.
	CheckKeyShape(rsa.get(), "the new key");

	PkeyPtr pkey(EVP_PKEY_new());
	if (!pkey || EVP_PKEY_set1_RSA(pkey.get(), rsa.get()) != 1) throw ToolError("out of memory");
	BioPtr bio(BIO_new(BIO_s_mem()));
	// No cipher is given, so the key is written unencrypted, the form LoadPrivateKey reads.
	if (!bio || PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
		throw ToolError("cannot encode the private key: " + OpenSslError());
	char *pPem = nullptr;
	// pPem points into the BIO's memory and stays valid only while bio lives, which covers the
	// write below.
	const long lPem = BIO_get_mem_data(bio.get(), &pPem);
	const std::vector<unsigned char> pub = PublicForm(rsa.get());

	// The private key is written first with mode 0600, readable only by its owner.
	WriteNewFile(strPrivate, pPem, static_cast<size_t>(lPem), 0600);
	try
	{
		WriteNewFile(strPublic, pub.data(), pub.size(), 0644);
	}
	catch (...)
	{
		// If the public key cannot be written, the private key is removed too, so a rerun does not
		// stop on one leftover file.
		unlink(strPrivate.c_str());
		throw;
	}
	std::cout << "Wrote private key " << strPrivate << " (keep it secret) and public key " << strPublic
	          << "\n";
	return 0;
}

// Declared here because CmdPack uses it before its definition further down.
std::string StampIssued(const std::string &text, int64_t iIssued);

int CmdPack(int argc, char **argv)
{
	const Args args = ParseArgs(
	    argc, argv, 2, {"key", "name", "issued", "payload-version", "declared-length", "payload-key-length"},
	    {"unchecked"});
	ExpectPositional(args, 2, "pack");
	if (!args.Has("key")) throw UsageError("pack needs --key PRIVATE.pem");
	const std::string strTextPath = args.lstPositional[0];
	const std::string strPackage = args.lstPositional[1];
	// The member name is worked out before any file is read, so a bad name or extension fails
	// first.
	const std::string strName = MemberName(args, strPackage);

	std::string text = ReadFileText(strTextPath);
	// --unchecked skips both the issue stamp and the check, so the text is packed exactly as read.
	if (!args.Has("unchecked"))
	{
		// The issue time lets a manager refuse a replayed older package.
		const std::string strIssued = args.Has("issued") ? args.Get("issued") : std::string();
		if (strIssued != "keep")
		{
			const int64_t iIssued = strIssued.empty()
			                            ? static_cast<int64_t>(std::time(nullptr))
			                            : ParseNumber(strIssued, 1, 0x7fffffffffffLL, "--issued");
			// The stamp comes before the check, so the check sees the text that is actually
			// packed.
			text = StampIssued(text, iIssued);
		}
		try
		{
			// The parsed result is thrown away; only the exception matters, carrying the reason
			// for a refusal.
			CreateCtrlFile(text);
		}
		catch (const std::exception &e)
		{
			throw ToolError(strTextPath + " is not a control text the manager accepts: " + e.what());
		}
	}
	// The size limit holds even with --unchecked.
	if (text.size() > kCtrlMaxTextLength) throw ToolError(strTextPath + " is too large for a control text");

	// The key is loaded only after the text passed, so a text error is reported first.
	RsaPtr rsa = LoadPrivateKey(args.Get("key"));

	const unsigned char version = static_cast<unsigned char>(
	    args.Has("payload-version") ? ParseNumber(args.Get("payload-version"), 0, 255, "--payload-version")
	                                : kCtrlPayloadVersion);
	// The length written defaults to the real text length; e.g. a 1000-byte text gives the bytes
	// 00 00 03 E8 at offsets 1 to 4.
	const uint32_t uDeclared =
	    static_cast<uint32_t>(args.Has("declared-length") ? ParseNumber(args.Get("declared-length"), 0,
	                                                                    0xffffffffLL, "--declared-length")
	                                                      : static_cast<int64_t>(text.size()));
	// Blowfish takes keys of 4 to 56 bytes, hence the range of the test option.
	const size_t stKeyLength =
	    static_cast<size_t>(args.Has("payload-key-length")
	                            ? ParseNumber(args.Get("payload-key-length"), 4, 56, "--payload-key-length")
	                            : static_cast<int64_t>(kCtrlPayloadKeyLength));

	// Payload: version byte, big-endian text length, zlib stream of the text.
	uLongf uCompressed = compressBound(static_cast<uLong>(text.size()));
	// compressBound is the worst-case size; compress2 then sets uCompressed to the real length,
	// and resize trims the unused tail.
	std::vector<unsigned char> payload(5 + uCompressed);
	payload[0] = version;
	payload[1] = static_cast<unsigned char>(uDeclared >> 24);
	payload[2] = static_cast<unsigned char>(uDeclared >> 16);
	payload[3] = static_cast<unsigned char>(uDeclared >> 8);
	payload[4] = static_cast<unsigned char>(uDeclared);
	if (compress2(payload.data() + 5, &uCompressed, reinterpret_cast<const Bytef *>(text.data()),
	              static_cast<uLong>(text.size()), Z_BEST_COMPRESSION) != Z_OK)
		throw ToolError("compression failed");
	payload.resize(5 + uCompressed);

	// A fresh payload key per package, encrypted with the private key.
	std::vector<unsigned char> payloadKey(stKeyLength);
	// The payload key comes from OpenSSL's random generator; without random bytes nothing is
	// packed.
	if (RAND_bytes(payloadKey.data(), static_cast<int>(payloadKey.size())) != 1)
		throw ToolError("no random bytes: " + OpenSslError());
	// The key member is the payload key in one RSA block made with the private key, so it is
	// recovered with the public key.
	const std::vector<unsigned char> keyMember =
	    PrivateEncrypt(rsa.get(), payloadKey.data(), payloadKey.size());

	std::vector<unsigned char> body(payload.size());
	BF_KEY bfKey;
	BF_set_key(&bfKey, static_cast<int>(payloadKey.size()), payloadKey.data());
	// The IV is all zero and CFB starts at offset 0, so a decoder must start the same way. CFB64
	// is a stream mode, so body has exactly the payload's length and needs no padding.
	unsigned char iv[8] = {0, 0, 0, 0, 0, 0, 0, 0};
	int iNum = 0;
	BF_cfb64_encrypt(payload.data(), body.data(), static_cast<long>(payload.size()), &bfKey, iv, &iNum,
	                 BF_ENCRYPT);
	// The key schedule and the key are wiped once the body is encrypted and the key is in the key
	// member.
	OPENSSL_cleanse(&bfKey, sizeof(bfKey));
	OPENSSL_cleanse(payloadKey.data(), payloadKey.size());

	// Signature: the well-formed DER DigestInfo naming SHA-1 and carrying the
	// text's 64-byte SHA-512 digest.
	const std::vector<unsigned char> digest = Sha512(text.data(), text.size());
	std::vector<unsigned char> digestInfo(kCtrlDigestInfoDer,
	                                      kCtrlDigestInfoDer + kCtrlDigestInfoPrefixLength);
	digestInfo.insert(digestInfo.end(), digest.begin(), digest.end());
	const std::vector<unsigned char> sigMember =
	    PrivateEncrypt(rsa.get(), digestInfo.data(), digestInfo.size());

	// output is declared before zip, so on an exception the zip is closed before the temporary
	// file is removed.
	PendingOutput output(strPackage);
	ZipWriter zip(output.TempPath());
	// Members are named by suffix; e.g. name control.json with the key suffix gives
	// control.json.key.
	zip.AddBytes(strName + kCtrlKeySuffix, keyMember);
	zip.AddBytes(strName + kCtrlBodySuffix, body);
	zip.AddBytes(strName + kCtrlSigSuffix, sigMember);
	// The archive is finished before the rename, so the target never holds a zip without a central
	// directory.
	zip.Close();
	output.Commit();
	return 0;
}

int CmdUnpack(int argc, char **argv)
{
	const Args args = ParseArgs(argc, argv, 2, {"public", "name"}, {});
	ExpectPositional(args, 1, "unpack");
	const std::string strPackage = args.lstPositional[0];
	const std::string strName = MemberName(args, strPackage);
	// The built-in key is copied first and replaced only when --public is given.
	std::vector<unsigned char> publicKey(GetCtrlPublicKey(), GetCtrlPublicKey() + kCtrlPublicKeyLength);
	if (args.Has("public")) publicKey = LoadPublicForm(args.Get("public"));

	KivZipArchive zip;
	// Checking for a regular file first gives one message for folders, missing files and damaged
	// zips alike.
	if (!fs::is_regular_file(strPackage) || !zip.Open(strPackage))
		throw ToolError(strPackage + " is not a readable zip archive");
	KivBuffer key, body, signature;
	// Each member is found by name plus suffix, and a missing one stops the command before any
	// decoding.
	const std::pair<const char *, KivBuffer *> members[] = {
	    {kCtrlKeySuffix, &key}, {kCtrlBodySuffix, &body}, {kCtrlSigSuffix, &signature}};
	for (const auto &member : members)
		if (!ZipExtractToBuffer(zip.Get(), strName + member.first, *member.second))
			throw ToolError(strPackage + " has no readable member " + strName + member.first);

	KivBuffer text;
	std::string strMessage;
	// DecodeCtrlPackage does all checks and decoding; on failure strMessage holds its reason.
	if (!DecodeCtrlPackage(publicKey.data(), key, body, signature, text, strMessage))
		throw ToolError(strPackage + ": " + strMessage);
	// The text is written as raw bytes with no newline added, so the output can be saved and
	// packed again unchanged.
	std::cout.write(reinterpret_cast<const char *>(text.Data()), text.Length());
	std::cout.flush();
	return 0;
}

int CmdZip(int argc, char **argv)
{
	const Args args = ParseArgs(argc, argv, 2, {}, {});
	ExpectPositional(args, 2, "zip");
	const fs::path folder = args.lstPositional[0];
	const std::string strPackage = args.lstPositional[1];
	std::error_code ec;
	if (!fs::is_directory(folder, ec)) throw ToolError(folder.string() + " is not a folder");

	// weakly_canonical resolves "..", symbolic links and relative parts, so both paths compare in
	// one form.
	const fs::path folderAbs = fs::weakly_canonical(folder, ec);
	const fs::path packageAbs = fs::weakly_canonical(fs::absolute(strPackage, ec), ec);
	const std::string strFolderAbs = folderAbs.string() + "/";
	// The trailing "/" keeps neighbours apart; e.g. /data/build.pk3 does not count as inside
	// folder /data/build. A package inside the folder would be listed and zipped while it is being
	// written.
	if (packageAbs.string().compare(0, strFolderAbs.size(), strFolderAbs) == 0)
		throw ToolError("the package " + strPackage + " must not lie inside the folder it is made from");

	// Sorted, so the same folder always gives the same entry order.
	std::vector<fs::path> lstEntries;
	// Every listing error is reported with the folder's name, whether it comes at the start,
	// during iteration or at the end.
	fs::recursive_directory_iterator it(folder, ec);
	if (ec) throw ToolError("cannot list " + folder.string() + ": " + ec.message());
	for (; it != fs::recursive_directory_iterator(); it.increment(ec))
	{
		if (ec) throw ToolError("cannot list " + folder.string() + ": " + ec.message());
		lstEntries.push_back(it->path());
	}
	if (ec) throw ToolError("cannot list " + folder.string() + ": " + ec.message());
	// Paths compare element by element, which gives a fixed order of entries.
	std::sort(lstEntries.begin(), lstEntries.end());

	// A manager build (the manager program at the top) installs itself through
	// update.sh when the running manager exits: without it the manager refuses
	// the package, so the project's own script goes in when the folder has none.
	bool bManager = false;
	bool bUpdateScript = false;
	time_t managerTime = 0;
	for (const fs::path &entry : lstEntries)
	{
		const fs::path rel = fs::relative(entry, folder);
		struct stat st;
		// lstat does not follow links, so a symbolic link named korvel-manager does not count as
		// the program.
		if (rel == kManagerProgramName && lstat(entry.c_str(), &st) == 0 && S_ISREG(st.st_mode))
		{
			bManager = true;
			managerTime = st.st_mtime;
		}
		else if (rel == kUpdateScriptName)
		{
			// update.sh at the top counts whatever its type; a link is refused later, when entries
			// are added.
			bUpdateScript = true;
		}
	}
	// Only when the top holds no manager program are sub-folders searched, to explain that it lies
	// too deep; the package is then refused.
	if (!bManager)
	{
		std::string strNested;
		for (const fs::path &entry : lstEntries)
			if (entry.filename() == kManagerProgramName && fs::is_regular_file(fs::symlink_status(entry, ec)))
				strNested += (strNested.empty() ? "" : ", ") + fs::relative(entry, folder).generic_string();
		if (!strNested.empty())
			throw ToolError("the manager program lies in a sub-folder (" + strNested +
			                "); make the package from the folder that holds it, so that it lies at the top");
	}
	// The script is added only for a manager build that lacks one.
	const bool bAddScript = bManager && !bUpdateScript;

	PendingOutput output(strPackage);
	ZipWriter zip(output.TempPath());
	size_t stFiles = 0;
	for (const fs::path &entry : lstEntries)
	{
		// generic_string always uses "/" separators, as zip entry names need.
		const std::string name = fs::relative(entry, folder).generic_string();
		struct stat st;
		if (lstat(entry.c_str(), &st) != 0) throw ToolError("cannot read " + entry.string());
		// Keeps the permission bits plus setuid, setgid and sticky, and drops the file type bits.
		const unsigned mode = st.st_mode & 07777;
		// The link check comes before the folder check, so a link to a folder is refused too.
		if (S_ISLNK(st.st_mode))
			throw ToolError(entry.string() + " is a symbolic link; packages hold only files and folders");
		if (S_ISDIR(st.st_mode))
		{
			// Folders get entries of their own, so empty folders and their modes survive.
			zip.AddFolder(name + "/", st.st_mtime, mode);
			continue;
		}
		if (!S_ISREG(st.st_mode)) throw ToolError(entry.string() + " is neither a file nor a folder");
		std::ifstream in(entry, std::ios::binary);
		if (!in) throw ToolError("cannot read " + entry.string() + ": " + std::strerror(errno));
		// Files of 0xffffffff bytes or more get zip64 entries.
		zip.AddFile(name, in, st.st_mtime, mode, st.st_size >= 0xffffffffLL);
		++stFiles;
	}
	if (bAddScript)
	{
		// The script text comes from kProjectUpdateScript and is read through a stream like any
		// file.
		std::istringstream script(kProjectUpdateScript);
		// Dated like the program, so the same build always gives the same package.
		zip.AddFile(kUpdateScriptName, script, managerTime, 0755, false);
		++stFiles;
	}
	zip.Close();
	output.Commit();
	if (bAddScript)
		std::cout << folder.string() << " holds the manager program but no " << kUpdateScriptName
		          << ": added the project's own, which installs the manager when it exits\n";
	// stFiles counts files only, including an added script, not folder entries.
	std::cout << "Wrote " << strPackage << " with " << stFiles << " files\n";
	return 0;
}

/// SHA-512 (lower-case hex) and length of a file, read in pieces.
std::pair<std::string, int64_t> HashFile(const std::string &strPath)
{
	std::error_code ec;
	// A missing path, a folder or a device all get the same "not a file" error.
	if (!fs::is_regular_file(strPath, ec)) throw ToolError(strPath + " is not a file");
	std::ifstream in(strPath, std::ios::binary);
	if (!in) throw ToolError("cannot read " + strPath + ": " + std::strerror(errno));
	MdCtxPtr ctx(EVP_MD_CTX_new());
	if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1) throw ToolError("SHA-512 failed");
	std::vector<char> buffer(1 << 16);
	int64_t length = 0;
	while (in)
	{
		in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
		const std::streamsize n = in.gcount();
		if (n > 0 && EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n)) != 1)
			throw ToolError("SHA-512 failed");
		// The length adds up the bytes actually read, so it matches the hashed data even if the
		// file changes while being read.
		length += n;
	}
	if (in.bad()) throw ToolError("cannot read " + strPath);
	unsigned char digest[64];
	unsigned int uLength = 0;
	if (EVP_DigestFinal_ex(ctx.get(), digest, &uLength) != 1) throw ToolError("SHA-512 failed");
	// uLength is 64 for SHA-512, so the text has 128 hex digits.
	return {BytesToHex(digest, uLength), length};
}

int CmdHash(int argc, char **argv)
{
	const Args args = ParseArgs(argc, argv, 2, {}, {});
	ExpectPositional(args, 1, "hash");
	const auto hash = HashFile(args.lstPositional[0]);
	// The digest and length are separated by two spaces and end with a newline.
	std::cout << hash.first << "  " << hash.second << "\n";
	return 0;
}

/// The object member `name` of `object`, created (appended) when missing.
/// A member of another type is an error: the text is not a control text.
std::shared_ptr<kiv_json_object> ChildObject(const std::shared_ptr<kiv_json_object> &object,
                                             const wchar_t *szName, const std::string &strPath)
{
	// The first member with that name is used; a later duplicate is not looked at.
	for (auto &member : object->GetMembers())
	{
		if (member.first != szName) continue;
		// A null value or one of another type counts as a malformed control text rather than being
		// replaced.
		if (!member.second || member.second->GetType() != kiv_json_type_object)
			throw ToolError("the control text's " + strPath + " is not an object");
		return AsObject(member.second);
	}
	// The new object is appended at the end, and because the tree holds the same pointer, later
	// edits through it land in the document.
	std::shared_ptr<kiv_json_object> child = kiv_json_object::Create();
	object->GetMembers().emplace_back(szName, child);
	return child;
}

/// Replaces member `name` of `object` in place, or appends it.
void SetMember(const std::shared_ptr<kiv_json_object> &object, const std::wstring &name,
               const kiv_json_ptr &value)
{
	kiv_json_members &members = object->GetMembers();
	bool bSet = false;
	// The first match is replaced in place, keeping its position, and later duplicates are erased;
	// e.g. members [a, x, b, x] become [a, x', b].
	for (auto it = members.begin(); it != members.end();)
	{
		if (it->first != name)
		{
			++it;
			continue;
		}
		if (bSet)
		{
			it = members.erase(it);
			continue;
		}
		it->second = value;
		bSet = true;
		++it;
	}
	if (!bSet) members.emplace_back(name, value);
}

/// The control text with v1's "issued" member set to `iIssued` (seconds
/// since 1970, UTC). A text that is not a JSON object with a "v1" object is
/// returned as it is; the control text check that follows reports it.
std::string StampIssued(const std::string &text, int64_t iIssued)
{
	kiv_json_doc doc;
	const kiv_json_ptr parsed = doc.Parse(text);
	// Unparsable text or a non-object root is returned untouched, so the control text check
	// reports it.
	if (!parsed || parsed->GetType() != kiv_json_type_object) return text;
	const std::shared_ptr<kiv_json_object> root = AsObject(parsed);
	std::shared_ptr<kiv_json_object> v1;
	// There is no break, so when v1 appears more than once, the last object member wins.
	for (auto &member : root->GetMembers())
		if (member.first == L"v1" && member.second && member.second->GetType() == kiv_json_type_object)
			v1 = AsObject(member.second);
	if (!v1) return text;
	SetMember(v1, L"issued", kiv_json_int::Create(iIssued));
	// The whole tree is written out again from the parsed document, with a final newline.
	return doc.Serialize(root) + "\n";
}

int CmdEntry(int argc, char **argv)
{
	const Args args = ParseArgs(argc, argv, 2, {"channel", "platform", "version", "url"}, {});
	ExpectPositional(args, 2, "entry");
	const std::string strTextPath = args.lstPositional[0];
	const std::string strPackage = args.lstPositional[1];
	// All four options are required.
	for (const char *szOption : {"channel", "platform", "version", "url"})
		if (!args.Has(szOption)) throw UsageError(std::string("entry needs --") + szOption);

	const std::string channel = args.Get("channel");
	if (channel != "dev" && channel != "stable") throw UsageError("--channel must be dev or stable");
	const std::string platform = args.Get("platform");
	if (platform != "win32" && platform != "linux_x86" && platform != "mac_osx" && platform != "launcher")
		throw UsageError("--platform must be win32, linux_x86, mac_osx or launcher");

	const std::string version = args.Get("version");
	int64_t parts[3];
	{
		size_t stStart = 0;
		for (int i = 0; i < 3; ++i)
		{
			const size_t stDot = version.find('.', stStart);
			if ((i < 2) != (stDot != std::string::npos))
				throw UsageError("--version must be MAJOR.MINOR.BUILD, got \"" + version + "\"");
			const std::string part = version.substr(stStart, i < 2 ? stDot - stStart : std::string::npos);
			// An empty part such as the middle one of "1..3" fails ParseNumber's digit test.
			parts[i] = ParseNumber(part, 0, 0x7fffffffLL, "each part of --version");
			stStart = stDot + 1;
		}
	}

	const std::string url = args.Get("url");
	if (url.compare(0, 7, "http://") != 0 || url.size() <= 7 ||
	    url.find_first_of(" \t\r\n") != std::string::npos)
		throw UsageError(
		    "--url must be an http:// URL without blanks (the manager downloads over plain HTTP)");

	std::wstring wideUrl;
	if (!TryUtf8ToWStr(url, wideUrl)) throw UsageError("--url is not valid UTF-8");

	// The package is hashed before the control text is read, so a missing package stops the
	// command first.
	const auto hash = HashFile(strPackage);

	// The control text: the existing one, or a new skeleton.
	kiv_json_doc doc;
	std::shared_ptr<kiv_json_object> root;
	std::error_code ec;
	// A missing file starts an empty document; an existing one must parse to a JSON object.
	if (fs::exists(strTextPath, ec))
	{
		const std::string text = ReadFileText(strTextPath);
		const kiv_json_ptr parsed = doc.Parse(text);
		if (!parsed) throw ToolError(strTextPath + " is not JSON: " + doc.GetLastError());
		if (parsed->GetType() != kiv_json_type_object) throw ToolError(strTextPath + " is not a JSON object");
		root = AsObject(parsed);
	}
	else
	{
		root = kiv_json_object::Create();
	}
	// v1 is created when missing, and an existing non-object v1 stops the command.
	const std::shared_ptr<kiv_json_object> v1 = ChildObject(root, L"v1", "v1");
	// Both channels must exist, each with a "manager" object.
	for (const wchar_t *szChannel : {L"dev", L"stable"})
	{
		const std::string strChannel = "v1/" + WStrToUtf8(szChannel);
		// Both channels and their manager objects are made to exist even when the entry goes to
		// one channel; e.g. a new file gains v1/dev/manager and v1/stable/manager.
		ChildObject(ChildObject(v1, szChannel, strChannel), L"manager", strChannel + "/manager");
	}
	const std::wstring wideChannel = Utf8ToWStr(channel);
	// The loop above has already created this channel, so this call finds it.
	const std::shared_ptr<kiv_json_object> channelObject =
	    ChildObject(v1, wideChannel.c_str(), "v1/" + channel);

	// The entry is built from scratch, so it replaces any previous one as a whole, including
	// members not written here.
	std::shared_ptr<kiv_json_object> ver = kiv_json_object::Create();
	ver->GetMembers().emplace_back(L"major", kiv_json_int::Create(parts[0]));
	ver->GetMembers().emplace_back(L"minor", kiv_json_int::Create(parts[1]));
	ver->GetMembers().emplace_back(L"build", kiv_json_int::Create(parts[2]));
	std::shared_ptr<kiv_json_object> entry = kiv_json_object::Create();
	entry->GetMembers().emplace_back(L"ver", ver);
	entry->GetMembers().emplace_back(L"sha512", kiv_json_string::Create(Utf8ToWStr(hash.first)));
	entry->GetMembers().emplace_back(L"length", kiv_json_int::Create(hash.second));
	entry->GetMembers().emplace_back(L"url", kiv_json_string::Create(wideUrl));

	if (platform == "launcher")
	{
		// A launcher entry goes under the channel's launcher object as member pi.
		SetMember(ChildObject(channelObject, L"launcher", "v1/" + channel + "/launcher"), L"pi", entry);
	}
	else
	{
		const std::shared_ptr<kiv_json_object> manager =
		    ChildObject(channelObject, L"manager", "v1/" + channel + "/manager");
		// A manager entry is stored under the platform's name, e.g. v1/dev/manager/linux_x86.
		SetMember(manager, Utf8ToWStr(platform), entry);
	}

	const std::string out = doc.Serialize(root) + "\n";
	try
	{
		// The new text is checked before anything is written, so a refused result leaves the
		// existing file as it was.
		CreateCtrlFile(out);
	}
	catch (const std::exception &e)
	{
		throw ToolError(strTextPath + " would not be a control text the manager accepts: " + e.what());
	}
	if (!KivReplaceFileAtomically(strTextPath, out)) throw ToolError("cannot write " + strTextPath);
	std::cout << "Wrote the " << channel << " " << platform << " entry " << version << " (" << hash.second
	          << " bytes) into " << strTextPath << "\n";
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	// Without a command the usage goes to stderr with exit code 2, as for any usage error.
	if (argc < 2)
	{
		std::cerr << kUsage;
		return 2;
	}
	const std::string command = argv[1];
	try
	{
		// Each command gets the full argv and skips the first two words itself.
		if (command == "keygen") return CmdKeygen(argc, argv);
		if (command == "pack") return CmdPack(argc, argv);
		if (command == "unpack") return CmdUnpack(argc, argv);
		if (command == "zip") return CmdZip(argc, argv);
		if (command == "hash") return CmdHash(argc, argv);
		if (command == "entry") return CmdEntry(argc, argv);
		// Help requested on purpose goes to stdout and exits with 0.
		if (command == "--help" || command == "-h" || command == "help")
		{
			std::cout << kUsage;
			return 0;
		}
		throw UsageError("unknown command \"" + command + "\"");
	}
	catch (const UsageError &e)
	{
		// This handler must stay ahead of the std::exception one, because UsageError is also a
		// std::exception and would otherwise lose its usage text and exit code 2.
		std::cerr << "korvel-publish: " << e.what() << "\n\n" << kUsage;
		return 2;
	}
	catch (const std::exception &e)
	{
		// ToolError and any other exception, such as a filesystem or allocation error, print their
		// text and give exit code 1.
		std::cerr << "korvel-publish: " << e.what() << "\n";
		return 1;
	}
}
