#pragma once

// The control file: its parsed form (CtrlFile), the decoding of the signed and
// encrypted control package, and the fetch that keeps the last good package
// in the cache folder.

#include "ICtrlFile.h"
#include "KivDeleter.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class IBlockingStream;
class IConfig;
class KivBuffer;

// ---- Messages ----

inline constexpr const char kMsgKeyDecryptionFailed[] = "Key decryption failed.";
inline constexpr const char kMsgMemoryAllocationFailed[] = "Memory allocation failed.";
inline constexpr const char kMsgVersionHeaderMismatch[] = "Version header mismatch.";
inline constexpr const char kMsgOutputAllocationFailed[] = "Memory Allocation failed.";
inline constexpr const char kMsgDecompressionFailed[] = "Decompression failed.";
inline constexpr const char kMsgSignatureVerificationFailed[] = "Signature verification failed.";
inline constexpr const char kMsgDownloadedFileIsCorrupt[] = "Downloaded file is corrupt: ";
inline constexpr const char kMsgFileCannotBeRead[] = "File cannot be read and is corrupt.";
inline constexpr const char kMsgDownloadedFileWasCorrupt[] = "Downloaded file was corrupt";
inline constexpr const char kMsgRenameCtrlFileFailed[] = "Trying to rename ctrl file failed";
inline constexpr const char kMsgCtrlFileParseFailed[] =
    "Unable to parse control file!  This may be a problem with the Korvel server.";
/// Start of the message for a control text that lacks a required member; the
/// member's path (such as "v1/stable/manager") follows.
inline constexpr const char kMsgCtrlFileMissingMember[] = "Control file is missing the required member ";
/// Start of the message for a package member whose recorded size is more than
/// such a member can be; the member's name, its size and the limit follow.
inline constexpr const char kMsgCtrlMemberTooLarge[] = "The control package member ";
/// A control text whose "issued" member is zero or negative.
inline constexpr const char kMsgCtrlBadIssued[] =
    "Control file member v1/issued must be a positive number of seconds since 1970";
/// Refusal of a control text issued before the newest one accepted (a replayed
/// or rolled-back package). Built by CtrlRefusalMessage.
inline constexpr const char kMsgCtrlRefusedPrefix[] = "Refused the update information from ";
inline constexpr const char kMsgCtrlRefusedOlder[] = ": it was issued ";
inline constexpr const char kMsgCtrlRefusedOlderThan[] =
    ", before the update information already accepted (issued ";
inline constexpr const char kMsgCtrlRefusedUndated[] =
    ": it carries no issue date, but dated update information was accepted before (issued ";
inline constexpr const char kMsgCtrlRefusedSuffix[] =
    "). A replayed or rolled-back package cannot replace newer update information.";
/// The line of the updates area when the newest accepted control text is old.
inline constexpr const char kMsgCtrlAgePrefix[] = "The update information is ";
inline constexpr const char kMsgCtrlAgeMiddle[] = " days old (issued ";
inline constexpr const char kMsgCtrlAgeSuffix[] = "); the update server may have stopped publishing.";
/// Age in seconds beyond which the updates area says how old the update information is.
inline constexpr int64_t kCtrlStaleAfterSeconds = 30 * 24 * 60 * 60;
/// Start of the message when the temporary package cannot be created; the path follows.
inline constexpr const char kMsgCtrlTempFileFailed[] = "Unable to create the temporary control package ";

// ---- Package format ----

/// Path of the control text on the update server, appended to UpdateServerUrl.
inline constexpr const char kCtrlUrlPath[] = "/updates/control.json";
/// Extension of the control package appended to the control URL.
inline constexpr const char kCtrlPackageExtension[] = ".pk3";
/// Name of the package being downloaded, inside the cache folder.
inline constexpr const char kCtrlTempPackageName[] = "temp.pk3";
/// Member suffixes of the control package (after the control URL's last component).
inline constexpr const char kCtrlKeySuffix[] = ".key";
inline constexpr const char kCtrlBodySuffix[] = ".bf";
inline constexpr const char kCtrlSigSuffix[] = ".sig";
/// Format version in the first byte of the decrypted payload.
inline constexpr unsigned char kCtrlPayloadVersion = 1;
/// Length of the payload key that the key member decrypts to.
inline constexpr size_t kCtrlPayloadKeyLength = 16;
/// Length of an RSA block (the modulus) of the signing key.
inline constexpr size_t kCtrlModulusLength = 256;
/// Length of the public key in its stored form: modulus, then a one-byte exponent.
inline constexpr size_t kCtrlPublicKeyLength = kCtrlModulusLength + 1;
/// Largest control text (and decompression buffer) accepted: the control text
/// is a few kilobytes, and the size is declared before the signature is checked.
inline constexpr uint32_t kCtrlMaxTextLength = 8u * 1024u * 1024u;
/// Largest encrypted payload member accepted. Its size is read from the zip
/// directory before anything is inflated, so a hostile package cannot make
/// the fetch inflate gigabytes into memory before its signature is checked.
/// The key and signature members are one RSA block each.
inline constexpr uint32_t kCtrlMaxPayloadLength = 4u * 1024u * 1024u;
/// Length of the DigestInfo prefix of a signature (SHA-1 named, SHA-512 carried).
inline constexpr size_t kCtrlDigestInfoPrefixLength = 15;
/// The well-formed DER DigestInfo prefix (length bytes match the 64-byte digest).
/// This is the form the publisher writes.
extern const unsigned char kCtrlDigestInfoDer[kCtrlDigestInfoPrefixLength];
/// The prefix that OpenSSL 3's RSA_sign writes for SHA-1 over a 64-byte digest
/// (it keeps SHA-1's length bytes). Accepted as well.
extern const unsigned char kCtrlDigestInfoShort[kCtrlDigestInfoPrefixLength];

