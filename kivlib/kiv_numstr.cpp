/*
 * Holds the implementations behind the declarations in kiv_numstr.h: KivBuffer's owned byte block,
 * locale and UTF-8 conversions, hex, path and number helpers. The public number functions forward
 * to templates in the anonymous namespace, so narrow and wide overloads, and 32- and 64-bit ones,
 * share one parser or formatter. The formatters check base and padding with an assertion that
 * aborts in every build. MakeFolders walks up the path recursively, and GetDocumentsFolder relies
 * on it. No function keeps state between calls.
 */
#include "kiv_numstr.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <sys/stat.h>
#include <sys/types.h>

namespace
{
const char kUnableToConvertToUtf8[] = "Unable to convert to UTF8";
const char kUnableToConvertFromUtf8[] = "Unable to convert from UTF8";
const char kDigits[] = "0123456789ABCDEF";

/// Stops the program for a caller's programming error, naming the function,
/// this source file and the failed condition. Active in every build type.
[[noreturn]] void NumStrAssertFail(const char *condition, const char *function, int line)
{
	// The label "kiv_numstr" stands for the file; `line` is the line of the macro use and
	// `function` is a text label supplied by the caller.
	fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", "kiv_numstr", line, function, condition);
	fflush(stderr);
	abort();
}

// The do/while(0) wrapper makes the macro a single statement, so it can follow an unbraced if or
// else.
#define KIV_NUMSTR_ASSERT(cond, text, function)                                                              \
	do                                                                                                       \
	{                                                                                                        \
		if (!(cond)) NumStrAssertFail(text, function, __LINE__);                                             \
	} while (0)

/// Digits of `magnitude` in `base`, zero-padded to `minDigits`.
std::string FormatMagnitude(uint64_t magnitude, int base, int minDigits)
{
	std::string digits;
	// Digits are produced least significant first and each is inserted at the front: 255 in base
	// 16 gives "F", then "FF"; padding to 4 then gives "00FF".
	do
	{
		digits.insert(digits.begin(), kDigits[magnitude % static_cast<unsigned>(base)]);
		magnitude /= static_cast<unsigned>(base);
	} while (magnitude != 0);
	if (minDigits > 0 && digits.size() < static_cast<size_t>(minDigits))
		digits.insert(0, static_cast<size_t>(minDigits) - digits.size(), '0');
	return digits;
}

std::string FormatSigned(int64_t value, int base, int minDigits)
{
	// The label names the public entry point IToStr, so an aborted call is reported under the name
	// the caller used.
	KIV_NUMSTR_ASSERT(base <= 16, "base <= 16", "IToStr");
	// A base below 2 has no digits: it would never end (1) or divide by zero.
	KIV_NUMSTR_ASSERT(base >= 2, "base >= 2", "IToStr");
	KIV_NUMSTR_ASSERT(minDigits <= 19, "min_digits <= (sizeof(res)-2)", "IToStr");
	// Negating in unsigned arithmetic also covers INT64_MIN: -2^63 becomes magnitude 2^63, which
	// has no positive int64 form.
	uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
	std::string text = FormatMagnitude(magnitude, base, minDigits);
	if (value < 0) text.insert(text.begin(), '-');
	return text;
}

std::string FormatUnsigned(uint64_t value, int base, int minDigits)
{
	KIV_NUMSTR_ASSERT(base <= 16, "base <= 16", "UToStr");
	KIV_NUMSTR_ASSERT(base >= 2, "base >= 2", "UToStr");
	KIV_NUMSTR_ASSERT(minDigits <= 19, "min_digits <= (sizeof(res)-1)", "UToStr");
	return FormatMagnitude(value, base, minDigits);
}

int DecimalDigit(uint32_t c)
{
	return (c >= '0' && c <= '9') ? static_cast<int>(c - '0') : -1;
}

int HexDigit(uint32_t c)
{
	if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
	if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
	if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
	return -1;
}

template <typename Str> uint32_t ParseUnsigned(const Str &text, int base)
{
	size_t i = 0;
	const size_t n = text.size();
	uint32_t value = 0;
	if (base == 10)
	{
		// Leading non-digits are skipped, so "ab42x7" parses as 42 and stops at 'x'.
		while (i < n && DecimalDigit(static_cast<uint32_t>(text[i])) < 0)
			++i;
		for (; i < n; ++i)
		{
			int d = DecimalDigit(static_cast<uint32_t>(text[i]));
			if (d < 0) break;
			value = value * 10 + static_cast<uint32_t>(d);
		}
		return value;
	}
	if (base == 16)
	{
		// Non-hex characters are ignored rather than ending the parse: "0x1F" reads '0', skips
		// 'x', then 1 and F, giving 0x1F.
		for (; i < n; ++i)
		{
			int d = HexDigit(static_cast<uint32_t>(text[i]));
			if (d >= 0) value = value * 16 + static_cast<uint32_t>(d);
		}
		return value;
	}
	// Any base other than 10 or 16 yields 0 without reading the text.
	return 0;
}

template <typename Str> int32_t ParseSigned(const Str &text)
{
	size_t i = 0;
	const size_t n = text.size();
	bool bNegative = false;
	while (i < n && DecimalDigit(static_cast<uint32_t>(text[i])) < 0)
	{
		// A '-' anywhere before the first digit makes the result negative, so "- 5" gives -5.
		if (text[i] == '-') bNegative = true;
		++i;
	}
	uint32_t value = 0;
	for (; i < n; ++i)
	{
		int d = DecimalDigit(static_cast<uint32_t>(text[i]));
		if (d < 0) break;
		value = value * 10 + static_cast<uint32_t>(d);
	}
	// The sign is applied by unsigned wrap-around, so "-2147483648" parses to the smallest int32
	// without signed overflow.
	return static_cast<int32_t>(bNegative ? 0u - value : value);
}

template <typename Str> void TrimBlanksT(Str &str)
{
	size_t first = 0;
	while (first < str.size() && (str[first] == ' ' || str[first] == '\t'))
		++first;
	size_t last = str.size();
	while (last > first && (str[last - 1] == ' ' || str[last - 1] == '\t'))
		--last;
	// When the text is all blanks, first reaches the end and last stops at first, giving the empty
	// string.
	str = str.substr(first, last - first);
}

template <typename Str> Str NormalizePathT(const Str &path)
{
	Str out;
	const size_t n = path.size();
	auto isSep = [](typename Str::value_type c) { return c == '/' || c == '\\'; };
	bool bAfterSep = true; // at the start of a component
	size_t i = 0;
	// Trace of "a\./b/.": 'a' is copied, '\' becomes '/', the "./" component is skipped, "b/" is
	// copied, and the final '.' is copied and then removed below, giving "a/b".
	while (i < n)
	{
		typename Str::value_type c = path[i];
		if (isSep(c))
		{
			out.push_back('/');
			while (i < n && isSep(path[i]))
				++i;
			bAfterSep = true;
			continue;
		}
		// A '.' that is not followed by a separator (".hidden", "a.b") is kept, because it is part
		// of a name.
		if (c == '.' && bAfterSep && i + 1 < n && isSep(path[i + 1]))
		{
			// A "." component: drop it with the separators after it.
			++i;
			while (i < n && isSep(path[i]))
				++i;
			continue;
		}
		out.push_back(c);
		bAfterSep = false;
		++i;
	}
	// A "." as the last component was copied above; the pair "/." goes here.
	if (out.size() >= 2 && out[out.size() - 2] == '/' && out[out.size() - 1] == '.')
		out.erase(out.size() - 2);
	return out;
}

/// Creates `path` and every missing parent folder with mode 0700.
bool MakeFolders(const std::string &path)
{
	struct stat st;
	// An existing path ends the recursion at once; a missing one first needs its parent.
	if (stat(path.c_str(), &st) == 0) return true;
	size_t slash = path.find_last_of('/');
	// The condition slash > 0 keeps an absolute path from recursing into the empty text in front
	// of its leading '/'.
	if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash))) return false;
	if (mkdir(path.c_str(), 0700) == 0) return true;
	// Another thread or process may have made it in the meantime.
	return errno == EEXIST && stat(path.c_str(), &st) == 0;
}
} // namespace

// ---- KivBuffer ----

KivBuffer::KivBuffer(const KivBuffer &other)
{
	// The members start as null and 0 from their initialisers, so Assign's delete[] acts on null
	// here.
	Assign(other.m_pData, other.m_uLength);
}

KivBuffer::KivBuffer(KivBuffer &&other) noexcept : m_pData(other.m_pData), m_uLength(other.m_uLength)
{
	other.m_pData = nullptr;
	other.m_uLength = 0;
}

KivBuffer::~KivBuffer()
{
	delete[] m_pData;
}

KivBuffer &KivBuffer::operator=(const KivBuffer &other)
{
	if (this != &other) Assign(other.m_pData, other.m_uLength);
	return *this;
}

KivBuffer &KivBuffer::operator=(KivBuffer &&other) noexcept
{
	// Without this check a self-move would free the block and then keep pointing at it.
	if (this != &other)
	{
		delete[] m_pData;
		m_pData = other.m_pData;
		m_uLength = other.m_uLength;
		other.m_pData = nullptr;
		other.m_uLength = 0;
	}
	return *this;
}

KivBuffer &KivBuffer::operator=(const char *text)
{
	Assign(text, text ? static_cast<uint32_t>(strlen(text)) : 0);
	return *this;
}

bool KivBuffer::Allocate(uint32_t length)
{
	Clear();
	if (length == 0) return true;
	// A failed new throws std::bad_alloc, so this function never returns false.
	m_pData = new unsigned char[length];
	m_uLength = length;
	return true;
}