/// The 257-byte public key compiled into this build.
const unsigned char *GetCtrlPublicKey();

// ---- The parsed control file ----

/// The control file's entries: 2 channels x 3 platforms of manager builds and
/// one launcher build per channel. Built once by CreateCtrlFile, then read-only.
class CtrlFile : public ICtrlFile, public KivDeleter
{
public:
	/// Every entry zero and empty.
	CtrlFile() = default;

	const CtrlEntry &GetManagerEntry(int channel, int platform) const override
	{
		return m_arrManager[channel][platform];
	}
	const CtrlEntry &GetLauncherEntry(int channel) const override { return m_arrLauncher[channel]; }
	int64_t GetIssued() const override { return m_iIssued; }
	void DeleteThis() override { delete this; }

	/// Writable manager entry, for building the object.
	CtrlEntry &ManagerEntry(int channel, int platform) { return m_arrManager[channel][platform]; }
	/// Writable launcher entry, for building the object.
	CtrlEntry &LauncherEntry(int channel) { return m_arrLauncher[channel]; }
	/// Sets the issue time, for building the object.
	void SetIssued(int64_t iIssued) { m_iIssued = iIssued; }

private:
	~CtrlFile() override = default;

	CtrlEntry m_arrManager[CTRL_CHANNEL_COUNT][CTRL_PLATFORM_COUNT];
	CtrlEntry m_arrLauncher[CTRL_CHANNEL_COUNT];
	int64_t m_iIssued = 0;
};

/// Parses a control text (UTF-8 JSON). Throws std::runtime_error with
/// kMsgCtrlFileParseFailed when the text is not JSON, "Invalid JSON cast" when
/// a member has the wrong type (a number with a fraction where an integer
/// belongs included), and kMsgCtrlFileMissingMember + path when a required
/// member is missing. Any thread.
std::shared_ptr<ICtrlFile> CreateCtrlFile(const std::string &strText);

/// Verifies and decodes the three members of a control package with the
/// compiled-in public key. Returns true with the control text in `text`, or
/// false with `message` set to the first failed check's text. Never throws.
bool DecodeCtrlPackage(const KivBuffer &key, const KivBuffer &body, const KivBuffer &signature,
                       KivBuffer &text, std::string &message);
/// As above with the given 257-byte public key (modulus, then exponent byte).
bool DecodeCtrlPackage(const unsigned char *pPublicKey, const KivBuffer &key, const KivBuffer &body,
                       const KivBuffer &signature, KivBuffer &text, std::string &message);

/// The "issued" member of a control text's "v1" object: seconds since 1970
/// UTC, 0 when absent. Throws what CreateCtrlFile throws for a text that is
/// not JSON, lacks "v1", or holds an "issued" that is not a positive integer.
int64_t ReadCtrlIssued(const std::string &strText);

/// A UTC time as "YYYY-MM-DD HH:MM UTC".
std::string FormatUtcTime(int64_t iSeconds);

/// The refusal message for a control text from `strSource` (a URL or a file)
/// issued at `iIssued` (0: undated) when `iAccepted` was accepted before.
std::string CtrlRefusalMessage(const std::string &strSource, int64_t iIssued, int64_t iAccepted);

/// The updates-area line that says how old the update information is, or an
/// empty text when it was issued at most 30 days before `iNow` (or undated).
std::string CtrlAgeLine(int64_t iIssued, int64_t iNow);

// ---- Fetching ----

/// Blocking HTTP GET used by FetchCtrlFile: downloads `url` into `out`. When
/// `lastModified` or `etag` is not empty the request is conditional. Returns
/// the result code: 200 with the whole body written and the two texts
/// replaced by the reply's Last-Modified and ETag, or 304 with nothing
/// written. Throws std::runtime_error with a message for every other outcome.
typedef std::function<uint32_t(const std::string &url, IBlockingStream &out, std::string &lastModified,
                               std::string &etag)>
    CtrlHttpGet;
/// Receives the user-visible messages of problems the fetch survives.
typedef std::function<void(const std::string &message)> CtrlErrorSink;

/// The control URL: the UpdateServerUrl setting followed by kCtrlUrlPath.
std::string GetCtrlUrl(IConfig &config);

/// Fetches the control package `strUrl` + ".pk3" into `cacheFolder`/temp.pk3,
/// decodes it and, when it decoded, moves it over the cached package (named
/// after the URL's last component) and stores its Last-Modified and ETag in
/// `config` so the next fetch asks conditionally. A failed download, a 304
/// reply or a fresh package that does not decode falls back to the cached
/// package; problems it survives go to `addError`. A package issued before
/// the newest control text accepted so far (`config`'s CtrlIssued), or an
/// undated one after a dated one was accepted, is refused the same way: the
/// message names its source and both dates. An accepted newer issue time is
/// stored in `config`. Returns the control text
/// (UTF-8). Throws std::runtime_error when no package decodes (the cached
/// package's message). Worker thread only (it blocks on the network).
std::string FetchCtrlFile(IConfig &config, const std::wstring &cacheFolder, const std::string &strUrl,
                          const CtrlHttpGet &httpGet, const CtrlErrorSink &addError);

/// FetchCtrlFile of GetCtrlUrl(config), then CreateCtrlFile of the text.
/// Throws what either throws. Worker thread only.
std::shared_ptr<ICtrlFile> LoadCtrlFile(IConfig &config, const std::wstring &cacheFolder,
                                        const CtrlHttpGet &httpGet, const CtrlErrorSink &addError);