void KivBuffer::Assign(const void *data, uint32_t length)
{
	// Copy first: `data` may point into our own block.
	unsigned char *pNew = nullptr;
	// A zero length leaves m_pData null, which keeps the rule that data is null exactly when
	// empty.
	if (length > 0)
	{
		pNew = new unsigned char[length];
		memcpy(pNew, data, length);
	}
	delete[] m_pData;
	m_pData = pNew;
	m_uLength = length;
}

void KivBuffer::Clear()
{
	delete[] m_pData;
	m_pData = nullptr;
	m_uLength = 0;
}

bool KivBuffer::operator==(const KivBuffer &other) const
{
	if (m_uLength != other.m_uLength) return false;
	// Buffers of length 0 are equal without calling memcmp, since both pointers are null.
	return m_uLength == 0 || memcmp(m_pData, other.m_pData, m_uLength) == 0;
}

// ---- Text conversion ----

std::wstring StrToWStr(const std::string &str)
{
	// Given a null destination, mbstowcs returns the count of wide characters needed, not counting
	// the terminator.
	size_t needed = mbstowcs(nullptr, str.c_str(), 0);
	if (needed == static_cast<size_t>(-1)) return std::wstring();
	// The extra element holds the L'\0' that mbstowcs writes; resize(done) then removes it.
	std::wstring out(needed + 1, L'\0');
	size_t done = mbstowcs(&out[0], str.c_str(), needed + 1);
	if (done == static_cast<size_t>(-1)) return std::wstring();
	out.resize(done);
	return out;
}

std::string WStrToStr(const std::wstring &str)
{
	size_t needed = wcstombs(nullptr, str.c_str(), 0);
	if (needed != static_cast<size_t>(-1))
	{
		std::string out(needed + 1, '\0');
		size_t done = wcstombs(&out[0], str.c_str(), needed + 1);
		if (done != static_cast<size_t>(-1))
		{
			out.resize(done);
			return out;
		}
	}
	// Fallback used when the locale cannot convert: code points 0..255 are copied as single bytes.
	std::string out;
	for (wchar_t c : str)
	{
		uint32_t u = static_cast<uint32_t>(c);
		if (u <= 255) out.push_back(static_cast<char>(u));
	}
	return out;
}

bool TryWStrToUtf8(const std::wstring &in, std::string &out)
{
	out.clear();
	bool bOk = true;
	for (wchar_t wc : in)
	{
		uint32_t c = static_cast<uint32_t>(wc);
		// Example: U+00E9 takes two bytes: 0xC0|(0xE9>>6) = C3 and 0x80|(0xE9&0x3F) = A9. The mask
		// 0xFFFFF800 matches exactly D800..DFFF, the surrogates, which are skipped while the loop
		// continues.
		if (c < 0x80)
			out.push_back(static_cast<char>(c));
		else if (c <= 0x7FF)
		{
			out.push_back(static_cast<char>(0xC0 | (c >> 6)));
			out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
		}
		else if ((c & 0xFFFFF800) == 0xD800)
			bOk = false;
		else if (c <= 0xFFFF)
		{
			out.push_back(static_cast<char>(0xE0 | (c >> 12)));
			out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
			out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
		}
		else if (c > 0x10FFFF)
			bOk = false;
		else
		{
			// U+1F600 gives F0 9F 98 80: bits 18 and up, then three groups of 6 bits.
			out.push_back(static_cast<char>(0xF0 | (c >> 18)));
			out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
			out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
			out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
		}
	}
	return bOk;
}

std::string WStrToUtf8(const std::wstring &in)
{
	std::string out;
	if (!TryWStrToUtf8(in, out)) throw std::runtime_error(kUnableToConvertToUtf8);
	return out;
}

bool TryUtf8ToWStr(const std::string &in, std::wstring &out)
{
	out.clear();
	const size_t n = in.size();
	size_t i = 0;
	while (i < n)
	{
		uint32_t b = static_cast<unsigned char>(in[i++]);
		if (b < 0x80)
		{
			out.push_back(static_cast<wchar_t>(b));
			continue;
		}
		int nMore;
		uint32_t value;
		uint32_t smallest;
		// Lead bytes 0x80..0xBF (continuation bytes) and 0xF8..0xFF match no branch and reject the
		// text.
		if ((b & 0xE0) == 0xC0)
		{
			nMore = 1;
			value = b & 0x1F;
			smallest = 0x80;
		}
		else if ((b & 0xF0) == 0xE0)
		{
			nMore = 2;
			value = b & 0x0F;
			smallest = 0x800;
		}
		else if ((b & 0xF8) == 0xF0)
		{
			nMore = 3;
			value = b & 0x07;
			smallest = 0x10000;
		}
		else
			return false;
		// This check comes before any read, so a sequence cut short never reads past the end;
		// since i <= n, n - i cannot wrap.
		if (n - i < static_cast<size_t>(nMore)) return false;
		// E2 82 AC: the lead gives 2, then (2<<6)|0x02 = 0x82, then (0x82<<6)|0x2C = 0x20AC.
		for (int k = 0; k < nMore; ++k)
		{
			const uint32_t cont = static_cast<unsigned char>(in[i++]);
			// A byte that is not a continuation byte belongs to the next
			// character: taking its low bits would turn broken text into
			// other, valid-looking text.
			if ((cont & 0xC0) != 0x80) return false;
			value = (value << 6) | (cont & 0x3F);
		}
		// Over-long forms, surrogates and values beyond Unicode are refused,
		// so that everything decoded here can be encoded back unchanged.
		if (value < smallest || (value & 0xFFFFF800) == 0xD800 || value > 0x10FFFF) return false;
		out.push_back(static_cast<wchar_t>(value));
	}
	return true;
}

std::wstring Utf8ToWStr(const std::string &in)
{
	std::wstring out;
	if (!TryUtf8ToWStr(in, out)) throw std::runtime_error(kUnableToConvertFromUtf8);
	return out;
}

// ---- Text helpers ----

std::string StrToUpper(const std::string &str)
{
	std::string out(str);
	for (char &c : out)
		if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
	return out;
}

std::string BytesToHex(const void *data, size_t count)
{
	// Lower-case digits here, unlike the upper-case kDigits used by the number formatters; 0xA5
	// becomes "a5".
	static const char kHex[] = "0123456789abcdef";
	const unsigned char *p = static_cast<const unsigned char *>(data);
	std::string out;
	out.reserve(count * 2);
	for (size_t i = 0; i < count; ++i)
	{
		out.push_back(kHex[p[i] >> 4]);
		out.push_back(kHex[p[i] & 0x0F]);
	}
	return out;
}

bool HexToBytes(const std::string &hex, std::vector<unsigned char> &out)
{
	out.clear();
	// Checked before parsing, so a bad length returns with `out` already cleared.
	if (hex.size() % 8 != 0) return false;
	out.reserve(hex.size() / 2);
	for (size_t i = 0; i < hex.size(); i += 8)
	{
		// Each 8-digit group is read as one big-endian word: "0A0B0C0D" becomes 0x0A0B0C0D, then
		// the bytes 0A 0B 0C 0D.
		uint32_t v = StrToU(hex.substr(i, 8), 16);
		out.push_back(static_cast<unsigned char>(v >> 24));
		out.push_back(static_cast<unsigned char>(v >> 16));
		out.push_back(static_cast<unsigned char>(v >> 8));
		out.push_back(static_cast<unsigned char>(v));
	}
	return true;
}

bool HexToBytes(const std::string &hex, KivBuffer &out)
{
	std::vector<unsigned char> bytes;
	bool bOk = HexToBytes(hex, bytes);
	// On false the vector is empty, so the buffer is cleared rather than left with old content.
	out.Assign(bytes.data(), static_cast<uint32_t>(bytes.size()));
	return bOk;
}

void TrimBlanks(std::string &str)
{
	TrimBlanksT(str);
}

void TrimBlanks(std::wstring &str)
{
	TrimBlanksT(str);
}

std::string StripDirectory(const std::string &path)
{
	// Both separator kinds count: "a/b\c" gives "c".
	size_t pos = path.find_last_of("/\\");
	return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::wstring NormalizePath(const std::wstring &path)
{
	return NormalizePathT(path);
}

std::string NormalizePath(const std::string &path)
{
	return NormalizePathT(path);
}

std::wstring GetFileName(const std::wstring &path)
{
	// Normalising first turns '\' into '/', so L"a\b\c.txt" gives L"c.txt" with a single search.
	std::wstring normal = NormalizePath(path);
	size_t pos = normal.find_last_of(L'/');
	return pos == std::wstring::npos ? normal : normal.substr(pos + 1);
}

bool GetDocumentsFolder(const std::string &name, std::string &path)
{
	path.clear();
	const char *home = getenv("HOME");
	// `path` was cleared above, so it stays empty on this path.
	if (!home || !*home) return false;
	path = std::string(home) + "/Documents/" + name;
	return MakeFolders(path);
}

bool GetDocumentsFolder(const std::wstring &name, std::wstring &path)
{
	std::string narrow;
	// `path` is set even on failure, to the wide form of whatever the narrow call left.
	bool bOk = GetDocumentsFolder(WStrToStr(name), narrow);
	path = StrToWStr(narrow);
	return bOk;
}

uint32_t ReadBE32(const void *bytes)
{
	const unsigned char *p = static_cast<const unsigned char *>(bytes);
	// Bytes 12 34 56 78 give 0x12345678, whatever the machine's byte order.
	return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
	       (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// ---- Numbers ----

uint32_t StrToU(const std::string &text, int base)
{
	return ParseUnsigned(text, base);
}

uint32_t StrToU(const std::wstring &text, int base)
{
	return ParseUnsigned(text, base);
}

int32_t StrToI(const std::string &text)
{
	return ParseSigned(text);
}

int32_t StrToI(const std::wstring &text)
{
	return ParseSigned(text);
}

std::string IToStr(int32_t value, int base, int min_digits)
{
	return FormatSigned(value, base, min_digits);
}

std::string IToStr(int64_t value, int base, int min_digits)
{
	return FormatSigned(value, base, min_digits);
}

std::string UToStr(uint8_t value, int base, int min_digits)
{
	// The uint8_t value widens to uint64_t; the limit of 19 digits is the same for every width.
	return FormatUnsigned(value, base, min_digits);
}

std::string UToStr(uint32_t value, int base, int min_digits)
{
	return FormatUnsigned(value, base, min_digits);
}

std::string UToStr(uint64_t value, int base, int min_digits)
{
	return FormatUnsigned(value, base, min_digits);
}

std::string DToStr(double value, int min_int_digits, int min_frac_digits, int max_frac_digits)
{
	// Values beyond 2^62, even with the rounding added, keep the int64_t conversion below in
	// range.
	const double kLimit = 4611686018427387904.0; // 2^62
	// NaN fails every comparison; it must not reach the integer conversion.
	if (std::isnan(value) || value > kLimit || value < -kLimit) return "(overflow)";

	// The rounding term is half a unit of the last digit kept: max_frac_digits 2 gives 0.005,
	// added away from zero.
	double rounding = 0.5;
	for (int i = 0; i < max_frac_digits; ++i)
		rounding *= 0.1;
	const bool bNegative = value < 0;
	double v = bNegative ? value - rounding : value + rounding;
	int64_t intPart = static_cast<int64_t>(v);
	double frac = v - static_cast<double>(intPart);

	// The magnitude is formatted so that min_int_digits pads digits only; the sign comes from
	// bNegative, so -0.3 still prints "-0.3" when intPart is 0.
	std::string text = IToStr(intPart < 0 ? -intPart : intPart, 10, min_int_digits);
	if (bNegative) text.insert(text.begin(), '-');
	text.push_back('.');

	double f = std::fabs(frac);
	// Trace of DToStr(-1.25, 2, 3, 1): v = -1.30, intPart = -1, text "-01.", the first digit is 3
	// and the limit is reached, then zeros fill to "-01.300".
	int count = 0;
	for (;;)
	{
		f *= 10;
		int d = static_cast<int>(f);
		if (d > 9) d = 9; // guards against a remainder that rounded up to 1.0
		text.push_back(static_cast<char>('0' + d));
		++count;
		// Stop at the digit limit; a limit below 1 still writes one digit.
		if (count >= max_frac_digits) break;
		f -= d;
		// A remainder of exactly zero ends early: 0.5 with a limit of 3 gives ".5" before the
		// min_frac_digits fill.
		if (f == 0) break;
	}
	while (count < min_frac_digits)
	{
		text.push_back('0');
		++count;
	}
	return text;
}
